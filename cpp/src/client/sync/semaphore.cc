#include "client/sync/semaphore.h"

#include <errno.h>

#include "client/base/process.h"
#include "client/log/logging.h"

namespace norvane {

Semaphore::Semaphore(unsigned int initial_count) {
  sem_init(&semaphore_, /*pshared=*/0, initial_count);
}

Semaphore::~Semaphore() {
  sem_destroy(&semaphore_);
}

void Semaphore::Post() {
  int post_result = sem_post(&semaphore_);
  CHECK(post_result == 0) << post_result;
}

void Semaphore::Wait() {
  // A signal handler that runs during the wait makes sem_wait fail with EINTR; the wait goes on.
  while (sem_wait(&semaphore_) != 0) {
    int wait_result = errno;
    CHECK(wait_result == EINTR) << ErrnoToString(wait_result);
  }
}

}  // namespace norvane
