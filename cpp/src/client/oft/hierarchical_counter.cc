/*
 * Keeps event totals in a tree of nodes and turns them into per-second rates. An event lands on
 * one node; PropagateDeltas later hands the growth since the last roll-up to the parent, whose
 * AddAllUpward carries it on to the root. TakeSample opens a rate window, ComputeRates measures
 * the growth within it, and IsBusy judges the stored rates, so the three belong in that order.
 * Parent changes and open-file counts share a lock per node, while the totals are plain atomics.
 */
#include "client/oft/hierarchical_counter.h"

#include <utility>

#include "client/base/clock.h"

namespace norvane {

void KindCounts::Add(const KindCounts& other) {
  for (int kind = 0; kind < kSize; ++kind) {
    slots_[kind].fetch_add(other.Get(kind));
  }
}

KindCounts KindCounts::Minus(const KindCounts& other) const {
  KindCounts difference;
  for (int kind = 0; kind < kSize; ++kind) {
    difference.Set(kind, Get(kind) - other.Get(kind));
  }
  return difference;
}

void KindCounts::Clear() {
  for (std::atomic<int64_t>& slot : slots_) {
    slot.store(0);
  }
}

bool KindCounts::IsZero() const {
  for (const std::atomic<int64_t>& slot : slots_) {
    if (slot.load() != 0) {
      return false;
    }
  }
  return true;
}

// Atomics cannot be copied as a whole, so each slot is loaded and stored on its own.
void KindCounts::CopyFrom(const KindCounts& other) {
  for (int kind = 0; kind < kSize; ++kind) {
    slots_[kind].store(other.Get(kind));
  }
}

// The last access and the sample time both start at `now`, so the first rate window has length 0
// and the rates stay 0 until there is activity at least 100 ms later. `has_name_` tests the member
// because the parameter has already been moved from.
HierarchicalCounter::HierarchicalCounter(Type type, std::string name, int32_t id,
                                         std::shared_ptr<HierarchicalCounter> parent,
                                         steady_ms_t now)
    : last_access_ms_(now.get()),
      type_(type),
      created_ms_(now),
      name_(std::move(name)),
      has_name_(!name_.empty()),
      id_(id),
      sample_time_ms_(now.get()),
      parent_(std::move(parent)) {}

HierarchicalCounter::~HierarchicalCounter() {
  delete published_name_.load();
}

void HierarchicalCounter::CountOne(int kind) {
  counters_.AddAt(kind, 1);
  last_access_ms_.store(GetClock()->GetSteadyCoarseTimeMs());
}

void HierarchicalCounter::AddUpward(int64_t value, steady_ms_t now, int kind) {
  // Returning before the walk also leaves the last access times alone, so an idle child does not
  // stretch the rate interval of its ancestors.
  if (value == 0) {
    return;
  }
  // `held` keeps the node being visited alive: its child may drop it meanwhile.
  std::shared_ptr<HierarchicalCounter> held;
  for (HierarchicalCounter* node = this; node != nullptr; node = held.get()) {
    node->counters_.AddAt(kind, value);
    node->last_access_ms_.store(now.get());
    held = node->GetParent();
  }
}

void HierarchicalCounter::AddAllUpward(const KindCounts& values, steady_ms_t now) {
  if (values.IsZero()) {
    return;
  }
  std::shared_ptr<HierarchicalCounter> held;
  for (HierarchicalCounter* node = this; node != nullptr; node = held.get()) {
    node->counters_.Add(values);
    node->last_access_ms_.store(now.get());
    held = node->GetParent();
  }
}

void HierarchicalCounter::TakeSample(steady_ms_t now) {
  sample_ = counters_;
  sample_time_ms_.store(now.get());
}

void HierarchicalCounter::ComputeRates() {
  for (int kind = 0; kind < kKinds; ++kind) {
    // The window ends at the last access, not at the present time. A node without any access since
    // the sample therefore has a negative interval and drops to 0.
    const int64_t interval_ms = last_access_ms_.load() - sample_time_ms_.load();
    if (interval_ms < 0) {
      rates_.Set(kind, 0);
    } else if (interval_ms >= 100) {
      // Multiplying before dividing keeps the precision of the integer division: a growth of 50
      // over 2000 ms gives 50 * 1000 / 2000 = 25 per second.
      const int64_t rate = (counters_.Get(kind) - sample_.Get(kind)) * 1000 / interval_ms;
      if (rate >= 0) {
        rates_.Set(kind, rate);
      }
    }
  }
}

int64_t HierarchicalCounter::CurrentRate(int kind) const {
  const int64_t interval_ms = last_access_ms_.load() - sample_time_ms_.load();
  if (interval_ms < 0) {
    return 0;
  }
  if (interval_ms < 100) {
    return -1;
  }
  return (counters_.Get(kind) - sample_.Get(kind)) * 1000 / interval_ms;
}

bool HierarchicalCounter::IsBusy() const {
  for (int kind = 0; kind < kKinds; ++kind) {
    // The comparison is strict: 10 opens per second are not busy, 11 are. It reads the stored
    // rates, so ComputeRates has to run first.
    if (rates_.Get(kind) > Threshold(kind)) {
      return true;
    }
  }
  return false;
}

void HierarchicalCounter::PropagateDeltas(steady_ms_t now) {
  std::shared_ptr<HierarchicalCounter> parent = GetParent();
  // Leaving before `propagated_` is touched keeps the growth pending, so a parent set later still
  // receives it.
  if (parent == nullptr) {
    return;
  }
  // The totals are copied once and that copy serves both the difference and the new mark. With 100
  // rolled up and 120 in the copy, the parent gets 20; events counted after the copy go into the
  // next roll-up.
  const KindCounts totals = counters_;
  const KindCounts deltas = totals.Minus(propagated_);
  propagated_ = totals;
  parent->AddAllUpward(deltas, now);
}

void HierarchicalCounter::PropagateDelta(steady_ms_t now, int kind) {
  std::shared_ptr<HierarchicalCounter> parent = GetParent();
  if (parent == nullptr) {
    return;
  }
  const int64_t total = counters_.Get(kind);
  const int64_t delta = total - propagated_.Get(kind);
  propagated_.Set(kind, total);
  parent->AddUpward(delta, now, kind);
}

std::string HierarchicalCounter::MetricKeyText() const {
  std::string name = GetName();
  if (!name.empty()) {
    return name;
  }
  return id_ > 0 ? std::to_string(id_) : "unknown";
}

HierarchicalCounter::MetricKey HierarchicalCounter::GetMetricKey() const {
  std::shared_ptr<HierarchicalCounter> parent = GetParent();
  if (parent == nullptr) {
    MetricKey key;
    key[0] = MetricKeyText();
    return key;
  }
  // The recursion fills the key from the root down, so a text's position follows the depth of its
  // node. A user with id 1000 and no name under volume "v" yields "v", "1000" and three empty
  // parts. MetricKeyText never returns an empty text, so no level leaves a gap.
  MetricKey key = parent->GetMetricKey();
  for (std::string& part : key) {
    if (part.empty()) {
      part = MetricKeyText();
      break;
    }
  }
  return key;
}

bool HierarchicalCounter::IsTopConsumerCandidate(steady_ms_t now) const {
  return IsSettled(now) && GetActiveChildren() == 0;
}

void HierarchicalCounter::IncrementOpenFiles() {
  std::shared_ptr<HierarchicalCounter> held;
  for (HierarchicalCounter* node = this; node != nullptr; node = held.get()) {
    // `held` owns `node`: it is replaced only once the node's lock is released.
    std::shared_ptr<HierarchicalCounter> parent;
    {
      // Counting and reading the parent under one lock means that SetParentIfNoOpenFiles either
      // sees this registration and refuses, or has already switched, in which case the walk raises
      // the new parent.
      MutexLock lock(&node->parent_mutex_);
      node->open_count_.fetch_add(1);
      parent = node->parent_;
    }
    held = std::move(parent);
  }
}

void HierarchicalCounter::DecrementOpenFiles() {
  std::shared_ptr<HierarchicalCounter> held;
  for (HierarchicalCounter* node = this; node != nullptr; node = held.get()) {
    // `held` owns `node`: it is replaced only once the node's lock is released.
    std::shared_ptr<HierarchicalCounter> parent;
    {
      MutexLock lock(&node->parent_mutex_);
      node->open_count_.fetch_sub(1);
      parent = node->parent_;
    }
    held = std::move(parent);
  }
}

void HierarchicalCounter::SetParent(std::shared_ptr<HierarchicalCounter> parent) {
  // Declared before the lock and so destroyed after the unlock: dropping the last reference to the
  // old parent may run the destructors of a chain of ancestors. Unlike SetParentIfNoOpenFiles,
  // this method does not look at the open-file count.
  std::shared_ptr<HierarchicalCounter> previous;
  MutexLock lock(&parent_mutex_);
  previous = std::move(parent_);
  parent_ = std::move(parent);
}

bool HierarchicalCounter::SetParentIfNoOpenFiles(std::shared_ptr<HierarchicalCounter> parent) {
  // The previous parent is released after the lock: it may be the last reference.
  std::shared_ptr<HierarchicalCounter> previous;
  MutexLock lock(&parent_mutex_);
  if (open_count_.load() != 0) {
    return false;
  }
  previous = std::move(parent_);
  parent_ = std::move(parent);
  return true;
}

std::shared_ptr<HierarchicalCounter> HierarchicalCounter::GetParent() const {
  MutexLock lock(&parent_mutex_);
  return parent_;
}

std::string HierarchicalCounter::GetName() const {
  // No lock is needed, because a published string is neither replaced nor freed before the node
  // itself is destroyed.
  const std::string* published = published_name_.load();
  return published != nullptr ? *published : name_;
}

void HierarchicalCounter::PublishName(std::string name) {
  if (has_name_.load()) {
    return;
  }
  // The pointer is stored before the flag, so a thread that sees HasName() return true also finds
  // the published name. The check above relies on there being one caller at a time.
  published_name_.store(new std::string(std::move(name)));
  has_name_.store(true);
}

}  // namespace norvane
