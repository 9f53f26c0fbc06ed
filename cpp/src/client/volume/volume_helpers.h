// Free functions that the volume layer, the metadata operations and the path adapter share: the
// classes of extended-attribute names, the parent of a path, the parsing of global file ids (the
// metadata service's "<volume uuid>:<file id>"), the check of an open response's storage
// descriptor, and the neutral stat record of partial attribute updates.
//
// Thread-safety: no state, no locks; any thread may call any of them.

#ifndef NORVANE_VOLUME_VOLUME_HELPERS_H_
#define NORVANE_VOLUME_VOLUME_HELPERS_H_

#include <cstdint>
#include <string>
#include <utility>

namespace norvane::pbrpc {
class FileStorageDescriptor;
class Stat;
}  // namespace norvane::pbrpc

namespace norvane {

// True for names beginning with "system.posix_acl_default", "system.posix_acl_access",
// "system.nfs4_acl", "norvane." or "user.norvane." (byte-wise, case-sensitive).
bool IsSpecialXattrName(const std::string& name);
// True for names beginning with "system.".
bool IsSystemXattrName(const std::string& name);
// `name` without a leading "user."; any other name unchanged.
std::string StripUserXattrNamespace(const std::string& name);

// The parent of `path`: "/" for "/" and for paths whose only "/" is the first character,
// everything before the last "/" otherwise ("a/b/" gives "a/b"), and a path without "/" itself.
std::string GetDirname(const std::string& path);

// (volume uuid, file id) of "<volume uuid>:<file id>". The file id is read as std::stoul reads
// (leading blanks and a sign accepted, stops at the first non-digit: "u:17abc" gives 17).
// Throws PosixErrorException EIO "Not a valid global file id: <text>" for a text that is not two
// pieces around one ":" or whose second piece has no leading number: the ids come from the
// metadata service, and a bad one fails the file it names, not the process.
std::pair<std::string, uint64_t> ExtractGlobalFileId(const std::string& global_file_id);
// The file id of ExtractGlobalFileId.
uint64_t ExtractFileIdFromGlobalFileId(const std::string& global_file_id);

// Refuses a descriptor that cannot be used to open the file. Without a file layout (and without
// `accept_missing_layout`): PosixErrorException EIO "File is not completely mirrored.". A
// capability without id, signature, expiry or access mode, or a layout without segments, a
// segment without stripes or a stripe without devices: NorvaneException "Incomplete open file
// format" (logged with the descriptor, secrets masked).
void ValidateFileStorageDescriptor(const pbrpc::FileStorageDescriptor& descriptor,
                                   bool accept_missing_layout);

// Marks present, with neutral values, every field of a partial attribute update: file id and the
// old device 0; mode 0, nlinks 1, empty owner and group, size and times 0, block size 0;
// truncate epoch 0; an empty ACL. Other fields keep their values.
void ClearStatForSetattr(pbrpc::Stat* stat);

}  // namespace norvane

#endif  // NORVANE_VOLUME_VOLUME_HELPERS_H_
