/*
 * Runs a request's work on a pool thread, so that the caller can leave at its deadline while the
 * work goes on, and lets the same call sent again join that run or take its outcome. A call first
 * looks through runs_, where it joins a run, waits for one in its way or records a new one; Start
 * then passes the work to the pool, and Finish stores the outcome and wakes the callers. The byte
 * budget limits what writes under way hold. An outcome that nobody waited for may be kept until a
 * timer sweeps it. The hand-off's mutex_ is taken before a run's own mutex, never while one is
 * held.
 */
#include "client/tasks/hand_off.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/log/logging.h"
#include "client/sync/deadline.h"
#include "client/tasks/keyed_executor.h"
#include "client/threads/executor.h"
#include "client/threads/registered_timer.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/timer_wheel_executor.h"

namespace norvane {

// An empty budget admits a charge of any size, since a write larger than the limit could otherwise
// never run. With a limit of 100 and nothing charged, 150 bytes fit; after that not even 1 byte
// fits until they are released. The same holds per key: a key without an entry admits any size,
// and a per-key limit of 0 or less turns that check off.
bool HandOffBudget::FitsUnmutexed(int64_t bytes, const std::vector<int64_t>& keys) const {
  if (charged_ != 0 && charged_ + bytes > limit_bytes_) return false;
  if (per_key_limit_bytes_ <= 0) return true;
  for (const int64_t key : keys) {
    const auto found = charged_by_key_.find(key);
    if (found != charged_by_key_.end() && found->second + bytes > per_key_limit_bytes_) {
      return false;
    }
  }
  return true;
}

// Checks and charges under one lock, so two callers cannot both take the last room. Nothing is
// charged on false. A key listed twice would be charged twice though checked once, which is why
// RunForRequest removes duplicates first.
bool HandOffBudget::TryCharge(int64_t bytes, const std::vector<int64_t>& keys) {
  MutexLock lock(&mutex_);
  if (!FitsUnmutexed(bytes, keys)) return false;
  charged_ += bytes;
  for (const int64_t key : keys) charged_by_key_[key] += bytes;
  return true;
}

// Only waits: true means that the bytes fitted at that moment, not that they are charged. Another
// caller may take the room first, so the caller goes back to TryCharge and may have to wait again.
bool HandOffBudget::WaitForRoom(int64_t bytes, int64_t deadline_ms,
                                const std::vector<int64_t>& keys) {
  MutexLock lock(&mutex_);
  while (!FitsUnmutexed(bytes, keys)) {
    if (!WaitUntilDeadline(&room_cond_, &lock, deadline_ms)) return false;
  }
  return true;
}

// Takes the same bytes and keys as the matching TryCharge.
void HandOffBudget::Release(int64_t bytes, const std::vector<int64_t>& keys) {
  MutexLock lock(&mutex_);
  charged_ -= bytes;
  for (const int64_t key : keys) {
    const auto found = charged_by_key_.find(key);
    if (found != charged_by_key_.end() && (found->second -= bytes) <= 0) {
      // Dropping the entry at 0 matters beyond memory: FitsUnmutexed lets a key without an entry
      // take a charge above the per-key limit.
      charged_by_key_.erase(found);
    }
  }
  // All waiters wake, because they wait for different sizes and keys and only each of them can
  // tell whether it now fits.
  room_cond_.NotifyAll();
}

int64_t HandOffBudget::Charged() {
  MutexLock lock(&mutex_);
  return charged_;
}

int64_t HandOffBudget::ChargedTo(int64_t key) {
  MutexLock lock(&mutex_);
  const auto found = charged_by_key_.find(key);
  return found != charged_by_key_.end() ? found->second : 0;
}

HandOff* NewKeyedHandOff(std::function<Executor*()> pool, int32_t per_key, std::string owner) {
  HandOff::Options options;
  // Uses `pool` before the next line moves it away; in the other order the keyed executor would
  // get a moved-from function.
  options.keyed = new KeyedExecutor(pool, per_key);
  options.pool = std::move(pool);
  options.owner = std::move(owner);
  return new HandOff(std::move(options));
}

void HandOff::Run::ReadBytes(int64_t at, const std::function<void(const char*)>& read) {
  CHECK(TryReadBytes(at, read)) << "HandOff::Run::ReadBytes after the work returned";
}

// Calls `read` without the mutex, on the requester's bytes or, once the requester has left, on the
// run's copy. Returns false without calling it when the run has no bytes or its work is over.
bool HandOff::Run::TryReadBytes(int64_t at, const std::function<void(const char*)>& read) {
  const char* bytes = nullptr;
  bool lent = false;
  {
    MutexLock lock(&mutex_);
    if (reading_done_ || lent_ == nullptr) return false;
    bytes = copy_ != nullptr ? copy_.get() : lent_;
    lent = copy_ == nullptr;
    // Counted so that LenderLeavesUnmutexed can hold the requester back while its buffer is being
    // read.
    if (lent) ++lent_reads_;
  }
  // A destructor ends the read, so the count also falls when `read` throws; a count left above 0
  // would keep the requester waiting without end.
  struct EndRead {
    Run* run;
    bool lent;
    ~EndRead() {
      if (!lent) return;
      MutexLock lock(&run->mutex_);
      if (--run->lent_reads_ == 0) run->reads_cond_.NotifyAll();
    }
  } end{this, lent};
  read(bytes + at);
  return true;
}

// Called when the thread that lent the bytes stops waiting, with the run's mutex held through
// `lock`. True only when a copy was made here; no copy is needed once the work is over, and none
// is possible for a run without bytes.
bool HandOff::Run::LenderLeavesUnmutexed(MutexLock* lock) {
  if (reading_done_ || copy_ != nullptr || lent_ == nullptr) return false;
  // The copy is read while the run may read the same bytes: both only read them.
  copy_.reset(new char[static_cast<size_t>(size_)]);
  std::memcpy(copy_.get(), lent_, static_cast<size_t>(size_));
  // Reads that began on the requester's bytes end before it may let go of them; each is a copy
  // in memory (ReadBytes).
  while (lent_reads_ > 0) reads_cond_.Wait(lock);
  return true;
}

// REQUIRES: `bytes` holds at least size_ bytes; JoinOrStartUnmutexed compares the sizes first.
bool HandOff::Run::SameBytes(const char* bytes) {
  // A run whose work has returned is about to end: the caller waits for it and compares the
  // digest then.
  bool same = false;
  TryReadBytes(0, [&](const char* mine) {
    same = std::memcmp(mine, bytes, static_cast<size_t>(size_)) == 0;
  });
  return same;
}

HandOff::HandOff(Options options)
    : options_(std::move(options)),
      sweep_timer_(std::make_shared<RegisteredTimer>("HandOff::SweepOutcomes",
                                                     [this] { SweepOutcomes(); })) {}

HandOff::~HandOff() { sweep_timer_->Cancel(); }

HandOff::Digest HandOff::DigestOf(const char* bytes, int64_t size) {
  Digest digest{};
  unsigned int length = 0;
  CHECK(EVP_Digest(bytes, static_cast<size_t>(size), digest.data(), &length, EVP_sha256(),
                   nullptr) == 1 &&
        length == digest.size())
      << "SHA-256 of a hand-off's bytes";
  return digest;
}

// Looks for a place for the call among the runs, with mutex_ held. It returns the run to wait for,
// which is `fresh` when the caller must start it, or null with exactly one of three answers set:
// `*wait` (a run that must end first), `*room` (the budget is full) or `*need_digest`. After each
// of these the caller acts without mutex_ and asks again, as the runs may have changed meanwhile.
std::shared_ptr<HandOff::Run> HandOff::JoinOrStartUnmutexed(const Call& call,
                                                            const std::shared_ptr<Run>& fresh,
                                                            const Digest* digest,
                                                            std::shared_ptr<Run>* wait,
                                                            bool* room, bool* need_digest) {
  std::shared_ptr<Run> joined;
  for (auto it = runs_.begin(); it != runs_.end();) {
    const std::shared_ptr<Run> run = it->second;
    const bool same_key = !call.key.empty() && it->first == call.key;
    const bool over = run->Over(call.offset, call.size);
    if (!same_key && !over) {
      ++it;
      continue;
    }
    bool ended = false;
    // For a call without bytes the key alone decides; a write must also show that its bytes are
    // the same.
    bool same_bytes = call.bytes == nullptr && !run->is_write_;
    {
      MutexLock run_lock(&run->mutex_);
      ended = run->ended_;
      if (same_key && call.bytes != nullptr && run->is_write_ && ended && run->has_digest_) {
        // Hashing is left to the caller, so that a large write does not hold up every other call
        // on mutex_.
        if (digest == nullptr) {
          *need_digest = true;
          return nullptr;
        }
        same_bytes = *digest == run->digest_;
      }
    }
    if (same_key && call.bytes != nullptr && run->is_write_ && !ended &&
        run->size_ == call.size) {
      same_bytes = run->SameBytes(call.bytes);
    }
    if (same_key && same_bytes && joined == nullptr) {
      // The scan goes on after a match: another unfinished run over the same range must still be
      // waited for.
      joined = run;
      ++it;
      continue;
    }
    if (!ended) {
      // Another call over the range, under way: this one comes after it.
      *wait = run;
      return nullptr;
    }
    // An ended call whose range this one changes, or an outcome of other bytes: forgotten.
    it = runs_.erase(it);
  }
  if (joined != nullptr) {
    MutexLock run_lock(&joined->mutex_);
    // Counted before mutex_ is let go. If the run has not ended yet, Finish then sees a waiter and
    // does not treat the run as abandoned.
    ++joined->waiters_;
    return joined;
  }
  // Reached only by a call that starts a run; a call that joins one adds no charge.
  if (call.bytes != nullptr && options_.budget != nullptr &&
      !options_.budget->TryCharge(call.size, call.keys)) {
    *room = true;
    return nullptr;
  }
  // Recorded in the same locked step as the search, so the same call arriving now joins this run
  // instead of starting a second one. A call with neither key nor size can be neither joined nor
  // overlapped and is left out.
  if (!call.key.empty() || call.size > 0) runs_.emplace(call.key, fresh);
  return fresh;
}

std::shared_ptr<void> HandOff::RunForRequest(const Call& requested, const char* name,
                                             std::function<void(Run*)> work,
                                             int64_t deadline_ms) {
  if (!ServesRequest()) {
    const Call& call = requested;
    // No request waits: the work runs here, after the runs over its range.
    if (call.size > 0) OrderChangeOver(call.offset, call.size, deadline_ms);
    Run run(call.bytes, call.offset, call.size);
    work(&run);
    return run.result_;
  }
  Call call = requested;
  // Each key once, so that the budget charges and releases it once for this call.
  std::sort(call.keys.begin(), call.keys.end());
  call.keys.erase(std::unique(call.keys.begin(), call.keys.end()), call.keys.end());
  std::optional<Digest> digest;
  for (;;) {
    auto fresh = std::make_shared<Run>(call.bytes, call.offset, call.size);
    std::shared_ptr<Run> wait;
    bool room = false;
    bool need_digest = false;
    std::shared_ptr<Run> run;
    {
      MutexLock lock(&mutex_);
      run = JoinOrStartUnmutexed(call, fresh, digest ? &*digest : nullptr, &wait, &room,
                                 &need_digest);
    }
    if (need_digest) {
      // Computed at most once per call: it is kept over the rounds of the loop, as the caller's
      // bytes stay the same.
      digest = DigestOf(call.bytes, call.size);
      continue;
    }
    if (wait != nullptr) {
      {
        MutexLock lock(&wait->mutex_);
        while (!wait->ended_) {
          if (!WaitUntilDeadline(&wait->ended_cond_, &lock, deadline_ms)) {
            ThrowRequestDeadlineExceeded("an earlier call over " + options_.owner + "+" +
                                         std::to_string(wait->offset_));
          }
        }
      }
      continue;
    }
    if (room) {
      if (!options_.budget->WaitForRoom(call.size, deadline_ms, call.keys)) {
        ThrowRequestDeadlineExceeded("room for the write of " + options_.owner + "+" +
                                     std::to_string(call.offset));
      }
      continue;
    }
    const bool starter = run == fresh;
    // `work` is passed as a copy because a later round may have to start it again. mutex_ is free
    // here, which matters because the end of a run takes it in Forget.
    if (starter) Start(call, name, run, work, deadline_ms, true);
    // Throws at the deadline, so Forget below is skipped: the run stays in runs_, where the same
    // call sent again can find it.
    WaitForEnd(run, starter, deadline_ms, name);
    std::exception_ptr failure;
    bool again = false;
    {
      MutexLock lock(&run->mutex_);
      failure = run->failure_;
      // A run that another request started and that ran out of that request's time before it
      // began did nothing: this caller, whose deadline is later, runs the call anew.
      again = run->not_begun_ && !starter && !DeadlinePassed(deadline_ms);
    }
    // Taken: the next call starts a run of its own.
    Forget(run);
    // Only after Forget, or the next round would join the same ended run again.
    if (again) continue;
    if (failure != nullptr) std::rethrow_exception(failure);
    return run->result_;
  }
}

// Returns once the run has ended and throws when `deadline_ms` passes first. The run itself goes
// on without this caller.
void HandOff::WaitForEnd(const std::shared_ptr<Run>& run, bool starter, int64_t deadline_ms,
                         const char* what) {
  {
    MutexLock lock(&run->mutex_);
    for (;;) {
      if (run->ended_) return;
      if (!WaitUntilDeadline(&run->ended_cond_, &lock, deadline_ms)) break;
    }
    // Only the starter lent its bytes, and they must be copied before the throw below hands
    // control back to their owner. The copy also comes before the waiter count falls, as Finish
    // keeps the outcome of an abandoned write only if there is a copy to digest.
    if (starter && run->LenderLeavesUnmutexed(&lock)) copies_made_.fetch_add(1);
    --run->waiters_;
  }
  // A run that still waits for its device's turn ends now as one that did not begin, instead of
  // once the device's runs before it have ended.
  if (starter && options_.keyed != nullptr) options_.keyed->ExpireWaiting();
  ThrowRequestDeadlineExceeded(std::string(what) + " of " + options_.owner);
}

// Work that no caller waits for: it has no deadline, is not entered in runs_ and cannot be joined.
// An exception from `work` is stored in the run and not rethrown.
void HandOff::Queue(const char* name, std::vector<int64_t> keys, std::function<void()> work) {
  auto run = std::make_shared<Run>(nullptr, 0, 0);
  {
    MutexLock lock(&run->mutex_);
    // Without this the run would count a caller that does not exist, and Finish would not see it
    // as abandoned.
    run->waiters_ = 0;
  }
  Call call;
  call.keep_outcome = false;
  call.keys = std::move(keys);
  Start(
      call, name, run, [work = std::move(work)](Run*) { work(); }, kNoDeadline, false);
}

void HandOff::Start(const Call& call, const char* name, const std::shared_ptr<Run>& run,
                    std::function<void(Run*)> work, int64_t deadline_ms, bool requested) {
  // Raised before the task is handed over, so an owner waiting on this count cannot find it at 0
  // while the run is still queued. EndOnPool lowers it, so exactly one of `task` and `expired`
  // must run for each start.
  if (options_.pending != nullptr) options_.pending->Increase();
  runs_started_.fetch_add(1);
  // Read here on the calling thread; the task applies it again on the pool thread.
  const RpcRetryMode mode = GetCurrentRpcRetryMode();
  std::function<void()> task = [this, call, name, run, mode, deadline_ms, requested,
                                work = std::move(work)] {
    std::exception_ptr failure;
    bool time_out = false;
    bool not_begun = false;
    {
      // Not cut by the request's deadline once begun; its waits to begin end there.
      const ScopedBackgroundWork background(name, kNoDeadline, deadline_ms);
      std::optional<ScopedRpcRetryMode> retry;
      if (requested) retry.emplace(mode, false);
      try {
        work(run.get());
      } catch (const RequestDeadlineExceededException&) {
        failure = std::current_exception();
        time_out = true;
        // Begun work is not cut by this deadline, so a deadline exception after it has passed is
        // taken to mean that the wait to begin ran out. Thrown earlier than that, it counts as a
        // time-out but not as a run that never began.
        not_begun = DeadlinePassed(deadline_ms);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    EndOnPool(call, run, failure, time_out, not_begun);
  };
  if (options_.keyed == nullptr) {
    options_.pool()->Add(name, std::move(task), -1);
    return;
  }
  // Ends a run whose turn did not come in time, without calling `work`. Queued work leaves this
  // empty.
  std::function<void()> expired;
  if (requested) {
    expired = [this, call, name, run] {
      std::exception_ptr failure;
      try {
        // Thrown and caught at once to get an exception_ptr that the waiting callers can rethrow.
        ThrowRequestDeadlineExceeded(std::string("the turn of ") + name + " of " +
                                     options_.owner);
      } catch (const RequestDeadlineExceededException&) {
        failure = std::current_exception();
      }
      EndOnPool(call, run, failure, true, true);
    };
  }
  options_.keyed->Add(name, call.keys, std::move(task), deadline_ms, std::move(expired));
}

void HandOff::EndOnPool(const Call& call, const std::shared_ptr<Run>& run,
                        std::exception_ptr failure, bool time_out, bool not_begun) {
  // The run's work is over: its room goes back before its callers learn its outcome, so that a
  // caller that returns finds the budget as the run left it.
  if (call.bytes != nullptr && options_.budget != nullptr) {
    options_.budget->Release(call.size, call.keys);
  }
  Finish(call, run, failure, time_out, not_begun);
  // Last: the owner may go once no run is under way.
  if (options_.pending != nullptr) options_.pending->Decrease();
}

// Publishes the outcome and decides whether it stays. With callers still waiting, they take it and
// the run is forgotten; an abandoned run is kept for a repeated call if the call has a key, asks
// for it and did not time out.
void HandOff::Finish(const Call& call, const std::shared_ptr<Run>& run,
                     std::exception_ptr failure, bool time_out, bool not_begun) {
  bool kept = false;
  bool abandoned = false;
  {
    MutexLock lock(&run->mutex_);
    run->reading_done_ = true;
    abandoned = run->waiters_ == 0;
    // A time-out is no outcome: the call sent again runs anew.
    kept = abandoned && call.keep_outcome && !time_out && !call.key.empty();
    if (kept && run->is_write_) {
      // Every caller stopped waiting, the one that lent the bytes first, leaving a copy.
      kept = run->copy_ != nullptr;
      if (kept) {
        // Made before the copy is dropped and before ended_ is set: from now on the digest alone
        // can tell whether a repeated write carries the same bytes.
        run->digest_ = DigestOf(run->copy_.get(), run->size_);
        run->has_digest_ = true;
      }
    }
    run->copy_.reset();
    run->lent_ = nullptr;
    run->failure_ = failure;
    run->not_begun_ = not_begun;
    run->ended_ms_ = GetClock()->GetSteadyCoarseTimeMs();
    run->ended_ = true;
    run->ended_cond_.NotifyAll();
  }
  if (kept) {
    // The extra 1 puts the sweep just after the due time: ended at 5000 and kept for 1000, the
    // outcome is due at 6000 and the timer is set for 1001 from now.
    GetDefaultTimer()->Schedule(sweep_timer_, options_.keep_outcome_ms + 1);
  } else {
    // Outside the block above, because Forget takes mutex_, which must not be requested while a
    // run's mutex is held.
    Forget(run);
  }
  // Called with no lock held. `failure` is null after a success, and the second argument tells
  // whether the work began.
  if (abandoned && call.abandoned) call.abandoned(failure, !not_begun);
}

// Searches by run and not by key, since the key may already belong to a later run. Several callers
// of one run may each call this; those that find nothing change nothing.
void HandOff::Forget(const std::shared_ptr<Run>& run) {
  MutexLock lock(&mutex_);
  for (auto it = runs_.begin(); it != runs_.end(); ++it) {
    if (it->second == run) {
      runs_.erase(it);
      return;
    }
  }
}

// Waits until no unfinished run covers any of the range, and drops ended ones, whose kept outcomes
// the coming change makes out of date. Each wait is for one run with mutex_ free, and then the
// search starts over.
void HandOff::OrderChangeOver(int64_t offset, int64_t size, int64_t deadline_ms) {
  for (;;) {
    std::shared_ptr<Run> running;
    {
      MutexLock lock(&mutex_);
      for (auto it = runs_.begin(); it != runs_.end() && running == nullptr;) {
        // This reference keeps the run alive through the erase below, while its mutex is still
        // locked; run_lock is declared later and so goes first.
        const std::shared_ptr<Run> run = it->second;
        if (!run->Over(offset, size)) {
          ++it;
          continue;
        }
        MutexLock run_lock(&run->mutex_);
        if (!run->ended_) {
          running = run;
          ++it;
        } else {
          it = runs_.erase(it);
        }
      }
    }
    if (running == nullptr) return;
    MutexLock lock(&running->mutex_);
    while (!running->ended_) {
      if (!WaitUntilDeadline(&running->ended_cond_, &lock, deadline_ms)) {
        ThrowRequestDeadlineExceeded("an earlier write of " + options_.owner + "+" +
                                     std::to_string(running->offset_));
      }
    }
  }
}

void HandOff::ForgetOutcomes() {
  MutexLock lock(&mutex_);
  for (auto it = runs_.begin(); it != runs_.end();) {
    bool ended = false;
    {
      MutexLock run_lock(&it->second->mutex_);
      ended = it->second->ended_;
    }
    // Erased after the run's lock is let go, as this may destroy the run together with its mutex.
    it = ended ? runs_.erase(it) : std::next(it);
  }
}

// Counts ended runs still in runs_, which for a moment includes one whose callers are just about
// to take its outcome.
int32_t HandOff::KeptOutcomes() {
  MutexLock lock(&mutex_);
  int32_t kept = 0;
  for (const auto& [key, run] : runs_) {
    MutexLock run_lock(&run->mutex_);
    if (run->ended_) ++kept;
  }
  return kept;
}

int32_t HandOff::CallersWaiting() {
  MutexLock lock(&mutex_);
  int32_t waiting = 0;
  for (const auto& [key, run] : runs_) {
    MutexLock run_lock(&run->mutex_);
    if (!run->ended_) waiting += run->waiters_;
  }
  return waiting;
}

// Erases the outcomes that are due and sets the timer for the earliest of the rest; next_ms stays
// 0 when none is left. With outcomes kept for 1000 and the time at 6001, a run ended at 4900 (due
// 5900) goes, while one ended at 5500 (due 6500) stays and the timer is set for 500 later.
void HandOff::SweepOutcomes() {
  const int64_t now_ms = GetClock()->GetSteadyCoarseTimeMs();
  int64_t next_ms = 0;
  {
    MutexLock lock(&mutex_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      bool stale = false;
      {
        MutexLock run_lock(&it->second->mutex_);
        if (it->second->ended_) {
          const int64_t due_ms = it->second->ended_ms_ + options_.keep_outcome_ms;
          stale = due_ms <= now_ms;
          if (!stale && (next_ms == 0 || due_ms < next_ms)) next_ms = due_ms;
        }
      }
      it = stale ? runs_.erase(it) : std::next(it);
    }
  }
  // With nothing left the timer stays unset until Finish keeps another outcome.
  if (next_ms != 0) sweep_timer_->Reschedule(next_ms - now_ms + 1);
}

}  // namespace norvane
