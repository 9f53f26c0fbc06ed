// A program that installs the crash handler and then crashes by the signal its arguments name:
//   crash_test_child <minidump directory> <SIGSEGV|SIGBUS|SIGFPE|SIGILL|SIGTRAP|SIGABRT> [mode]
// Modes: "plain"; "threads" (four threads allocate and free in a loop during the crash); "status"
// (a status server is set whose "/oft" page waits on a lock the crashing thread holds);
// "overflow" (a worker of one of the client's thread pools overflows its stack; the signal
// argument is ignored).
// It prints "tid <crashing thread id>" on standard output before it crashes.
//
// The crashing functions are kept apart (never inlined) so that a debugger names them in the
// dump's first frame.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/status/status_server.h"
#include "client/threads/thread_pool_executor.h"
#include "client/status/status_server_page.h"
#include "process/crash/breakpad.h"

namespace {

volatile int zero = 0;
volatile int dividend = 12345;
volatile int sink = 0;
int* volatile nowhere = nullptr;

__attribute__((noinline)) void CrashBySegv() { *nowhere = 1; }

__attribute__((noinline)) void CrashByBus() {
  char name[] = "/tmp/norvane_crash_bus.XXXXXX";
  const int fd = mkstemp(name);
  unlink(name);
  // A mapping beyond the end of an empty file: reading it raises SIGBUS.
  auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  sink = page[0];
}

__attribute__((noinline)) void CrashByFpe() { sink = dividend / zero; }

__attribute__((noinline)) void CrashByIll() { __builtin_trap(); }

__attribute__((noinline)) void CrashByTrap() { asm volatile("int3"); }

// Sends SIGABRT to its own thread by a system call made right here, so that the first frame of
// the dump is this function.
__attribute__((noinline)) void CrashByAbort() {
  const long pid = getpid();
  const long tid = syscall(SYS_gettid);
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "0"(long{SYS_tgkill}), "D"(pid), "S"(tid), "d"(long{SIGABRT})
               : "rcx", "r11", "memory");
  sink = static_cast<int>(result);
}

// Recurses until the thread's stack is exhausted.
__attribute__((noinline)) int Overflow(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return Overflow(depth + 1) + frame[0];
}

std::mutex held_at_crash;

// An "/oft" page that needs the lock the crashing thread holds.
class BlockingPage : public norvane::StatusServerPage {
 public:
  BlockingPage() : StatusServerPage("/oft", "Blocking") {}
  std::string GenerateStatusPage(const std::string&) const override {
    std::lock_guard<std::mutex> lock(held_at_crash);
    return "never";
  }
};

class RpcPage : public norvane::StatusServerPage {
 public:
  RpcPage() : StatusServerPage("/rpc", "Rpc") {}
  std::string GenerateStatusPage(const std::string&) const override { return "rpc page"; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string directory = argv[1];
  const std::string signal_name = argv[2];
  const std::string mode = argc > 3 ? argv[3] : "plain";

  norvane::BreakPad crash_handler(directory, false, true);
  norvane::StatusServer status_server;
  BlockingPage blocking_page;
  RpcPage rpc_page;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  if (mode == "threads") {
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&stop] {
        while (!stop) {
          void* block = malloc(64 + static_cast<size_t>(rand() % 4096));
          sink = static_cast<int>(reinterpret_cast<uintptr_t>(block) & 1);
          free(block);
        }
      });
    }
  }
  if (mode == "status") {
    status_server.Register(&blocking_page);
    status_server.Register(&rpc_page);
    crash_handler.SetStatusServer(&status_server);
    held_at_crash.lock();
  }
  if (mode == "overflow") {
    norvane::ThreadPoolExecutor pool("overflow", 1, 0);
    pool.Add("Overflow", [] {
      printf("tid %ld\n", static_cast<long>(syscall(SYS_gettid)));
      fflush(stdout);
      sink = Overflow(0);
    }, 0);
    pause();
    return 3;
  }
  printf("tid %ld\n", static_cast<long>(syscall(SYS_gettid)));
  fflush(stdout);

  if (signal_name == "SIGSEGV") CrashBySegv();
  if (signal_name == "SIGBUS") CrashByBus();
  if (signal_name == "SIGFPE") CrashByFpe();
  if (signal_name == "SIGILL") CrashByIll();
  if (signal_name == "SIGTRAP") CrashByTrap();
  if (signal_name == "SIGABRT") CrashByAbort();
  stop = true;
  for (std::thread& thread : threads) thread.join();
  return 3;
}
