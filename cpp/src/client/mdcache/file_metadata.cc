/*
 * Brings stat records and directory listings from whichever layout the service used into the
 * current one, and folds a storage write's size and modification time into a stat.
 * ConvertOrCopyStat picks the conversion by the fields present: file_id marks the current layout,
 * posix_attrs without it the intermediate one, neither the flat one. The other two conversion
 * functions go through it. Source and target may be one message, so the helpers compare addresses
 * or read everything first. No state is kept between calls.
 */
#include "client/mdcache/file_metadata.h"

#include <errno.h>

#include "client/base/exceptions.h"
#include "client/log/logging.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "metadata/MRCLOWLEVEL.pb.h"

// This unit exists to read the deprecated flat layout of the stat.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace norvane {

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;

// Carries over absence as well as a value, so that a target used before does not keep obsolete_dev
// from its earlier contents.
void CopyObsoleteDev(const pbrpc::Stat& source, pbrpc::Stat* target) {
  if (source.has_obsolete_dev()) {
    target->set_obsolete_dev(source.obsolete_dev());
  } else {
    target->clear_obsolete_dev();
  }
}

// Extended attributes and ACL of a stat in one of the older layouts.
void ConvertXAttrsAndAcl(const pbrpc::Stat& source, pbrpc::Stat* target) {
  if (&source == target) {
    // An xattrs message that is present wins, even an empty one; obsolete_xattrs then stay where
    // they are.
    if (!target->has_xattrs()) {
      pbrpc::XAttrs* xattrs = target->mutable_xattrs();
      // ReleaseLast gives up ownership of the last element and AddAllocated takes it, so nothing
      // is copied. Taking from the end turns the order round: a, b, c become c, b, a.
      while (!target->obsolete_xattrs().empty()) {
        xattrs->mutable_xattrs()->AddAllocated(target->mutable_obsolete_xattrs()->ReleaseLast());
      }
    }
    return;
  }
  if (source.has_xattrs()) {
    *target->mutable_xattrs() = source.xattrs();
  } else {
    // mutable_xattrs marks the field as present even when there are no old attributes to copy;
    // Clear drops what an earlier use of the target left there.
    pbrpc::XAttrs* xattrs = target->mutable_xattrs();
    xattrs->Clear();
    for (const pbrpc::XAttr& xattr : source.obsolete_xattrs()) {
      *xattrs->add_xattrs() = xattr;
    }
  }
  *target->mutable_acl() = source.acl();
}

// The flat layout of the oldest services. Every value is read before the first write, so
// `source` may be `target`.
void ConvertObsoleteLayout(const pbrpc::Stat& source, pbrpc::Stat* target) {
  const int64_t file_id = static_cast<int64_t>(source.obsolete_ino());
  const bool has_snapshot_version = source.has_snapshot_version();
  const int64_t snapshot_version = source.snapshot_version();
  const std::string owner = source.obsolete_user_id();
  const std::string group = source.obsolete_group_id();
  const uint32_t mode = source.obsolete_mode();
  const uint32_t nlinks = source.obsolete_nlink();
  const uint64_t size = source.obsolete_size();
  const uint32_t block_size = source.obsolete_blksize();
  const uint64_t atime_ns = source.obsolete_atime_ns();
  const uint64_t mtime_ns = source.obsolete_mtime_ns();
  const uint64_t ctime_ns = source.obsolete_ctime_ns();
  const int64_t truncate_epoch = source.obsolete_truncate_epoch();
  const uint32_t attributes = source.obsolete_attributes();

  target->set_file_id(file_id);
  if (has_snapshot_version) {
    target->set_snapshot_version(snapshot_version);
  }
  pbrpc::PosixAttributes* posix = target->mutable_posix_attrs();
  posix->set_owner(owner);
  posix->set_group(group);
  posix->set_mode(static_cast<int32_t>(mode));
  posix->set_nlinks(static_cast<int32_t>(nlinks));
  posix->set_size(static_cast<int64_t>(size));
  // A block size the old form does not carry stays absent, as in the current form.
  if (source.has_obsolete_blksize()) posix->set_block_size(static_cast<int32_t>(block_size));
  posix->set_atime_s(static_cast<int64_t>(atime_ns / kNanosecondsPerSecond));
  posix->set_mtime_s(static_cast<int64_t>(mtime_ns / kNanosecondsPerSecond));
  posix->set_ctime_s(static_cast<int64_t>(ctime_ns / kNanosecondsPerSecond));
  if (&source != target) {
    CopyObsoleteDev(source, target);
  }
  pbrpc::SystemAttributes* system = target->mutable_system_attrs();
  system->set_truncate_epoch(truncate_epoch);
  system->set_windows_attributes(attributes);
  ConvertXAttrsAndAcl(source, target);
}

}  // namespace

void ConvertOrCopyStat(const pbrpc::Stat& source, pbrpc::Stat* target) {
  if (source.has_file_id()) {
    if (&source != target) {
      target->CopyFrom(source);
    }
    return;
  }
  if (!source.has_posix_attrs()) {
    ConvertObsoleteLayout(source, target);
    return;
  }
  // In place, posix and system attributes are already where they belong, and copying the ACL onto
  // itself would gain nothing.
  if (&source == target) {
    ConvertXAttrsAndAcl(source, target);
    return;
  }
  *target->mutable_posix_attrs() = source.posix_attrs();
  *target->mutable_system_attrs() = source.system_attrs();
  CopyObsoleteDev(source, target);
  ConvertXAttrsAndAcl(source, target);
}

// An intermediate record still lacks file_id afterwards, so a second call converts again; by then
// xattrs is present and nothing changes.
void MaybeConvertToNewStat(pbrpc::Stat* stat) {
  if (!stat->has_file_id()) {
    ConvertOrCopyStat(*stat, stat);
  }
}

void CopyAndMaybeConvertToNewStat(
    const google::protobuf::RepeatedPtrField<pbrpc::DirectoryEntry>& source,
    google::protobuf::RepeatedPtrField<pbrpc::DirectoryEntry>* target) {
  CHECK(target->empty());
  if (source.empty()) {
    return;
  }
  // The first entry decides for the list. If it has no stat, the loop below still copies current
  // stats exactly, through ConvertOrCopyStat.
  if (source.Get(0).has_stbuf() && source.Get(0).stbuf().has_file_id()) {
    *target = source;
    return;
  }
  for (const pbrpc::DirectoryEntry& entry : source) {
    pbrpc::DirectoryEntry* converted = target->Add();
    converted->set_name(entry.name());
    if (entry.has_snapshot_version()) {
      converted->set_snapshot_version(entry.snapshot_version());
    }
    if (entry.has_stbuf()) {
      ConvertOrCopyStat(entry.stbuf(), converted->mutable_stbuf());
    }
  }
}

void MergeWriteResponseIntoStat(const pbrpc::OSDWriteResponse& response, int64_t mtime_ns,
                                const std::string& volume_uuid, pbrpc::Stat* stat) {
  // Comes before the look at the response, so an incomplete stat fails even when the response has
  // nothing to merge.
  if (!stat->has_posix_attrs() || !stat->has_system_attrs()) {
    throw PosixErrorException("stat is missing attributes, volume_uuid: " + volume_uuid +
                                  " stat: " + rpc::MessageToStringWithoutSecrets(*stat, true),
                              EIO);
  }
  if (!response.has_size_in_bytes() || !response.has_truncate_epoch()) {
    return;
  }
  pbrpc::PosixAttributes* posix = stat->mutable_posix_attrs();
  pbrpc::SystemAttributes* system = stat->mutable_system_attrs();
  const int64_t response_epoch = response.truncate_epoch();
  const int64_t stat_epoch = system->truncate_epoch();
  // With the stat at epoch 3 and size 100, a response of epoch 4 and size 0 wins, as does epoch 3
  // with 150; epoch 3 with 80 and epoch 2 with 500 lose. An equal size is taken too, which lets
  // the allocated size be refreshed.
  const bool take_response =
      response_epoch > stat_epoch ||
      (response_epoch == stat_epoch && response.size_in_bytes() >= posix->size());
  if (take_response) {
    posix->set_size(response.size_in_bytes());
    system->set_truncate_epoch(response_epoch);
    if (response.has_allocated_size_in_bytes()) {
      posix->set_allocated_bytes(response.allocated_size_in_bytes());
    }
  }
  if (mtime_ns > 0) {
    posix->set_mtime_s(mtime_ns / kNanosecondsPerSecond);
  }
}

}  // namespace norvane
