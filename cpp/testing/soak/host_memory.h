// The real-host soak's view of the host's memory: its samples, the check of their growth after
// the warm-up, and the heap figures it asks of a host with a sanitizer runtime through
// libnorvane_heap_profile.so preloaded there (cpp/testing/real_host/heap_profile.c).
//
// Under AddressSanitizer the host's RSS holds the runtime's own memory beside the heap (its
// record of allocation stacks, the pages its allocator keeps for its size classes), which keeps
// growing in a long run while the live heap stays flat; under ThreadSanitizer the checker's
// shadow and records grow with every address the host touches. There the growth is judged by
// what the host holds: its live heap and the quarantine of the blocks it freed. Without a
// sanitizer the allocator is the host's own and its RSS is judged.
//
// Thread-safety: HostHeap is used from one thread at a time; the rest holds no state.

#ifndef NORVANE_TESTING_SOAK_HOST_MEMORY_H_
#define NORVANE_TESTING_SOAK_HOST_MEMORY_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace norvane::testing::soak {

// One answer of the host's heap statistics; -1 where it said nothing (no answer, or a runtime
// without that figure: ThreadSanitizer keeps no quarantine).
struct HeapFigures {
  int64_t live_bytes = -1;         // in live allocations
  int64_t quarantined_bytes = -1;  // freed, held back by the runtime before their reuse

  bool known() const { return live_bytes >= 0; }
  // What the host holds: the live heap and the quarantine where there is one.
  int64_t held_bytes() const { return live_bytes + (quarantined_bytes > 0 ? quarantined_bytes : 0); }
};

// The figures of the statistics labelled `label` in `text` (the host's standard error from some
// offset on). `end` (may be null) gets the offset just past the statistics' last line, or npos
// when `text` holds no complete statistics of that label (the figures are then unknown).
HeapFigures ParseHeapStatistics(const std::string& text, const std::string& label, size_t* end);

// The host's heap through the FIFOs that the preloaded library serves: cheap statistics (counters
// of the runtime, read while the host runs) at every sample, and on request the dear report of
// its live allocations by stack.
class HostHeap {
 public:
  // The FIFOs are made in `dir`; `output` is the file the host's standard error goes to.
  HostHeap(const std::string& dir, std::string output);
  ~HostHeap();
  HostHeap(const HostHeap&) = delete;
  HostHeap& operator=(const HostHeap&) = delete;

  // Makes and opens the FIFOs; false, with the reason in `why`, when it cannot. REQUIRES: before
  // the host starts (its answers are read from the end `output` has now).
  bool Open(std::string* why);
  // The host's environment entries that name the FIFOs.
  std::vector<std::string> Environment() const;

  // Asks for the statistics and waits at most `wait` for them; unknown figures when none came.
  HeapFigures Statistics(std::chrono::milliseconds wait);
  // Asks for the live allocations by stack under `label` and waits at most `wait` (zero: not at
  // all) until the host has printed them; false when it did not within `wait`.
  bool Profile(const std::string& label, std::chrono::milliseconds wait);
  // The live heap and the quarantine of each report of live allocations printed so far, one line
  // each, and where the stacks are.
  std::vector<std::string> ProfileSummary() const;
  // "heap statistics: <n> asked, <n> answered, the slowest in <ms> ms".
  std::string StatisticsSummary() const;

 private:
  bool Request(const std::string& kind, const std::string& label);
  // Reads the host's replies until the one to `label`; false at `deadline`.
  bool AwaitReply(const std::string& label, std::chrono::steady_clock::time_point deadline);

  const std::string requests_path_;
  const std::string replies_path_;
  const std::string output_;
  int requests_ = -1;
  int replies_ = -1;
  std::string replies_buffer_;
  // Where the statistics not read yet begin in `output_`.
  size_t output_offset_ = 0;
  uint64_t next_statistics_ = 0;
  uint64_t statistics_answered_ = 0;
  int64_t slowest_statistics_ms_ = 0;
  std::vector<std::string> profile_labels_;
};

// The host's memory, threads and descriptors at one moment since the workload's start.
struct HostSample {
  double at_s = 0;
  int64_t rss_kb = -1;
  int threads = -1;
  int fds = -1;
  HeapFigures heap;
};

// What the growth after the warm-up is judged by.
enum class GrowthJudge {
  kRss,   // the host's RSS: its allocator is its own
  kHeap,  // its live heap and quarantine: it runs with a sanitizer runtime
};

struct GrowthBounds {
  GrowthJudge judge = GrowthJudge::kRss;
  int64_t memory_mib = 64;  // on the judged figure
  int64_t fds = 32;
};

struct GrowthCheck {
  std::string report;  // lines for the summary, each ending in a newline
  std::vector<std::string> failures;
};

// The host's RSS, heap, threads and descriptors at the start, after the warm-up (the first third),
// in the middle of the rest and at the end of the workload, with the medians of the samples
// within 1/40 of the run (at least 10 s) either side of each point; a failure for each of the
// middle and the end whose judged figure or descriptors grew beyond their bounds against the
// warm-up's medians, and when the samples do not tell.
GrowthCheck CheckHostGrowth(const std::vector<HostSample>& samples, double workload_s,
                            const GrowthBounds& bounds);

}  // namespace norvane::testing::soak

#endif  // NORVANE_TESTING_SOAK_HOST_MEMORY_H_
