// Switching the objects of a stripe between cached and direct operation.

#include "client/base/clock.h"
#include "client/cache/settings/cache_constants.h"
#include "client/cache/object_cache_io.h"
#include "client/log/logging.h"

namespace norvane {

namespace {

int64_t SwitchNowS() {
  return GetClock()->GetSteadyCoarseTimeS();
}

}  // namespace

ObjectCacheIO::BypassSwitcher* ObjectCacheIO::FindOrCreateSwitcher(int64_t object_no) {
  auto it = bypass_switchers_.find(object_no);
  if (it == bypass_switchers_.end()) {
    it = bypass_switchers_.emplace(object_no, std::make_unique<BypassSwitcher>(SwitchNowS())).first;
  }
  return it->second.get();
}

ObjectCacheIO::BypassSwitcher* ObjectCacheIO::FindSwitcher(int64_t object_no) {
  auto it = bypass_switchers_.find(object_no);
  CHECK(it != bypass_switchers_.end()) << *file_path_ << " " << object_no;
  return it->second.get();
}

bool ObjectCacheIO::HasExclusiveOperation(int64_t object_no) const {
  const auto it = bypass_switchers_.find(object_no);
  return it != bypass_switchers_.end() && it->second->exclusive_;
}

void ObjectCacheIO::StartCachedOperation(int64_t object_no) {
  MutexLock lock(&bypass_mutex_);
  // An object with a cached operation running admits no direct one, so a whole-stripe block
  // has nothing to hold off there. A nested start (the end-of-file rewrite of an encrypted
  // truncate, under the io_lock_ for which a blocking Sync waits) must not wait for it.
  const auto running = bypass_switchers_.find(object_no);
  if (running == bypass_switchers_.end() || running->second->cached_ops_ == 0) {
    while (bypass_blocked_) bypass_unblocked_.Wait(&lock);
  }
  // The end-of-file rewrite of an encrypted truncate has the object to itself. The switcher is
  // looked up anew after the wait: an idle one may have been removed meanwhile.
  while (HasExclusiveOperation(object_no)) exclusive_ended_.Wait(&lock);
  BypassSwitcher* switcher = FindOrCreateSwitcher(object_no);
  switcher->cached_ops_ += 1;
  while (switcher->direct_ops_ > 0) switcher->changed_.Wait(&lock);
}

void ObjectCacheIO::StartExclusiveOperation(int64_t object_no) {
  MutexLock lock(&bypass_mutex_);
  while (HasExclusiveOperation(object_no)) exclusive_ended_.Wait(&lock);
  const auto running = bypass_switchers_.find(object_no);
  if (running == bypass_switchers_.end() || running->second->cached_ops_ == 0) {
    while (bypass_blocked_) bypass_unblocked_.Wait(&lock);
  }
  // Counted as a cached operation (direct ones are refused or waited for, as for any cached
  // one), and marked, so that new operations of the object wait until it ends; then the
  // operations already running on the object are waited for.
  BypassSwitcher* switcher = FindOrCreateSwitcher(object_no);
  switcher->exclusive_ = true;
  switcher->cached_ops_ += 1;
  while (switcher->direct_ops_ > 0 || switcher->cached_ops_ > 1) switcher->changed_.Wait(&lock);
}

void ObjectCacheIO::EndExclusiveOperation(int64_t object_no) {
  MutexLock lock(&bypass_mutex_);
  BypassSwitcher* switcher = FindSwitcher(object_no);
  switcher->last_used_s_ = SwitchNowS();
  switcher->exclusive_ = false;
  switcher->cached_ops_ -= 1;
  if (switcher->cached_ops_ == 0) {
    switcher->changed_.NotifyAll();
    switcher->may_be_cached_ = true;
  }
  exclusive_ended_.NotifyAll();
}

void ObjectCacheIO::EndCachedOperation(int64_t object_no) {
  MutexLock lock(&bypass_mutex_);
  EndCachedOperationOf(FindSwitcher(object_no), SwitchNowS());
}

void ObjectCacheIO::EndCachedOperationOf(BypassSwitcher* switcher, int64_t now_s) {
  switcher->last_used_s_ = now_s;
  switcher->cached_ops_ -= 1;
  if (switcher->cached_ops_ == 0) {
    switcher->changed_.NotifyAll();
    switcher->may_be_cached_ = true;
  } else if (switcher->exclusive_) {
    // An exclusive operation waits for the others of the object to end.
    switcher->changed_.NotifyAll();
  }
}

bool ObjectCacheIO::MaybeStartBypassOperationAndMaybeWait(int64_t object_no) {
  MutexLock lock(&bypass_mutex_);
  while (bypass_blocked_ || direct_blocked_ > 0) bypass_unblocked_.Wait(&lock);
  BypassSwitcher* switcher = FindOrCreateSwitcher(object_no);
  if (switcher->cached_ops_ > 0 || switcher->exclusive_) return false;
  switcher->direct_ops_ += 1;
  if (switcher->direct_ops_ > 1) {
    while (switcher->switching_) switcher->changed_.Wait(&lock);
    return true;
  }
  if (!switcher->may_be_cached_) return true;
  switcher->may_be_cached_ = false;
  switcher->switching_ = true;
  if (is_ec_file_) {
    switcher->switching_ = false;
    switcher->changed_.NotifyAll();
    return true;
  }
  lock.unlock();
  try {
    EvictObject(object_no);
  } catch (...) {
    // A failed switch leaves no direct operation registered and the object still marked as
    // possibly cached, so that waiting direct operations go on and the next one evicts again.
    MutexLock relock(&bypass_mutex_);
    BypassSwitcher* failed = FindSwitcher(object_no);
    failed->switching_ = false;
    failed->may_be_cached_ = true;
    failed->direct_ops_ -= 1;
    failed->last_used_s_ = SwitchNowS();
    failed->changed_.NotifyAll();
    throw;
  }
  MutexLock relock(&bypass_mutex_);
  BypassSwitcher* switched = FindSwitcher(object_no);
  switched->switching_ = false;
  switched->changed_.NotifyAll();
  return true;
}

void ObjectCacheIO::EndBypassOperation(int64_t object_no) {
  MutexLock lock(&bypass_mutex_);
  BypassSwitcher* switcher = FindSwitcher(object_no);
  switcher->last_used_s_ = SwitchNowS();
  switcher->direct_ops_ -= 1;
  if (switcher->direct_ops_ == 0) switcher->changed_.NotifyAll();
}

void ObjectCacheIO::StartCachedOperationOnAllObjects() {
  MutexLock lock(&bypass_mutex_);
  // Only one whole-stripe operation at a time.
  while (bypass_blocked_) bypass_unblocked_.Wait(&lock);
  bypass_blocked_ = true;
  for (auto& [object_no, switcher] : bypass_switchers_) {
    switcher->cached_ops_ += 1;
    while (switcher->direct_ops_ > 0) switcher->changed_.Wait(&lock);
  }
}

void ObjectCacheIO::BlockDirectOperations() {
  MutexLock lock(&bypass_mutex_);
  ++direct_blocked_;
  for (auto& [object_no, switcher] : bypass_switchers_) {
    while (switcher->direct_ops_ > 0) switcher->changed_.Wait(&lock);
  }
}

void ObjectCacheIO::UnblockDirectOperations() {
  MutexLock lock(&bypass_mutex_);
  --direct_blocked_;
  bypass_unblocked_.NotifyAll();
}

void ObjectCacheIO::EndCachedOperationOnAllObjects() {
  MutexLock lock(&bypass_mutex_);
  const int64_t now = SwitchNowS();
  for (auto& [object_no, switcher] : bypass_switchers_) EndCachedOperationOf(switcher.get(), now);
  bypass_blocked_ = false;
  bypass_unblocked_.NotifyAll();
}

void ObjectCacheIO::RemoveIdleBypassSwitchers() {
  MutexLock lock(&bypass_mutex_);
  // The whole-stripe operation registered itself on every switcher it saw.
  if (bypass_blocked_) return;
  const int64_t now = SwitchNowS();
  const int64_t timeout = cacheCleanupBypassSwitcherTimeoutS.Get();
  for (auto it = bypass_switchers_.begin(); it != bypass_switchers_.end();) {
    const BypassSwitcher& switcher = *it->second;
    if (switcher.direct_ops_ == 0 && switcher.cached_ops_ == 0 &&
        switcher.last_used_s_ + timeout < now) {
      it = bypass_switchers_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t ObjectCacheIO::bypass_switcher_count() {
  MutexLock lock(&bypass_mutex_);
  return bypass_switchers_.size();
}

}  // namespace norvane
