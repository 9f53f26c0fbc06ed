#include "client/base/alternate_signal_stack.h"

#include <signal.h>
#include <sys/mman.h>

namespace norvane {
namespace {

// The stack this thread got from EnsureAlternateSignalStack: switched off and unmapped when the
// thread ends, unless something else replaced it meanwhile (then it is only unmapped).
class ThreadAlternateStack {
 public:
  ~ThreadAlternateStack() {
    if (memory_ == nullptr) return;
    stack_t current = {};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory_ &&
        (current.ss_flags & SS_DISABLE) == 0) {
      stack_t disable = {};
      disable.ss_flags = SS_DISABLE;
      sigaltstack(&disable, nullptr);
    }
    munmap(memory_, kAlternateSignalStackSize);
  }
  void Set(void* memory) { memory_ = memory; }

 private:
  void* memory_ = nullptr;
};

thread_local ThreadAlternateStack thread_stack;

}  // namespace

bool EnsureAlternateSignalStack() {
  stack_t current = {};
  if (sigaltstack(nullptr, &current) != 0) return false;
  if ((current.ss_flags & SS_DISABLE) == 0) return true;
  void* memory = mmap(nullptr, kAlternateSignalStackSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  stack_t alternate = {};
  alternate.ss_sp = memory;
  alternate.ss_size = kAlternateSignalStackSize;
  if (sigaltstack(&alternate, nullptr) != 0) {
    munmap(memory, kAlternateSignalStackSize);
    return false;
  }
  thread_stack.Set(memory);
  return true;
}

}  // namespace norvane
