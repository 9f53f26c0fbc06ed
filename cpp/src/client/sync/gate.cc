/*
 * Keeps the gate's occupancy in a few fields under one mutex, which is released during sleeps and
 * before an entry returns, so the gate can stay taken while the mutex is free. Waiting entries
 * loop on their own conditions over these fields but share one condition variable. The scope
 * classes turn an entry that timed out into an exception.
 */
#include "client/sync/gate.h"

#include "client/log/logging.h"

// The gate's own entries and leaves are where it is taken and let go: their bodies are outside
// the analysis, which checks their callers against the header's annotations.

namespace norvane {

Gate::~Gate() {
  MutexLock lock(&mutex_);
  CHECK(!alone_ && shared_ == 0 && waiting_ == 0)
      << "a gate destroyed while taken or awaited: alone " << alone_ << ", shared " << shared_
      << ", waiting " << waiting_;
}

bool Gate::Enter(int64_t deadline_ms) NO_THREAD_SAFETY_ANALYSIS {
  return EnterAlone(deadline_ms, false);
}

bool Gate::EnterGivingWay(int64_t deadline_ms) NO_THREAD_SAFETY_ANALYSIS {
  return EnterAlone(deadline_ms, true);
}

bool Gate::EnterAlone(int64_t deadline_ms, bool give_way) {
  CheckNoMutexHeldAtWait(give_way ? "Gate::EnterGivingWay" : "Gate::Enter");
  MutexLock lock(&mutex_);
  // Once this thread sleeps, the count makes EnterShared wait and TryEnter fail, so `shared_` can
  // only fall until the section is free.
  if (!give_way) ++waiting_;
  // A thread waiting in Enter does not count against itself: only against those giving way.
  while (alone_ || shared_ > 0 || (give_way && waiting_ > 0)) {
    if (!WaitUntilDeadline(&changed_, &lock, deadline_ms)) {
      if (!give_way) {
        --waiting_;
        // The entries it held off may go now.
        changed_.NotifyAll();
      }
      return false;
    }
  }
  // Needs no wake-up: `alone_`, set before the mutex is released, holds the others off until Leave
  // notifies them.
  if (!give_way) --waiting_;
  alone_ = true;
  alone_gave_way_ = give_way;
  return true;
}

bool Gate::TryEnter() NO_THREAD_SAFETY_ANALYSIS {
  MutexLock lock(&mutex_);
  if (alone_ || shared_ > 0 || waiting_ > 0) return false;
  alone_ = true;
  alone_gave_way_ = false;
  return true;
}

void Gate::Leave() NO_THREAD_SAFETY_ANALYSIS {
  MutexLock lock(&mutex_);
  CHECK(alone_) << "Gate::Leave without an entry";
  alone_ = false;
  // Waking a single thread could pick a shared entry that sleeps again because `waiting_` > 0,
  // leaving the thread in Enter asleep.
  changed_.NotifyAll();
}

bool Gate::EnterShared(int64_t deadline_ms) NO_THREAD_SAFETY_ANALYSIS {
  CheckNoMutexHeldAtWait("Gate::EnterShared");
  MutexLock lock(&mutex_);
  while (alone_ || waiting_ > 0) {
    if (!WaitUntilDeadline(&changed_, &lock, deadline_ms)) return false;
  }
  ++shared_;
  return true;
}

void Gate::LeaveShared() NO_THREAD_SAFETY_ANALYSIS {
  MutexLock lock(&mutex_);
  CHECK(shared_ > 0) << "Gate::LeaveShared without an entry";
  // Going from 3 to 2 lets nobody in, since shared entries do not block each other; only reaching
  // 0 can admit an entry alone.
  if (--shared_ == 0) changed_.NotifyAll();
}

bool Gate::AwaitNoneAlone(int64_t deadline_ms) {
  CheckNoMutexHeldAtWait("Gate::AwaitNoneAlone");
  MutexLock lock(&mutex_);
  while (alone_) {
    if (!WaitUntilDeadline(&changed_, &lock, deadline_ms)) return false;
  }
  return true;
}

bool Gate::AloneInside() const {
  MutexLock lock(&mutex_);
  return alone_;
}

bool Gate::EnteredOrAwaited() const {
  MutexLock lock(&mutex_);
  return (alone_ && !alone_gave_way_) || waiting_ > 0;
}

GateScope::GateScope(Gate* gate, int64_t deadline_ms, const GateWaitText& what, Entry entry)
    NO_THREAD_SAFETY_ANALYSIS : gate_(gate) {
  const bool entered = entry == Entry::kGivingWay ? gate_->EnterGivingWay(deadline_ms)
                                                  : gate_->Enter(deadline_ms);
  // Throwing from the constructor means the destructor never runs, so Leave is not called for an
  // entry that failed.
  if (!entered) ThrowRequestDeadlineExceeded(what());
}

GateScope::~GateScope() NO_THREAD_SAFETY_ANALYSIS { gate_->Leave(); }

SharedGateScope::SharedGateScope(Gate* gate, int64_t deadline_ms, const GateWaitText& what)
    NO_THREAD_SAFETY_ANALYSIS : gate_(gate) {
  if (!gate_->EnterShared(deadline_ms)) ThrowRequestDeadlineExceeded(what());
}

SharedGateScope::~SharedGateScope() NO_THREAD_SAFETY_ANALYSIS { gate_->LeaveShared(); }

}  // namespace norvane
