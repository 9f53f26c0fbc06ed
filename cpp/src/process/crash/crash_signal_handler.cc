/*
 * Writes a minidump and its crash report from inside a signal handler, then passes the signal on
 * to the handlers that were there before. Install prepares ahead of time what a crashing thread
 * should not have to allocate: scratch memory, the path buffer, the facts, two pipes and a
 * reporter thread. On a signal, HandleSignal admits one thread, HandleCrash creates the file and
 * writes the dump, and WriteReport appends the sections. Status pages are rendered by the reporter
 * thread, which the crashing thread wakes through one pipe and awaits on the other until a
 * deadline. reporter_state_ decides which of the two may go on when time runs out.
 */
#include "process/crash/crash_signal_handler.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "client/base/alternate_signal_stack.h"
#include "client/threads/request_deadline.h"
#include "process/crash/crash_report.h"
#include "process/crash/minidump_writer.h"

namespace norvane::crash {
namespace {

// States of one page request. The reporter swaps kRendering for kWriting before each section and
// for kDone at the end; the crashing thread swaps kRendering for kCut at the deadline. All these
// swaps start from kRendering, so only one side can win.
constexpr int kRendering = 1;
constexpr int kWriting = 2;
constexpr int kDone = 3;
constexpr int kCut = 4;

constexpr size_t kPathCapacity = 4096;
constexpr int kMaxStackFrames = 64;

// HandleSignal is static and finds its object here; null makes it fall back to the default action.
std::atomic<CrashSignalHandler*> active_handler{nullptr};
// The thread that handles a crash; other threads that crash meanwhile wait for the end.
std::atomic<pid_t> crashing_thread{0};

pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

int64_t MonotonicMs() {
  struct timespec now = {};
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// Writes everything, retrying after interruptions; false on an error.
bool WriteAll(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const long n = syscall(SYS_write, fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as an error too, or the loop could spin forever.
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteText(int fd, const char* text) { return WriteAll(fd, text, strlen(text)); }

// Decimal or hexadecimal digits of `value` into `buffer` (at least 24 bytes); returns the length.
size_t FormatUnsigned(uint64_t value, unsigned base, char* buffer) {
  // Digits come out lowest first and are reversed at the end: 26 in base 16 gives 'a', '1', then
  // "1a". The do-while makes 0 one digit. No terminating null is written.
  char digits[24];
  size_t n = 0;
  do {
    const unsigned digit = static_cast<unsigned>(value % base);
    digits[n++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    value /= base;
  } while (value != 0);
  for (size_t i = 0; i < n; ++i) buffer[i] = digits[n - 1 - i];
  return n;
}

}  // namespace

CrashSignalHandler::CrashSignalHandler(std::string directory, CrashReportSource* source,
                                       std::function<void()> after_report_hook)
    : directory_(std::move(directory)),
      source_(source),
      after_report_hook_(std::move(after_report_hook)) {}

CrashSignalHandler::~CrashSignalHandler() {
  if (installed_) {
    CrashSignalHandler* self = this;
    // The previous signal actions return only if this object is still the active one; a handler
    // installed later keeps its own.
    if (active_handler.compare_exchange_strong(self, nullptr)) RestorePreviousHandlers();
  }
  if (reporter_.joinable()) {
    // Set before the byte is sent, so the reporter sees it when the read wakes it. The join comes
    // before the pipes are closed and the memory is freed, because the reporter may still be using
    // them.
    stopping_ = true;
    const char byte = 0;
    WriteAll(request_pipe_[1], &byte, 1);
    reporter_.join();
  }
  for (int fd : {request_pipe_[0], request_pipe_[1], response_pipe_[0], response_pipe_[1]}) {
    if (fd >= 0) close(fd);
  }
  FreeMinidumpScratch(scratch_);
  if (basic_information_ != nullptr) munmap(basic_information_, 2 * sizeof(BasicInformation));
  if (path_ != nullptr) munmap(path_, kPathCapacity);
}

// Every step that can return false comes before the signal actions change, so a failed Install
// leaves them as they were.
bool CrashSignalHandler::Install() {
  scratch_ = AllocateMinidumpScratch();
  void* info = mmap(nullptr, 2 * sizeof(BasicInformation), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  void* path = mmap(nullptr, kPathCapacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                    -1, 0);
  basic_information_ = info == MAP_FAILED ? nullptr : static_cast<BasicInformation*>(info);
  path_ = path == MAP_FAILED ? nullptr : static_cast<char*>(path);
  // The 40 bytes cover what HandleCrash appends to the directory: a slash, 32 digits, ".dmp" and
  // the null, 38 in all.
  if (scratch_ == nullptr || basic_information_ == nullptr || path_ == nullptr ||
      directory_.size() + 40 > kPathCapacity) {
    return false;
  }
  if (pipe2(request_pipe_, O_CLOEXEC) != 0 || pipe2(response_pipe_, O_CLOEXEC) != 0) return false;
  try {
    reporter_ = std::thread([this] { ReporterLoop(); });
  } catch (const std::system_error&) {
    return false;
  }

  // The first backtrace loads the unwinder; later ones, in a signal handler, allocate nothing.
  void* frames[2];
  backtrace(frames, 2);

  // The installing thread's; the client's other threads set theirs when they start.
  EnsureAlternateSignalStack();

  struct sigaction action = {};
  action.sa_sigaction = &CrashSignalHandler::HandleSignal;
  // SA_ONSTACK runs the handler on the alternate stack, so an overflow of the thread's normal
  // stack can still be handled.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // The other crash signals wait while one is handled.
  for (int signal_number : kSignals) sigaddset(&action.sa_mask, signal_number);
  for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i) {
    sigaction(kSignals[i], &action, &previous_[i]);
  }
  installed_ = true;
  // Set after the rest is ready, so a signal handled through this object finds all its buffers and
  // the reporter in place.
  active_handler = this;
  return true;
}

// Two copies are kept. With copy 0 active, copy 1 is filled and then made active, so a crash in
// the middle of an update reads the complete older facts. Head and tail are each cut at the
// capacity, and before the memory is mapped the call does nothing.
void CrashSignalHandler::SetBasicInformation(const std::string& head, const std::string& tail) {
  if (basic_information_ == nullptr) return;
  const int next = 1 - active_basic_information_.load();
  BasicInformation& target = basic_information_[next];
  target.head_size = std::min(head.size(), kBasicInformationCapacity);
  memcpy(target.head, head.data(), target.head_size);
  target.tail_size = std::min(tail.size(), kBasicInformationCapacity);
  memcpy(target.tail, tail.data(), target.tail_size);
  active_basic_information_ = next;
}

void CrashSignalHandler::RestorePreviousHandlers() {
  for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i) {
    sigaction(kSignals[i], &previous_[i], nullptr);
  }
}

void CrashSignalHandler::HandleSignal(int signal_number, siginfo_t* info, void* context) {
  const pid_t self = CurrentThreadId();
  pid_t expected = 0;
  // On failure `expected` receives the id of the thread that holds the crash, which tells a nested
  // crash from one on another thread.
  if (!crashing_thread.compare_exchange_strong(expected, self)) {
    if (expected == self) {
      // A crash inside the handler: end by the default action.
      signal(signal_number, SIG_DFL);
      syscall(SYS_tgkill, getpid(), self, signal_number);
      return;
    }
    // Another thread writes the dump; the process ends when it is done.
    while (true) {
      struct timespec second = {1, 0};
      syscall(SYS_nanosleep, &second, nullptr);
    }
  }
  CrashSignalHandler* handler = active_handler.load();
  if (handler != nullptr) {
    handler->HandleCrash(signal_number, info, context);
    // Must come before the signal recurs or is raised again, or it would come back to this
    // handler.
    handler->RestorePreviousHandlers();
  } else {
    signal(signal_number, SIG_DFL);
  }
  // A fault raised by an instruction recurs when the handler returns; anything else is raised
  // again (it stays pending until the handler returns).
  const bool hardware_fault = info != nullptr && info->si_code > 0 && signal_number != SIGTRAP &&
                              signal_number != SIGABRT;
  // A bad memory access has si_code SEGV_MAPERR (1) and recurs by itself; a signal sent with kill
  // has SI_USER (0) and has to be sent again.
  if (!hardware_fault) syscall(SYS_tgkill, getpid(), self, signal_number);
  crashing_thread = 0;
}

void CrashSignalHandler::HandleCrash(int signal_number, siginfo_t* info, void* context) {
  // "<directory>/<32 hexadecimal digits>.dmp", created exclusively.
  int fd = -1;
  // Only a name that already exists leads to another attempt; any other error ends the loop
  // without a file.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    uint8_t random[16] = {};
    // GRND_NONBLOCK keeps the crash from waiting for the random pool. The fallback mixes time,
    // thread and attempt, so a retry gets another name.
    if (syscall(SYS_getrandom, random, sizeof(random), GRND_NONBLOCK) != sizeof(random)) {
      const uint64_t mix = static_cast<uint64_t>(MonotonicMs()) * 0x9E3779B97F4A7C15ull ^
                           static_cast<uint64_t>(CurrentThreadId()) ^ uint64_t(attempt);
      memcpy(random, &mix, sizeof(mix));
      memcpy(random + 8, &mix, sizeof(mix));
    }
    size_t n = directory_.size();
    memcpy(path_, directory_.data(), n);
    path_[n++] = '/';
    static const char kHex[] = "0123456789abcdef";
    for (uint8_t byte : random) {
      path_[n++] = kHex[byte >> 4];
      path_[n++] = kHex[byte & 0xf];
    }
    // Five bytes, so the terminating null is copied as well.
    memcpy(path_ + n, ".dmp", 5);
    fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path_,
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return;
  MinidumpRequest request;
  request.thread_id = CurrentThreadId();
  request.context = static_cast<const ucontext_t*>(context);
  request.exception_code = static_cast<uint32_t>(signal_number);
  if (info != nullptr) {
    request.exception_flags = static_cast<uint32_t>(info->si_code);
    request.exception_address = reinterpret_cast<uint64_t>(info->si_addr);
  }
  // The report and the hook follow only a dump that was written, and the hook runs after the file
  // is closed.
  if (WriteMinidump(fd, request, scratch_) >= 0) {
    WriteReport(fd);
    syscall(SYS_close, fd);
    if (after_report_hook_) after_report_hook_();
  } else {
    syscall(SYS_close, fd);
  }
}

void CrashSignalHandler::WriteReport(int fd) {
  // The report belongs after the last byte of the dump, wherever the writer left the file offset.
  if (syscall(SYS_lseek, fd, 0, SEEK_END) < 0) return;
  if (!WriteText(fd, kReportStart)) return;

  // The JSON was prepared in two parts around the crash date, so only the digits are made here.
  // They are milliseconds: 5 s and 250000000 ns give 5250.
  const BasicInformation& info = basic_information_[active_basic_information_.load()];
  struct timespec now = {};
  syscall(SYS_clock_gettime, CLOCK_REALTIME_COARSE, &now);
  char date[24];
  const size_t date_size = FormatUnsigned(
      static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000, 10,
      date);
  WriteText(fd, kSectionStartPrefix);
  WriteText(fd, kCrashReportSections[kBasicInformationSection].name);
  WriteText(fd, kSectionStartSuffix);
  WriteAll(fd, info.head, info.head_size);
  WriteAll(fd, date, date_size);
  WriteAll(fd, info.tail, info.tail_size);
  if (!WriteText(fd, kSectionEnd)) return;

  // Read once, so both page ranges follow the same decision even if the status server is cleared
  // in between.
  const bool pages = source_ != nullptr && source_->HasStatusServer() && reporter_.joinable();
  // One deadline for both ranges: time spent on the first is missing for the second.
  const int64_t deadline_ms = MonotonicMs() + kPageSectionsDeadlineMs;
  if (pages && !WritePageSections(fd, kBasicInformationSection + 1, kStackDumpSection - 1,
                                  deadline_ms)) {
    return;
  }
  WriteStackDump(fd);
  if (pages) {
    WritePageSections(fd, kStackDumpSection + 1, kCrashReportSectionCount - 1, deadline_ms);
  }
}

// Has the reporter write the sections `first` to `last`, both included. True means it finished
// them; false means that it was cut or that the request could not be sent.
bool CrashSignalHandler::WritePageSections(int fd, size_t first, size_t last,
                                           int64_t deadline_ms) {
  // The request fields and the state must be set before the byte goes into the pipe, since the
  // reporter reads them as soon as it wakes.
  report_fd_ = fd;
  first_section_ = first;
  last_section_ = last;
  reporter_state_ = kRendering;
  const char byte = 1;
  if (!WriteAll(request_pipe_[1], &byte, 1)) return false;
  while (true) {
    const int64_t remaining = deadline_ms - MonotonicMs();
    struct pollfd answer = {response_pipe_[0], POLLIN, 0};
    const long ready =
        remaining > 0 ? syscall(SYS_poll, &answer, 1, static_cast<int>(remaining)) : 0;
    // An interrupted poll starts over with the time that is left, not with the full time.
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) {
      char done;
      // The answer byte is taken out of the pipe, or the next range would read it as its own.
      syscall(SYS_read, response_pipe_[0], &done, 1);
      return true;
    }
    // Out of time: a rendering reporter is cut; one that writes a section finishes it first
    // (a write into the dump file waits for no lock).
    while (true) {
      int state = kRendering;
      // A failed exchange puts the current state into `state`. kDone means the answer byte is sent
      // or about to be, so the read may wait for it briefly; kWriting means trying again after a
      // millisecond.
      if (reporter_state_.compare_exchange_strong(state, kCut)) return false;
      if (state == kDone) {
        char done;
        syscall(SYS_read, response_pipe_[0], &done, 1);
        return true;
      }
      struct timespec millisecond = {0, 1000000};
      syscall(SYS_nanosleep, &millisecond, nullptr);
    }
  }
}

void CrashSignalHandler::WriteStackDump(int fd) {
  void* frames[kMaxStackFrames];
  // Walks the stack of the calling thread, which on a crash includes the handler's own frames.
  const int count = backtrace(frames, kMaxStackFrames);
  WriteText(fd, kSectionStartPrefix);
  WriteText(fd, kCrashReportSections[kStackDumpSection].name);
  WriteText(fd, kSectionStartSuffix);
  // One line a frame: the index in three characters, then "module(symbol+0xoffset) [0xaddress]".
  for (int i = 0; i < count; ++i) {
    char line[64];
    char digits[24];
    const size_t n = FormatUnsigned(static_cast<uint64_t>(i), 10, digits);
    size_t length = 0;
    // Pads the index on the left: 7 becomes "  7" and 12 becomes " 12".
    for (size_t pad = n; pad < 3; ++pad) line[length++] = ' ';
    memcpy(line + length, digits, n);
    length += n;
    line[length++] = ' ';
    WriteAll(fd, line, length);
    Dl_info where = {};
    const uint64_t address = reinterpret_cast<uint64_t>(frames[i]);
    // When no module is found for the address, the line has just the index and the address.
    if (dladdr(frames[i], &where) != 0) {
      WriteText(fd, where.dli_fname != nullptr ? where.dli_fname : "?");
      if (where.dli_sname != nullptr) {
        WriteText(fd, "(");
        WriteText(fd, where.dli_sname);
        WriteText(fd, "+0x");
        // The offset counts from the start of the symbol: address 0x4010 in a symbol at 0x4000
        // gives "+0x10".
        const size_t m =
            FormatUnsigned(address - reinterpret_cast<uint64_t>(where.dli_saddr), 16, digits);
        WriteAll(fd, digits, m);
        WriteText(fd, ")");
      }
      WriteText(fd, " ");
    }
    WriteText(fd, "[0x");
    const size_t m = FormatUnsigned(address, 16, digits);
    WriteAll(fd, digits, m);
    WriteText(fd, "]\n");
  }
  WriteText(fd, kSectionEnd);
}

// Serves one range of sections for each byte in the request pipe. It ends when the pipe fails or
// closes, when the destructor asks for it, or after a cut.
void CrashSignalHandler::ReporterLoop() {
  const ScopedClientThread client_thread("the crash reporter");
  const ScopedBackgroundWork background("the crash reporter");
  while (true) {
    char byte;
    const ssize_t n = read(request_pipe_[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || stopping_) return;
    const int fd = report_fd_;
    for (size_t index = first_section_; index <= last_section_; ++index) {
      std::string section;
      try {
        // Rendering may allocate or wait for locks, which is why it runs here and not on the
        // crashing thread. source_ is set by now, since WriteReport asks for pages only when it
        // is.
        section = source_->RenderPageSection(index);
      } catch (...) {
        // A page that fails leaves its section out.
        section.clear();
      }
      int state = kRendering;
      // Claims the file before touching it. After a cut the crashing thread may already have
      // closed the descriptor, so the rendered text is dropped.
      if (!reporter_state_.compare_exchange_strong(state, kWriting)) return;  // cut
      WriteAll(fd, section.data(), section.size());
      // Back to kRendering, so that the next page can be cut if it takes too long.
      reporter_state_ = kRendering;
    }
    int state = kRendering;
    // kDone comes before the answer byte, so a deadline that passes between the two still counts
    // the range as finished.
    if (!reporter_state_.compare_exchange_strong(state, kDone)) return;
    const char done = 1;
    WriteAll(response_pipe_[1], &done, 1);
  }
}

}  // namespace norvane::crash
