// Stat records as the metadata operations hand them around, and the client's own writes merged
// into them.
//
// The metadata service answers with norvane::pbrpc::Stat records either in the current layout
// (file_id, posix_attrs, system_attrs, xattrs, acl) or, from older services, in the flat layout of
// the OBSOLETE_ fields. Every stat that comes from the service passes through ConvertOrCopyStat,
// so that the rest of the client sees the current layout only.
//
// A file written through this client is larger at the storage services than the metadata service
// knows until the new size reaches it; MergeWriteResponseIntoStat folds the last write's size
// record and the pending modification time into a stat.
//
// Thread safety: plain functions over the caller's messages.

#ifndef NORVANE_MDCACHE_FILE_METADATA_H_
#define NORVANE_MDCACHE_FILE_METADATA_H_

#include <cstdint>
#include <string>

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace norvane::pbrpc {
class DirectoryEntry;
class OSDWriteResponse;
class Stat;
}  // namespace norvane::pbrpc

namespace norvane {

// Copies `source` into `target`, converting the older layouts on the way:
// - current layout (has file_id): `target` becomes an exact copy;
// - intermediate layout (posix_attrs but no file_id): posix and system attributes,
//   OBSOLETE_dev, xattrs and ACL are copied; the target's file_id and snapshot_version stay;
// - obsolete layout: file_id, posix and system attributes are filled from the OBSOLETE_ fields
//   (times in whole seconds, truncated).
// Extended attributes come from `xattrs`, or from OBSOLETE_xattrs when there are none.
// `source` and `target` may be the same record; converted in place, OBSOLETE_xattrs are moved
// (in reverse order) and the ACL is left alone. Never fails.
void ConvertOrCopyStat(const pbrpc::Stat& source, pbrpc::Stat* target);

// Converts `stat` in place when it lacks file_id.
void MaybeConvertToNewStat(pbrpc::Stat* stat);

// Appends to `target` one entry per entry of `source`, each with its stat converted. When the
// first entry's stat is in the current layout the list is copied as it is; otherwise only name,
// snapshot_version and stbuf are carried over.
// REQUIRES: `target` is empty.
void CopyAndMaybeConvertToNewStat(
    const google::protobuf::RepeatedPtrField<pbrpc::DirectoryEntry>& source,
    google::protobuf::RepeatedPtrField<pbrpc::DirectoryEntry>* target);

// Merges the client's last storage write `response` and its pending modification time
// `mtime_ns` (0: none) into `stat`. The response's size and truncate epoch win when its epoch is
// newer than the stat's, or equal with a size not below the stat's; a response without size or
// truncate epoch changes nothing at all. Otherwise a positive `mtime_ns` replaces mtime_s (whole
// seconds, truncated) whichever size won.
// Throws PosixErrorException (EIO) when `stat` lacks posix or system attributes (a record the
// metadata service sent incomplete): the operation fails, the process goes on. `volume_uuid` only
// names the volume in that error.
void MergeWriteResponseIntoStat(const pbrpc::OSDWriteResponse& response, int64_t mtime_ns,
                                const std::string& volume_uuid, pbrpc::Stat* stat);

}  // namespace norvane

#endif  // NORVANE_MDCACHE_FILE_METADATA_H_
