// The operations of ConcurrentHashmap (client/sync/concurrent_hashmap.h).

#ifndef NORVANE_SYNC_CONCURRENT_HASHMAP_INL_H_
#define NORVANE_SYNC_CONCURRENT_HASHMAP_INL_H_

#include <type_traits>

#include "client/sync/concurrent_hashmap.h"
#include "client/log/logging.h"

namespace norvane {

namespace concurrent_hashmap_internal {

template <typename F>
struct IsStdFunction : std::false_type {};
template <typename Signature>
struct IsStdFunction<std::function<Signature>> : std::true_type {};

// Whether a callback argument holds something to call: nullptr, a null function pointer and an
// empty std::function do not.
template <typename F>
bool IsSet(const F& fn) {
  using Decayed = std::decay_t<F>;
  if constexpr (std::is_null_pointer_v<Decayed>) {
    return false;
  } else if constexpr (IsStdFunction<Decayed>::value || std::is_pointer_v<Decayed>) {
    return fn != nullptr;
  } else {
    return true;
  }
}

// Calls `fn` with `args` when it is set.
template <typename F, typename... Args>
void InvokeIfSet(F& fn, Args&&... args) {
  if constexpr (!std::is_null_pointer_v<std::decay_t<F>>) {
    if (IsSet(fn)) {
      fn(std::forward<Args>(args)...);
    }
  }
}

// The answer of `fn` to `args` when it is set; false otherwise.
template <typename F, typename... Args>
bool AskIfSet(F& fn, Args&&... args) {
  if constexpr (std::is_null_pointer_v<std::decay_t<F>>) {
    return false;
  } else {
    return IsSet(fn) && static_cast<bool>(fn(std::forward<Args>(args)...));
  }
}

inline int32_t Log2(int64_t power_of_two) {
  int32_t exponent = 0;
  while ((int64_t{1} << exponent) < power_of_two) {
    ++exponent;
  }
  return exponent;
}

}  // namespace concurrent_hashmap_internal

template <typename Key, typename Value, typename Hash, typename Equal>
struct ConcurrentHashmap<Key, Value, Hash, Equal>::Node {
  template <typename... Args>
  Node(Node* next_node, const Key& node_key, Args&&... args)
      : next(next_node), key(node_key), value(std::forward<Args>(args)...) {}

  Node* next;
  Key key;
  Value value;
};

template <typename Key, typename Value, typename Hash, typename Equal>
ConcurrentHashmap<Key, Value, Hash, Equal>::ConcurrentHashmap(int64_t nr_locks,
                                                              int64_t initial_table_size)
    : initial_table_size_(initial_table_size),
      nr_locks_(nr_locks),
      table_(nullptr),
      stripes_(nr_locks > 0 && nr_locks <= initial_table_size ? new Mutex[nr_locks] : nullptr),
      table_size_(initial_table_size),
      table_size_exponent_(concurrent_hashmap_internal::Log2(initial_table_size)),
      frozen_stripes_(0) {
  CHECK(nr_locks_ <= table_size_) << "nr_locks " << nr_locks_ << " table size " << table_size_;
  CHECK(nr_locks_ > 0) << nr_locks_;
  CHECK(initial_table_size_ > 0 && (initial_table_size_ & (initial_table_size_ - 1)) == 0)
      << "table size " << initial_table_size_ << " is not a power of two";
  table_ = new Node*[initial_table_size_]();
}

template <typename Key, typename Value, typename Hash, typename Equal>
ConcurrentHashmap<Key, Value, Hash, Equal>::~ConcurrentHashmap() {
  const int64_t size = table_size_.load();
  for (int64_t bucket = 0; bucket < size; ++bucket) {
    Node* node = table_[bucket];
    while (node != nullptr) {
      Node* next = node->next;
      delete node;
      node = next;
    }
  }
  delete[] table_;
}

template <typename Key, typename Value, typename Hash, typename Equal>
Mutex* ConcurrentHashmap<Key, Value, Hash, Equal>::LockBucketOf(size_t hash,
                                                                int64_t* bucket) const {
  for (;;) {
    const int32_t exponent = table_size_exponent_.load();
    const int64_t candidate = static_cast<int64_t>(hash & ((uint64_t{1} << exponent) - 1));
    const int64_t index = StripeOf(candidate, exponent);
    Mutex* stripe = &stripes_[index];
    stripe->lock();
    if (index < frozen_stripes_.load()) {
      stripe->unlock();
      WaitForResizeUnmutexed();
      continue;
    }
    // A resize that completed while this thread waited moved the key to another bucket.
    if (table_size_exponent_.load() == exponent) {
      *bucket = candidate;
      return stripe;
    }
    stripe->unlock();
  }
}

template <typename Key, typename Value, typename Hash, typename Equal>
void ConcurrentHashmap<Key, Value, Hash, Equal>::WaitForResizeUnmutexed() const {
  // The resize holds resize_mutex_ from the first stripe it freezes to the last it thaws.
  MutexLock wait(&resize_mutex_);
}

template <typename Key, typename Value, typename Hash, typename Equal>
typename ConcurrentHashmap<Key, Value, Hash, Equal>::Node**
ConcurrentHashmap<Key, Value, Hash, Equal>::FindLinkUnmutexed(int64_t bucket,
                                                              const Key& key) const {
  Node** link = &table_[bucket];
  while (*link != nullptr && !Equal()((*link)->key, key)) {
    link = &(*link)->next;
  }
  return link;
}

template <typename Key, typename Value, typename Hash, typename Equal>
void ConcurrentHashmap<Key, Value, Hash, Equal>::CountCreatedEntry() {
  MaybeResize(size_.fetch_add(1) + 1);
}

template <typename Key, typename Value, typename Hash, typename Equal>
template <typename MakeNode, typename Fn, typename After>
bool ConcurrentHashmap<Key, Value, Hash, Equal>::CreateImpl(const Key& key, MakeNode&& make_node,
                                                            Fn&& fn, After&& after) {
  bool created = false;
  try {
    int64_t bucket;
    AdoptedMutexLock lock(LockBucketOf(Hash()(key), &bucket));
    Node** link = FindLinkUnmutexed(bucket, key);
    Node* node = *link;
    if (node == nullptr) {
      node = make_node(table_[bucket]);
      table_[bucket] = node;
      created = true;
    }
    concurrent_hashmap_internal::InvokeIfSet(fn, &node->value, created);
    after(&node->value);
  } catch (...) {
    // An entry made before the callback threw stays in the map and must be counted.
    if (created) {
      size_.fetch_add(1);
    }
    throw;
  }
  if (created) {
    CountCreatedEntry();
  }
  return created;
}

template <typename Key, typename Value, typename Hash, typename Equal>
template <typename Fn, typename... Args>
bool ConcurrentHashmap<Key, Value, Hash, Equal>::CreateAndOrUpdate(const Key& key, Fn&& fn,
                                                                   Args&&... args) {
  return CreateImpl(
      key, [&](Node* next) { return new Node(next, key, std::forward<Args>(args)...); }, fn,
      [](Value*) {});
}

template <typename Key, typename Value, typename Hash, typename Equal>
template <typename Fn>
bool ConcurrentHashmap<Key, Value, Hash, Equal>::CreateAndOrUpdateAndCopy(const Key& key, Fn&& fn,
                                                                          Value* out) {
  return CreateImpl(
      key, [&](Node* next) { return new Node(next, key); }, fn,
      [out](Value* value) { *out = *value; });
}

template <typename Key, typename Value, typename Hash, typename Equal>
template <typename T, typename Fn, typename... Args>
bool ConcurrentHashmap<Key, Value, Hash, Equal>::CreateAndOrUpdateWithShared(
    const Key& key, Fn&& fn, std::shared_ptr<T>* out, Args&&... args) {
  static_assert(std::is_same_v<Value, std::shared_ptr<T>>);
  return CreateImpl(
      key,
      [&](Node* next) {
        return new Node(next, key, std::make_shared<T>(std::forward<Args>(args)...));
      },
      fn, [out](Value* value) { *out = *value; });
}

template <typename Key, typename Value, typename Hash, typename Equal>
template <typename Fn>
bool ConcurrentHashmap<Key, Value, Hash, Equal>::UpdateAndMaybeErase(const Key& key, Fn&& fn,
                                                                     Value* out) {
  bool erased = false;
  // Unlinked under the bucket's lock, destroyed after it: a value's destructor may wait for work
  // of its own (a timer's callback, a connection's end) that needs this map.
  std::unique_ptr<Node> unlinked;
  {
    int64_t bucket;
    AdoptedMutexLock lock(LockBucketOf(Hash()(key), &bucket));
    Node** link = FindLinkUnmutexed(bucket, key);
    Node* node = *link;
    if (node == nullptr) {
      return false;
    }
    erased = concurrent_hashmap_internal::AskIfSet(fn, &node->value);
    if (!erased) {
      // Move-only values (kept by value, e.g. cache entries) cannot be copied out.
      if constexpr (std::is_copy_assignable_v<Value>) {
        if (out != nullptr) {
          *out = node->value;
        }
      }
      return true;
    }
    if (out != nullptr) {
      *out = std::move(node->value);
    }
    *link = node->next;
    unlinked.reset(node);
  }
  size_.fetch_sub(1);
  unlinked.reset();
  return true;
}

template <typename Key, typename Value, typename Hash, typename Equal>
bool ConcurrentHashmap<Key, Value, Hash, Equal>::Erase(const Key& key, Value* out) {
  return UpdateAndMaybeErase(
      key, [](Value*) { return true; }, out);
}

template <typename Key, typename Value, typename Hash, typename Equal>
bool ConcurrentHashmap<Key, Value, Hash, Equal>::Get(const Key& key, Value* out) const {
  int64_t bucket;
  AdoptedMutexLock lock(LockBucketOf(Hash()(key), &bucket));
  Node* node = *FindLinkUnmutexed(bucket, key);
  if (node == nullptr) {
    return false;
  }
  if (out != nullptr) {
    *out = node->value;
  }
  return true;
}

template <typename Key, typename Value, typename Hash, typename Equal>
template <typename Fn>
bool ConcurrentHashmap<Key, Value, Hash, Equal>::Find(const Key& key, Fn&& fn) {
  int64_t bucket;
  AdoptedMutexLock lock(LockBucketOf(Hash()(key), &bucket));
  Node* node = *FindLinkUnmutexed(bucket, key);
  if (node == nullptr) {
    return false;
  }
  concurrent_hashmap_internal::InvokeIfSet(fn, &node->value);
  return true;
}

template <typename Key, typename Value, typename Hash, typename Equal>
bool ConcurrentHashmap<Key, Value, Hash, Equal>::Insert(const Key& key, const Value& value) {
  // Counted (and grown) first, so that no stripe is held while the table grows.
  MaybeResize(size_.fetch_add(1) + 1);
  try {
    int64_t bucket;
    AdoptedMutexLock lock(LockBucketOf(Hash()(key), &bucket));
    if (*FindLinkUnmutexed(bucket, key) == nullptr) {
      table_[bucket] = new Node(table_[bucket], key, value);
      return true;
    }
  } catch (...) {
    size_.fetch_sub(1);
    throw;
  }
  size_.fetch_sub(1);
  return false;
}

template <typename Key, typename Value, typename Hash, typename Equal>
template <typename Visit>
void ConcurrentHashmap<Key, Value, Hash, Equal>::WalkBuckets(Visit&& visit) const {
  // While any stripe is held no resize can complete, so the size read under stripe 0 holds for
  // the whole walk.
  int64_t held = 0;
  for (;;) {
    stripes_[held].lock();
    if (frozen_stripes_.load() == 0) {
      break;
    }
    stripes_[held].unlock();
    WaitForResizeUnmutexed();
  }
  // Frozen stripes are always a prefix [0, frozen_stripes_): with a stripe held that was not
  // frozen, no stripe above it is frozen either, so the walk never meets a frozen stripe.
  const int64_t size = table_size_.load();
  const int32_t exponent = table_size_exponent_.load();
  try {
    for (int64_t bucket = 0; bucket < size; ++bucket) {
      const int64_t stripe = StripeOf(bucket, exponent);
      if (stripe != held) {
        stripes_[stripe].lock();
        stripes_[held].unlock();
        held = stripe;
      }
      visit(bucket);
    }
  } catch (...) {
    stripes_[held].unlock();
    throw;
  }
  stripes_[held].unlock();
}

template <typename Key, typename Value, typename Hash, typename Equal>
template <typename Fn>
void ConcurrentHashmap<Key, Value, Hash, Equal>::Iterate(Fn&& fn) const {
  WalkBuckets([&](int64_t bucket) {
    for (const Node* node = table_[bucket]; node != nullptr; node = node->next) {
      fn(static_cast<const Value*>(&node->value), node->key);
    }
  });
}

template <typename Key, typename Value, typename Hash, typename Equal>
template <typename Fn>
void ConcurrentHashmap<Key, Value, Hash, Equal>::IterateAndMaybeErase(Fn&& fn) {
  int64_t erased = 0;
  // The nodes taken out, chained through `next`: destroyed once no stripe is held, since a value's
  // destructor may wait for work of its own (a timer's callback, a connection's end) that needs
  // this map.
  Node* unlinked = nullptr;
  const auto destroy_unlinked = [&unlinked] {
    while (unlinked != nullptr) {
      Node* next = unlinked->next;
      delete unlinked;
      unlinked = next;
    }
  };
  try {
    WalkBuckets([&](int64_t bucket) {
      Node** link = &table_[bucket];
      while (*link != nullptr) {
        Node* node = *link;
        if (fn(&node->value, static_cast<const Key&>(node->key))) {
          *link = node->next;
          node->next = unlinked;
          unlinked = node;
          ++erased;
        } else {
          link = &node->next;
        }
      }
    });
  } catch (...) {
    size_.fetch_sub(erased);
    destroy_unlinked();
    throw;
  }
  size_.fetch_sub(erased);
  destroy_unlinked();
}

template <typename Key, typename Value, typename Hash, typename Equal>
void ConcurrentHashmap<Key, Value, Hash, Equal>::Clear() {
  IterateAndMaybeErase([](Value*, const Key&) { return true; });
}

template <typename Key, typename Value, typename Hash, typename Equal>
void ConcurrentHashmap<Key, Value, Hash, Equal>::MaybeResize(int64_t element_count) {
  if (element_count <= table_size_.load() * kLoadFactor / 1024) {
    return;
  }
  MutexLock resize_lock(&resize_mutex_);
  const int64_t old_size = table_size_.load();
  // Another thread may have grown the table meanwhile.
  if (size_.load() <= old_size * kLoadFactor / 1024) {
    return;
  }
  // Allocated before anything changes, so that a failed allocation leaves the map as it was.
  const int64_t new_size = 2 * old_size;
  Node** new_table = new Node*[new_size]();
  // Every stripe is taken in ascending order, but one at a time: each is marked frozen and
  // released, so the operations in it have ended and new ones wait for the resize to finish. The
  // thread then owns the whole table without holding every stripe at once.
  for (int64_t stripe = 0; stripe < nr_locks_; ++stripe) {
    MutexLock lock(&stripes_[stripe]);
    frozen_stripes_.store(stripe + 1);
  }
  table_size_exponent_.exchange(table_size_exponent_.load() + 1);
  table_size_.exchange(new_size);
  // The nodes move over as they are; entries that meet in one new bucket end up in reverse order.
  for (int64_t bucket = 0; bucket < old_size; ++bucket) {
    Node* node = table_[bucket];
    while (node != nullptr) {
      Node* next = node->next;
      const int64_t target = static_cast<int64_t>(Hash()(node->key) & (new_size - 1));
      node->next = new_table[target];
      new_table[target] = node;
      node = next;
    }
  }
  delete[] table_;
  table_ = new_table;
  // Thawed in descending order, so the frozen stripes stay a prefix.
  for (int64_t stripe = nr_locks_ - 1; stripe >= 0; --stripe) {
    MutexLock lock(&stripes_[stripe]);
    frozen_stripes_.store(stripe);
  }
}

template <typename Key, typename Value, typename Hash, typename Equal>
template <typename Element, typename Copy>
std::vector<Element> ConcurrentHashmap<Key, Value, Hash, Equal>::NextNonEmptyBucket(
    int64_t* offset, Copy&& copy) const {
  std::vector<Element> items;
  while (*offset < table_size_.load()) {
    int64_t bucket;
    // A bucket index masks to itself, so it can stand in for a hash. The table only grows, so
    // the offset stays below the size seen under the lock.
    AdoptedMutexLock lock(LockBucketOf(static_cast<size_t>(*offset), &bucket));
    const int32_t exponent = table_size_exponent_.load();
    const int64_t size = int64_t{1} << exponent;
    const int64_t stripe = StripeOf(bucket, exponent);
    while (*offset < size && StripeOf(*offset, exponent) == stripe) {
      for (const Node* node = table_[*offset]; node != nullptr; node = node->next) {
        items.push_back(copy(node));
      }
      if (!items.empty()) {
        return items;
      }
      ++*offset;
    }
  }
  return items;
}

template <typename Key, typename Value, typename Hash, typename Equal>
std::vector<Key> ConcurrentHashmap<Key, Value, Hash, Equal>::GetNextNonEmptyBucketKeyList(
    int64_t* offset) const {
  CHECK(*offset <= table_size_ && *offset >= 0) << *offset;
  return NextNonEmptyBucket<Key>(offset, [](const Node* node) { return node->key; });
}

template <typename Key, typename Value, typename Hash, typename Equal>
std::vector<std::pair<Key, Value>>
ConcurrentHashmap<Key, Value, Hash, Equal>::GetNextNonEmptyBucketList(int64_t* offset) const {
  // clang-format off
  CHECK(*offset <= table_size_&& *offset >= 0) << *offset;
  // clang-format on
  return NextNonEmptyBucket<std::pair<Key, Value>>(
      offset, [](const Node* node) { return std::pair<Key, Value>(node->key, node->value); });
}

template <typename Key, typename Value, typename Hash, typename Equal>
template <bool kItems>
ConcurrentHashmap<Key, Value, Hash, Equal>::BasicIterator<kItems>::BasicIterator(
    const ConcurrentHashmap* hashmap)
    : hashmap_(hashmap), table_size_assumption_(hashmap->table_size()) {
  ++*this;
}

template <typename Key, typename Value, typename Hash, typename Equal>
template <bool kItems>
auto ConcurrentHashmap<Key, Value, Hash, Equal>::BasicIterator<kItems>::operator*() const
    -> const Element& {
  CHECK(hashmap_);
  CHECK(!bucket_items_.empty());
  CHECK(item_offset_ < bucket_items_.size());
  CHECK(table_offset_ < table_size_assumption_);
  return *current_;
}

template <typename Key, typename Value, typename Hash, typename Equal>
template <bool kItems>
auto ConcurrentHashmap<Key, Value, Hash, Equal>::BasicIterator<kItems>::operator++()
    -> BasicIterator& {
  CHECK(hashmap_);
  if (!bucket_items_.empty() && item_offset_ + 1 < bucket_items_.size()) {
    ++item_offset_;
    UpdateCurrent();
    return *this;
  }
  if (!bucket_items_.empty()) {
    item_offset_ = 0;
    ++table_offset_;
  }
  if (table_offset_ >= table_size_assumption_) {
    bucket_items_.clear();
    return *this;
  }
  for (;;) {
    if constexpr (kItems) {
      bucket_items_ = hashmap_->GetNextNonEmptyBucketList(&table_offset_);
    } else {
      bucket_items_ = hashmap_->GetNextNonEmptyBucketKeyList(&table_offset_);
    }
    const int64_t table_size = hashmap_->table_size();
    if (table_size == table_size_assumption_) {
      break;
    }
    // The table grew: bucket indexes changed meaning, so the pass starts again.
    table_size_assumption_ = table_size;
    table_offset_ = 0;
  }
  if (!bucket_items_.empty()) {
    UpdateCurrent();
  }
  return *this;
}

template <typename Key, typename Value, typename Hash, typename Equal>
template <bool kItems>
void ConcurrentHashmap<Key, Value, Hash, Equal>::BasicIterator<kItems>::UpdateCurrent() {
  CHECK(hashmap_);
  CHECK(!bucket_items_.empty());
  CHECK(item_offset_ < bucket_items_.size());
  if constexpr (kItems) {
    CHECK(table_offset_ < table_size_assumption_)
        << "Table offset: " << table_offset_ << " table size assumption " << table_size_assumption_
        << " item_offset " << item_offset_ << " bucket_items " << bucket_items_.size();
  } else {
    CHECK(table_offset_ < table_size_assumption_);
  }
  current_ = bucket_items_[item_offset_];
}

}  // namespace norvane

#endif  // NORVANE_SYNC_CONCURRENT_HASHMAP_INL_H_
