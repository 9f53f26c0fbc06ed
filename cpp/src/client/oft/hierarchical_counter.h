// HierarchicalCounter: one node of the open-file table's statistics tree (a volume, a user of a
// volume, a process of a user, a directory), counting seven kinds of event. The leaf for one open
// file is an OpenFileInfo (client/oft/open_file_info.h), which derives from it.
//
// A node counts events into monotonic totals. The I/O paths only add to the totals of the node
// they know (an open file, or the caller's process); the periodic analysis of the table
// (OpenFileTableStatusPage::Analyze) rolls the new part of every total up to the ancestors,
// computes per-second rates over a rate window, and names the nodes whose name registration left
// empty. Nodes are always held by shared pointer; a child holds its parent, parents hold no
// children, so the tree is only walked upward.
//
// Thread-safety: every operation may be called from any thread. Totals, the last access time and
// the open-file count are atomics that the I/O paths change without a lock (the in-flight count
// of a file is its record's, client/oft/open_file_info.h). The rate window, the propagated part,
// the rates and the busy-children count are written only by the analysis, one run at a time under
// the table's mutex; they are atomics too, so that the pages may read them while a run goes on.
// The parent reference is read and replaced, and the open-file count changed, under the node's own
// `parent_mutex_`, so that a node moves to another parent only while none of its open
// registrations is counted: the open-file count of every ancestor that a registration raised is
// lowered again at deregistration. Walks up the tree hold one node's lock at a time. The display
// name is published at most once and never changes afterwards.

#ifndef NORVANE_OFT_HIERARCHICAL_COUNTER_H_
#define NORVANE_OFT_HIERARCHICAL_COUNTER_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "client/base/strong_type.h"
#include "client/sync/mutex.h"

namespace norvane {

// Seven signed 64-bit slots, one per kind of event (HierarchicalCounter::kIops ...). Each slot is
// an atomic: copies and differences read every slot once, so they are not a consistent snapshot
// of all seven while other threads add.
class KindCounts {
 public:
  static constexpr int kSize = 7;

  KindCounts() = default;
  KindCounts(const KindCounts& other) { CopyFrom(other); }
  KindCounts& operator=(const KindCounts& other) {
    CopyFrom(other);
    return *this;
  }

  int64_t Get(int kind) const { return slots_[kind].load(); }
  void Set(int kind, int64_t value) { slots_[kind].store(value); }
  // Atomic add at one slot; returns the slot's new value.
  int64_t AddAt(int kind, int64_t value) { return slots_[kind].fetch_add(value) + value; }
  // Atomic add of every slot of `other` to the same slot here.
  void Add(const KindCounts& other);
  // Slot by slot: this minus `other`.
  KindCounts Minus(const KindCounts& other) const;
  void Clear();
  bool IsZero() const;

 private:
  void CopyFrom(const KindCounts& other);

  std::array<std::atomic<int64_t>, kSize> slots_{};
};

class HierarchicalCounter {
 public:
  // The level of a node in the tree.
  enum Type : int32_t {
    Volume = 0,
    User = 1,
    Process = 2,
    Directory = 3,
    File = 4,
  };

  // The kinds of event, the indexes of every per-kind array.
  static constexpr int kIops = 0;        // I/O operations
  static constexpr int kThroughput = 1;  // bytes of I/O
  static constexpr int kOpens = 2;       // opens of existing files
  static constexpr int kCreates = 3;     // opens that created the file
  static constexpr int kDeletes = 4;     // file deletions
  static constexpr int kStats = 5;       // attribute reads
  static constexpr int kReaddir = 6;     // directory listings
  static constexpr int kKinds = KindCounts::kSize;

  // The number of texts of a metric key: volume, user, process, directory, file.
  static constexpr int kMetricKeyParts = 5;
  using MetricKey = std::array<std::string, kMetricKeyParts>;

  // The rate (per second) that a node must exceed, for each kind, to count as busy and to be
  // listed as a top consumer.
  static int64_t Threshold(int kind) { return kind == kThroughput ? 1048576 : 10; }

  // A node of `type` named `name` (may be empty, to be named by the analysis), with the uid of a
  // user or the pid of a process as `id` (0 for the other levels), under `parent` (may be
  // empty), created at `now`.
  HierarchicalCounter(Type type, std::string name, int32_t id,
                      std::shared_ptr<HierarchicalCounter> parent, steady_ms_t now);
  virtual ~HierarchicalCounter();
  HierarchicalCounter(const HierarchicalCounter&) = delete;
  HierarchicalCounter& operator=(const HierarchicalCounter&) = delete;

  // One event of the kind on this node only; the last access becomes now.
  void CountOpen() { CountOne(kOpens); }
  void CountCreate() { CountOne(kCreates); }
  void CountDelete() { CountOne(kDeletes); }
  void CountStat() { CountOne(kStats); }
  void CountReaddir() { CountOne(kReaddir); }

  // Adds `value` to the total of `kind` on this node and every ancestor, and sets their last
  // access to `now`. Nothing at all when `value` is 0.
  void AddUpward(int64_t value, steady_ms_t now, int kind);
  // The same for all seven kinds at once; nothing at all when every value is 0.
  void AddAllUpward(const KindCounts& values, steady_ms_t now);

  // Starts a new rate window at `now`: the sample becomes the current totals.
  void TakeSample(steady_ms_t now);
  // Recomputes the rates from the totals' growth since the sample, over the time from the sample
  // to the last access: a negative interval gives 0; one below 100 ms keeps the previous rates;
  // a negative growth keeps the previous rate of that kind.
  void ComputeRates();
  // The rate of `kind` as the last ComputeRates left it.
  int64_t GetRate(int kind) const { return rates_.Get(kind); }
  // The rate of `kind` computed now as ComputeRates would: 0 for a negative interval, -1 for an
  // interval below 100 ms, otherwise the growth per second (negative when the sample is newer).
  int64_t CurrentRate(int kind) const;
  int64_t GetCount(int kind) const { return counters_.Get(kind); }
  // A rate above its kind's threshold.
  bool IsBusy() const;
  bool HasIo() const { return counters_.Get(kIops) > 0; }

  // Adds the growth of every total since the last roll-up to all ancestors (setting their last
  // access to `now`) and remembers the totals as rolled up. Nothing without a parent.
  // REQUIRES: called by the analysis only.
  void PropagateDeltas(steady_ms_t now);
  // The same for one kind.
  void PropagateDelta(steady_ms_t now, int kind);

  // The key of this node in the top-consumer metrics: the parent's key with this node's text in
  // its first empty position, or this node's text first for a node without parent. A node's text
  // is its name, else its id in decimal when that is above 0, else "unknown".
  MetricKey GetMetricKey() const;
  // Older than 30999 ms at `now`.
  bool IsSettled(steady_ms_t now) const { return GetAge(now) > 30999; }
  // Milliseconds since creation.
  int64_t GetAge(steady_ms_t now) const { return now.get() - created_ms_.get(); }
  // Settled, and no child found busy by the current analysis run.
  bool IsTopConsumerCandidate(steady_ms_t now) const;

  // Open registrations at or below this node: the changes apply to this node and every ancestor.
  void IncrementOpenFiles() EXCLUDES(parent_mutex_);
  void DecrementOpenFiles() EXCLUDES(parent_mutex_);
  int64_t GetOpenFiles() const { return open_count_.load(); }

  void SetParent(std::shared_ptr<HierarchicalCounter> parent) EXCLUDES(parent_mutex_);
  // SetParent(parent) when no open registration is counted on this node; the test and the
  // replacement are one step with respect to the open-file count changes. True when replaced.
  bool SetParentIfNoOpenFiles(std::shared_ptr<HierarchicalCounter> parent)
      EXCLUDES(parent_mutex_);
  std::shared_ptr<HierarchicalCounter> GetParent() const EXCLUDES(parent_mutex_);

  // Direct children found busy by the current analysis run. REQUIRES: called by the analysis.
  void AddActiveChild() { active_children_.fetch_add(1); }
  void ResetActiveChildren() { active_children_.store(0); }
  int32_t GetActiveChildren() const { return active_children_.load(); }

  // The display name: the one given at construction, or the one the analysis published.
  std::string GetName() const;
  // Whether the node has been named: at construction with a non-empty name, or by the analysis
  // (possibly with an empty name, for a node that could not be named).
  bool HasName() const { return has_name_.load(); }
  // Names the node for good. Does nothing when it has a name already.
  // REQUIRES: called by the analysis only (one run at a time).
  void PublishName(std::string name);

  Type type() const { return type_; }
  int32_t id() const { return id_; }
  steady_ms_t created_ms() const { return created_ms_; }
  steady_ms_t GetLastAccessMs() const { return steady_ms_t(last_access_ms_.load()); }
  steady_ms_t GetSampleTimeMs() const { return steady_ms_t(sample_time_ms_.load()); }

 protected:
  // The hot fields of the I/O path (OpenFileInfo::StartIo).
  KindCounts counters_;
  std::atomic<int64_t> last_access_ms_;

 private:
  void CountOne(int kind);
  // The text of this node in a metric key.
  std::string MetricKeyText() const;

  const Type type_;
  const steady_ms_t created_ms_;
  // The name given at construction; never changes.
  const std::string name_;
  // The name published by the analysis; set at most once, freed with the node.
  std::atomic<const std::string*> published_name_{nullptr};
  std::atomic<bool> has_name_;
  const int32_t id_;
  KindCounts sample_;
  std::atomic<int64_t> sample_time_ms_;
  KindCounts propagated_;
  std::atomic<int32_t> active_children_{0};
  // Held for the changes of `open_count_` too; taken alone, never with another node's.
  mutable Mutex parent_mutex_;
  std::shared_ptr<HierarchicalCounter> parent_ GUARDED_BY(parent_mutex_);
  // Changed under parent_mutex_, read without it.
  std::atomic<int64_t> open_count_{0};
  KindCounts rates_;
};

}  // namespace norvane

#endif  // NORVANE_OFT_HIERARCHICAL_COUNTER_H_
