#include "sync/reference_count.h"

#include "base/backtrace.h"
#include "base/clock.h"
#include "log/logging.h"

namespace norvane {

ReferenceCount::~ReferenceCount() {
  MutexLock lock(&mutex_);
  const int32_t references = references_.load();
  // The check names the count as it always has.
  if (references != 0) {
    LOG(FATAL) << "Assertion has failed references_ == 0: " << references << ":\n"
               << DumpStackString();
  }
}

int32_t ReferenceCount::Increase() {
  return references_.fetch_add(1) + 1;
}

bool ReferenceCount::Decrease() {
  int32_t current = references_.load();
  while (current > 1) {
    if (references_.compare_exchange_weak(current, current - 1)) return false;
  }
  // Possibly the last: decreased under the mutex, so that a waiter that sees zero cannot let the
  // object go while this thread still notifies.
  MutexLock lock(&mutex_);
  const int32_t now = references_.fetch_sub(1) - 1;
  if (now < 0) LOG(FATAL) << "Assertion has failed references_ >= 0: ";
  if (now == 0) {
    no_references_.NotifyAll();
    return true;
  }
  return false;
}

bool ReferenceCount::HasReferences() {
  return references_.load() > 0;
}

int32_t ReferenceCount::GetReferences() {
  return references_.load();
}

void ReferenceCount::WaitForNoReferences() {
  MutexLock lock(&mutex_);
  while (references_.load() > 0) {
    no_references_.Wait(&lock);
  }
}

bool ReferenceCount::WaitForNoReferencesFor(int64_t timeout_ms) {
  const int64_t start = GetClock()->GetSteadyCoarseTimeMs();
  int64_t remaining = timeout_ms;
  MutexLock lock(&mutex_);
  while (remaining > 0) {
    if (references_.load() == 0) {
      return true;
    }
    no_references_.WaitForMilliseconds(&lock, remaining);
    remaining = timeout_ms - (GetClock()->GetSteadyCoarseTimeMs() - start);
  }
  return false;
}

void ReferenceCount::DecreaseAndWaitForNoReferences() {
  MutexLock lock(&mutex_);
  const int32_t now = references_.fetch_sub(1) - 1;
  if (now < 0) {
    LOG(FATAL) << "Assertion has failed references_ >= 0: " << now << ":\n" << DumpStackString();
  }
  if (now == 0) {
    no_references_.NotifyAll();
  }
  while (references_.load() > 0) {
    no_references_.Wait(&lock);
  }
}

}  // namespace norvane
