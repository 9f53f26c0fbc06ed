// The process's link to the jemalloc allocator, whether or not the process uses it: a ring of the
// allocator's diagnostic messages, the message hook that fills it, and the statistics report.
//
// The module defines the allocator's two hooks itself (`malloc_stats_print` and
// `malloc_message`, exported with default visibility) and reaches both through dynamic symbol
// lookup, so that an allocator loaded into the process wins over these fallbacks. Without
// jemalloc the statistics report is the one text "jemalloc is not linked".
//
// This unit uses nothing but the C and C++ libraries, so that a program built without sanitizers
// can take it alone to be run with jemalloc preloaded.
//
// Thread-safety: the hook writes into the ring on whatever thread the allocator reports from and
// readers read it without a lock, so a read during a write may show a partly written message.

#ifndef NORVANE_MONITORING_JEMALLOC_HOOKS_H_
#define NORVANE_MONITORING_JEMALLOC_HOOKS_H_

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
// The allocator's message hook; null at load. Set to AppendJemallocMessage by
// SetJemallocMessageRing.
extern void (*malloc_message)(void* opaque, const char* text);
// The fallback report: calls `write` once with `opaque` and "jemalloc is not linked".
void malloc_stats_print(void (*write)(void* opaque, const char* text), void* opaque,
                        const char* options);
}

namespace norvane {

// The last 131072 bytes of allocator messages.
class JemallocMessageRing {
 public:
  static constexpr size_t kSize = 131072;

  JemallocMessageRing() = default;
  JemallocMessageRing(const JemallocMessageRing&) = delete;
  JemallocMessageRing& operator=(const JemallocMessageRing&) = delete;

  // Copies `text` (without its NUL) in at the write position, wrapping to the start at the end
  // of the buffer; the position advances by the bytes copied, modulo kSize.
  void Append(const char* text);
  // The bytes from the write position to the end (up to the first NUL), then those from the
  // start to the write position (up to the first NUL): oldest first once the ring has wrapped.
  std::string Messages() const;
  uint64_t offset() const { return message_offset_; }

 private:
  char message_buffer_[kSize] = {};
  uint64_t message_offset_ = 0;
};

// The hook: appends a non-empty `text` to the current ring; nothing without one.
void AppendJemallocMessage(void* opaque, const char* text);

// Makes `ring` the current ring (null: none) and, when `ring` is not null, points the allocator's
// `malloc_message` (or, without jemalloc, the module's own) at AppendJemallocMessage.
void SetJemallocMessageRing(JemallocMessageRing* ring);
// Makes the current ring null only when it is `ring`.
void ClearJemallocMessageRing(JemallocMessageRing* ring);

// Calls the process's `malloc_stats_print` (the allocator's when it has one, else the fallback).
void CallMallocStatsPrint(void (*write)(void* opaque, const char* text), void* opaque,
                          const char* options);

// The allocator's statistics report with the options "a" (no per-arena statistics).
std::string JemallocStatistics();

// The page text: both headings, the messages of `ring` and the statistics report.
std::string JemallocReport(const JemallocMessageRing& ring);

}  // namespace norvane

#endif  // NORVANE_MONITORING_JEMALLOC_HOOKS_H_
