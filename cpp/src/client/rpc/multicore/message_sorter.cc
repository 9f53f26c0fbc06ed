/*
 * Runs numbered callables in ascending order by pairing a heap of early arrivals with a single
 * delivering thread. Add either parks its message or, when it brings the next number while the
 * state is IDLE, takes over delivery and keeps collecting from the heap until nothing more is in
 * turn. State, last number and heap change only under the mutex, while the callables run with it
 * released.
 */
#include "client/rpc/multicore/message_sorter.h"

#include <algorithm>
#include <utility>

#include "client/log/logging.h"

namespace norvane {
namespace {

// Orders the heap with the smallest number on top.
bool LaterFirst(const std::shared_ptr<MessageSorter::Message>& a,
                const std::shared_ptr<MessageSorter::Message>& b) {
  // The standard heap functions keep the largest element in front, so the comparison is reversed.
  return a->index > b->index;
}

}  // namespace

MessageSorter::~MessageSorter() {
  MutexLock lock(&mutex_);
  CHECK(state_ == State::IDLE);
}

void MessageSorter::Reset() {
  MutexLock lock(&mutex_);
  CHECK(state_ == State::IDLE);
  last_delivered_ = 0;
  pending_.clear();
}

int64_t MessageSorter::last_delivered() const {
  MutexLock lock(&mutex_);
  return last_delivered_;
}

size_t MessageSorter::pending() const {
  MutexLock lock(&mutex_);
  return pending_.size();
}

void MessageSorter::LogDuplicateUnmutexed(int64_t index) const {
  LOG(ERROR) << "Received duplicate response. Got " << index << " was already complete up to "
             << last_delivered_;
}

void MessageSorter::CollectUnmutexed(std::vector<MessagePtr>* ready) {
  while (!pending_.empty()) {
    const int64_t top = pending_.front()->index;
    // A gap ends the collection: with 3 delivered and 5 and 6 waiting, nothing moves until 4
    // arrives.
    if (top > last_delivered_ + 1) return;
    std::pop_heap(pending_.begin(), pending_.end(), LaterFirst);
    MessagePtr message = std::move(pending_.back());
    pending_.pop_back();
    if (top <= last_delivered_) {
      // A second copy of a number that waited beside its first: left on top it would keep every
      // later number from being collected.
      LogDuplicateUnmutexed(top);
      continue;
    }
    last_delivered_ = top;
    ready->push_back(std::move(message));
  }
}

void MessageSorter::Add(int64_t index, std::function<void()> callback) {
  CHECK(callback) << "empty callable for message " << index;
  std::vector<MessagePtr> ready;
  {
    MutexLock lock(&mutex_);
    if (index <= last_delivered_) {
      LogDuplicateUnmutexed(index);
      return;
    }
    auto message = std::make_shared<Message>(Message{index, std::move(callback)});
    // Even the next number is parked while another thread delivers; that thread picks it up in its
    // next collection, so callables never overlap.
    if (index != last_delivered_ + 1 || state_ != State::IDLE) {
      pending_.push_back(std::move(message));
      std::push_heap(pending_.begin(), pending_.end(), LaterFirst);
      return;
    }
    ready.push_back(std::move(message));
    // Raised before the callable runs, so a copy that arrives during the delivery is already
    // dropped as a duplicate.
    last_delivered_ = index;
    CollectUnmutexed(&ready);
    state_ = State::DELIVERING;
  }
  // This thread is the deliverer until it finds nothing more to run.
  while (true) {
    for (const MessagePtr& next : ready) next->callback();
    ready.clear();
    MutexLock lock(&mutex_);
    CollectUnmutexed(&ready);
    if (ready.empty()) {
      // Going idle under the same lock as the empty collection strands no message: a concurrent
      // Add is either collected above or finds IDLE and delivers on its own thread.
      state_ = State::IDLE;
      return;
    }
  }
}

}  // namespace norvane
