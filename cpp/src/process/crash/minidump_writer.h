// The minidump writer: writes a minidump ("MDMP", the format that crash collectors and debuggers
// such as lldb read) of the calling process for one thread, from a register context: system
// information, the exception record (signal, code, address), the thread list with that thread's
// registers and stack memory, the module list and the Linux streams for the memory maps, the
// process status and the command line. Other threads are not captured.
//
// The writer is async-signal-safe: it makes system calls only (directly, so that no interceptor
// looks at the stack memory it copies) and works on a `MinidumpScratch` reserved beforehand, so a
// crash handler may call it from a signal handler. One scratch serves one dump at a time.
//
// Limits: the maps file is read up to MinidumpScratch::kMapsCapacity bytes, the stack up to
// kMaxStackBytes above the stack pointer, and at most kMaxModules modules are listed.

#ifndef NORVANE_PROCESS_CRASH_MINIDUMP_WRITER_H_
#define NORVANE_PROCESS_CRASH_MINIDUMP_WRITER_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <ucontext.h>

namespace norvane::crash {

// The exception code of a dump taken on request, without a signal.
inline constexpr uint32_t kDumpRequestedCode = 0xFFFFFFFFu;

// Stack bytes captured above the stack pointer of the dumped thread (the red zone below it is
// captured too).
inline constexpr size_t kMaxStackBytes = 256 * 1024;

struct MinidumpModule {
  uint64_t base;
  uint64_t end;
  uint32_t name_offset;  // into MinidumpScratch::maps, 0-terminated there
  uint32_t name_rva;
  uint32_t cv_rva;
  uint32_t cv_size;
};

// Memory reserved for one dump. Large: allocate it with AllocateMinidumpScratch.
struct MinidumpScratch {
  static constexpr size_t kMapsCapacity = 2 * 1024 * 1024;
  static constexpr size_t kFileCapacity = 64 * 1024;
  static constexpr size_t kMaxModules = 2048;
  char maps[kMapsCapacity];
  size_t maps_size;
  char file[kFileCapacity];
  uint8_t context[1232];
  uint8_t record[4096];
  MinidumpModule modules[kMaxModules];
  size_t module_count;
};

// Maps a scratch area (not async-signal-safe); null when the memory cannot be mapped.
MinidumpScratch* AllocateMinidumpScratch();
void FreeMinidumpScratch(MinidumpScratch* scratch);

// What to dump: the thread `thread_id` with the registers of `context` (a signal handler's
// context, or one of getcontext), the signal number or kDumpRequestedCode, the signal's code and
// the faulting address.
struct MinidumpRequest {
  pid_t thread_id = 0;
  const ucontext_t* context = nullptr;
  uint32_t exception_code = kDumpRequestedCode;
  uint32_t exception_flags = 0;
  uint64_t exception_address = 0;
};

// Writes the dump at the start of `fd` (positional writes; the descriptor's offset is left alone)
// and cuts the file to the dump's size. Returns the dump's size in bytes, or -1 when a write
// failed. REQUIRES: `request.context` and `scratch` are not null.
int64_t WriteMinidump(int fd, const MinidumpRequest& request, MinidumpScratch* scratch);

// WriteMinidump of the calling thread as it is now, as a dump taken on request.
int64_t WriteMinidumpOfCallingThread(int fd, MinidumpScratch* scratch);

}  // namespace norvane::crash

#endif  // NORVANE_PROCESS_CRASH_MINIDUMP_WRITER_H_
