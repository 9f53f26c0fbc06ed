/*
 * Keeps a growing list of sub-operations for one prefetch and moves each through its states as its
 * handle is used or dropped. Building a handle appends an entry and keeps its index as the id;
 * later marks go through a weak reference and change that entry under the operation's mutex.
 * Parent and sub-range handles have entries of their own, so a parent that was only split up holds
 * back IsFinished until it is dropped and its entry turns into noop.
 */
#include "client/cache/prefetch_operation.h"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <utility>

#include "client/base/clock.h"
#include "client/log/logging.h"

namespace norvane {

using SubOperation = PrefetchOperation::SubOperation;

SubOperation::SubOperation(const norvane::Range& range)
    : range_(range), started_(GetClock()->SteadyNowNs()) {}

void SubOperation::SetQueued() { state_ = kQueued; }

// Must come before SetDone, because GetLatency subtracts the time stored here from the end time.
void SubOperation::SetSent() {
  state_ = kSent;
  sent_ = GetClock()->SteadyNowNs();
}

void SubOperation::SetDone() {
  state_ = kDone;
  ended_ = GetClock()->SteadyNowNs();
}

void SubOperation::SetFailed(const std::string& error) {
  state_ = kFailed;
  error_ = error;
  ended_ = GetClock()->SteadyNowNs();
}

// A failed entry keeps its state, so the error still shows in IsSuccessful after the handle is
// gone. An entry that was never marked becomes noop and stops holding up IsFinished.
void SubOperation::Release() {
  switch (state_) {
    case kCreated:
      state_ = kNoop;
      break;
    case kQueued:
    case kSent:
    case kDone:
      state_ = kEvicted;
      break;
    default:
      break;
  }
}

bool SubOperation::IsFinished() const {
  return state_ == kNoop || state_ == kDone || state_ == kFailed || state_ == kEvicted;
}

bool SubOperation::IsSuccessful() const {
  return state_ == kNoop || state_ == kDone || state_ == kEvicted;
}

int64_t SubOperation::GetLatency() const {
  return (state_ == kDone || state_ == kEvicted) ? ended_ - sent_ : 0;
}

const char* SubOperation::StateName() const {
  switch (state_) {
    case kCreated: return "created";
    case kNoop: return "noop";
    case kQueued: return "queued";
    case kSent: return "sent";
    case kDone: return "done";
    case kFailed: return "failed";
    case kEvicted: return "evicted";
    default: return "unknown";
  }
}

std::ostream& operator<<(std::ostream& os, const SubOperation& op) {
  return os << "PrefetchOperation::SubOperation{" << "state=" << op.StateName() << ", "
            << "error=" << op.error_ << ", " << "started=" << op.started_ << ", "
            << "sent=" << op.sent_ << ", " << "ended=" << op.ended_ << "}";
}

// ---- Range handles ----

PrefetchOperation::Range::Range(const norvane::Range& absolute, const norvane::Range& relative,
                                const std::weak_ptr<PrefetchOperation>& operation)
    : absolute_(absolute), relative_(relative), operation_(operation) {
  // With the operation already gone, id_ keeps its default of -1, and the destructor and Update
  // return at once.
  if (auto op = operation_.lock()) id_ = op->AddSubOperation(absolute);
}

PrefetchOperation::Range::~Range() {
  if (id_ < 0) return;
  if (auto op = operation_.lock()) op->ReleaseSubOperation(id_);
}

// The source keeps its id, so its emptied weak reference is what stops its destructor from
// releasing the sub-operation that now belongs to the new handle.
PrefetchOperation::Range::Range(Range&& other) noexcept
    : id_(other.id_),
      absolute_(other.absolute_),
      relative_(other.relative_),
      operation_(std::move(other.operation_)) {
  other.operation_.reset();
}

PrefetchOperation::Range& PrefetchOperation::Range::operator=(Range&& other) noexcept {
  // Without this test a self-move would end with operation_ reset, and the handle would lose its
  // sub-operation.
  if (this == &other) return *this;
  id_ = other.id_;
  absolute_ = other.absolute_;
  relative_ = other.relative_;
  operation_ = std::move(other.operation_);
  other.operation_.reset();
  return *this;
}

bool PrefetchOperation::Range::IsDiscarded() const { return operation_.expired(); }

// The locked pointer keeps the operation alive while f runs. The mutex is held during f, so f must
// not call the operation's locking methods.
template <typename F>
void PrefetchOperation::Range::Update(F f) const {
  if (id_ < 0) return;
  auto op = operation_.lock();
  if (!op) return;
  op->WithSubOperation(id_, f);
}

void PrefetchOperation::Range::SetFailed(const std::string& error) const {
  Update([&](SubOperation* s) { s->SetFailed(error); });
}
void PrefetchOperation::Range::SetQueued() const {
  Update([](SubOperation* s) { s->SetQueued(); });
}
void PrefetchOperation::Range::SetSent() const {
  Update([](SubOperation* s) { s->SetSent(); });
}
void PrefetchOperation::Range::SetDone() const {
  Update([](SubOperation* s) { s->SetDone(); });
}

bool PrefetchOperation::Range::AlignTo(int64_t alignment) {
  if (!SizesMatch()) return false;
  const int64_t r = relative_.Begin();
  const int64_t e = relative_.End();
  // For alignment 16, a relative range from 10 to 30 becomes 0 to 32, and an absolute begin of
  // 1010 moves back by 10 % 16 = 10 to 1000. The absolute begin must be at least r % alignment,
  // because MaybeUpdateAbsoluteRange treats a negative begin as fatal.
  const int64_t new_begin = r / alignment * alignment;
  const int64_t new_end = (e + alignment - 1) / alignment * alignment;
  const int64_t size = new_end - new_begin;
  absolute_ = norvane::Range(absolute_.Begin() - r % alignment, size);
  relative_ = norvane::Range(new_begin, size);
  if (auto op = operation_.lock()) op->MaybeUpdateAbsoluteRange(absolute_);
  return true;
}

std::variant<PrefetchOperation::Range, std::string> PrefetchOperation::Range::CreateSubRange(
    const norvane::Range& sub_range) const {
  if (absolute_.size() < sub_range.size()) {
    return std::string("sub_range is bigger than the absolute range");
  }
  // Equal sizes let offsets map one to one: with absolute begin 1000 and relative begin 200, a
  // sub-range at 240 lands at 1040. Otherwise the new handle covers the whole absolute range.
  const norvane::Range absolute =
      SizesMatch() ? norvane::Range(absolute_.Begin() + (sub_range.Begin() - relative_.Begin()),
                                    sub_range.size())
                   : absolute_;
  return Range(absolute, sub_range, operation_);
}

std::variant<PrefetchOperation::Range, std::string> PrefetchOperation::Range::CreateSubRange(
    const norvane::Range& sub_range, const norvane::Range& sub_range_in_this_range) const {
  if (sub_range_in_this_range.size() < sub_range.size()) {
    return std::string("sub_range is bigger than sub_range_in_this_range");
  }
  if (absolute_.size() < sub_range.size()) {
    return std::string("sub_range is bigger than the absolute range");
  }
  // A piece at 64 with 80 bytes, under absolute begin 1000 and relative begin 0, gives absolute
  // 1064 with 80 bytes. If sub_range has only 64 bytes, the new handle's sizes differ, so AlignTo
  // refuses it and further splits keep its whole absolute range.
  const norvane::Range absolute =
      SizesMatch() ? norvane::Range(absolute_.Begin() +
                                        (sub_range_in_this_range.Begin() - relative_.Begin()),
                                    sub_range_in_this_range.size())
                   : absolute_;
  return Range(absolute, sub_range, operation_);
}

std::ostream& operator<<(std::ostream& os, const PrefetchOperation::Range& range) {
  return os << "PrefetchRange{id=" << range.id_ << ", absolute=" << range.absolute_
            << ", relative=" << range.relative_ << "}";
}

// ---- the operation ----

PrefetchOperation::PrefetchOperation(const norvane::Range& absolute_range)
    : absolute_range_(absolute_range) {
  operations_.reserve(10);
}

PrefetchOperation::Range PrefetchOperation::CreateRange() {
  // shared_from_this throws std::bad_weak_ptr when not shared-owned.
  std::weak_ptr<PrefetchOperation> self = shared_from_this();
  const norvane::Range whole = GetAbsoluteRange();
  return Range(whole, whole, self);
}

int32_t PrefetchOperation::AddSubOperation(const norvane::Range& range) {
  MutexLock lock(&mutex_);
  // Entries are never removed, so the counter equals the new entry's index and ids stay valid.
  // Appending can move the entries, so a pointer to one must not outlive the lock.
  operations_.emplace_back(range);
  return issued_operations_++;
}

norvane::Range PrefetchOperation::GetAbsoluteRange() {
  MutexLock lock(&mutex_);
  return absolute_range_;
}

void PrefetchOperation::MaybeUpdateAbsoluteRange(const norvane::Range& range) {
  CHECK(range.Begin() >= 0) << range;
  MutexLock lock(&mutex_);
  // Takes the smallest range covering both, gap included: 100 to 200 joined with 250 to 300 gives
  // begin 100 and size 200.
  const int64_t begin = std::min(absolute_range_.Begin(), range.Begin());
  const int64_t end = std::max(absolute_range_.End(), range.End());
  absolute_range_ = norvane::Range(begin, end - begin);
}

bool PrefetchOperation::IsFinished() {
  MutexLock lock(&mutex_);
  // True for an operation without sub-operations, as are the two checks below.
  return std::all_of(operations_.begin(), operations_.end(),
                     [](const SubOperation& s) { return s.IsFinished(); });
}

bool PrefetchOperation::IsSuccessful() {
  MutexLock lock(&mutex_);
  return std::all_of(operations_.begin(), operations_.end(),
                     [](const SubOperation& s) { return s.IsSuccessful(); });
}

bool PrefetchOperation::AllSubOperationsIssued() {
  MutexLock lock(&mutex_);
  return std::none_of(operations_.begin(), operations_.end(),
                      [](const SubOperation& s) { return s.IsCreated(); });
}

int64_t PrefetchOperation::GetAverageLatency() {
  MutexLock lock(&mutex_);
  int64_t sum = 0;
  int64_t count = 0;
  for (const SubOperation& s : operations_) {
    const int64_t latency = s.GetLatency();
    // Entries without a latency, such as failed ones, do not pull the average down: 30, 50 and a
    // failed one give 80 / 2 = 40.
    if (latency == 0) continue;
    sum += latency;
    ++count;
  }
  return sum / std::max<int64_t>(count, 1);
}

void PrefetchOperation::ReleaseSubOperation(int32_t id) {
  if (id < 0) return;
  MutexLock lock(&mutex_);
  if (static_cast<size_t>(id) < operations_.size()) operations_[id].Release();
}

std::string PrefetchOperation::ToString() {
  std::ostringstream os;
  os << *this;
  return os.str();
}

// Takes the mutex, so neither this nor ToString may be called from a WithSubOperation callback.
// The printer for single entries takes no lock and relies on this one.
std::ostream& operator<<(std::ostream& os, PrefetchOperation& op) {
  MutexLock lock(&op.mutex_);
  os << "PrefetchOperation{" << "absolute_range=" << op.absolute_range_ << ", "
     << "issued_operations=" << op.issued_operations_ << ", " << "operations=[" << "\n";
  for (size_t i = 0; i < op.operations_.size(); ++i) {
    if (i > 0) os << "," << "\n";
    os << "\t" << op.operations_[i];
  }
  return os << "]" << "}";
}

}  // namespace norvane
