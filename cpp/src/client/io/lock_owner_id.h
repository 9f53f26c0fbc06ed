// Global owner ids of the locks that a storage service keeps: a client part, "/", the decimal id
// of the client process, ":" and a local owner. Byte-range and share-mode locks have the client's
// UUID as client part and the application's lock-owner number as local owner; implicit I/O locks
// the client's UUID and "IMPLICIT"; erasure-coding leases the text of the coded segment and a
// random number. Ids of an older form lack the process part ("<client>:<local owner>").
//
// Thread safety: plain functions.

#ifndef NORVANE_IO_LOCK_OWNER_ID_H_
#define NORVANE_IO_LOCK_OWNER_ID_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace norvane {

// The local owner of implicit I/O locks.
inline constexpr char kImplicitLockLocalOwner[] = "IMPLICIT";

// "<client_part>/<this process's id>:<local_owner>".
std::string MakeGlobalOwnerId(std::string_view client_part, std::string_view local_owner);
// The same with a numeric local owner, in decimal.
std::string MakeGlobalOwnerId(std::string_view client_part, uint64_t local_owner);

// The text before the first "/", or, in an id without "/", before the first ":"; empty when the
// id has neither.
std::string_view GetOwnerIdClientPart(std::string_view owner_id);

// The text after the last ":"; empty when there is none.
std::string_view GetOwnerIdLocalOwner(std::string_view owner_id);

// The local owner as an unsigned 64-bit decimal number. Throws NorvaneException
// "Invalid global owner id: <owner_id> file: <file>" when it is empty or not such a number.
uint64_t ParseOwnerIdLocalOwner(std::string_view owner_id, std::string_view file);

// Whether a lock of this owner id belongs to the client with UUID `client_uuid`: the id begins
// with the UUID. An empty UUID owns nothing.
bool IsOwnerIdOfClient(std::string_view owner_id, std::string_view client_uuid);

// Whether a lock of this owner id was left by an earlier process of the client with UUID
// `client_uuid` (the gateway before it crashed or was restarted): the id has that client part and
// the decimal id of another process, and no process of that id runs on this machine. The client's
// UUID names the machine, so its processes are this machine's: one that still runs (a second
// process of the same UUID, or one that reuses the id) keeps its locks. Ids of the older form, and
// every id when the UUID is empty, name no process.
bool IsOwnerIdOfGoneProcess(std::string_view owner_id, std::string_view client_uuid);

}  // namespace norvane

#endif  // NORVANE_IO_LOCK_OWNER_ID_H_
