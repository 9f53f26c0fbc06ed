// Built on its own, not in a unity batch: its kNanosecondsPerSecond shares its name with that of
// file_metadata.cc.

#include "client/mdcache/lowlevel_metadata_cache_entry.h"

#include <errno.h>

#include <algorithm>
#include <limits>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/log/logging.h"
#include "client/mdcache/file_metadata.h"
#include "client/mdcache/metadata_cache_constants.h"
#include "client/mdcache/metadata_cache_metrics.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "metadata/MRCLOWLEVEL.pb.h"

#define LTTNG_UST_TRACEPOINT_DEFINE
#define LTTNG_UST_TRACEPOINT_PROBE_DYNAMIC_LINKAGE
#include "client/mdcache/metadata_cache_tracepoints.h"

namespace norvane {

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;
// The file type sits in the top four bits of a POSIX mode. A directory with permissions 0755 has
// mode 0x41ED, and masking it with 0xF000 gives 0x4000.
constexpr int32_t kFileTypeMask = 0xF000;
constexpr int32_t kFileTypeDirectory = 0x4000;
// An entry kept by the eviction test loses this many uses.
constexpr uint32_t kUseCountDecay = 10;

// The entry's own timestamps and the "now" they are compared with come from this one wall clock.
// It has to be wall time, because CtimeChangedRemotely also compares it with ctimes reported by
// the service.
int64_t NowMs() {
  return GetClock()->GetSystemCoarseTimeMs();
}

// Times and lifetimes come from the metadata service and the volume configuration, so sums and
// conversions clamp to the int64 range instead of overflowing.
int64_t AddClamped(int64_t a, int64_t b) {
  int64_t sum;
  // A sum can only overflow when both operands have the same sign, so the sign of b alone tells
  // which end of the range to clamp to.
  if (__builtin_add_overflow(a, b, &sum)) {
    return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return sum;
}

int64_t SubtractClamped(int64_t a, int64_t b) {
  int64_t difference;
  // A difference overflows only when the operands have opposite signs. Subtracting a positive b
  // can then only have run below the minimum, and subtracting a negative b only above the maximum.
  if (__builtin_sub_overflow(a, b, &difference)) {
    return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return difference;
}

// Clamping keeps the order of extreme values: a huge second count becomes the largest int64 and
// still compares as later than any real time, where a wrapped product could turn negative.
int64_t SecondsToMs(int64_t seconds) {
  int64_t ms;
  if (__builtin_mul_overflow(seconds, int64_t{1000}, &ms)) {
    return seconds < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ms;
}

using XAttrList = google::protobuf::RepeatedPtrField<pbrpc::XAttr>;

// Copies what a reader is served of the cached stat `from`: all of it but the excluded parts.
// The cached stat holds no fields other than these (the stores and the time updates set no
// others), so this is the whole stat less those parts, and parts the reader did not ask for are
// never copied only to be dropped. Submessages and strings already in `to` are reused.
void CopyServedParts(const pbrpc::Stat& from, bool exclude_posix, bool exclude_xattrs,
                     bool exclude_acl, pbrpc::Stat* to) {
  // Clear resets the presence of each field but keeps allocated submessages, so nothing from the
  // reader's previous use of `to` survives in the parts skipped below.
  to->Clear();
  if (from.has_file_id()) {
    to->set_file_id(from.file_id());
  }
  if (from.has_snapshot_version()) {
    to->set_snapshot_version(from.snapshot_version());
  }
  if (from.has_system_attrs()) {
    to->mutable_system_attrs()->CopyFrom(from.system_attrs());
  }
  if (!exclude_posix && from.has_posix_attrs()) {
    to->mutable_posix_attrs()->CopyFrom(from.posix_attrs());
  }
  if (!exclude_xattrs && from.has_xattrs()) {
    to->mutable_xattrs()->CopyFrom(from.xattrs());
  }
  if (!exclude_acl && from.has_acl()) {
    to->mutable_acl()->CopyFrom(from.acl());
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (from.has_obsolete_dev()) {
    to->set_obsolete_dev(from.obsolete_dev());
  }
#pragma GCC diagnostic pop
}

// The first attribute named `name`, or end().
XAttrList::iterator FindXAttr(XAttrList* xattrs, const std::string& name) {
  // The scan is linear and stops at the first match, so if a name occurs twice the later copy is
  // neither changed nor removed by ChangeXAttr.
  return std::find_if(xattrs->begin(), xattrs->end(),
                      [&](const pbrpc::XAttr& xattr) { return xattr.name() == name; });
}

// Gives the first attribute named `name` the `length` bytes at `value`, adding the attribute
// when there is none; a null `value` removes it instead.
void ChangeXAttr(XAttrList* xattrs, const std::string& name, const char* value, size_t length) {
  auto it = FindXAttr(xattrs, name);
  if (it != xattrs->end()) {
    // Null and empty differ here: a non-null pointer with length 0 stores an empty value, and only
    // a null pointer removes the attribute.
    if (value != nullptr) {
      it->set_value(value, length);
    } else {
      xattrs->erase(it);
    }
  } else if (value != nullptr) {
    pbrpc::XAttr* added = xattrs->Add();
    added->set_name(name);
    added->set_value(value, length);
  }
}

}  // namespace

LowlevelStatCacheEntry::LowlevelStatCacheEntry() = default;
LowlevelStatCacheEntry::~LowlevelStatCacheEntry() = default;
LowlevelStatCacheEntry::LowlevelStatCacheEntry(LowlevelStatCacheEntry&&) noexcept = default;
LowlevelStatCacheEntry& LowlevelStatCacheEntry::operator=(LowlevelStatCacheEntry&&) noexcept =
    default;

// ---- Helpers ----

bool LowlevelStatCacheEntry::IsPartFresh(int64_t time_ms, int64_t ttl_ms, int64_t now_ms) {
  // The value -1 marks a part as invalid and fails the first test whatever the ttl. The limit is
  // inclusive: with time 1000 and ttl 500 the part is fresh at 1500 and stale at 1501.
  return time_ms >= 0 && AddClamped(time_ms, ttl_ms) >= now_ms;
}

// Invalidations write 0 and a restart writes the wall-clock time, so only a positive time stands
// for a valid listing.
bool LowlevelStatCacheEntry::IsListingFresh(int64_t ttl_ms, int64_t now_ms) const {
  return dir_entries_time_ms_ > 0 && AddClamped(dir_entries_time_ms_, ttl_ms) >= now_ms;
}

// A user without a record reads as 0. Find is used rather than the indexing operator so that
// asking about a user does not create a record for them.
uint8_t LowlevelStatCacheEntry::UserParts(const std::string& user_name) const {
  const uint8_t* parts = user_parts_.Find(user_name);
  return parts != nullptr ? *parts : 0;
}

// All the requested bits must be present, unlike HasUserParts, where one is enough. A user without
// a record fails even when `parts` is 0.
bool LowlevelStatCacheEntry::UserHasParts(const std::string& user_name, uint8_t parts) const {
  const uint8_t* given = user_parts_.Find(user_name);
  return given != nullptr && (*given & parts) == parts;
}

// Shared test behind GetXAttrs and GetAcl. The part must be held and must have been given to this
// user, since the service answers per user and one user's answer may not be served to another.
bool LowlevelStatCacheEntry::UseFreshPart(const std::string& user_name, uint8_t part, bool held,
                                          int64_t part_time_ms, int64_t ttl_ms) {
  if (!held || !UserHasParts(user_name, part)) {
    return false;
  }
  // The use is counted before the age test, so a request that finds the part stale still raises
  // the entry's standing in ShouldEvict.
  ++use_count_;
  return IsPartFresh(part_time_ms, ttl_ms, NowMs());
}

void LowlevelStatCacheEntry::AddUserParts(const std::string& user_name, uint8_t parts) {
  // Bits only accumulate here. They are taken away by Invalidate, which clears all users, and by
  // UpdateStat when it is asked to clear the other users.
  user_parts_[user_name] |= parts;
}

// Creates the stat on first need. StoreXAttrs and StoreAcl also come through here, so a non-null
// stat_ does not imply that POSIX attributes are present; callers test has_posix_attrs or the
// part's time.
pbrpc::Stat* LowlevelStatCacheEntry::MutableStat() {
  if (!stat_) {
    stat_ = std::make_unique<pbrpc::Stat>();
  }
  return stat_.get();
}

LowlevelStatCacheEntry::NameToIdMap& LowlevelStatCacheEntry::LookupEntries() {
  if (!name_to_id_) {
    name_to_id_ = std::make_unique<NameToIdMap>();
  }
  return *name_to_id_;
}

LowlevelStatCacheEntry::NameTimeMap& LowlevelStatCacheEntry::NegativeNames() {
  if (!negative_names_) {
    negative_names_ = std::make_unique<NameTimeMap>();
  }
  return *negative_names_;
}

// The map stays allocated but empty, and the time 0 makes IsListingFresh fail. The completeness
// flag is left to the caller; LookupName and RecordsNameMissing both require a fresh listing
// before relying on it.
void LowlevelStatCacheEntry::DropListing() {
  if (dir_entries_) {
    dir_entries_->clear();
  }
  dir_entries_time_ms_ = 0;
}

// ---- Stat, times and invalidation ----

void LowlevelStatCacheEntry::UpdateStat(const std::string& volume_uuid,
                                        const std::string& user_name, const std::string& name,
                                        const pbrpc::Stat& stat, file_id_t parent,
                                        bool clear_other_users, int32_t setattrs,
                                        const std::string& parent_path, std::string* out_path,
                                        std::string* out_name, bool posix_excluded,
                                        bool xattrs_excluded, bool acl_excluded) {
  // The service's record is checked before anything changes, so a bad answer fails the
  // operation and leaves the entry as it was.
  if (!stat.has_system_attrs()) {
    throw PosixErrorException("Mandatory attributes missing " + volume_uuid + " " +
                                  rpc::MessageToStringWithoutSecrets(stat, true),
                              EIO);
  }
  ++use_count_;
  // A link needs both a parent and a name. Indexing is used purely to insert the key, so recording
  // the same link twice leaves one link.
  if (parent != file_id_t(0) && !name.empty()) {
    links_[CacheLink(parent, name)];
  }
  pbrpc::Stat* cached = MutableStat();
  cached->set_file_id(stat.file_id());
  // An answer without a snapshot version leaves the one already cached in place.
  if (stat.has_snapshot_version()) {
    cached->set_snapshot_version(stat.snapshot_version());
  }
  // A directory whose mtime moved forward has changed its contents, so the cached listing is
  // retired. This must run before the POSIX attributes are overwritten below, or the old mtime
  // would be gone. With a cached mtime of 100 s, an answer of 101 s retires the listing and one of
  // 100 s keeps it.
  if (!posix_excluded && cached->has_posix_attrs() &&
      (stat.posix_attrs().mode() & kFileTypeMask) == kFileTypeDirectory &&
      stat.posix_attrs().mtime_s() > cached->posix_attrs().mtime_s()) {
    lowlevelMetadataCacheMtimeInvalidatesDentries.Increment();
    dir_entries_complete_ = false;
    // The chunks themselves stay in memory, but GetDirEntries refuses all of them while the
    // listing's time is not positive.
    dir_entries_time_ms_ = 0;
  }
  *cached->mutable_posix_attrs() = stat.posix_attrs();
  *cached->mutable_system_attrs() = stat.system_attrs();
  // The device number still travels in its deprecated field.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (stat.has_obsolete_dev()) {
    cached->set_obsolete_dev(stat.obsolete_dev());
  }
#pragma GCC diagnostic pop
  // One reading of the clock is used for all parts stored by this call, so parts from the same
  // answer age together.
  const int64_t now = NowMs();
  stat_time_ms_ = now;
  // An excluded part keeps its old value, time and user bits; stamping it here would make old
  // attributes look newly fetched.
  if (!xattrs_excluded) {
    *cached->mutable_xattrs() = stat.xattrs();
    xattrs_time_ms_ = now;
    AddUserParts(user_name, kUserPartXAttrs);
  }
  if (!acl_excluded) {
    *cached->mutable_acl() = stat.acl();
    acl_time_ms_ = now;
    AddUserParts(user_name, kUserPartAcl);
  }
  const bool has_ctime = stat.has_posix_attrs() && stat.posix_attrs().has_ctime_s();
  // known_ctime_ms_ is the ctime this client accounts for. It is adopted from the answer after a
  // change made through this client (setattrs not 0) or when none is known. Otherwise it is kept,
  // so that CtimeChangedRemotely can notice a newer ctime in the stat: with 5000 known and an
  // answer of 7 s, 7000 is later than 5000.
  if (setattrs != 0 || known_ctime_ms_ == -1) {
    known_ctime_ms_ = has_ctime ? SecondsToMs(stat.posix_attrs().ctime_s()) : now;
    lttng_ust_tracepoint(metadata_cache, update_stat_and_set_known_ctime, cached->file_id(),
                         known_ctime_ms_);
    last_write_mtime_ns_ = 0;
  } else {
    lttng_ust_tracepoint(metadata_cache, update_stat, cached->file_id(), known_ctime_ms_,
                         has_ctime ? SecondsToMs(stat.posix_attrs().ctime_s()) : 0);
  }
  // Joining needs a special case for the root: parent "/" and name "a" give "/a", while parent
  // "/x" gives "/x/a". Without a parent path the previous path_ is kept and only the name changes.
  if (!name.empty()) {
    if (!parent_path.empty()) {
      path_ = parent_path == "/" ? "/" + name : parent_path + "/" + name;
    }
    name_ = name;
  } else if (file_id_t(stat.file_id()) == kRootDirectoryId) {
    path_ = "/";
  }
  // The name is written whenever it is asked for, even if empty, but the path only when one is
  // known, so the caller's string may be left untouched.
  if (out_name != nullptr) {
    *out_name = name_;
  }
  if (out_path != nullptr && !path_.empty()) {
    *out_path = path_;
  }
  // Only the other users lose their bits. The caller's own record survives with what it had, and
  // the line below adds the names and stat parts to it.
  if (clear_other_users) {
    user_parts_.EraseIf([&](const std::string& user, uint8_t) { return user != user_name; });
  }
  AddUserParts(user_name, kUserPartNames | kUserPartStat);
}

void LowlevelStatCacheEntry::UpdateStatAndTimes(const std::string& volume_uuid,
                                                const std::string& user_name,
                                                const std::string& name, const pbrpc::Stat& stat,
                                                file_id_t parent, int64_t time_s, int32_t setattrs,
                                                std::string* out_path, std::string* out_name,
                                                bool posix_excluded, bool xattrs_excluded,
                                                bool acl_excluded) {
  // Other users keep their parts here, and the empty parent path means that path_ is not rebuilt
  // from the name.
  UpdateStat(volume_uuid, user_name, name, stat, parent, false, setattrs, std::string(), out_path,
             out_name, posix_excluded, xattrs_excluded, acl_excluded);
  // Runs after the stat is stored, so `time_s` is compared with the times just received and can
  // move them forward but not back.
  UpdateTimesIfCached(time_s, setattrs);
}

void LowlevelStatCacheEntry::GetStatCopy(const std::string& user_name,
                                         const std::string& volume_uuid, int64_t ttl_ms,
                                         pbrpc::Stat* out_stat, bool exclude_posix,
                                         bool exclude_xattrs, bool exclude_acl,
                                         int32_t* out_remaining_s, bool* out_found) {
  *out_found = false;
  if (!stat_) {
    return;
  }
  // A reader who was never given anything gets no record: the look-up must not grow the entry.
  const uint8_t user_bits = UserParts(user_name);
  // Only the parts the reader wants are required. Excluding xattrs and the ACL leaves just
  // kUserPartStat; excluding all three leaves 0, which even a user without a record satisfies.
  const uint8_t needed = (exclude_posix ? 0 : kUserPartStat) |
                         (exclude_xattrs ? 0 : kUserPartXAttrs) | (exclude_acl ? 0 : kUserPartAcl);
  if ((user_bits & needed) != needed) {
    return;
  }
  ++use_count_;
  const int64_t now = NowMs();
  // Each part ages on its own, and one stale part among those wanted fails the whole request; no
  // partial stat is returned.
  if ((!exclude_posix && !IsPartFresh(stat_time_ms_, ttl_ms, now)) ||
      (!exclude_xattrs && !IsPartFresh(xattrs_time_ms_, ttl_ms, now)) ||
      (!exclude_acl && !IsPartFresh(acl_time_ms_, ttl_ms, now))) {
    return;
  }
  // A fresh stat is still refused when its ctime is newer than the one this client accounts for,
  // which forces the caller back to the service.
  if (improvedInterhostConsistency.Get() && CtimeChangedRemotely(now, ttl_ms)) {
    lowlevelMetadataCacheCtimeInvalidatesStat.Increment();
    return;
  }
  // Without `out_stat` the caller asks only whether the stat can be served.
  if (out_stat != nullptr) {
    CopyServedParts(*stat_, exclude_posix, exclude_xattrs, exclude_acl, out_stat);
    CHECK(!exclude_posix || !out_stat->has_posix_attrs());
    CHECK(!exclude_xattrs || !out_stat->has_xattrs());
    CHECK(!exclude_acl || !out_stat->has_acl());
    // Size and time effects of writes are merged into the reader's copy, not into the cached stat.
    // When no write was recorded, a default response stands in for it. A reader who excluded POSIX
    // attributes skips the merge, as it would work on the part they left out.
    if (!exclude_posix) {
      MergeWriteResponseIntoStat(last_write_response_ ? *last_write_response_
                                                      : pbrpc::OSDWriteResponse::default_instance(),
                                 last_write_mtime_ns_, volume_uuid, out_stat);
    }
  }
  // Reports whole seconds, with the fraction dropped: a stat stored at 100000 with ttl 30000 and
  // read at 112500 has 17500 ms left, which is reported as 17.
  if (out_remaining_s != nullptr) {
    *out_remaining_s =
        static_cast<int32_t>(SubtractClamped(AddClamped(ttl_ms, stat_time_ms_), now) / 1000);
  }
  *out_found = true;
}

void LowlevelStatCacheEntry::UpdateTimes(int64_t time_s, int32_t setattrs) {
  // The caller must already hold POSIX attributes, or the process stops here. UpdateTimesIfCached
  // is the variant for callers that cannot be sure.
  CHECK(stat_ != nullptr && stat_->has_posix_attrs());
  ++use_count_;
  const int64_t now = NowMs();
  pbrpc::PosixAttributes* posix = stat_->mutable_posix_attrs();
  // Each time moves forward only, and only if its bit is set, so updates that arrive late or out
  // of order cannot set a time back.
  if ((setattrs & pbrpc::SETATTR_ATIME) != 0 && time_s > posix->atime_s()) {
    posix->set_atime_s(time_s);
  }
  if ((setattrs & pbrpc::SETATTR_MTIME) != 0 && time_s > posix->mtime_s()) {
    posix->set_mtime_s(time_s);
  }
  if ((setattrs & pbrpc::SETATTR_CTIME) != 0 && time_s > posix->ctime_s()) {
    posix->set_ctime_s(time_s);
    // The known ctime moves along with the stat's ctime; otherwise this client's own change would
    // look like a remote one to CtimeChangedRemotely.
    known_ctime_ms_ = SecondsToMs(time_s);
    lttng_ust_tracepoint(metadata_cache, update_ctime, stat_->file_id(), known_ctime_ms_);
  }
  // This renews the stat's lifetime even if no time was changed. AbsorbWriteResponse relies on
  // saving and restoring the old value around its call.
  stat_time_ms_ = now;
}

void LowlevelStatCacheEntry::UpdateTimesIfCached(int64_t time_s, int32_t setattrs) {
  if (stat_ && stat_->has_posix_attrs()) {
    UpdateTimes(time_s, setattrs);
  }
}

void LowlevelStatCacheEntry::AbsorbWriteResponse(const pbrpc::OSDWriteResponse& response,
                                                 int64_t mtime_ns, int64_t ttl_ms) {
  ++use_count_;
  const int64_t now = NowMs();
  last_write_time_ms_ = now;
  if (!last_write_response_) {
    last_write_response_ = std::make_unique<pbrpc::OSDWriteResponse>();
  }
  // The response is kept even when the stat is missing or stale, because GetStatCopy merges it
  // into whatever stat it serves later. Only the time update below needs a fresh stat.
  last_write_response_->CopyFrom(response);
  last_write_mtime_ns_ = mtime_ns;
  if (!stat_ || !IsPartFresh(stat_time_ms_, ttl_ms, now)) {
    return;
  }
  if (stat_->has_posix_attrs()) {
    // A write tells only about the times it changed, so it must not extend the life of the other
    // attributes. UpdateTimes stamps the stat as new, and the saved time puts the real age back.
    const int64_t stat_time_ms = stat_time_ms_;
    // Integer division drops the fraction, as the stat's times are in seconds: 2500000000 ns
    // becomes 2 s.
    UpdateTimes(mtime_ns / kNanosecondsPerSecond, pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME);
    stat_time_ms_ = stat_time_ms;
  }
}

// Tells whether the cached stat carries a ctime later than the one this client accounts for. It
// needs both a stat and a known ctime; after Invalidate the known ctime is -1 and the answer is
// false until UpdateStat sets it again.
bool LowlevelStatCacheEntry::CtimeChangedRemotely(int64_t now_ms, int64_t ttl_ms) const {
  if (known_ctime_ms_ == -1 || !stat_) {
    return false;
  }
  const int64_t ctime_ms =
      stat_->has_posix_attrs() ? SecondsToMs(stat_->posix_attrs().ctime_s()) : 0;
  // Only a ctime strictly within one ttl of now counts. With now 100000 and ttl 30000 the window
  // runs from 70000 to 130000: a known ctime of 80000 and a stat ctime of 90 s give true, while a
  // stat ctime of 60 s is outside the window and gives false.
  const bool changed = SubtractClamped(now_ms, ttl_ms) < ctime_ms &&
                       ctime_ms < AddClamped(now_ms, ttl_ms) && known_ctime_ms_ < ctime_ms;
  if (changed) {
    lttng_ust_tracepoint(metadata_cache, ctime_changed_remotely, stat_->file_id(), known_ctime_ms_,
                         ctime_ms);
  }
  return changed;
}

bool LowlevelStatCacheEntry::CtimeChangedRemotelyIfEnabled(int64_t now_ms, int64_t ttl_ms) const {
  return improvedInterhostConsistency.Get() && CtimeChangedRemotely(now_ms, ttl_ms);
}

// Looks at age alone; whether a given user may be served the part is added by the For variants
// below. Neither form counts as a use.
bool LowlevelStatCacheEntry::IsStatFresh(int64_t ttl_ms) const {
  return stat_ && IsPartFresh(stat_time_ms_, ttl_ms, NowMs());
}

bool LowlevelStatCacheEntry::AreXAttrsFresh(int64_t ttl_ms) const {
  return stat_ && IsPartFresh(xattrs_time_ms_, ttl_ms, NowMs());
}

bool LowlevelStatCacheEntry::IsAclFresh(int64_t ttl_ms) const {
  return stat_ && IsPartFresh(acl_time_ms_, ttl_ms, NowMs());
}

bool LowlevelStatCacheEntry::IsStatFreshFor(const std::string& user_name, int64_t ttl_ms) const {
  return IsStatFresh(ttl_ms) && UserHasParts(user_name, kUserPartStat);
}

bool LowlevelStatCacheEntry::AreXAttrsFreshFor(const std::string& user_name, int64_t ttl_ms) const {
  return AreXAttrsFresh(ttl_ms) && UserHasParts(user_name, kUserPartXAttrs);
}

bool LowlevelStatCacheEntry::IsAclFreshFor(const std::string& user_name, int64_t ttl_ms) const {
  return IsAclFresh(ttl_ms) && UserHasParts(user_name, kUserPartAcl);
}

// One matching bit is enough, whereas UserHasParts wants all of them.
bool LowlevelStatCacheEntry::HasUserParts(const std::string& user_name, uint8_t parts) const {
  return (UserParts(user_name) & parts) != 0;
}

// Makes all cached parts unservable without destroying the entry. The stat object, links, name and
// path remain, so the entry can still be located and filled again; the times of -1 are what stop
// the old stat from being served.
void LowlevelStatCacheEntry::Invalidate(CacheLinkSet* out_links) {
  stat_time_ms_ = -1;
  xattrs_time_ms_ = -1;
  acl_time_ms_ = -1;
  dir_entries_time_ms_ = -1;
  access_time_ms_ = -1;
  last_write_time_ms_ = -1;
  access_grants_.reset();
  dir_entries_.reset();
  user_parts_.clear();
  name_to_id_.reset();
  if (out_links != nullptr) {
    // The caller gets a copy of the links, and the entry keeps its own.
    GetLinks(out_links);
  }
  negative_names_.reset();
  negative_time_ms_ = -1;
  // With no known ctime, the next UpdateStat adopts the one it receives, so the first answer after
  // an invalidation is not taken for a remote change.
  known_ctime_ms_ = -1;
}

// Pins the entry as a pointer to its successor: ShouldEvict keeps it, although its contents are
// invalid, until Unpin is called.
void LowlevelStatCacheEntry::InvalidateAndSetNewerVersion(CacheLinkSet* out_links,
                                                          file_id_t newer_file_id) {
  Invalidate(out_links);
  // A second newer version replaces the link; the entry is pinned once, so Unpin's single
  // decrement balances the gauge.
  if (newer_version_file_id_ == file_id_t(-1)) {
    lowlevelMetadataCachePinnedEntries.IncrementBy(1);
  }
  newer_version_file_id_ = newer_file_id;
}

void LowlevelStatCacheEntry::GetNewerVersion(file_id_t* out_file_id) const {
  *out_file_id = newer_version_file_id_;
}

// Calling this on an entry that is not pinned does nothing, so the gauge goes down at most once
// for each pin.
void LowlevelStatCacheEntry::Unpin() {
  if (newer_version_file_id_ != file_id_t(-1)) {
    lowlevelMetadataCachePinnedEntries.DecrementBy(1);
    newer_version_file_id_ = file_id_t(-1);
  }
}

void LowlevelStatCacheEntry::GetLinks(CacheLinkSet* links) const {
  CHECK(links != nullptr);
  // Earlier contents of the caller's set are discarded, so the result is exactly this entry's
  // links.
  links->clear();
  links_.ForEach([&](const CacheLink& link, bool) { links->insert(link); });
}

// Any one link will do for callers that need some parent and name. With no link recorded the
// parent is 0, and the name is the last one stored, or empty for the root or an entry without a
// stat.
void LowlevelStatCacheEntry::GetAnyLink(file_id_t* out_parent, std::string* out_name) const {
  if (!links_.empty()) {
    const CacheLink& link = links_.FirstKey();
    *out_parent = link.first;
    *out_name = link.second;
    return;
  }
  *out_parent = file_id_t(0);
  if (!stat_ || file_id_t(stat_->file_id()) == kRootDirectoryId) {
    out_name->clear();
  } else {
    *out_name = name_;
  }
}

// Parent 42 with name "a" gives "42:a", and with an empty name "42:unknown_name". A parent of 0
// gives the fixed text whatever the name.
std::string LowlevelStatCacheEntry::FormatLink(file_id_t parent, const std::string& name) {
  if (parent == file_id_t(0)) {
    return "unknown_parent_id";
  }
  return std::to_string(parent.get()) + ":" + (name.empty() ? "unknown_name" : name);
}

bool LowlevelStatCacheEntry::DecrementNlinks(bool* out_zero) {
  *out_zero = false;
  if (stat_ && stat_->has_posix_attrs()) {
    pbrpc::PosixAttributes* posix = stat_->mutable_posix_attrs();
    // Stops at the smallest int32, since decrementing that value would be undefined behaviour.
    if (posix->nlinks() > std::numeric_limits<int32_t>::min()) {
      posix->set_nlinks(posix->nlinks() - 1);
    }
    *out_zero = posix->nlinks() == 0;
  }
  // True only when the count stands exactly at zero: 2 becoming 1 gives false, 1 becoming 0 gives
  // true, and 0 becoming -1 gives false. Without cached POSIX attributes the answer is false.
  return *out_zero;
}

// Decides on eviction in three steps: pinned entries stay, entries whose contents have all lapsed
// go, and old entries with few uses go. Surviving the test costs uses, so this is not a pure
// query: an entry that is no longer read loses its protection over repeated calls.
bool LowlevelStatCacheEntry::ShouldEvict(uint32_t use_threshold, int64_t cutoff_ms, int64_t now_ms,
                                         int64_t ttl_ms, int64_t negative_ttl_ms) {
  if (newer_version_file_id_ > file_id_t(0)) {
    return false;
  }
  const uint32_t uses = std::min(use_count_, kMaxEntryUseCount);
  // The newest part speaks for the whole entry, so one recently stored part keeps the rest in
  // memory.
  const int64_t newest = std::max(
      {stat_time_ms_, xattrs_time_ms_, acl_time_ms_, dir_entries_time_ms_, last_write_time_ms_});
  // Both lifetimes must have lapsed, since cached misses follow their own ttl. A newest time of
  // 10000 with ttl 30000 has lapsed at 50000 but not at exactly 40000, which matches the inclusive
  // limit of IsPartFresh.
  if (AddClamped(newest, ttl_ms) < now_ms &&
      AddClamped(negative_time_ms_, negative_ttl_ms) < now_ms) {
    return true;
  }
  // Entries that are still valid can go too, but only if they are both older than the cutoff and
  // used less than the threshold.
  if (newest < cutoff_ms && uses < use_threshold) {
    return true;
  }
  // Subtracting at most the count itself keeps the unsigned value from wrapping: 25 uses become
  // 15, and 7 become 0. The cap taken above bounds how many passes a once busy entry can survive
  // on old uses.
  use_count_ = uses - std::min(uses, kUseCountDecay);
  return false;
}

// ---- Directory entries ----

void LowlevelStatCacheEntry::GetDirEntries(const std::string& user_name, int64_t ttl_ms,
                                           const std::string& cursor, DirEntriesChunk* dir_entries,
                                           int64_t* out_expiry_ms, bool* out_found) {
  *out_found = false;
  const int64_t now = NowMs();
  if (!dir_entries_) {
    return;
  }
  // Chunks are keyed by the cursor that requested them, so a reader continues only with a cursor
  // handed out as next_cursor; the empty cursor is the start of the listing.
  auto chunk = dir_entries_->find(cursor);
  // The listing's own time is 0 or -1 once it was dropped or invalidated; its chunks then stay
  // unserved whatever their age.
  if (chunk == dir_entries_->end() || dir_entries_time_ms_ <= 0 ||
      !IsPartFresh(chunk->second.time_ms, ttl_ms, now) ||
      !UserHasParts(user_name, kUserPartNames)) {
    return;
  }
  if (improvedInterhostConsistency.Get() && CtimeChangedRemotely(now, ttl_ms)) {
    lowlevelMetadataCacheCtimeInvalidatesDentries.Increment();
    return;
  }
  ++use_count_;
  // The caller must pass an empty chunk. Its entries are filled with a copy, so later changes to
  // the cached listing do not reach the reader.
  CHECK(dir_entries->entries.empty());
  dir_entries->entries = chunk->second.entries;
  dir_entries->next_cursor = chunk->second.next_cursor;
  *out_expiry_ms = AddClamped(chunk->second.time_ms, ttl_ms);
  *out_found = true;
}

void LowlevelStatCacheEntry::UpdateDirEntries(const std::string& user_name,
                                              const std::string& cursor,
                                              const pbrpc::ReaddirResponse& response) {
  ++use_count_;
  if (!dir_entries_) {
    dir_entries_ = std::make_unique<DirEntriesMap>();
  }
  const int64_t now = NowMs();
  // An empty cursor begins a new read of the directory. Chunks of the earlier read are dropped so
  // that two states of the directory are not mixed, and the listing takes its age from this first
  // chunk.
  if (cursor.empty()) {
    dir_entries_->clear();
    dir_entries_complete_ = false;
    dir_entries_time_ms_ = now;
  }
  DirEntriesChunk chunk;
  // Each chunk also carries its own time for GetDirEntries. Storing a later chunk does not renew
  // the listing's time, so a listing dropped midway stays unserved until it is read again from the
  // start.
  chunk.time_ms = now;
  chunk.entries.reserve(response.entries_size());
  for (const pbrpc::DirectoryEntry& entry : response.entries()) {
    chunk.entries.push_back(
        DirEntryRecord{file_id_t(entry.stbuf().file_id()), entry.snapshot_version(), entry.name()});
  }
  chunk.next_cursor = response.iteration_cursor();
  (*dir_entries_)[cursor] = std::move(chunk);
  AddUserParts(user_name, kUserPartNames);
  // An empty cursor in the answer means there is nothing more to read. Only then may a name absent
  // from the listing be taken as missing.
  dir_entries_complete_ = response.iteration_cursor().empty();
}

// A directory just created is known to hold nothing but "." and "..", so its listing can be cached
// without asking the service.
void LowlevelStatCacheEntry::InitializeDirEntriesEmpty(const std::string& user_name,
                                                       const pbrpc::Stat& parent_stat,
                                                       const pbrpc::Stat& directory_stat) {
  ++use_count_;
  if (!dir_entries_) {
    dir_entries_ = std::make_unique<DirEntriesMap>();
  }
  // A directory read of the new directory may have stored its answer before the creation was
  // absorbed here; the creation's listing is as new and complete, so it replaces that one.
  dir_entries_->clear();
  DirEntriesChunk& chunk = (*dir_entries_)[std::string()];
  chunk.entries.push_back(
      DirEntryRecord{file_id_t(directory_stat.file_id()), directory_stat.snapshot_version(), "."});
  chunk.entries.push_back(
      DirEntryRecord{file_id_t(parent_stat.file_id()), parent_stat.snapshot_version(), ".."});
  dir_entries_time_ms_ = NowMs();
  chunk.time_ms = dir_entries_time_ms_;
  // Being complete, this listing lets LookupName and RecordsNameMissing treat other names as
  // absent straight away.
  dir_entries_complete_ = true;
  AddUserParts(user_name, kUserPartNames);
}

// The name always becomes a lookup entry; the listing is then either extended or dropped, so that
// it cannot be served without the new name.
void LowlevelStatCacheEntry::AddDirEntry(const std::string& user_name, const std::string& name,
                                         const pbrpc::Stat& child_stat, int64_t ttl_ms,
                                         int64_t chunk_size) {
  CHECK(!name.empty());
  AddLookupEntry(user_name, name, file_id_t(child_stat.file_id()), nullptr);
  if (!dir_entries_ || dir_entries_->empty()) {
    return;
  }
  if (!IsListingFresh(ttl_ms, NowMs())) {
    // Chunks read after the listing's first may still be served: none may miss the new name.
    DropListing();
    return;
  }
  // Appending is done only when the listing consists of its first chunk and that chunk is not at
  // its full size. With a chunk size of 100, a chunk of 99 entries takes the name as its 100th,
  // while one of 100 leads to the listing being dropped.
  if (dir_entries_->size() == 1) {
    auto first = dir_entries_->find(std::string());
    if (first != dir_entries_->end() &&
        static_cast<int64_t>(first->second.entries.size()) != chunk_size) {
      ++use_count_;
      first->second.entries.push_back(
          DirEntryRecord{file_id_t(child_stat.file_id()), child_stat.snapshot_version(), name});
      return;
    }
  }
  DropListing();
}

void LowlevelStatCacheEntry::AddDirEntryAndUpdateTimes(
    const std::string& user_name, const std::string& name, const pbrpc::Stat& child_stat,
    int64_t ttl_ms, int64_t time_s, int32_t setattrs, int64_t chunk_size, std::string* out_path) {
  AddDirEntry(user_name, name, child_stat, ttl_ms, chunk_size);
  // Called on the parent directory's entry, so these are the parent's times, and the path returned
  // below is the parent's path.
  UpdateTimesIfCached(time_s, setattrs);
  if (out_path != nullptr) {
    *out_path = path_;
  }
}

// Works on the listing only; the name's lookup entry is removed separately by RemoveLookupEntry.
void LowlevelStatCacheEntry::RemoveDirEntry(const std::string& name, int64_t ttl_ms) {
  if (!dir_entries_ || dir_entries_->empty()) {
    return;
  }
  if (!IsListingFresh(ttl_ms, NowMs())) {
    // As in AddDirEntry: no chunk may still show the removed name.
    DropListing();
    dir_entries_complete_ = false;
    return;
  }
  // In a single first chunk the name can be cut out in place, and the listing keeps its time and
  // completeness because the remaining names are still right. A name that is not there is ignored.
  // With several chunks the whole listing is dropped.
  if (dir_entries_->size() == 1) {
    auto first = dir_entries_->find(std::string());
    if (first != dir_entries_->end()) {
      ++use_count_;
      std::vector<DirEntryRecord>& entries = first->second.entries;
      auto it = std::find_if(entries.begin(), entries.end(),
                             [&](const DirEntryRecord& record) { return record.name == name; });
      if (it != entries.end()) {
        entries.erase(it);
      }
      return;
    }
  }
  DropListing();
  dir_entries_complete_ = false;
}

void LowlevelStatCacheEntry::AddLookupEntry(const std::string& user_name, const std::string& name,
                                            file_id_t child_id, std::string* out_parent_path) {
  // The name exists now, so an earlier record of its absence must go; RecordsNameMissing would
  // otherwise go on reporting it as missing.
  NegativeNames().erase(name);
  NameToIdMap& names = LookupEntries();
  // Makes room before inserting, which keeps the map from growing past its limit.
  if (names.size() >= kMaxLookupEntries) {
    // Sheds every other name, starting at the first or the second by the child id's parity.
    constexpr size_t kToShed = kMaxLookupEntries / 2;
    size_t shed = 0;
    auto it = names.begin();
    if (child_id.get() % 2 == 0 && it != names.end()) {
      ++it;
    }
    // Erasing already moves to the next name, and the extra step spares that one. From a to f in
    // iteration order, an even child id sheds b, d and f, and an odd one a, c and e.
    while (it != names.end() && shed < kToShed) {
      it = names.erase(it);
      ++shed;
      if (it != names.end()) {
        ++it;
      }
    }
  }
  names.emplace(name, child_id);
  AddUserParts(user_name, kUserPartNames);
  if (out_parent_path != nullptr && !path_.empty()) {
    *out_parent_path = path_;
  }
}

// Redirects a name that is already known to another file id. An unknown name is not added.
void LowlevelStatCacheEntry::SetLinkTarget(const std::string& name, file_id_t new_id) {
  NameToIdMap& names = LookupEntries();
  auto it = names.find(name);
  if (it != names.end()) {
    it->second = new_id;
  }
}

// Drops the name and retires the listing, which may still show it. `out_removed_id` is written
// only if the name was known, so the caller has to set it beforehand.
bool LowlevelStatCacheEntry::RemoveLookupEntry(const std::string& name, file_id_t* out_removed_id,
                                               bool* out_erase) {
  NameToIdMap& names = LookupEntries();
  auto it = names.find(name);
  if (it != names.end()) {
    *out_removed_id = it->second;
    names.erase(it);
  }
  dir_entries_time_ms_ = -1;
  dir_entries_complete_ = false;
  *out_erase = stat_time_ms_ == -1 && xattrs_time_ms_ == -1 && acl_time_ms_ == -1 && names.empty();
  // The caller may erase the entry once no names are left and the stat, xattrs and ACL times are
  // all -1, the state Invalidate leaves behind.
  return *out_erase;
}

// Drops only the lookup entry and leaves the listing alone. Its erase rule also differs from
// RemoveLookupEntry: no names left and no known path, whatever the age of the attributes.
bool LowlevelStatCacheEntry::ForgetLookupEntry(const std::string& name, bool* out_erase) {
  NameToIdMap& names = LookupEntries();
  names.erase(name);
  *out_erase = names.empty() && path_.empty();
  return *out_erase;
}

void LowlevelStatCacheEntry::AddNegativeName(const std::string& user_name,
                                             const std::string& name) {
  ++use_count_;
  AddUserParts(user_name, kUserPartNames);
  const int64_t now = NowMs();
  NegativeNames()[name] = now;
  // Tracks the newest recorded miss, which lets ShouldEvict keep an entry that holds nothing but
  // cached misses for as long as they are valid.
  negative_time_ms_ = now;
}

void LowlevelStatCacheEntry::ForgetNegativeName(const std::string& name) {
  // Forgetting the miss alone is not enough: a complete listing without the name would still make
  // it look missing, so the listing is retired too.
  dir_entries_time_ms_ = 0;
  dir_entries_complete_ = false;
  if (negative_names_) {
    negative_names_->erase(name);
  }
}

// Answers from the cheapest source first: lookup entries, then recorded misses, then the listing.
// When none can tell, the outputs are left as the caller set them, so they need initial values
// that mean unknown.
void LowlevelStatCacheEntry::LookupName(const std::string& user_name, const std::string& name,
                                        int64_t ttl_ms, int64_t negative_ttl_ms,
                                        int64_t* out_snapshot_version, file_id_t* out_child_id,
                                        bool* out_known_missing) {
  if (!UserHasParts(user_name, kUserPartNames)) {
    return;
  }
  NameToIdMap& names = LookupEntries();
  auto known = names.find(name);
  // A known name is answered without an age test, and the snapshot version is not set because
  // lookup entries do not hold one.
  if (known != names.end()) {
    *out_child_id = known->second;
    return;
  }
  const int64_t now = NowMs();
  if (negative_names_) {
    auto negative = negative_names_->find(name);
    // The limit is exclusive here: a miss recorded at 1000 with a negative ttl of 500 is served up
    // to 1499 and no longer at 1500. A valid miss is reported by throwing ENOENT, not through
    // `out_known_missing`.
    if (negative != negative_names_->end() && now < AddClamped(negative->second, negative_ttl_ms)) {
      lowlevelMetadataCacheEnoentCachedResponse.Increment();
      throw PosixErrorException("cached result", ENOENT);
    }
  }
  if (!dir_entries_ || dir_entries_->empty() || !IsListingFresh(ttl_ms, now)) {
    return;
  }
  // If the listing lacks the name, absence is reported only when the listing is complete and
  // younger than the negative ttl; a negative ttl of 0 turns such answers off.
  if (const DirEntryRecord* record = FindInListing(name)) {
    *out_child_id = record->file_id;
    *out_snapshot_version = record->snapshot_version;
    return;
  }
  *out_known_missing = negative_ttl_ms != 0 &&
                       now < AddClamped(dir_entries_time_ms_, negative_ttl_ms) &&
                       dir_entries_complete_;
}

// The chunks stay in memory but are no longer served. UpdateDirEntries clears them when the
// directory is next read from the start.
void LowlevelStatCacheEntry::InvalidateDirEntries() {
  dir_entries_time_ms_ = 0;
  dir_entries_complete_ = false;
}

bool LowlevelStatCacheEntry::RecordsNameMissing(const std::string& name, int64_t ttl_ms,
                                                int64_t now_ms) const {
  // A recorded miss counts here whatever its age, unlike in LookupName. Without one, only a
  // complete and fresh listing can prove that the name is absent.
  if (negative_names_ && negative_names_->count(name) != 0) return true;
  if (!dir_entries_ || !dir_entries_complete_ || !IsListingFresh(ttl_ms, now_ms)) return false;
  return FindInListing(name) == nullptr;
}

// Searches the chunks one entry at a time. The pointer leads into the cached listing and is valid
// only until that listing is next changed or dropped.
const DirEntryRecord* LowlevelStatCacheEntry::FindInListing(const std::string& name) const {
  if (!dir_entries_) return nullptr;
  for (const auto& [cursor, chunk] : *dir_entries_) {
    for (const DirEntryRecord& record : chunk.entries) {
      if (record.name == name) return &record;
    }
  }
  return nullptr;
}

// ---- Extended attributes, ACL and access grants ----

void LowlevelStatCacheEntry::GetXAttrs(const std::string& user_name, int64_t ttl_ms,
                                       pbrpc::XAttrs* out_xattrs, bool* out_found) {
  *out_found = UseFreshPart(user_name, kUserPartXAttrs, stat_ && stat_->has_xattrs(),
                            xattrs_time_ms_, ttl_ms);
  if (*out_found) out_xattrs->CopyFrom(stat_->xattrs());
}

// `out_found` says that the cached attributes can answer the question, not that the attribute
// exists: for an absent name it is true and `out_value` stays untouched. On the early return
// neither output is written, so the caller must set both first.
void LowlevelStatCacheEntry::GetXAttr(const std::string& user_name, const std::string& name,
                                      int64_t ttl_ms, std::string* out_value, bool* out_found) {
  if (!stat_ || !IsPartFresh(xattrs_time_ms_, ttl_ms, NowMs()) ||
      !UserHasParts(user_name, kUserPartXAttrs)) {
    return;
  }
  ++use_count_;
  *out_found = true;
  for (const pbrpc::XAttr& xattr : stat_->xattrs().xattrs()) {
    if (xattr.name() == name) {
      *out_value = xattr.value();
      return;
    }
  }
}

void LowlevelStatCacheEntry::StoreXAttrs(
    const std::string& user_name, const google::protobuf::RepeatedPtrField<pbrpc::XAttr>& xattrs) {
  ++use_count_;
  *MutableStat()->mutable_xattrs()->mutable_xattrs() = xattrs;
  // Only the xattrs become fresh. If this call created the stat, its other parts still count as
  // missing.
  xattrs_time_ms_ = NowMs();
  AddUserParts(user_name, kUserPartXAttrs);
}

// Gives the list to edit, or null when the cached attributes are absent or stale, as an edit would
// then be applied to an outdated list. The xattrs time is left alone, so local edits do not
// prolong their life.
XAttrList* LowlevelStatCacheEntry::ChangeableXAttrs(int64_t ttl_ms, int64_t now_ms) {
  if (!stat_ || !IsPartFresh(xattrs_time_ms_, ttl_ms, now_ms)) {
    return nullptr;
  }
  ++use_count_;
  return stat_->mutable_xattrs()->mutable_xattrs();
}

// Call this only after ChangeableXAttrs returned a list, since that is what guarantees stat_ is
// set. The stat may be stale while the xattrs are fresh, so its age is tested separately; a ctime
// below 1 means none was supplied.
bool LowlevelStatCacheEntry::TakeNewCtime(int64_t new_ctime_s, int64_t ttl_ms, int64_t now_ms) {
  if (!IsPartFresh(stat_time_ms_, ttl_ms, now_ms) || new_ctime_s < 1) {
    return false;
  }
  stat_->mutable_posix_attrs()->set_ctime_s(new_ctime_s);
  return true;
}

void LowlevelStatCacheEntry::SetXAttr(const std::string& name, const std::string& value,
                                      int64_t ttl_ms, int64_t new_ctime_s) {
  const int64_t now = NowMs();
  XAttrList* xattrs = ChangeableXAttrs(ttl_ms, now);
  if (xattrs == nullptr) {
    return;
  }
  // The data pointer of a string is never null, so an empty value is stored as an empty attribute
  // and does not remove it.
  ChangeXAttr(xattrs, name, value.data(), value.size());
  if (TakeNewCtime(new_ctime_s, ttl_ms, now)) {
    known_ctime_ms_ = SecondsToMs(new_ctime_s);
    lttng_ust_tracepoint(metadata_cache, update_ctime, stat_->file_id(), known_ctime_ms_);
  }
}

void LowlevelStatCacheEntry::SetXAttrs(const std::vector<XAttrItem>& items, int64_t ttl_ms,
                                       int64_t new_ctime_s) {
  const int64_t now = NowMs();
  XAttrList* xattrs = ChangeableXAttrs(ttl_ms, now);
  if (xattrs == nullptr) {
    return;
  }
  // Items are applied in order, so the last one wins when a name is repeated. An item with a null
  // value removes its attribute.
  for (const XAttrItem& item : items) {
    ChangeXAttr(xattrs, item.name, item.value, item.value_length);
  }
  TakeNewCtime(new_ctime_s, ttl_ms, now);
}

void LowlevelStatCacheEntry::RemoveXAttr(const std::string& name, int64_t ttl_ms,
                                         int64_t new_ctime_s) {
  const int64_t now = NowMs();
  XAttrList* xattrs = ChangeableXAttrs(ttl_ms, now);
  if (xattrs == nullptr) {
    return;
  }
  ChangeXAttr(xattrs, name, nullptr, 0);
  TakeNewCtime(new_ctime_s, ttl_ms, now);
}

void LowlevelStatCacheEntry::GetAcl(const std::string& user_name, int64_t ttl_ms,
                                    pbrpc::AccessControlList* out_acl, bool* out_found) {
  *out_found =
      UseFreshPart(user_name, kUserPartAcl, stat_ && stat_->has_acl(), acl_time_ms_, ttl_ms);
  if (*out_found) out_acl->CopyFrom(stat_->acl());
}

// Like StoreXAttrs, this may create a stat that holds nothing else, and it makes only the ACL
// fresh and available to this user.
void LowlevelStatCacheEntry::StoreAcl(const std::string& user_name,
                                      const pbrpc::AccessControlList& acl) {
  ++use_count_;
  MutableStat()->mutable_acl()->CopyFrom(acl);
  acl_time_ms_ = NowMs();
  AddUserParts(user_name, kUserPartAcl);
}

// Only grants are remembered, so false means not known to be granted, and the caller has to ask
// the service.
void LowlevelStatCacheEntry::IsAccessGranted(const std::string& user_name, int64_t ttl_ms,
                                             int32_t access_flags, bool* out_granted) const {
  *out_granted = false;
  if (!access_grants_) {
    return;
  }
  auto it = access_grants_->find(user_name);
  if (it == access_grants_->end()) {
    return;
  }
  const AccessGrantTimes& times = it->second;
  const int64_t now = NowMs();
  // The existence check is compared as a whole value and not tested as a bit, and it has a
  // timestamp of its own.
  if (access_flags == pbrpc::ACCESS_FLAGS_F_OK) {
    *out_granted = AddClamped(times.f_ok_time_ms, ttl_ms) >= now;
    return;
  }
  // Each requested right needs its own unexpired grant, and 0 stands for never granted. With read
  // granted at 1000 and write at 0, a request for both fails although read alone passes within the
  // ttl.
  const auto granted = [&](int32_t flag, int64_t time_ms) {
    return (access_flags & flag) == 0 || (time_ms != 0 && AddClamped(time_ms, ttl_ms) >= now);
  };
  *out_granted = granted(pbrpc::ACCESS_FLAGS_X_OK, times.x_ok_time_ms) &&
                 granted(pbrpc::ACCESS_FLAGS_W_OK, times.w_ok_time_ms) &&
                 granted(pbrpc::ACCESS_FLAGS_R_OK, times.r_ok_time_ms) &&
                 granted(pbrpc::ACCESS_FLAGS_D_OK, times.d_ok_time_ms);
}

void LowlevelStatCacheEntry::RecordAccessGranted(const std::string& user_name,
                                                 int32_t access_flags) {
  if (!access_grants_) {
    access_grants_ = std::make_unique<std::unordered_map<std::string, AccessGrantTimes>>();
  }
  AccessGrantTimes& times = (*access_grants_)[user_name];
  const int64_t now = NowMs();
  constexpr int32_t kKnownFlags = pbrpc::ACCESS_FLAGS_X_OK | pbrpc::ACCESS_FLAGS_W_OK |
                                  pbrpc::ACCESS_FLAGS_R_OK | pbrpc::ACCESS_FLAGS_D_OK;
  // Holding one of the known rights implies that the file exists, so the existence grant is
  // renewed along with it.
  if (access_flags == pbrpc::ACCESS_FLAGS_F_OK || (access_flags & kKnownFlags) != 0) {
    times.f_ok_time_ms = now;
  }
  // Only the rights named in this request are renewed; the others keep the time of their own last
  // grant and expire independently.
  if ((access_flags & pbrpc::ACCESS_FLAGS_X_OK) != 0) {
    times.x_ok_time_ms = now;
  }
  if ((access_flags & pbrpc::ACCESS_FLAGS_W_OK) != 0) {
    times.w_ok_time_ms = now;
  }
  if ((access_flags & pbrpc::ACCESS_FLAGS_R_OK) != 0) {
    times.r_ok_time_ms = now;
  }
  if ((access_flags & pbrpc::ACCESS_FLAGS_D_OK) != 0) {
    times.d_ok_time_ms = now;
  }
  access_time_ms_ = now;
}

}  // namespace norvane
