#include "sync/reference_count.h"

#include "base/backtrace.h"
#include "base/clock.h"
#include "log/logging.h"

namespace norvane {

ReferenceCount::~ReferenceCount() {
  MutexLock lock(&mutex_);
  CHECK(references_ == 0) << references_ << ":\n" << DumpStackString();
}

int32_t ReferenceCount::Increase() {
  MutexLock lock(&mutex_);
  return ++references_;
}

bool ReferenceCount::Decrease() {
  MutexLock lock(&mutex_);
  --references_;
  CHECK(references_ >= 0);
  if (references_ == 0) {
    no_references_.NotifyAll();
    return true;
  }
  return false;
}

bool ReferenceCount::HasReferences() {
  MutexLock lock(&mutex_);
  return references_ > 0;
}

int32_t ReferenceCount::GetReferences() {
  MutexLock lock(&mutex_);
  return references_;
}

void ReferenceCount::WaitForNoReferences() {
  MutexLock lock(&mutex_);
  while (references_ > 0) {
    no_references_.Wait(&lock);
  }
}

bool ReferenceCount::WaitForNoReferencesFor(int64_t timeout_ms) {
  const int64_t start = GetClock()->GetSteadyCoarseTimeMs();
  int64_t remaining = timeout_ms;
  MutexLock lock(&mutex_);
  while (remaining > 0) {
    if (references_ == 0) {
      return true;
    }
    no_references_.WaitForMilliseconds(&lock, remaining);
    remaining = timeout_ms - (GetClock()->GetSteadyCoarseTimeMs() - start);
  }
  return false;
}

void ReferenceCount::DecreaseAndWaitForNoReferences() {
  MutexLock lock(&mutex_);
  --references_;
  CHECK(references_ >= 0) << references_ << ":\n" << DumpStackString();
  if (references_ == 0) {
    no_references_.NotifyAll();
  }
  while (references_ > 0) {
    no_references_.Wait(&lock);
  }
}

}  // namespace norvane
