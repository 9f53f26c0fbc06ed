// FilenamePrefetchEngineImpl: the file-name prefetcher of one volume. It recognises numbered-name
// sequences in the names of opened files by the volume's regular expression (the marked
// sub-expression `regex_match_index` captures the number), keeps one DirectoryPrefetchEngine per
// sequence (directory, text before the number, text after it), feeds the sequence numbers to a
// sequence detector and, when the detector decides to prefetch, names the next files and hands
// them to the open's prefetch callback.
//
// Sequences idle for more than "filename_prefetch_gc_threshold_s" seconds are dropped by a timer
// ("FilenamePrefetchEngine GC") every "filename_prefetch_gc_interval_s" seconds.
//
// The expression comes from the service: one that does not compile makes the constructor and
// UpdateConfiguration throw InvalidPrefetchConfiguration; one too complex to match a name turns
// the engine off (one error line), so that a bad expression never costs every open.
//
// Thread safety: internal synchronization; safe from many threads. Work on one sequence runs under
// the lock stripe of its key, the prefetch callback included: it must only start the pre-opens.

#ifndef NORVANE_VOLUME_PREFETCH_FILENAME_PREFETCH_ENGINE_IMPL_H_
#define NORVANE_VOLUME_PREFETCH_FILENAME_PREFETCH_ENGINE_IMPL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/base/range.h"
#include "client/base/strong_type.h"
#include "client/sync/concurrent_hashmap.h"
#include "client/sync/mutex.h"
#include "client/volume/prefetch/filename_prefetch_engine.h"
#include "client/volume/prefetch/sequence_detector.h"

namespace norvane {

class RegisteredTimer;

// One numbered-name sequence. Used under the lock stripe of its key only.
class DirectoryPrefetchEngine {
 public:
  DirectoryPrefetchEngine(file_id_t directory_id, std::string prefix, std::string suffix,
                          const SequenceDetectorFactory* detectors);
  // Takes the sequence's windows out of "/file/file_prefetch_horizons".
  ~DirectoryPrefetchEngine();
  DirectoryPrefetchEngine(const DirectoryPrefetchEngine&) = delete;
  DirectoryPrefetchEngine& operator=(const DirectoryPrefetchEngine&) = delete;

  void RecordAccess(file_id_t directory_id, int64_t sequence_number, bool zero_padded,
                    int32_t width, const PrefetchCallback& prefetch_callback);
  void PrefetchDone(int64_t sequence_number);
  // The detector's prefetch callback: names the files of `range` and hands them to
  // `prefetch_cb`; returns the number of names (0 for an empty range).
  int64_t PrefetchSequenceNumber(file_id_t directory_id, const Range& range,
                                 const PrefetchCallback& prefetch_cb);
  // The detector's window-state callback.
  void OnWindowChanged(int32_t window, int32_t pattern, int32_t horizon);

  int64_t last_access_s() const { return last_access_s_; }
  bool has_detector() const { return pattern_detector_ != nullptr; }

 private:
  std::unique_ptr<SequenceDetector> pattern_detector_;
  const file_id_t directory_id_;
  const std::string prefix_;
  const std::string suffix_;
  int64_t last_access_s_;
  bool zero_padded_ = false;
  int32_t width_ = 0;
  std::vector<int32_t> window_horizons_;
  const SequenceDetectorFactory* const detectors_;
};

class FilenamePrefetchEngineImpl : public FilenamePrefetchEngine {
 public:
  // `detectors` (its `make` may be empty: no sequence then prefetches) is copied. Throws
  // InvalidPrefetchConfiguration when the expression does not compile.
  FilenamePrefetchEngineImpl(const pbrpc::VolumePrefetchConfiguration& configuration,
                             SequenceDetectorFactory detectors);
  // Cancels the collector timer (waiting for a run in progress) and drops every sequence.
  ~FilenamePrefetchEngineImpl() override;
  FilenamePrefetchEngineImpl(const FilenamePrefetchEngineImpl&) = delete;
  FilenamePrefetchEngineImpl& operator=(const FilenamePrefetchEngineImpl&) = delete;

  // Existing sequences stay. On a throw the engine keeps its previous expression.
  void UpdateConfiguration(const pbrpc::VolumePrefetchConfiguration& configuration) override
      EXCLUDES(expression_mutex_);
  void RecordFileAccess(file_id_t parent_id, const std::string& name, bool prefetched,
                        const PrefetchCallback& prefetch_callback) override;
  // The collector timer's body.
  void GarbageCollect();

  int64_t sequence_count() const { return directories_.size(); }
  // False once the expression proved too complex to match.
  bool enabled() const { return !disabled_.load(); }

 private:
  struct Key {
    file_id_t directory_id;
    std::string prefix;
    std::string suffix;
    bool operator==(const Key& other) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  struct Expression;

  std::shared_ptr<const Expression> GetExpression() EXCLUDES(expression_mutex_);

  Mutex expression_mutex_;
  // Callers copy the pointer and match without the lock.
  std::shared_ptr<const Expression> expression_ GUARDED_BY(expression_mutex_);
  // Before the sequences, which point to it.
  const SequenceDetectorFactory detectors_;
  ConcurrentHashmap<Key, std::unique_ptr<DirectoryPrefetchEngine>, KeyHash> directories_;
  std::shared_ptr<RegisteredTimer> gc_timer_;
  std::atomic<bool> disabled_{false};
};

// The engine factory a process gives its volumes (VolumeFactories::make_prefetch_engine).
FilenamePrefetchEngineFactory MakeFilenamePrefetchEngineFactory(SequenceDetectorFactory detectors);

}  // namespace norvane

#endif  // NORVANE_VOLUME_PREFETCH_FILENAME_PREFETCH_ENGINE_IMPL_H_
