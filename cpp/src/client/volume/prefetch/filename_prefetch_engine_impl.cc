/*
 * Opens enter at RecordFileAccess, which matches the name against the current expression, cuts it
 * into a sequence key and a number, and updates that key's DirectoryPrefetchEngine inside the map.
 * The detector there calls back synchronously, so the names to open ahead reach the open's
 * callback before RecordFileAccess returns. Finished pre-opens come in through the same method,
 * but go to PrefetchDone and are not recorded as accesses. The collector timer walks the same map
 * and rearms itself after each run.
 */
#include "client/volume/prefetch/filename_prefetch_engine_impl.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <utility>

#include <boost/regex.hpp>

#include "client/base/clock.h"
#include "client/base/global_constant.h"
#include "client/log/logging.h"
#include "client/metrics/metric.h"
#include "client/sync/concurrent_hashmap-inl.h"
#include "client/threads/registered_timer.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/util/system_probes.h"
#include "registry/VOLUMECONFIGURATION.pb.h"

namespace norvane {
namespace {

GlobalConstant<int> filenamePrefetchGcIntervalS(
    "filename_prefetch_gc_interval_s", 10,
    "Interval in seconds the garbage collector checks for old filename prefetch data", 1,
    kConstantLongestTimerS);
GlobalConstant<int> filenamePrefetchGcThresholdS(
    "filename_prefetch_gc_threshold_s", 120,
    "Threshold in seconds after which the filename prefetch data is dropped", 0, kConstantDayS);
GlobalConstant<int> filenamePrefetchTooEarlyMs(
    "filename_prefetch_too_early_ms", 1500,
    "Threshold in millis at which the prefetching is considered too early and the prefetch window "
    "is getting smaller.",
    0, kConstantDayMs);
GlobalConstant<int> filenamePrefetchTooLateMs(
    "filename_prefetch_too_late_ms", 500,
    "Threshold in millis at which the prefetching is considered too late and the prefetch window "
    "is growing.",
    0, kConstantDayMs);

HistogramMetric fileFilePrefetchHorizons(
    "/file/file_prefetch_horizons",
    "Number of sequential windows for file prefetching with this prefetch horizon.", kUnitNone,
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20, 30, 40, 50, 75, 100});
CounterMetric filePrefetchesTriggered("/file/prefetches_triggered",
                                      "Number of file prefetches triggered");
CounterMetric filePrefetchesSuccessful("/file/prefetches_successful",
                                       "Number of file prefetches that were successful");

// A window decides its pattern after two distinct sequence numbers.
constexpr int32_t kDecisionCount = 2;
// The timer service refuses delays of a day or more; the interval is a configuration value.
constexpr int64_t kMaxGcIntervalS = 24 * 3600 - 1;

// Steady time, so setting the wall clock neither expires a sequence early nor keeps it longer.
int64_t NowS() {
  return GetClock()->GetSteadyCoarseTimeS();
}

// Clamped again on each read, whatever the constant holds: 0 becomes 1 second and 100000 becomes
// 86399 seconds, which the timer still accepts.
int64_t GcIntervalMs() {
  const int64_t interval_s =
      std::clamp<int64_t>(filenamePrefetchGcIntervalS.Get(), 1, kMaxGcIntervalS);
  return interval_s * kSecondsInMilliseconds;
}

// Twenty stripes per CPU up to the cap: 8 CPUs give 160, and from 52 CPUs on (1040) the result
// stays at 1024.
int64_t LockStripes() {
  return std::min<int64_t>(int64_t{20} * GetNumberOfCpus(), 1024);
}

}  // namespace

// Never changed once published, and replaced as a whole, so a match cannot combine one
// configuration's regex with another's group index. `text` is kept for the error line.
struct FilenamePrefetchEngineImpl::Expression {
  boost::regex regex;
  int32_t match_index = 0;
  std::string text;
};

// ---- DirectoryPrefetchEngine.

DirectoryPrefetchEngine::DirectoryPrefetchEngine(file_id_t directory_id, std::string prefix,
                                                 std::string suffix,
                                                 const SequenceDetectorFactory* detectors)
    : directory_id_(directory_id),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      last_access_s_(NowS()),
      window_horizons_(detectors->number_of_windows
                           ? std::max<int32_t>(detectors->number_of_windows(), 0)
                           : 0,
                       0),
      detectors_(detectors) {}

DirectoryPrefetchEngine::~DirectoryPrefetchEngine() {
  for (int32_t horizon : window_horizons_) {
    // Zero marks a window that has no sample in the histogram, so there is nothing to take out for
    // it.
    if (horizon > 0) fileFilePrefetchHorizons.Remove(horizon, 1);
  }
  // Declared first, the detector would otherwise be destroyed last, after window_horizons_, which
  // its window callback reaches through `this`.
  pattern_detector_.reset();
}

void DirectoryPrefetchEngine::RecordAccess(file_id_t directory_id, int64_t sequence_number,
                                           bool zero_padded, int32_t width,
                                           const PrefetchCallback& prefetch_callback) {
  // Stamped before the early returns, so a sequence that gets no detector also ages from its
  // latest open.
  last_access_s_ = NowS();
  // The number format follows the latest open. It must be set before the detector sees the access,
  // because PrefetchSequenceNumber reads it from within that call.
  zero_padded_ = zero_padded;
  width_ = width;
  if (pattern_detector_ == nullptr) {
    if (!detectors_->make) return;
    // The thresholds are read once, here; a later change of the constants reaches only detectors
    // made after it.
    pattern_detector_ = detectors_->make(
        kDecisionCount, filenamePrefetchTooEarlyMs.Get(), filenamePrefetchTooLateMs.Get(),
        [this](int32_t window, int32_t pattern, int32_t horizon) {
          OnWindowChanged(window, pattern, horizon);
        });
    if (pattern_detector_ == nullptr) return;
    pattern_detector_->SetName(std::to_string(directory_id_.get()) + ":" + prefix_ + "*" +
                               suffix_);
    pattern_detector_->SetFileSize(-1);
    pattern_detector_->SetObjectSize(1);
  }
  pattern_detector_->RecordReadWithCallback(
      sequence_number, 1, [this, directory_id, &prefetch_callback](const Range& range) {
        return PrefetchSequenceNumber(directory_id, range, prefetch_callback);
      });
}

void DirectoryPrefetchEngine::PrefetchDone(int64_t sequence_number) {
  // A finished pre-open also keeps the sequence from being collected. The detector can be null
  // here, for instance when this completion itself created the entry.
  last_access_s_ = NowS();
  filePrefetchesSuccessful.Increment();
  if (pattern_detector_ != nullptr) pattern_detector_->PrefetchFinished(sequence_number, 1);
}

// With prefix "img", suffix ".png", zero padding and width 4, a range starting at 8 of size 3
// gives img0008.png, img0009.png and img0010.png.
int64_t DirectoryPrefetchEngine::PrefetchSequenceNumber(file_id_t directory_id, const Range& range,
                                                        const PrefetchCallback& prefetch_cb) {
  if (range.size() < 1) return 0;
  std::vector<std::pair<int32_t, std::string>> files;
  // The cap limits only the memory reserved up front; a longer range still gets all its names.
  files.reserve(static_cast<size_t>(std::min<int64_t>(range.size(), 1024)));
  for (int64_t n = range.Begin(); n < range.Begin() + range.size(); ++n) {
    std::string number = std::to_string(n);
    // The width is a minimum: with width 4, the number after 9999 is written as 10000, uncut.
    if (zero_padded_ && number.size() < static_cast<size_t>(width_)) {
      // Zeros go after a sign, as printf's '0' flag puts them.
      number.insert(n < 0 ? 1 : 0, static_cast<size_t>(width_) - number.size(), '0');
    }
    files.emplace_back(static_cast<int32_t>(n), prefix_ + number + suffix_);
  }
  filePrefetchesTriggered.IncrementBy(static_cast<int64_t>(files.size()));
  prefetch_cb(files, directory_id);
  return range.size();
}

// Keeps at most one histogram sample per window by removing the old horizon before adding the new
// one. A sequential window going from horizon 2 to 4 removes 2 and adds 4; if it then turns
// random, 4 is removed and 0 stored.
void DirectoryPrefetchEngine::OnWindowChanged(int32_t window, int32_t pattern, int32_t horizon) {
  // The vector is sized when the sequence is created, the detector made later, so a window number
  // beyond it is ignored instead of written out of bounds.
  if (window < 0 || static_cast<size_t>(window) >= window_horizons_.size()) return;
  const int32_t old = window_horizons_[window];
  if (old != 0) fileFilePrefetchHorizons.Remove(old, 1);
  const bool sequential = pattern == kSequentialAccessPattern;
  if (sequential && horizon > 0) fileFilePrefetchHorizons.Add(horizon, 1);
  window_horizons_[window] = sequential ? horizon : 0;
}

// ---- FilenamePrefetchEngineImpl.

size_t FilenamePrefetchEngineImpl::KeyHash::operator()(const Key& key) const {
  size_t hash = std::hash<int64_t>()(key.directory_id.get());
  hash = hash * 31 + std::hash<std::string>()(key.prefix);
  hash = hash * 31 + std::hash<std::string>()(key.suffix);
  return hash;
}

FilenamePrefetchEngineImpl::FilenamePrefetchEngineImpl(
    const pbrpc::VolumePrefetchConfiguration& configuration, SequenceDetectorFactory detectors)
    : detectors_(std::move(detectors)), directories_(LockStripes(), 1024) {
  gc_timer_ = std::make_shared<RegisteredTimer>("FilenamePrefetchEngine GC",
                                                [this] { GarbageCollect(); });
  UpdateConfiguration(configuration);
  // Armed last: if UpdateConfiguration throws, the destructor does not run, and no scheduled timer
  // may be left pointing at the unfinished engine.
  GetDefaultTimer()->ScheduleWithDefaultJitter(gc_timer_, GcIntervalMs());
}

FilenamePrefetchEngineImpl::~FilenamePrefetchEngineImpl() {
  // The timer body uses the raw `this` and walks directories_, so it has to be over before the map
  // is cleared.
  gc_timer_->Cancel();
  gc_timer_.reset();
  directories_.Clear();
}

void FilenamePrefetchEngineImpl::UpdateConfiguration(
    const pbrpc::VolumePrefetchConfiguration& configuration) {
  // Built and compiled outside the lock, so opens fetching the current expression do not wait for
  // a compilation.
  auto expression = std::make_shared<Expression>();
  try {
    expression->regex = boost::regex(configuration.file_name_regex());
  } catch (const std::exception& e) {
    // boost::regex_error, also for an expression too complex to compile.
    throw InvalidPrefetchConfiguration("Invalid file name expression '" +
                                       configuration.file_name_regex() + "': " + e.what());
  }
  // Not checked here; RecordFileAccess tests the index against each match.
  expression->match_index = configuration.regex_match_index();
  expression->text = configuration.file_name_regex();
  MutexLock lock(&expression_mutex_);
  expression_ = std::move(expression);
}

std::shared_ptr<const FilenamePrefetchEngineImpl::Expression>
FilenamePrefetchEngineImpl::GetExpression() {
  MutexLock lock(&expression_mutex_);
  return expression_;
}

// With the expression `img(\d+)\.png` and index 1, "img0007.png" yields prefix "img", suffix
// ".png", sequence number 7 and width 4.
void FilenamePrefetchEngineImpl::RecordFileAccess(file_id_t parent_id, const std::string& name,
                                                  bool prefetched,
                                                  const PrefetchCallback& prefetch_callback) {
  if (disabled_.load()) return;
  // This copy keeps the expression alive through the match even if a new configuration replaces it
  // meanwhile.
  const std::shared_ptr<const Expression> expression = GetExpression();
  boost::smatch match;
  try {
    // The expression has to cover the whole name; a hit in part of it does not count.
    if (!boost::regex_match(name, match, expression->regex)) return;
  } catch (const std::exception& e) {
    // The matcher gave up (too many states or too deep a recursion): every further open would pay
    // the same, so file-name prefetch stops for this volume.
    if (!disabled_.exchange(true)) {
      // The exchange lets just the first of several failing threads write this line.
      LOG(ERROR) << "File prefetching disabled because the regular expression '"
                 << expression->text << "' is too complex: " << e.what();
    }
    return;
  }
  // A sub-expression that does not exist or took no part in the match gives no number.
  const int32_t index = expression->match_index;
  if (index < 0 || static_cast<size_t>(index) >= match.size() || !match[index].matched) return;
  const std::string number_text = match[index].str();
  // Base 10 is explicit, so leading zeros do not mean octal: "010" is 10.
  const int64_t sequence_number = std::strtoll(number_text.c_str(), nullptr, 10);
  const size_t begin = static_cast<size_t>(match.position(index));
  // The digits' width is not part of the key, so img7.png and img0007.png in one directory belong
  // to the same sequence.
  Key key{parent_id, name.substr(0, begin), name.substr(begin + number_text.size())};

  auto entry = [&](std::unique_ptr<DirectoryPrefetchEngine>* value) -> DirectoryPrefetchEngine* {
    if (*value == nullptr) {
      *value = std::make_unique<DirectoryPrefetchEngine>(parent_id, key.prefix, key.suffix,
                                                         &detectors_);
    }
    return value->get();
  };
  // Handled before the callback test, since a completion needs no callback to be counted.
  if (prefetched) {
    directories_.CreateAndOrUpdate(key, [&](std::unique_ptr<DirectoryPrefetchEngine>* value,
                                            bool) { entry(value)->PrefetchDone(sequence_number); });
    return;
  }
  // Without a callback nothing could be opened ahead, so the open neither creates nor refreshes a
  // sequence.
  if (!prefetch_callback) return;
  // "0007" asks for padding to width 4, "7" for none. "1000" turns padding off, which changes
  // nothing for the numbers that follow it.
  const bool zero_padded = !number_text.empty() && number_text[0] == '0';
  const int32_t width = static_cast<int32_t>(number_text.size());
  directories_.CreateAndOrUpdate(
      key, [&](std::unique_ptr<DirectoryPrefetchEngine>* value, bool) {
        entry(value)->RecordAccess(parent_id, sequence_number, zero_padded, width,
                                   prefetch_callback);
      });
}

void FilenamePrefetchEngineImpl::GarbageCollect() {
  const int64_t now_s = NowS();
  const int64_t threshold_s = filenamePrefetchGcThresholdS.Get();
  directories_.IterateAndMaybeErase(
      [now_s, threshold_s](std::unique_ptr<DirectoryPrefetchEngine>* value, const Key&) {
        // Strictly greater: with a threshold of 120, a sequence last used at second 1000 stays
        // through 1120 and goes at 1121.
        return *value == nullptr || now_s > (*value)->last_access_s() + threshold_s;
      });
  // Rearmed after the walk, so a long walk delays the next run instead of overlapping it. The
  // interval is read anew each time.
  gc_timer_->RescheduleWithDefaultJitter(GcIntervalMs());
}

FilenamePrefetchEngineFactory MakeFilenamePrefetchEngineFactory(SequenceDetectorFactory detectors) {
  return [detectors = std::move(detectors)](
             const pbrpc::VolumePrefetchConfiguration& configuration)
             -> std::shared_ptr<FilenamePrefetchEngine> {
    // Each engine gets its own copy of the detector factory and so does not depend on this
    // function object's lifetime.
    return std::make_shared<FilenamePrefetchEngineImpl>(configuration, detectors);
  };
}

}  // namespace norvane
