/*
 * Joins the program to jemalloc through two symbols found at run time, one a function and one a
 * hook variable. Allocator messages pass through the installed hook into the current ring, which
 * readers later turn back into text. The report joins that text with statistics gathered through a
 * write callback.
 */
#include "client/monitoring/jemalloc_hooks.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>

extern "C" {

__attribute__((visibility("default"))) void (*malloc_message)(void* opaque,
                                                              const char* text) = nullptr;

__attribute__((visibility("default"))) void malloc_stats_print(void (*write)(void* opaque,
                                                                             const char* text),
                                                               void* opaque, const char* options) {
  if (write != nullptr) write(opaque, "jemalloc is not linked");
}
}

namespace norvane {
namespace {

using MessageHook = void (*)(void*, const char*);
using StatsPrint = void (*)(MessageHook, void*, const char*);

// Not owned: a ring has to be cleared from here before it is destroyed.
std::atomic<JemallocMessageRing*> current_ring{nullptr};

// The process's definition of `name` in the global lookup order, so that an allocator loaded
// before this module wins; `fallback` when the lookup finds none.
void* LookUp(const char* name, void* fallback) {
  void* found = dlsym(RTLD_DEFAULT, name);
  return found != nullptr ? found : fallback;
}

void AppendToString(void* opaque, const char* text) {
  static_cast<std::string*>(opaque)->append(text);
}

// The bytes of [begin, end) up to the first NUL.
std::string UpToNul(const char* begin, const char* end) {
  // An empty range finds no NUL and gives an empty string.
  const void* nul = std::memchr(begin, '\0', static_cast<size_t>(end - begin));
  return std::string(begin, nul != nullptr ? static_cast<const char*>(nul) : end);
}

}  // namespace

void JemallocMessageRing::Append(const char* text) {
  size_t remaining = std::strlen(text);
  // Only the last kSize bytes of a longer text can survive; the position moves by the whole text.
  if (remaining > kSize) {
    // At offset 5, a text of 131082 bytes skips its first 10 and starts copying at 15.
    message_offset_ = (message_offset_ + remaining - kSize) % kSize;
    text += remaining - kSize;
    remaining = kSize;
  }
  while (remaining > 0) {
    // With offset 131070, a text of 5 bytes is copied as 2 and then 3, leaving the offset at 3.
    const size_t chunk = std::min(remaining, static_cast<size_t>(kSize - message_offset_));
    std::memcpy(message_buffer_ + message_offset_, text, chunk);
    text += chunk;
    remaining -= chunk;
    message_offset_ = (message_offset_ + chunk) % kSize;
  }
}

std::string JemallocMessageRing::Messages() const {
  // Until the first wrap the byte at the offset is still NUL, so the first part is empty.
  return UpToNul(message_buffer_ + message_offset_, message_buffer_ + kSize) +
         UpToNul(message_buffer_, message_buffer_ + message_offset_);
}

void AppendJemallocMessage(void* /*opaque*/, const char* text) {
  JemallocMessageRing* ring = current_ring.load();
  if (ring == nullptr || text == nullptr || text[0] == '\0') return;
  ring->Append(text);
}

void SetJemallocMessageRing(JemallocMessageRing* ring) {
  // Stored before the hook is set, so the first message through it finds the ring.
  current_ring.store(ring);
  if (ring == nullptr) return;
  // The symbol is a variable, so the lookup gives the address of the function pointer to
  // overwrite.
  auto* hook = static_cast<MessageHook*>(LookUp("malloc_message", &malloc_message));
  *hook = &AppendJemallocMessage;
}

void ClearJemallocMessageRing(JemallocMessageRing* ring) {
  // If a newer ring is current, the exchange fails and leaves it in place.
  current_ring.compare_exchange_strong(ring, nullptr);
}

void CallMallocStatsPrint(MessageHook write, void* opaque, const char* options) {
  auto print = reinterpret_cast<StatsPrint>(
      LookUp("malloc_stats_print", reinterpret_cast<void*>(&malloc_stats_print)));
  print(write, opaque, options);
}

std::string JemallocStatistics() {
  std::string statistics;
  CallMallocStatsPrint(&AppendToString, &statistics, "a");
  return statistics;
}

std::string JemallocReport(const JemallocMessageRing& ring) {
  // Taken before the messages are read, so that messages raised meanwhile are included.
  const std::string statistics = JemallocStatistics();
  return "Jemalloc diagnostic messages:\n=============================\n\n" + ring.Messages() +
         "\n\n\nJemalloc Statistics:\n====================\n\n" + statistics;
}

}  // namespace norvane
