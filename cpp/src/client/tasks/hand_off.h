// HandOff: the one way a request hands work to a pool and waits for it only until its deadline,
// so that work that must not be cut between its retries (a commit, a repair, a gate's restore, a
// stable write's write-back) goes on after the request was answered "later", and the request sent
// again finds it. Its rules:
//   - A call has a key (what it is and its arguments). A call of the same key joins the run under
//     way, or takes its kept outcome, instead of starting another; a write (a call with bytes)
//     only when its bytes are the same.
//   - A call over a range (a write, a truncate) comes after every run over that range that it
//     does not join, and forgets the kept outcomes there: the range may hold other bytes from now
//     on, and a write of the earlier bytes sent again must write again. So do a cache drop and a
//     newer state of the data (ForgetOutcomes), and a timer after kKeepOutcomeMs (no later call
//     is needed).
//   - A write's bytes are the requester's, lent to the run while the requester waits: only a
//     requester that stops waiting before the run has ended copies what the run still reads.
//     After the run an outcome and a digest of the bytes are kept, never the bytes.
//   - The budget (bytes of the writes whose runs are under way, process-wide) is charged when a
//     run starts, never for a join or a kept outcome, and freed when the run ends; a write that
//     finds it full waits for room within its requester's deadline.
//   - The run carries its requester's deadline for the waits it makes before it begins
//     (RequesterDeadlineMs): a run that ran out of it did nothing and keeps no outcome; a caller
//     that joined it with a later deadline runs the call anew. A run that ran out of any other
//     bound (the client's stop) fails its callers with that time-out, and nothing starts again.
//   - A call names the storage devices its work may wait on (its keys): on a keyed pool the runs
//     of one device hold at most their share of its threads, and the writes of one device at most
//     their share of the budget, so that the runs of files behind one slow device leave threads
//     and room to the files of others. A run that waits for its device's turn there still ends
//     at its requester's deadline to begin, or at the client's stop, as a run that did not begin.
//   - Work called on a thread that serves no request runs on that thread, after the runs over its
//     range. Work queued with no requester (Queue) runs on the pool as background work, by its
//     keys, and nothing joins it, waits for it or orders after it.
//
// Thread-safety: every method may be called from any thread. The work runs on the pool, with no
// lock of the hand-off held.

#ifndef NORVANE_TASKS_HAND_OFF_H_
#define NORVANE_TASKS_HAND_OFF_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/sync/mutex.h"
#include "client/sync/reference_count.h"

namespace norvane {

class Executor;
class KeyedExecutor;
class RegisteredTimer;

// The bytes the runs of writes under way may hold, process-wide, and of those the runs of one key
// (a storage device) may hold: the runs of files behind one slow device leave room for the files
// of others.
class HandOffBudget {
 public:
  // `per_key_limit_bytes` 0: no limit per key.
  explicit HandOffBudget(int64_t limit_bytes, int64_t per_key_limit_bytes = 0)
      : limit_bytes_(limit_bytes), per_key_limit_bytes_(per_key_limit_bytes) {}
  HandOffBudget(const HandOffBudget&) = delete;
  HandOffBudget& operator=(const HandOffBudget&) = delete;

  // Charges `bytes` to the whole and to each of `keys` (sorted, without duplicates) when they
  // fit (a charge alone, in the whole or in a key, always fits); false otherwise.
  bool TryCharge(int64_t bytes, const std::vector<int64_t>& keys = {}) EXCLUDES(mutex_);
  // Waits until `bytes` would fit or `deadline_ms` passes (false then).
  bool WaitForRoom(int64_t bytes, int64_t deadline_ms, const std::vector<int64_t>& keys = {})
      EXCLUDES(mutex_);
  void Release(int64_t bytes, const std::vector<int64_t>& keys = {}) EXCLUDES(mutex_);
  int64_t Charged() EXCLUDES(mutex_);
  int64_t ChargedTo(int64_t key) EXCLUDES(mutex_);

 private:
  bool FitsUnmutexed(int64_t bytes, const std::vector<int64_t>& keys) const REQUIRES(mutex_);

  const int64_t limit_bytes_;
  const int64_t per_key_limit_bytes_;
  Mutex mutex_;
  ConditionVariable room_cond_;
  int64_t charged_ GUARDED_BY(mutex_) = 0;
  // Per key, what its runs hold; keys at zero are removed.
  std::map<int64_t, int64_t> charged_by_key_ GUARDED_BY(mutex_);
};

class HandOff {
 public:
  // How long an outcome that no caller took is kept for the call sent again: well beyond the
  // clients' resend delays after "later" (5 s for NFSv3's JUKEBOX, at most 15 s for the NFSv4
  // client's DELAY) and a scrub task's retry.
  static constexpr int64_t kKeepOutcomeMs = 60'000;

  struct Options {
    // The pool the runs go to (called once per run; a pool created on first use).
    std::function<Executor*()> pool;
    // When set, the runs go here instead, by their calls' keys (Call::keys): the runs of one
    // storage device hold at most its share of the pool's threads, and the runs that wait for
    // their turn there end when their requester's deadline to begin or the client's stop passes
    // first (as runs that did not begin).
    KeyedExecutor* keyed = nullptr;
    // Charged for the runs of writes; null: none.
    HandOffBudget* budget = nullptr;
    // Counts every run under way, for the owner that must outlive them; null: none.
    ReferenceCount* pending = nullptr;
    int64_t keep_outcome_ms = kKeepOutcomeMs;
    // Names the owner in the messages of time-outs ("file#offset").
    std::string owner;
  };

  // One run; the work reads its bytes and leaves its result here.
  class Run;

  struct Call {
    // What the call is, with its arguments. Empty: a call nobody joins (a commit).
    std::string key;
    // The range of the owner the call changes (size 0: none) and, for a write, its bytes (which
    // stay the caller's while it waits).
    int64_t offset = 0;
    int64_t size = 0;
    const char* bytes = nullptr;
    // The storage devices the work may wait on: its share of the keyed pool (Options::keyed)
    // and of the budget is theirs.
    std::vector<int64_t> keys;
    // Whether an outcome no caller took is kept for the call sent again.
    bool keep_outcome = true;
    // Called on the run's thread when the run ended after every caller stopped waiting:
    // `failure` (null: it succeeded), `begun` false when it ran out of its requester's deadline
    // before it began.
    std::function<void(std::exception_ptr failure, bool begun)> abandoned;
  };

  explicit HandOff(Options options);
  // REQUIRES: no run is under way (the owner waits for `pending`).
  ~HandOff();
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  // Runs `work` (named `name` in the pool, a literal) for the calling thread's request, whose
  // deadline is `deadline_ms`, by the rules above; returns the result the work left, throws
  // what it threw, and RequestDeadlineExceededException once `deadline_ms` passes first (the run
  // goes on).
  std::shared_ptr<void> RunForRequest(const Call& call, const char* name,
                                      std::function<void(Run*)> work, int64_t deadline_ms)
      EXCLUDES(mutex_);
  // Queues `work` (named `name`, a literal) with no requester: nobody waits for it or joins it;
  // it runs on the pool (by `keys` on a keyed pool, with no deadline to begin) as background
  // work, bound only by the client's stop, in the retry mode its pool gives it. The caller lets
  // go of what the work needs only after this returns (a last reference travels in a
  // HandedOver).
  void Queue(const char* name, std::vector<int64_t> keys, std::function<void()> work);
  // Before a change of (offset, size) that is not handed off: waits until `deadline_ms` for the
  // runs over the range, and forgets the kept outcomes there.
  void OrderChangeOver(int64_t offset, int64_t size, int64_t deadline_ms) EXCLUDES(mutex_);
  // Forgets every kept outcome: what the owner holds may have changed elsewhere.
  void ForgetOutcomes() EXCLUDES(mutex_);
  // The outcomes kept for a call sent again.
  int32_t KeptOutcomes() EXCLUDES(mutex_);
  // The callers waiting for the runs under way.
  int32_t CallersWaiting() EXCLUDES(mutex_);
  // The runs started so far (their work began or was queued), for tests and reports.
  int64_t RunsStarted() const { return runs_started_.load(); }
  // The copies of a write's bytes made so far (one for each run whose requester stopped waiting
  // before the run had read them), for tests and reports.
  int64_t CopiesMade() const { return copies_made_.load(); }

 private:
  using Digest = std::array<unsigned char, 32>;
  // Decides, under the mutex, what `call` does next: joins a run (returned), waits for `*wait`,
  // waits for room in the budget (`*room`), or starts `fresh` (returned).
  // `*need_digest`: a kept outcome of the same key is there, and `digest` is null.
  std::shared_ptr<Run> JoinOrStartUnmutexed(const Call& call, const std::shared_ptr<Run>& fresh,
                                            const Digest* digest, std::shared_ptr<Run>* wait,
                                            bool* room, bool* need_digest) REQUIRES(mutex_);
  // Waits for the end of `run` until `deadline_ms`; the caller that started it (`starter`) lets
  // go of its bytes when it stops waiting first.
  void WaitForEnd(const std::shared_ptr<Run>& run, bool starter, int64_t deadline_ms,
                  const char* what);
  // Hands `run` to the pool. `requested`: a requester handed it over, whose retry mode it runs
  // in and whose deadline `deadline_ms` is its deadline to begin.
  void Start(const Call& call, const char* name, const std::shared_ptr<Run>& run,
             std::function<void(Run*)> work, int64_t deadline_ms, bool requested);
  // The end of a run on the pool whose work returned (`failure`) or never began.
  void EndOnPool(const Call& call, const std::shared_ptr<Run>& run, std::exception_ptr failure,
                 bool time_out, bool not_begun);
  void Finish(const Call& call, const std::shared_ptr<Run>& run, std::exception_ptr failure,
              bool time_out, bool not_begun) EXCLUDES(mutex_);
  void Forget(const std::shared_ptr<Run>& run) EXCLUDES(mutex_);
  void SweepOutcomes() EXCLUDES(mutex_);
  static Digest DigestOf(const char* bytes, int64_t size);

  const Options options_;
  std::shared_ptr<RegisteredTimer> sweep_timer_;
  std::atomic<int64_t> runs_started_{0};
  std::atomic<int64_t> copies_made_{0};
  Mutex mutex_;
  // The runs under way and the kept outcomes, by key.
  std::multimap<std::string, std::shared_ptr<Run>> runs_ GUARDED_BY(mutex_);
};

// A hand-off for work queued with no requester (HandOff::Queue) on the pool `pool` returns (asked
// anew for each run), by the work's keys, at most `per_key` runs of one key at once; `owner` names
// it in messages. Never destroyed: its runs may still end while the process's statics go away.
HandOff* NewKeyedHandOff(std::function<Executor*()> pool, int32_t per_key, std::string owner);

class HandOff::Run {
 public:
  Run(const char* bytes, int64_t offset, int64_t size)
      : lent_(bytes), offset_(offset), size_(size), is_write_(bytes != nullptr) {}
  // Calls `read` with the bytes from `at` (a write's): the requester's while it waits, a copy
  // once it has stopped waiting. `read` must not wait for the cluster.
  void ReadBytes(int64_t at, const std::function<void(const char*)>& read) EXCLUDES(mutex_);
  // What the work leaves for its callers.
  void SetResult(std::shared_ptr<void> result) { result_ = std::move(result); }

 private:
  friend class HandOff;
  // The requester stops waiting before the run has read all it reads: the run reads a copy from
  // now on. Waits for the reads of the requester's bytes under way.
  // Returns whether it made a copy.
  bool LenderLeavesUnmutexed(MutexLock* lock) REQUIRES(mutex_);
  // ReadBytes, or false once the work has returned.
  bool TryReadBytes(int64_t at, const std::function<void(const char*)>& read) EXCLUDES(mutex_);
  // Whether the run's bytes are `bytes` (compared as the run reads them).
  bool SameBytes(const char* bytes) EXCLUDES(mutex_);
  bool Over(int64_t offset, int64_t size) const {
    return size_ > 0 && size > 0 && offset_ < offset + size && offset < offset_ + size_;
  }

  Mutex mutex_;
  ConditionVariable ended_cond_;
  ConditionVariable reads_cond_;
  const char* lent_ GUARDED_BY(mutex_);
  const int64_t offset_;
  const int64_t size_;
  const bool is_write_;
  // The work has returned: it reads no bytes any more.
  bool reading_done_ GUARDED_BY(mutex_) = false;
  // The callers waiting for the run (the one that started it counts from the start).
  int32_t waiters_ GUARDED_BY(mutex_) = 1;
  std::unique_ptr<char[]> copy_ GUARDED_BY(mutex_);
  int32_t lent_reads_ GUARDED_BY(mutex_) = 0;
  bool ended_ GUARDED_BY(mutex_) = false;
  int64_t ended_ms_ GUARDED_BY(mutex_) = 0;
  // Ran out of its requester's deadline before it began.
  bool not_begun_ GUARDED_BY(mutex_) = false;
  std::exception_ptr failure_ GUARDED_BY(mutex_);
  // A kept write's digest (set before `ended_`).
  bool has_digest_ GUARDED_BY(mutex_) = false;
  Digest digest_ GUARDED_BY(mutex_){};
  std::shared_ptr<void> result_;
};

}  // namespace norvane

#endif  // NORVANE_TASKS_HAND_OFF_H_
