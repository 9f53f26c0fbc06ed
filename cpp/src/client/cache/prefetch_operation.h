// PrefetchOperation: one read-ahead decision over a file byte range, with one SubOperation per
// piece a lower layer handles, so that the decider can later ask whether the prefetch finished,
// whether it succeeded and how long its reads took. Layers pass the work down as
// PrefetchOperation::Range handles; each handle refers weakly to its operation and owns one
// sub-operation whose state it updates (queued, sent, done, failed; noop or evicted when the
// handle goes).
//
// Ownership: an operation is always held by a shared pointer; handles keep only weak references
// and silently skip updates once the operation is gone.
//
// Thread-safety: every operation and handle update takes the operation's mutex (innermost lock).
// A single handle object is not safe for concurrent use; copies are.

#ifndef NORVANE_CACHE_PREFETCH_OPERATION_H_
#define NORVANE_CACHE_PREFETCH_OPERATION_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "client/base/range.h"
#include "client/sync/mutex.h"

namespace norvane {

class PrefetchOperation : public std::enable_shared_from_this<PrefetchOperation> {
 public:
  class SubOperation {
   public:
    enum State : int32_t {
      kCreated = 0,
      kNoop = 1,
      kQueued = 2,
      kSent = 3,
      kDone = 4,
      kFailed = 5,
      kEvicted = 6,
    };
    explicit SubOperation(const norvane::Range& range);
    // The caller holds the operation's mutex for all of these.
    void SetQueued();
    void SetSent();
    void SetDone();
    void SetFailed(const std::string& error);
    // created -> noop; queued, sent, done -> evicted; the others stay.
    void Release();
    bool IsCreated() const { return state_ == kCreated; }
    bool IsFinished() const;
    bool IsSuccessful() const;
    // ended - sent for done or evicted sub-operations, else 0.
    int64_t GetLatency() const;
    const char* StateName() const;
    int32_t state() const { return state_; }
    const std::string& error() const { return error_; }
    const norvane::Range& range() const { return range_; }
    // Test seam: sets the send and end times.
    void SetTimesForTesting(int64_t sent_ns, int64_t ended_ns) {
      sent_ = sent_ns;
      ended_ = ended_ns;
    }

   private:
    friend std::ostream& operator<<(std::ostream& os, const SubOperation& op);
    norvane::Range range_;
    int32_t state_ = kCreated;
    std::string error_;
    int64_t started_;
    int64_t sent_ = 0;
    int64_t ended_ = 0;
  };

  // A handle on one piece of an operation. A default handle has id -1 and no operation.
  class Range {
   public:
    Range() = default;
    // Creates a sub-operation for `absolute` when the operation still exists.
    Range(const norvane::Range& absolute, const norvane::Range& relative,
          const std::weak_ptr<PrefetchOperation>& operation);
    // Applies the release rule to the sub-operation when the operation still exists.
    ~Range();
    Range(const Range& other) = default;
    Range& operator=(const Range& other) = default;
    Range(Range&& other) noexcept;
    // Drops the target's old reference without touching its sub-operation.
    Range& operator=(Range&& other) noexcept;

    norvane::Range GetRelativeRange() const { return relative_; }
    norvane::Range GetAbsoluteRange() const { return absolute_; }
    int32_t id() const { return id_; }
    bool HasSubOperation() const { return id_ >= 0; }
    bool IsDiscarded() const;
    bool SizesMatch() const { return absolute_.size() == relative_.size(); }
    // Widens both ranges to multiples of `alignment` in relative coordinates; false (and no
    // change) when the sizes differ.
    bool AlignTo(int64_t alignment);
    // A handle for `sub_range` (in this handle's relative coordinates), or an error text.
    std::variant<Range, std::string> CreateSubRange(const norvane::Range& sub_range) const;
    // A handle for `sub_range` (the next layer's coordinates) of the piece
    // `sub_range_in_this_range` of this handle, or an error text.
    std::variant<Range, std::string> CreateSubRange(
        const norvane::Range& sub_range, const norvane::Range& sub_range_in_this_range) const;
    // Marks the sub-operation failed with `error`.
    void SetFailed(const std::string& error) const;
    // Mark the sub-operation queued, sent or done (skipped when the operation is gone).
    void SetQueued() const;
    void SetSent() const;
    void SetDone() const;
    std::shared_ptr<PrefetchOperation> operation() const { return operation_.lock(); }

   private:
    friend std::ostream& operator<<(std::ostream& os, const Range& range);
    template <typename F>
    void Update(F f) const;
    int32_t id_ = -1;
    norvane::Range absolute_;
    norvane::Range relative_;
    std::weak_ptr<PrefetchOperation> operation_;
  };

  explicit PrefetchOperation(const norvane::Range& absolute_range);
  PrefetchOperation(const PrefetchOperation&) = delete;
  PrefetchOperation& operator=(const PrefetchOperation&) = delete;

  // A handle over the whole operation. Throws std::bad_weak_ptr when the operation is not held
  // by a shared pointer.
  Range CreateRange();
  int32_t AddSubOperation(const norvane::Range& range);
  norvane::Range GetAbsoluteRange();
  // REQUIRES: range.Begin() >= 0 (fatal otherwise).
  void MaybeUpdateAbsoluteRange(const norvane::Range& range);
  bool IsFinished();
  bool IsSuccessful();
  bool AllSubOperationsIssued();
  // Average (ended - sent) in ns over the done and evicted sub-operations that were sent.
  int64_t GetAverageLatency();
  void ReleaseSubOperation(int32_t id);
  std::string ToString();

  // Test seam: runs `f` on sub-operation `id` under the mutex.
  template <typename F>
  void WithSubOperation(int32_t id, F f) {
    MutexLock lock(&mutex_);
    if (id >= 0 && static_cast<size_t>(id) < operations_.size()) f(&operations_[id]);
  }

 private:
  friend class Range;
  friend std::ostream& operator<<(std::ostream& os, PrefetchOperation& op);
  Mutex mutex_;
  norvane::Range absolute_range_ GUARDED_BY(mutex_);
  int32_t issued_operations_ GUARDED_BY(mutex_) = 0;
  std::vector<SubOperation> operations_ GUARDED_BY(mutex_);
};

std::ostream& operator<<(std::ostream& os, const PrefetchOperation::SubOperation& op);
std::ostream& operator<<(std::ostream& os, const PrefetchOperation::Range& range);
std::ostream& operator<<(std::ostream& os, PrefetchOperation& op);

}  // namespace norvane

#endif  // NORVANE_CACHE_PREFETCH_OPERATION_H_
