// The bridge functions: each converts the volume to its text, makes an NfsOperationContext of the
// caller current on the calling thread, calls one operation of the low-level adapter and converts
// the results back. Every function catches every exception, so that none unwinds through the
// host's C frames.

#include "bridge/fsal_operations.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>

#include "assembly/fsal_adapter_instance.h"
#include "assembly/process_operation_context.h"
#include "bridge/nfs_operation_context.h"
#include "client/acls/acl_canonicalizer.h"
#include "client/acls/acl_model.h"
#include "client/base/clock.h"
#include "client/base/string.h"
#include "client/cache/lost_writes.h"
#include "client/io/read_result.h"
#include "client/log/logging.h"
#include "client/metrics/metric.h"
#include "client/posix/cached_directory_entries.h"
#include "client/posix/change_stamps.h"
#include "client/posix/lowlevel_adapter.h"
#include "client/posix/posix_helper.h"
#include "client/volume/file_handle.h"
#include "client/threads/request_deadline.h"
#include "metadata/GlobalTypes.pb.h"

namespace {

using norvane::LowlevelAdapter;
using norvane::OperationContext;
using norvane::ScopedOperationContext;

// How many calls of each kind are inside the client library, and their maximum.
norvane::GaugeMetricWithStats nfs_concurrent_read_ops("/nfs/concurrent_read_ops",
                                                      "Concurrent read operations");
norvane::GaugeMetricWithStats nfs_concurrent_write_ops("/nfs/concurrent_write_ops",
                                                       "Concurrent write operations");
// Shared by fsal_op_open and fsal_op_reopen.
norvane::GaugeMetricWithStats nfs_concurrent_open_ops("/nfs/concurrent_open_ops",
                                                      "Concurrent open operations");

// Counts one call in `gauge` while it lives.
class ConcurrentCall {
 public:
  explicit ConcurrentCall(norvane::GaugeMetricWithStats* gauge) : gauge_(gauge) {
    gauge_->Increment();
  }
  // Runs on every way out of the scope, exceptions included, so the gauge falls back even when the
  // client library throws.
  ~ConcurrentCall() { gauge_->DecrementBy(1); }
  ConcurrentCall(const ConcurrentCall&) = delete;
  ConcurrentCall& operator=(const ConcurrentCall&) = delete;

 private:
  // Borrowed: the gauges are namespace-scope objects that outlive the calls they count.
  norvane::GaugeMetricWithStats* gauge_;
};

// The I/O policy that every open of the process carries, or null.
const norvane::pbrpc::IoPolicy* IoPolicyOverride() {
  norvane::FsalAdapterInstance* instance = norvane::GetFsalAdapterInstance();
  // Null without an instance and also when the first export configured no HA. The policy stays
  // owned by the instance, so the pointer is good only while that lives.
  return instance != nullptr ? instance->io_policy_override.get() : nullptr;
}

// Null while no instance is published; the operations below answer that with -ENODEV, and the
// handle notifications do nothing. The pointer is fetched anew in each call and must not be kept
// beyond it, since the last release destroys the adapter.
LowlevelAdapter* Adapter() {
  norvane::FsalAdapterInstance* instance = norvane::GetFsalAdapterInstance();
  return instance != nullptr ? instance->adapter.get() : nullptr;
}

// The high word goes first in the pair. VolumeOf reads it back in the same order, so the two must
// change together.
std::string VolumeText(fsal_uint128_t volume) {
  return norvane::ConvertUint128ToUuid({volume.high, volume.low});
}

// Inverse of VolumeText. The conversion can throw on text that is no UUID, so callers stay inside
// Guarded.
fsal_uint128_t VolumeOf(const std::string& text) {
  const std::pair<uint64_t, uint64_t> id = norvane::ConvertUuidToUint128(text.c_str());
  return fsal_uint128_t{id.first, id.second};
}

// The deadline of the request the calling thread serves: what is left of its bound. A bridge
// function that the host calls while serving an earlier one (a listing's per-entry callback)
// keeps the deadline of the request it belongs to.
int64_t RequestDeadlineMs() {
  const int64_t current = norvane::CurrentRequestDeadlineMs();
  // Without a current deadline, a clock at 50000 ms and 2000 ms left give 52000; a sum of zero or
  // less becomes 1.
  if (current != norvane::kNoDeadline) return current;
  // Never kNoDeadline: a request whose time is spent gets a deadline that has passed.
  return std::max<int64_t>(
      norvane::GetClock()->GetSteadyCoarseTimeMs() + get_request_wait_ms(), 1);
}

// Runs `body` under the request's deadline and turns any exception into a negated errno.
template <typename Body>
int Guarded(Body body) {
  // The deadline is worked out inside the try, so a throw there becomes an errno too. On an
  // exception the deadline scope is unwound before the handler runs, so the thread has its earlier
  // deadline back by then.
  try {
    const norvane::ScopedRequestDeadline deadline(RequestDeadlineMs());
    return body();
  } catch (...) {
    return norvane::ConvertCurrentExceptionToErrno();
  }
}

// Runs `body` (adapter, volume text) with the caller's context current.
template <typename Body>
int WithCaller(const fsal_request_context* ctx, fsal_uint128_t volume, Body body) {
  // Everything here runs inside Guarded, so the volume conversion and the making of the context
  // may throw as well as the body.
  return Guarded([&] {
    LowlevelAdapter* adapter = Adapter();
    if (adapter == nullptr) return -ENODEV;
    const std::string volume_text = VolumeText(volume);
    // Declared before the scope and therefore destroyed after it: the thread's slot is cleared
    // while the context it points to still exists.
    NfsOperationContext context(ctx, volume_text, adapter);
    // Needs a thread without a current context. A host callback that re-enters from a listing
    // meets this because fsal_op_readdir takes its own context off first.
    ScopedOperationContext scope(&context);
    return body(adapter, volume_text);
  });
}

// The change time that clients see is finer than the service's (ChangeStamps): every
// modification through the gateway is noted, and every stat that goes to the host is refined.
void Modified(LowlevelAdapter* adapter, const std::string& volume, uint64_t id) {
  // The key joins volume and id, so equal ids in two volumes keep separate stamps.
  adapter->change_stamps()->Modified(norvane::ChangeStamps::Key(volume, id));
}
void Modified(LowlevelAdapter* adapter, norvane::FileHandle* fh) {
  // For operations that get only an open file from the host. The file's global id has to have the
  // same form as ChangeStamps::Key, or a later Refine would not find what a write noted. A null
  // handle or an empty id notes nothing.
  const std::string key = fh != nullptr ? fh->GetGlobalFileId() : "";
  if (!key.empty()) adapter->change_stamps()->Modified(key);
}
void Refine(LowlevelAdapter* adapter, const std::string& volume, struct stat* st) {
  // The key comes from the inode number inside the stat, so `st` must already be filled by a
  // successful call; it is refined in place.
  adapter->change_stamps()->Refine(norvane::ChangeStamps::Key(volume, st->st_ino), st);
}

// Lifetimes leave the adapter in milliseconds; the host counts in seconds.
int LifetimeSeconds(int64_t milliseconds) {
  // Rounds down: 1999 ms gives 1, while 999 ms and negative values give 0. More than INT_MAX
  // seconds is capped, as the cast to int could not hold it.
  if (milliseconds <= 0) return 0;
  const int64_t seconds = milliseconds / 1000;
  return seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds);
}

// `mount_path` + "/" + `path` with every run of "/" made one.
std::string JoinPath(const char* mount_path, const char* path) {
  // Null parts count as empty, so two nulls give "/". "/export/" with "//a/b" gives "/export/a/b";
  // "/export" with an empty path gives "/export/", as a trailing slash is kept.
  const std::string joined = std::string(mount_path != nullptr ? mount_path : "") + "/" +
                             (path != nullptr ? path : "");
  std::string collapsed;
  collapsed.reserve(joined.size());
  for (const char c : joined) {
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed += c;
  }
  return collapsed;
}

// Uses free() because the array comes from calloc and the principals from strdup. An unset
// principal is null, which free accepts. The record is left empty, so clearing it again does
// nothing.
void ClearAcl(norvane_access_control_list* acl) {
  for (int32_t i = 0; i < acl->count && acl->entries != nullptr; ++i) {
    free(acl->entries[i].principal);
  }
  free(acl->entries);
  acl->entries = nullptr;
  acl->count = 0;
}

// The bridge's record of `message` (the ACL of `mode` when it has no entries) into `*acl`, which
// is empty on entry. 0, or -EFAULT (with `*acl` empty again) when memory runs out.
int ToBridgeAcl(const norvane::pbrpc::AccessControlList& message, mode_t mode,
                norvane_access_control_list* acl) {
  const norvane::pbrpc::AccessControlList* source = &message;
  norvane::pbrpc::AccessControlList from_mode;
  // The mode counts only for an ACL without entries; otherwise it is ignored.
  if (message.entries_size() == 0) {
    norvane::CreateAclFromMode(static_cast<int32_t>(mode), &from_mode);
    source = &from_mode;
  }
  const int count = source->entries_size();
  // Leaves before the allocation: calloc may answer a zero count with null, which would then pass
  // for exhausted memory.
  if (count == 0) return 0;
  // The zeroed memory is needed for the error path: if strdup fails at the second of five entries,
  // ClearAcl still walks all five and frees null for the unfilled ones.
  auto* entries = static_cast<norvane_access_control_entry*>(
      calloc(static_cast<size_t>(count), sizeof(norvane_access_control_entry)));
  if (entries == nullptr) return -EFAULT;
  // Attached before the principals are filled, so that ClearAcl can release a half-built record.
  acl->entries = entries;
  acl->count = count;
  for (int i = 0; i < count; ++i) {
    const auto& entry = source->entries(i);
    // ALLOW becomes 0 and anything else 1; fsal_op_setacl reads 0 back as ALLOW and every other
    // value as DENY.
    entries[i].type = entry.type() == norvane::pbrpc::AccessControlList::ALLOW ? 0 : 1;
    entries[i].flags = static_cast<uint32_t>(entry.flags());
    entries[i].mask = static_cast<uint32_t>(entry.permissions());
    // The record owns its own copy of the text, because the message it comes from may be a local
    // that ends before the host reads the record, as in fsal_op_getacl.
    entries[i].principal = strdup(entry.principal().c_str());
    if (entries[i].principal == nullptr) {
      ClearAcl(acl);
      return -EFAULT;
    }
  }
  return 0;
}

// The bridge's record of the ACL of one mode, for the entries of a listing that carry no ACL
// entries: made again only when the mode changes from one entry to the next.
class ModeAcl {
 public:
  ModeAcl() = default;
  ModeAcl(const ModeAcl&) = delete;
  ModeAcl& operator=(const ModeAcl&) = delete;
  ~ModeAcl() { ClearAcl(&acl_); }

  // The record of `mode`'s ACL, valid until the next call or the end of the object; null when
  // it cannot be made (the entry then goes without one, as a failed getacl leaves it).
  const norvane_access_control_list* For(mode_t mode) {
    // `made_` is false before the first call and after a failure, so a mode that failed is tried
    // again at its next entry. Entries of modes 0644, 0644 and 0755 build two records, but 0644,
    // 0755, 0644 build three, as one mode is remembered.
    if (!made_ || mode != mode_) {
      // The old record goes first: ToBridgeAcl expects an empty one and would overwrite the
      // pointer to the old entries.
      ClearAcl(&acl_);
      mode_ = mode;
      // The default message has no entries, which sends ToBridgeAcl down the branch that derives
      // the ACL from the mode.
      made_ = ToBridgeAcl(norvane::pbrpc::AccessControlList::default_instance(), mode, &acl_) == 0;
    }
    return made_ ? &acl_ : nullptr;
  }

 private:
  // Owned by this object; For lends it out, and the borrower must not free it.
  norvane_access_control_list acl_ = {0, nullptr};
  mode_t mode_ = 0;
  bool made_ = false;
};

}  // namespace

extern "C" {

uint64_t fsal_max_file_size(void) { return static_cast<uint64_t>(norvane::kMaxFileSizeBytes); }

// Guarded gives the thread the deadline that begin_adapter_stop works by. The errno is dropped
// because the function returns nothing, so a stop that ran out of time or failed to settle the
// files is not reported to the host here.
void fsal_op_begin_removal(bool host_stops) {
  (void)Guarded([host_stops] {
    norvane::begin_adapter_stop(host_stops);
    return 0;
  });
}

int fsal_op_getattr(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                    struct stat* st, int* validity, bool* has_acl) {
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    const int result = adapter->getattr(volume, id, st, validity, has_acl);
    // Refined only after success, because the stamp key is made from the inode number that the
    // adapter put into `st`.
    if (result == 0) Refine(adapter, volume, st);
    return result;
  });
}

// Does the steps of WithCaller by itself, because no volume is known yet: the adapter reports it
// together with the attributes. `*vol_out` is written only on success.
int fsal_op_lookup_path(const fsal_request_context* ctx, const char* mount_path, const char* path,
                        struct stat* st, fsal_uint128_t* vol_out, int* /*validity*/) {
  return Guarded([&] {
    LowlevelAdapter* adapter = Adapter();
    if (adapter == nullptr) return -ENODEV;
    // No tenant: the path names it.
    NfsOperationContext context(ctx, "", adapter);
    ScopedOperationContext scope(&context);
    std::string volume;
    const int result = adapter->lookup_path(JoinPath(mount_path, path), st, &volume);
    if (result == 0) {
      *vol_out = VolumeOf(volume);
      // The key uses the volume just found, since the request supplied none.
      Refine(adapter, volume, st);
    }
    return result;
  });
}

int fsal_op_lookup(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t parent,
                   const char* name, struct stat* st, fsal_uint128_t* found_vol, int* validity) {
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    std::string found;
    // Taken because the adapter returns it, then dropped: the host receives only `validity`.
    int entry_lifetime = 0;
    const int result =
        adapter->lookup(volume, parent, name, st, &found, validity, &entry_lifetime);
    if (result == 0 && found_vol != nullptr) *found_vol = VolumeOf(found);
    // The entry may lie in another volume than its parent. Its inode number belongs to that
    // volume, so the stamp key must name it too; an empty `found` falls back to the parent's
    // volume.
    if (result == 0) Refine(adapter, found.empty() ? volume : found, st);
    return result;
  });
}

int fsal_op_setattr(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                    struct stat* st, int to_set, void* fh, int* validity) {
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    const int result = adapter->setattr(volume, id, st, to_set, false,
                                        static_cast<norvane::FileHandle*>(fh), validity);
    // Both ids are noted before the refinement, which goes by the id in `st`. If id 10 was
    // replaced by 11, then 10 and 11 are both marked and the reply is refined with the stamp of
    // 11.
    if (result == 0) {
      // A truncation to zero may have made a new version of the file under a new id.
      Modified(adapter, volume, id);
      if (st->st_ino != id) Modified(adapter, volume, st->st_ino);
      Refine(adapter, volume, st);
    }
    return result;
  });
}

int fsal_op_opendir(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                    uint64_t offset, void** dir) {
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    // The adapter takes the address of a typed pointer, so `*dir` goes through a local. It is
    // stored back on success and on an error result alike, but keeps its old value when the call
    // throws.
    auto* listing = static_cast<norvane::CachedDirectoryEntries*>(*dir);
    // The last argument tells a listing that continues, say from offset 7, from one that starts at
    // 0.
    const int result = adapter->opendir(volume, id, &listing, offset != 0);
    *dir = listing;
    return result;
  });
}

int fsal_op_readdir(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                    uint64_t offset, void* dir, void* dir_state, fsal_readdir_helper_t fill,
                    void (*host_cb)(), uint64_t attr_mask, bool* eof) {
  // The offset comes from a client's cookie; the listing counts positions as signed numbers.
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    // Turned away before the adapter is reached: the cast to int64_t further down would make such
    // an offset negative.
    LOG(INFO) << "Refusing a directory listing from offset " << offset;
    return -EINVAL;
  }
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    // What the entries of the listing share is made once for all of them: the listing's volume,
    // the change-stamp key's storage and the ACL of the last mode seen on an entry without ACL
    // entries (the entries of a large directory mostly share one mode).
    const fsal_uint128_t listing_vol = VolumeOf(volume);
    std::string stamp_key;
    ModeAcl mode_acl;
    const norvane::DirectoryFillHelper per_entry =
        [&](const char* name, const char* entry_volume, struct stat* attributes,
            const norvane::pbrpc::AccessControlList* listed_acl, int64_t /*snapshot_version*/,
            int64_t entry_offset, int64_t /*chunk_lifetime_ms*/, int64_t entry_lifetime_ms) {
          std::string other_volume;
          if (entry_volume != nullptr) other_volume = entry_volume;
          // Binds to one of two existing strings without a copy. `other_volume` is declared
          // outside any branch because the reference has to stay valid to the end of the callback.
          const std::string& entry_volume_text = entry_volume != nullptr ? other_volume : volume;
          // The UUID text is parsed again only for an entry that names its own volume; the others
          // share the value made once above.
          const fsal_uint128_t entry_vol =
              entry_volume != nullptr ? VolumeOf(entry_volume_text) : listing_vol;
          // Refills the shared string, so the key stands for this entry alone and must be used
          // before the next one.
          norvane::ChangeStamps::KeyInto(entry_volume_text, attributes->st_ino, &stamp_key);
          adapter->change_stamps()->Refine(stamp_key, attributes);
          // The entry's ACL as a getattr answers it (the ACL of its mode when it has none). A
          // record that cannot be made leaves the entry without one, as a failed getacl does.
          norvane_access_control_list own_acl = {0, nullptr};
          // Stays null when the adapter listed no ACL or the record could not be made. Otherwise
          // it points to the shared record of the mode or to this entry's own.
          const norvane_access_control_list* acl = nullptr;
          if (listed_acl != nullptr && listed_acl->entries_size() == 0) {
            acl = mode_acl.For(attributes->st_mode);
          } else if (listed_acl != nullptr &&
                     ToBridgeAcl(*listed_acl, attributes->st_mode, &own_acl) == 0) {
            acl = &own_acl;
          }
          // The host's callback may call the bridge again on this thread.
          OperationContext* listing_context = OperationContext::Get();
          // A nested bridge call needs an empty slot and leaves it empty when it ends. Without the
          // clearing here and the Set after the callback, the nested call would break its
          // precondition and the rest of the listing would run without a context.
          OperationContext::Clear();
          // The position handed over is the one after this entry: the entry at offset 4 goes out
          // with 5, so a listing resumed from 5 does not repeat it.
          const bool go_on = fill(entry_vol, attributes, LifetimeSeconds(entry_lifetime_ms), acl,
                                  name, dir_state, attr_mask,
                                  static_cast<unsigned long>(entry_offset + 1), host_cb);
          OperationContext::Set(listing_context);
          // The entry's record and its strings end here, so `fill` has to copy what it wants to
          // keep. When the mode's shared record was used, `own_acl` is still empty and nothing is
          // freed.
          ClearAcl(&own_acl);
          return go_on;
        };
    return adapter->readdir(volume, id, static_cast<int64_t>(offset),
                            static_cast<norvane::CachedDirectoryEntries*>(dir), per_entry, eof);
  });
}

int fsal_op_releasedir(void** dir) {
  return Guarded([&] {
    // Closing a listing needs neither a volume nor a caller, so no operation context is made.
    LowlevelAdapter* adapter = Adapter();
    if (adapter == nullptr) return -ENODEV;
    auto* listing = static_cast<norvane::CachedDirectoryEntries*>(*dir);
    const int result = adapter->releasedir(&listing);
    *dir = listing;
    return result;
  });
}

int fsal_op_mkdir(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t parent,
                  const char* name, mode_t mode, struct stat* st, int* validity) {
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    int entry_lifetime = 0;
    const int result = adapter->mkdir(volume, parent, name, mode, st, validity, &entry_lifetime);
    if (result == 0) {
      // A new entry changes the parent directory, so the parent is noted as modified; the stat of
      // the new directory itself is refined for the reply.
      Modified(adapter, volume, parent);
      Refine(adapter, volume, st);
    }
    return result;
  });
}

int fsal_op_mknod(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t parent,
                  const char* name, mode_t mode, dev_t dev, struct stat* st, int* validity) {
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    // Received and dropped, as in fsal_op_lookup.
    int entry_lifetime = 0;
    const int result =
        adapter->mknod(volume, parent, name, mode, dev, st, validity, &entry_lifetime);
    if (result == 0) {
      Modified(adapter, volume, parent);
      Refine(adapter, volume, st);
    }
    return result;
  });
}

int fsal_op_symlink(const fsal_request_context* ctx, const char* target, fsal_uint128_t vol,
                    nv::ino_t parent, const char* name, struct stat* st, int* validity) {
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    int entry_lifetime = 0;
    const int result =
        adapter->symlink(target, volume, parent, name, st, validity, &entry_lifetime);
    if (result == 0) {
      // The link is new and only its parent existed before, so the parent is what gets noted.
      Modified(adapter, volume, parent);
      Refine(adapter, volume, st);
    }
    return result;
  });
}

int fsal_op_readlink(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                     char** content, size_t* length) {
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    const int result = adapter->readlink(volume, id, content);
    // The length includes the terminating zero: a target "a/b" gives 4. On failure `*length` is
    // left untouched.
    if (result == 0) *length = strlen(*content) + 1;
    return result;
  });
}

int fsal_op_link(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                 uint64_t new_parent, const char* name) {
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    // The adapter fills in the attributes and lifetimes of the linked file, but this call has no
    // output for them, so they end here unrefined.
    struct stat scratch_stat;
    int scratch_validity = 0;
    int scratch_entry_lifetime = 0;
    const int result = adapter->link(volume, id, new_parent, name, &scratch_stat,
                                     &scratch_validity, &scratch_entry_lifetime);
    if (result == 0) {
      // The file is noted along with the directory, because one more link changes its link count
      // and with it its change time.
      Modified(adapter, volume, id);
      Modified(adapter, volume, new_parent);
    }
    return result;
  });
}

int fsal_op_rename(const fsal_request_context* ctx, fsal_uint128_t vol, uint64_t old_parent,
                   const char* old_name, uint64_t new_parent, const char* new_name) {
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    // Two names of one file stay as they are: the directories did not change.
    bool changed = false;
    const int result =
        adapter->rename(volume, old_parent, old_name, new_parent, new_name, &changed);
    // Both parents are noted; for a rename within one directory that is the same id twice.
    if (result == 0 && changed) {
      Modified(adapter, volume, old_parent);
      Modified(adapter, volume, new_parent);
    }
    return result;
  });
}

int fsal_op_unlink(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t parent,
                   const char* name) {
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    const int result = adapter->unlink(volume, parent, name);
    // A failed unlink removed no entry, so the directory's stamp stays as it was.
    if (result == 0) Modified(adapter, volume, parent);
    return result;
  });
}

int fsal_op_rmdir(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t parent,
                  const char* name) {
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    const int result = adapter->rmdir(volume, parent, name);
    // Here too the stamp that moves is that of the parent, which lost an entry.
    if (result == 0) Modified(adapter, volume, parent);
    return result;
  });
}

int fsal_op_statvfs(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                    struct statvfs* out) {
  // Zeroed before anything can fail, so the host finds no leftover memory in `out` when there is
  // no adapter or the call throws.
  memset(out, 0, sizeof(*out));
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    return adapter->statfs(volume, id, out);
  });
}

int fsal_op_create(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t parent,
                   const char* name, mode_t mode, int flags, struct stat* st, void** fh,
                   int* validity) {
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    norvane::FileHandle* handle = nullptr;
    int entry_lifetime = 0;
    const int result = adapter->create(volume, parent, name, mode, flags, &handle, st, validity,
                                       &entry_lifetime, nullptr);
    // `*fh` is written only on success, unlike in fsal_op_open, so the host's pointer keeps its
    // value after a failure.
    if (result == 0) {
      *fh = handle;
      Modified(adapter, volume, parent);
      // The name may have existed already, in which case O_TRUNC changes an old file. Its id is
      // taken from `st`, as the host passed only the parent and the name.
      if ((flags & O_TRUNC) != 0) Modified(adapter, volume, st->st_ino);
      Refine(adapter, volume, st);
    }
    return result;
  });
}

int fsal_op_open(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id, int flags,
                 void** fh, struct stat* st, int* validity) {
  // Lives outside Guarded and so counts the whole call, even one that ends in -ENODEV; reads and
  // writes are counted only once an adapter was found.
  ConcurrentCall counted(&nfs_concurrent_open_ops);
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    // `*fh` is input and output: the adapter may change the pointer, and it is stored back after
    // an error result as well.
    auto* handle = static_cast<norvane::FileHandle*>(*fh);
    const int result = adapter->open(volume, id, flags, &handle, st, validity, nullptr, {},
                                     IoPolicyOverride(), true, false, false);
    *fh = handle;
    if (result == 0) {
      // Opening by itself modifies nothing; with O_TRUNC the change is noted before the reply's
      // stat is refined.
      if ((flags & O_TRUNC) != 0) Modified(adapter, volume, id);
      Refine(adapter, volume, st);
    }
    return result;
  });
}

int fsal_op_reopen(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id, int flags,
                   void** fh) {
  ConcurrentCall counted(&nfs_concurrent_open_ops);
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    auto* handle = static_cast<norvane::FileHandle*>(*fh);
    // The adapter's open fills in attributes, but a reopen has no output for them, so they are
    // neither refined nor returned.
    struct stat scratch_stat;
    memset(&scratch_stat, 0, sizeof(scratch_stat));
    int scratch_validity = 0;
    // The same call as in fsal_op_open except for the last flag but one, which is true here.
    const int result = adapter->open(volume, id, flags, &handle, &scratch_stat, &scratch_validity,
                                     nullptr, {}, IoPolicyOverride(), true, true, false);
    *fh = handle;
    if (result == 0 && (flags & O_TRUNC) != 0) Modified(adapter, volume, id);
    return result;
  });
}

int fsal_op_flush(uint64_t owner, void* fh) {
  return Guarded([&] {
    LowlevelAdapter* adapter = Adapter();
    // Flush, like the other calls on an open file below, gets no caller from the host or leaves it
    // unused, and runs without a current operation context.
    if (adapter == nullptr) return -ENODEV;
    return adapter->flush(static_cast<norvane::FileHandle*>(fh), owner);
  });
}

int fsal_op_release(void** fh) {
  return Guarded([&] {
    LowlevelAdapter* adapter = Adapter();
    if (adapter == nullptr) return -ENODEV;
    auto* handle = static_cast<norvane::FileHandle*>(*fh);
    // The adapter gets the handle's address and may change it. The host must go on with `*fh` as
    // stored below, not with a copy taken before the call.
    const int result = adapter->release(&handle);
    *fh = handle;
    return result;
  });
}

int fsal_op_read(const fsal_request_context*, char* buf, size_t size, off_t offset, void* fh) {
  return Guarded([&] {
    LowlevelAdapter* adapter = Adapter();
    if (adapter == nullptr) return -ENODEV;
    // Begins after the adapter check, so a call refused with -ENODEV does not show in the gauge.
    ConcurrentCall call(&nfs_concurrent_read_ops);
    // Collects straight into the host's buffer, which must have room for `size` bytes.
    norvane::ReadResultCollector collector(static_cast<int64_t>(size), buf);
    return adapter->read(collector.GetRootView(), size, offset,
                         static_cast<norvane::FileHandle*>(fh));
  });
}

// Returns the byte count or a negated errno in an unsigned type: -19 (ENODEV) arrives as SIZE_MAX
// - 18, so a caller that compares the result with `size` before casting it to ssize_t takes an
// error for a huge write.
size_t fsal_op_write(const fsal_request_context*, const char* buf, size_t size, off_t offset,
                     void* fh, bool stable) {
  const int result = Guarded([&] {
    LowlevelAdapter* adapter = Adapter();
    if (adapter == nullptr) return -ENODEV;
    ConcurrentCall call(&nfs_concurrent_write_ops);
    const int written = adapter->write(buf, size, offset, static_cast<norvane::FileHandle*>(fh),
                                       stable, false, {});
    // Only a write that took bytes notes a change; a result of 0 or an error leaves the stamp
    // alone.
    if (written > 0) Modified(adapter, static_cast<norvane::FileHandle*>(fh));
    return written;
  });
  // The signed result travels in the unsigned word; the caller reads it back as signed.
  return static_cast<size_t>(static_cast<ssize_t>(result));
}

int fsal_op_fsync(void* fh, bool data_only, bool report_lost_writes) {
  return Guarded([&] {
    LowlevelAdapter* adapter = Adapter();
    if (adapter == nullptr) return -ENODEV;
    auto* handle = static_cast<norvane::FileHandle*>(fh);
    // The losses of the file come from the process-wide record, not from the open file: the
    // host closes its descriptors when it chooses, and the file's last close, which may be the
    // one that dropped the data, ends everything the open file knew.
    const uint64_t counted = norvane::LostWritesCount();
    const int result = adapter->fsync(handle, data_only);
    // A sync that is to be tried again returns before the record is taken, so the next attempt can
    // still report the loss. A caller that did not ask for lost writes leaves the record alone in
    // the same way.
    if (!report_lost_writes || result == -EAGAIN || result == -EBUSY) return result;
    // The record is also taken when the sync failed with another error, which then goes back
    // unchanged; only a success is turned into -EIO. `handle` is used directly here and must not
    // be null.
    const bool lost = norvane::TakeLostWrites(handle->GetGlobalFileId(), counted);
    if (lost && result == 0) {
      LOG(ERROR) << "Written data of " << handle->GetGlobalFileId()
                 << " was dropped unwritten since it was last synced; the sync answers EIO";
      return -EIO;
    }
    return result;
  });
}

uint64_t fsal_op_lost_writes(void) {
  // A count for the whole process, not for one file; it can be read without an instance.
  return norvane::LostWritesCount();
}

int fsal_op_fallocate(bool deallocate, uint64_t offset, uint64_t length, void* fh) {
  return Guarded([&] {
    LowlevelAdapter* adapter = Adapter();
    if (adapter == nullptr) return -ENODEV;
    // The order of the tests matters: once `offset` is known to fit, the subtraction cannot wrap.
    // With `offset` at INT64_MAX - 10 a length of 10 passes and 11 is refused, so the end of the
    // range also fits a signed 64-bit number.
    if (offset > static_cast<uint64_t>(INT64_MAX) || length == 0 ||
        length > static_cast<uint64_t>(INT64_MAX) - offset) {
      return -EINVAL;
    }
    const int result = adapter->fallocate(static_cast<norvane::FileHandle*>(fh), deallocate,
                                          static_cast<int64_t>(offset),
                                          static_cast<int64_t>(length));
    // Noted for allocation and deallocation alike, through the open file's own id.
    if (result == 0) Modified(adapter, static_cast<norvane::FileHandle*>(fh));
    return result;
  });
}

int fsal_op_lock(void* fh, int cmd, struct flock* lock, uint64_t owner) {
  return Guarded([&] {
    LowlevelAdapter* adapter = Adapter();
    if (adapter == nullptr) return -ENODEV;
    return adapter->lock(0, static_cast<norvane::FileHandle*>(fh), cmd, lock, owner);
  });
}

int fsal_op_getxattr(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                     const char* name, char* buf, size_t size) {
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    // The adapter's answer goes back as it is, and reading an attribute notes no change.
    return adapter->getxattr(volume, id, name, buf, size);
  });
}

int fsal_op_setxattr(const fsal_request_context* ctx, fsal_uint128_t vol, uint64_t id,
                     const char* name, const char* value, size_t size, int flags) {
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    const int result = adapter->setxattr(volume, id, name, value, size, flags);
    // Setting an attribute leaves the data alone but still changes the file's change time, so it
    // is noted like a write.
    if (result == 0) Modified(adapter, volume, id);
    return result;
  });
}

int fsal_op_listxattr(const fsal_request_context* ctx, fsal_uint128_t vol, uint64_t id, char* buf,
                      size_t size) {
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    return adapter->listxattr(volume, id, buf, size);
  });
}

int fsal_op_removexattr(const fsal_request_context* ctx, fsal_uint128_t vol, uint64_t id,
                        const char* name) {
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    const int result = adapter->removexattr(volume, id, name);
    if (result == 0) Modified(adapter, volume, id);
    return result;
  });
}

int fsal_op_getacl(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                   norvane_access_control_list* acl, mode_t mode) {
  // Emptied before anything can fail, so the host never finds stale pointers in it after an error;
  // ToBridgeAcl also relies on an empty record.
  acl->count = 0;
  acl->entries = nullptr;
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    norvane::pbrpc::AccessControlList message;
    const int result = adapter->getacl(volume, id, &message, true);
    // Only negative results are errors. A message without entries is no failure: ToBridgeAcl then
    // answers with the ACL of `mode`.
    if (result < 0) return result;
    return ToBridgeAcl(message, mode, acl);
  });
}

int fsal_op_setacl(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                   const norvane_access_control_list* acl) {
  return WithCaller(ctx, vol, [&](LowlevelAdapter* adapter, const std::string& volume) {
    norvane::pbrpc::AccessControlList message;
    for (int32_t i = 0; i < acl->count; ++i) {
      const norvane_access_control_entry& entry = acl->entries[i];
      auto* out = message.add_entries();
      // A null principal is sent as empty text, because a string cannot be built from a null
      // pointer.
      out->set_principal(entry.principal != nullptr ? entry.principal : "");
      out->set_type(entry.type != 0 ? norvane::pbrpc::AccessControlList::DENY
                                    : norvane::pbrpc::AccessControlList::ALLOW);
      out->set_flags(static_cast<int32_t>(entry.flags));
      out->set_permissions(static_cast<int32_t>(entry.mask));
    }
    struct stat scratch_stat;
    memset(&scratch_stat, 0, sizeof(scratch_stat));
    int scratch_validity = 0;
    // The canonical form depends on whether the object is a directory, which the host does not
    // pass. The attributes are therefore fetched first, and a failure here returns before anything
    // is stored.
    const int result = adapter->getattr(volume, id, &scratch_stat, &scratch_validity, nullptr);
    if (result != 0) return result;
    norvane::pbrpc::AccessControlList canonical;
    // What gets stored is the canonical form and not the host's list, so a later fsal_op_getacl
    // may return entries that differ from those set.
    norvane::CanonicalizeAcl(message, &canonical, S_ISDIR(scratch_stat.st_mode));
    const int stored = adapter->setacl(volume, id, &canonical);
    if (stored == 0) Modified(adapter, volume, id);
    return stored;
  });
}

void fsal_op_notify_handle_create(fsal_uint128_t vol, nv::ino_t id) {
  Guarded([&] {
    LowlevelAdapter* adapter = Adapter();
    // Adds one lookup reference that one fsal_op_notify_handle_release takes away again, so the
    // host has to call the two in pairs with the same volume and id.
    if (adapter != nullptr) adapter->increment_lookup_count(VolumeText(vol), id, 1);
    return 0;
  });
}

void fsal_op_notify_handle_release(fsal_uint128_t vol, nv::ino_t id) {
  Guarded([&] {
    norvane::FsalAdapterInstance* instance = norvane::GetFsalAdapterInstance();
    // A count of zero means that no export holds the instance; the lookup reference is then left
    // alone instead of calling into its adapter.
    if (instance != nullptr && instance->reference_count != 0 && instance->adapter != nullptr) {
      instance->adapter->decrement_lookup_count(VolumeText(vol), id, 1);
    }
    // Only satisfies Guarded, whose result is dropped: the host learns of no failure from either
    // notification.
    return 0;
  });
}

void convert_uuid_text(const char* uuid_text, fsal_uint128_t* out) {
  try {
    // Converted into a local first, so `*out` is not touched until both words are known. A failure
    // is visible to the caller only as a volume of 0/0, next to the log line.
    const std::pair<uint64_t, uint64_t> id = norvane::ConvertUuidToUint128(uuid_text);
    out->high = id.first;
    out->low = id.second;
  } catch (...) {
    LOG(ERROR) << "Not a volume UUID: " << (uuid_text != nullptr ? uuid_text : "(null)");
    out->high = 0;
    out->low = 0;
  }
}

}  // extern "C"
