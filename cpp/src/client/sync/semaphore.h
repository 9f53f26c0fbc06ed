// A counting semaphore over a process-private POSIX unnamed semaphore.
//
// Thread-safety: Post() and Wait() may be called from any thread at the same time. A failure of
// either call (other than an interrupted wait, which is retried) is a fatal internal assertion.

#ifndef NORVANE_SYNC_SEMAPHORE_H_
#define NORVANE_SYNC_SEMAPHORE_H_

#include <semaphore.h>

namespace norvane {

class Semaphore {
 public:
  // `initial_count` is limited by SEM_VALUE_MAX.
  explicit Semaphore(unsigned int initial_count);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Post();
  // Blocks until the count is above 0, then decrements it. Signals do not end the wait.
  void Wait();

 private:
  sem_t semaphore_;
};

}  // namespace norvane

#endif  // NORVANE_SYNC_SEMAPHORE_H_
