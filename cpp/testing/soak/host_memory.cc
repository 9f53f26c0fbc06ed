/*
 * Asks a host process for heap figures over a pair of FIFOs, reads them from the host's output
 * file, and judges from a run's samples whether the host's memory and descriptors grew. Each
 * request carries a label; the host prints its report and then sends the label back, which tells
 * the waiting side that the report can be looked for in the output. Open has to succeed before a
 * request can go out, and the host learns the FIFO paths from Environment. CheckHostGrowth needs
 * no host: it works on collected samples and compares medians after a warm-up with later ones.
 */
#include "testing/soak/host_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "testing/soak/soak_run.h"

namespace norvane::testing::soak {
namespace {

using Clock = std::chrono::steady_clock;

// The label follows each of these markers directly, so the space at the end is part of the match.
constexpr char kStatisticsStart[] = "norvane heap statistics: ";
constexpr char kStatisticsEnd[] = "norvane heap statistics end: ";
constexpr char kProfileStart[] = "norvane heap profile: ";

// The text of `path` from `offset` on.
std::string ReadFrom(const std::string& path, size_t offset) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads the same as one with no new text.
  if (!in) return "";
  in.seekg(static_cast<std::streamoff>(offset));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A file that does not exist yet counts as empty, so reading it later starts at its beginning.
size_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// The offset of the line `line` (without its newline) in `text` from `from` on; npos if none.
size_t FindLine(const std::string& text, const std::string& line, size_t from) {
  // Searching with the newline keeps "sample-1" from matching "sample-12", and a line still being
  // written is not found. The check of the character before rejects a match in the middle of a
  // line.
  for (size_t at = text.find(line + "\n", from); at != std::string::npos;
       at = text.find(line + "\n", at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return at;
  }
  return std::string::npos;
}

double Kb(int64_t bytes) { return static_cast<double>(bytes) / 1024; }

}  // namespace

// Figures are filled in only when both the start and the end line of `label` are there, so a
// half-printed report gives none. `end`, which may be null, gets the offset just past the end
// line, or npos when the report is incomplete.
HeapFigures ParseHeapStatistics(const std::string& text, const std::string& label, size_t* end) {
  HeapFigures figures;
  if (end != nullptr) *end = std::string::npos;
  const size_t start = FindLine(text, kStatisticsStart + label, 0);
  if (start == std::string::npos) return figures;
  const size_t finish = FindLine(text, kStatisticsEnd + label, start);
  if (finish == std::string::npos) return figures;
  if (end != nullptr) *end = text.find('\n', finish) + 1;
  // The runtime counts what it freed when a block goes into the quarantine and what it really
  // freed when the block leaves it, in whole MiB: the quarantine is the difference, within 1 MiB.
  long long freed_mib = -1;
  // -1 marks a counter that was not printed, which differs from a printed 0.
  long long really_freed_mib = -1;
  std::istringstream lines(text.substr(start, finish - start));
  std::string line;
  while (std::getline(lines, line)) {
    long long value = 0;
    unsigned long long calls = 0;
    // The literal words after the number tell "freed" from "really freed"; a count of 2 means that
    // the match got past them to the number of calls.
    if (sscanf(line.c_str(), "norvane heap live: %lld bytes", &value) == 1) {
      figures.live_bytes = value;
    } else if (sscanf(line.c_str(), "Stats: %lldM freed by %llu calls", &value, &calls) == 2) {
      freed_mib = value;
    } else if (sscanf(line.c_str(), "Stats: %lldM really freed by %llu calls", &value, &calls) ==
               2) {
      really_freed_mib = value;
    }
  }
  // With 300M freed and 44M really freed the quarantine is 256 << 20 = 268435456 bytes. The lower
  // limit of 0 matters because a negative figure reads as unknown.
  if (figures.live_bytes >= 0 && freed_mib >= 0 && really_freed_mib >= 0) {
    figures.quarantined_bytes = std::max<long long>(0, freed_mib - really_freed_mib) << 20;
  }
  return figures;
}

HostHeap::HostHeap(const std::string& dir, std::string output)
    : requests_path_(dir + "/heap-requests"),
      replies_path_(dir + "/heap-replies"),
      output_(std::move(output)) {}

// Closes the descriptors but leaves both FIFOs in the directory.
HostHeap::~HostHeap() {
  if (requests_ >= 0) close(requests_);
  if (replies_ >= 0) close(replies_);
}

bool HostHeap::Open(std::string* why) {
  for (const std::string& path : {requests_path_, replies_path_}) {
    // mkfifo fails on a path that exists, so a FIFO left by an earlier run has to go first. The
    // result is ignored, as there may be nothing to remove.
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0) {
      *why = "cannot make the FIFO " + path + ": " + strerror(errno);
      return false;
    }
  }
  // Open for reading and writing, so that neither open waits for the host and the requests wait
  // in the FIFO until the host reads them; nothing here waits on a write or a read.
  requests_ = open(requests_path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // Holding a write end here also means that poll reports no hang-up when the host closes its end,
  // so AwaitReply keeps sleeping in poll until its deadline.
  replies_ = open(replies_path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (requests_ < 0 || replies_ < 0) {
    *why = "cannot open the heap FIFOs in " + requests_path_ + ": " + strerror(errno);
    return false;
  }
  // Statistics reads from here on and skips what the file held before this run.
  output_offset_ = FileSize(output_);
  return true;
}

std::vector<std::string> HostHeap::Environment() const {
  return {"NORVANE_HEAP_REQUESTS=" + requests_path_, "NORVANE_HEAP_REPLIES=" + replies_path_};
}

// Returns false before Open, and also at once when the FIFO is full, because the descriptor does
// not block. Callers treat that as a request that was not made.
bool HostHeap::Request(const std::string& kind, const std::string& label) {
  const std::string line = kind + " " + label + "\n";
  return requests_ >= 0 &&
         write(requests_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// Takes replies in order and drops those with another label, so only one wait may be under way at
// a time: a second one could lose its reply to the first. An unfinished line stays in
// replies_buffer_ for the next round or call. Replies already buffered are looked at before the
// clock, so one that has arrived counts even after the deadline.
bool HostHeap::AwaitReply(const std::string& label, Clock::time_point deadline) {
  for (;;) {
    for (size_t end; (end = replies_buffer_.find('\n')) != std::string::npos;) {
      const std::string reply = replies_buffer_.substr(0, end);
      replies_buffer_.erase(0, end + 1);
      // Replies to earlier requests whose wait ran out come first.
      if (reply == label) return true;
    }
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    struct pollfd ready = {replies_, POLLIN, 0};
    // A timeout and an interrupted poll both go round again, where the time left is worked out
    // anew and ends the wait if it has run out.
    if (poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[512];
    const ssize_t got = read(replies_, chunk, sizeof(chunk));
    if (got > 0) replies_buffer_.append(chunk, static_cast<size_t>(got));
  }
}

// The counter gives each request its own label and moves on even when the request fails, so a late
// reply cannot be taken for the answer to a newer request.
HeapFigures HostHeap::Statistics(std::chrono::milliseconds wait) {
  const std::string label = "sample-" + std::to_string(next_statistics_++);
  const Clock::time_point asked = Clock::now();
  if (!Request("statistics", label) || !AwaitReply(label, asked + wait)) return {};
  statistics_answered_++;
  slowest_statistics_ms_ = std::max<int64_t>(
      slowest_statistics_ms_,
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count());
  // The host printed them before it replied; what came before them was read already or belongs
  // to statistics given up on and to reports of live allocations.
  const std::string text = ReadFrom(output_, output_offset_);
  size_t end = 0;
  const HeapFigures figures = ParseHeapStatistics(text, label, &end);
  // `end` is relative to the text just read: offset 1000 and end 250 make 1250. Without a complete
  // report the offset stays, and the same text is read again next time.
  if (end != std::string::npos) output_offset_ += end;
  return figures;
}

// The slowest time covers answered requests only; one that ran out of time shows just as the gap
// between asked and answered.
std::string HostHeap::StatisticsSummary() const {
  return "heap statistics: " + std::to_string(next_statistics_) + " asked, " +
         std::to_string(statistics_answered_) + " answered, the slowest in " +
         std::to_string(slowest_statistics_ms_) + " ms";
}

// With a wait of zero, true means only that the request was written; a later AwaitReply then
// discards the reply. The label is recorded before the request, so ProfileSummary also speaks up
// when the request failed.
bool HostHeap::Profile(const std::string& label, std::chrono::milliseconds wait) {
  profile_labels_.push_back(label);
  if (!Request("profile", label)) return false;
  return wait.count() == 0 || AwaitReply(label, Clock::now() + wait);
}

std::vector<std::string> HostHeap::ProfileSummary() const {
  std::vector<std::string> summary;
  if (profile_labels_.empty()) return summary;
  // Reads the whole output, since Statistics may have moved output_offset_ past the profiles.
  std::istringstream out(ReadFrom(output_, 0));
  std::string line;
  std::string label;
  while (std::getline(out, line)) {
    if (line.rfind(kProfileStart, 0) == 0) {
      label = line.substr(strlen(kProfileStart));
      continue;
    }
    unsigned long long live = 0;
    unsigned long long chunks = 0;
    unsigned long long quarantined = 0;
    constexpr char kLiveHeap[] =
        "Live Heap Allocations: %llu bytes in %llu chunks; quarantined: %llu";
    if (label.empty() || sscanf(line.c_str(), kLiveHeap, &live, &chunks, &quarantined) != 3) {
      continue;
    }
    char text[256];
    snprintf(text, sizeof(text), "host heap %s: live %.1f MiB in %llu blocks, quarantined %.1f MiB",
             label.c_str(), static_cast<double>(live) / 1048576, chunks,
             static_cast<double>(quarantined) / 1048576);
    summary.push_back(text);
    // Only the first totals line after a profile's marker belongs to it; later ones are skipped
    // until the next marker.
    label.clear();
  }
  if (summary.empty()) {
    summary.push_back("host heap: no report of live allocations in " + output_ +
                      " (a host without the AddressSanitizer runtime prints none)");
  } else {
    summary.push_back("host heap: allocator statistics and live allocations by stack in " +
                      output_);
  }
  return summary;
}

// Picks a warm, a middle and an end sample and compares the medians around the later two with
// those around the warm one. Medians keep a single spike from deciding. `all` has to be in time
// order, because the points are chosen by index. Each broken bound adds a text to `failures`;
// `report` is filled in whether or not a bound is broken.
GrowthCheck CheckHostGrowth(const std::vector<HostSample>& all, double workload_s,
                            const GrowthBounds& bounds) {
  GrowthCheck check;
  std::vector<HostSample> samples;
  for (const HostSample& sample : all) {
    // Leaves out samples taken more than a second after the workload's end and those without an
    // RSS figure.
    if (sample.at_s <= workload_s + 1 && sample.rss_kb >= 0) samples.push_back(sample);
  }
  if (samples.size() < 3) {
    check.failures.push_back("too few samples of the host");
    return check;
  }
  // A workload of 600 s gives a warm-up of 200 s and windows of 15 s either side; up to 400 s the
  // windows stay at 10 s.
  const double warm_up_s = workload_s / 3;
  const double half_window_s = std::max(10.0, workload_s / 40);
  size_t warm = 0;
  while (warm + 1 < samples.size() && samples[warm].at_s < warm_up_s) ++warm;
  // With samples every 10 s from 0 to 600 s, warm is index 20, middle 20 + 40 / 2 = 40 and end 60.
  const size_t middle = warm + (samples.size() - 1 - warm) / 2;
  const size_t end = samples.size() - 1;
  auto every = [](const HostSample&) { return true; };
  // These conditions choose which samples enter a median, so that the negative value of an unknown
  // figure is not averaged in. The quarantine has its own, as it can be missing where the live
  // heap is known.
  auto known = [](const HostSample& s) { return s.heap.known(); };
  auto quarantine_known = [](const HostSample& s) { return s.heap.quarantined_bytes >= 0; };
  auto rss = [](const HostSample& s) { return static_cast<double>(s.rss_kb); };
  auto held = [](const HostSample& s) { return Kb(s.heap.held_bytes()); };
  auto live = [](const HostSample& s) { return Kb(s.heap.live_bytes); };
  auto quarantined = [](const HostSample& s) { return Kb(s.heap.quarantined_bytes); };
  auto fds = [](const HostSample& s) { return static_cast<double>(s.fds); };
  auto threads = [](const HostSample& s) { return static_cast<double>(s.threads); };
  auto median = [&](size_t at, auto value, auto counts) {
    return MedianNear(samples, samples[at].at_s, half_window_s, value, counts);
  };
  // Separates a host that gave no heap figures at all, where the text is left out, from one whose
  // figures are missing near a single point.
  const bool any_heap = std::any_of(samples.begin(), samples.end(), known);
  // ", live heap 123 kB, quarantine 45 kB", or what is not known; nothing where the host was not
  // asked.
  auto heap_text = [&](size_t at) -> std::string {
    if (!any_heap) return "";
    const double live_kb = median(at, live, known);
    if (std::isnan(live_kb)) return ", heap unknown";
    const double quarantined_kb = median(at, quarantined, quarantine_known);
    char text[128];
    // The temporary string behind c_str() lives until the end of this full expression, so the
    // pointer holds for the whole call.
    snprintf(text, sizeof(text), ", live heap %.0f kB, quarantine %s", live_kb,
             std::isnan(quarantined_kb) ? "none"
                                        : (std::to_string(std::lround(quarantined_kb)) + " kB").c_str());
    return text;
  };

  char line[512];
  snprintf(line, sizeof(line),
           "host process: warm-up the first %.0f s; medians over %.0f s either side of a point\n",
           warm_up_s, half_window_s);
  check.report += line;
  for (const auto& [name, at] : {std::pair<const char*, size_t>{"start", 0},
                                 {"warm", warm},
                                 {"middle", middle},
                                 {"end", end}}) {
    // Prints the sample itself beside the medians around it, so that a momentary peak can be told
    // from the general level.
    const HostSample& s = samples[at];
    snprintf(line, sizeof(line),
             "%-6s at %5.0fs: rss %lld kB, threads %d, fds %d; medians rss %.0f kB%s, threads "
             "%.0f, fds %.0f\n",
             name, s.at_s, static_cast<long long>(s.rss_kb), s.threads, s.fds,
             median(at, rss, every), heap_text(at).c_str(), median(at, threads, every),
             median(at, fds, every));
    check.report += line;
  }

  const bool by_heap = bounds.judge == GrowthJudge::kHeap;
  // ThreadSanitizer keeps no quarantine.
  const bool has_quarantine = !std::isnan(median(warm, quarantined, quarantine_known));
  // Whether there is a quarantine changes only this wording; the value judged is computed the same
  // way.
  const char* judged_name =
      !by_heap ? "RSS" : (has_quarantine ? "live heap and quarantine" : "live heap");
  auto judged = [&](size_t at) {
    return by_heap ? median(at, held, known) : median(at, rss, every);
  };
  const double base = judged(warm);
  const double base_rss = median(warm, rss, every);
  const double base_fds = median(warm, fds, every);
  // This has to come before the bounds: a comparison with NaN is false, so an unknown growth would
  // otherwise pass as being within them.
  for (size_t at : {warm, middle, end}) {
    if (std::isnan(judged(at))) {
      check.failures.push_back("no heap figures of the host within " +
                               std::to_string(static_cast<int>(half_window_s)) + " s of +" +
                               std::to_string(static_cast<int>(samples[at].at_s)) +
                               " s: its growth is not known");
      return check;
    }
  }
  const std::string warm_at = std::to_string(static_cast<int>(samples[warm].at_s));
  // Both points are measured against warm, so growth that is gone again by the end still fails at
  // the middle.
  for (size_t at : {middle, end}) {
    const double growth_kb = judged(at) - base;
    const double fds_growth = median(at, fds, every) - base_fds;
    const std::string at_s = std::to_string(static_cast<int>(samples[at].at_s));
    // The bound is in MiB and the growth in kB: a bound of 64 allows up to and including 65536 kB.
    if (growth_kb > static_cast<double>(bounds.memory_mib) * 1024) {
      std::string failure = "the host's " + std::string(judged_name) + " grew by " +
                            std::to_string(static_cast<int64_t>(growth_kb / 1024)) +
                            " MiB after the warm-up (median at " + at_s + " s against the one at " +
                            warm_at + " s), over the bound of " +
                            std::to_string(bounds.memory_mib) + " MiB";
      if (by_heap) {
        failure += " (its RSS by " +
                   std::to_string(static_cast<int64_t>((median(at, rss, every) - base_rss) / 1024)) +
                   " MiB)";
      }
      check.failures.push_back(failure);
    }
    if (fds_growth > static_cast<double>(bounds.fds)) {
      check.failures.push_back("the host's open descriptors grew by " +
                               std::to_string(static_cast<int>(fds_growth)) +
                               " after the warm-up (median at " + at_s + " s), over the bound of " +
                               std::to_string(bounds.fds));
    }
  }
  const double rss_growth_kb = median(end, rss, every) - base_rss;
  if (by_heap) {
    snprintf(line, sizeof(line),
             "host growth after the warm-up (medians, end against warm): %s %+.0f kB (bound %lld "
             "MiB), rss %+.0f kB (the sanitizer runtime's own memory is in it: not judged), fds "
             "%+.0f (bound %lld)\n",
             judged_name, judged(end) - base, static_cast<long long>(bounds.memory_mib), rss_growth_kb,
             median(end, fds, every) - base_fds, static_cast<long long>(bounds.fds));
  } else {
    // The host's own allocator's count of its live heap, where it was asked (jemalloc's), beside.
    std::string heap_growth;
    // If either median is NaN the difference is NaN too, and the live heap is left out of the
    // line.
    const double live_growth_kb = median(end, live, known) - median(warm, live, known);
    if (!std::isnan(live_growth_kb)) {
      heap_growth = ", live heap " + std::string(live_growth_kb >= 0 ? "+" : "") +
                    std::to_string(std::lround(live_growth_kb)) + " kB (not judged)";
    }
    snprintf(line, sizeof(line),
             "host growth after the warm-up (medians, end against warm): rss %+.0f kB (bound %lld "
             "MiB)%s, fds %+.0f (bound %lld)\n",
             rss_growth_kb, static_cast<long long>(bounds.memory_mib), heap_growth.c_str(),
             median(end, fds, every) - base_fds, static_cast<long long>(bounds.fds));
  }
  check.report += line;
  return check;
}

}  // namespace norvane::testing::soak
