// Gate: how a thread marks work of its own that others must wait for, where that work runs for
// as long as remote calls take, so that no lock can be held across it: a section that one thread
// runs at a time (a truncate against the writes of its file, a segment's section, a lease's
// acquisition), passages that several threads make together while no section runs (the writes
// themselves), or a wait until no section runs.
//
// Every entry that may wait takes a deadline (client/sync/deadline.h: a point of the coarse
// monotonic clock, kNoDeadline for none): an NFS request waits at most until its own and is then
// answered "try again later", while work that no request waits for passes kNoDeadline and waits
// for as long as the gate is taken. An entry that runs out of its time enters nothing and
// changes nothing for the others. The entries check that the calling thread holds no Mutex
// (CheckNoMutexHeldAtWait).
//
// Who goes first: a thread waiting in Enter holds off the threads that come after it to enter
// shared or giving way (EnterGivingWay), so that a steady stream of them cannot keep it out;
// among the others the order is the wake-up's.
//
// Thread-safety: internal locking; any thread may enter and leave, also a thread other than the
// one that entered (a coding row's lock is given back by the task that wrote it back). The gate
// is a capability to the compiler's lock analysis: the entries are try-acquisitions, so that a
// caller that goes on after a failed entry is refused at compile time; GateScope and
// SharedGateScope hold it for a scope and throw RequestDeadlineExceededException when it could
// not be had in time.

#ifndef NORVANE_SYNC_GATE_H_
#define NORVANE_SYNC_GATE_H_

#include <cstdint>
#include <functional>
#include <string>

#include "client/base/thread_annotations.h"
#include "client/sync/deadline.h"
#include "client/sync/mutex.h"

namespace norvane {

class CAPABILITY("gate") Gate {
 public:
  Gate() = default;
  // REQUIRES: nobody inside or waiting (fatal).
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Enters alone once nobody is inside; while it waits, later shared and giving-way entries wait
  // behind it. False, having entered nothing, when `deadline_ms` passes first.
  [[nodiscard]] bool Enter(int64_t deadline_ms) TRY_ACQUIRE(true) EXCLUDES(mutex_);
  // Enters alone as Enter does, but also gives way to every thread that waits in Enter.
  [[nodiscard]] bool EnterGivingWay(int64_t deadline_ms) TRY_ACQUIRE(true) EXCLUDES(mutex_);
  // Enters alone at once, or returns false while anybody is inside or waits in Enter. Never
  // waits.
  [[nodiscard]] bool TryEnter() TRY_ACQUIRE(true) EXCLUDES(mutex_);
  void Leave() RELEASE() EXCLUDES(mutex_);

  // Enters together with other shared entries once nobody is inside alone and nobody waits in
  // Enter. False, having entered nothing, when `deadline_ms` passes first.
  [[nodiscard]] bool EnterShared(int64_t deadline_ms) TRY_ACQUIRE_SHARED(true) EXCLUDES(mutex_);
  void LeaveShared() RELEASE_SHARED() EXCLUDES(mutex_);

  // Waits, entering nothing, until nobody is inside alone; false when `deadline_ms` passes first.
  [[nodiscard]] bool AwaitNoneAlone(int64_t deadline_ms) EXCLUDES(mutex_);

  // Hints, true at the time of the call: somebody is inside alone; somebody entered alone by
  // Enter or TryEnter is inside, or somebody waits in Enter.
  bool AloneInside() const EXCLUDES(mutex_);
  bool EnteredOrAwaited() const EXCLUDES(mutex_);

 private:
  bool EnterAlone(int64_t deadline_ms, bool give_way) EXCLUDES(mutex_);

  mutable Mutex mutex_;
  // Notified whenever somebody leaves or stops waiting.
  ConditionVariable changed_;
  bool alone_ GUARDED_BY(mutex_) = false;
  // The one inside alone entered giving way.
  bool alone_gave_way_ GUARDED_BY(mutex_) = false;
  int32_t shared_ GUARDED_BY(mutex_) = 0;
  // Threads waiting in Enter.
  int32_t waiting_ GUARDED_BY(mutex_) = 0;
};

// What a wait was for, for the text of its RequestDeadlineExceededException ("the write gate of
// <file>"); asked only when the deadline passed.
using GateWaitText = std::function<std::string()>;

// Holds a Gate alone for its scope.
class SCOPED_CAPABILITY GateScope {
 public:
  enum class Entry { kFirst, kGivingWay };
  // Enters `gate` (Gate::Enter, or EnterGivingWay for kGivingWay) by `deadline_ms`; past it
  // throws RequestDeadlineExceededException naming `what()`, and the scope does not exist.
  GateScope(Gate* gate, int64_t deadline_ms, const GateWaitText& what,
            Entry entry = Entry::kFirst) ACQUIRE(gate);
  ~GateScope() RELEASE();
  GateScope(const GateScope&) = delete;
  GateScope& operator=(const GateScope&) = delete;

 private:
  Gate* const gate_;
};

// Holds a Gate shared for its scope.
class SCOPED_CAPABILITY SharedGateScope {
 public:
  // Gate::EnterShared by `deadline_ms`; past it throws as GateScope does.
  SharedGateScope(Gate* gate, int64_t deadline_ms, const GateWaitText& what) ACQUIRE_SHARED(gate);
  ~SharedGateScope() RELEASE();
  SharedGateScope(const SharedGateScope&) = delete;
  SharedGateScope& operator=(const SharedGateScope&) = delete;

 private:
  Gate* const gate_;
};

}  // namespace norvane

#endif  // NORVANE_SYNC_GATE_H_
