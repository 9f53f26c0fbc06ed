// ConcurrentHashmap: a chained hash table for data that many threads read and change at once.
//
// The buckets sit under a fixed set of lock stripes; stripe i locks the i-th contiguous range of
// buckets. An operation on one key holds exactly the stripe of its bucket, so keys in
// different stripes are worked on in parallel. The table doubles when it holds more than 819/1024
// entries per bucket; a resize takes every stripe in ascending order, one at a time, and marks it
// frozen before releasing it (operations that meet a frozen stripe wait for the resize to end), so
// no thread ever holds more than one stripe for a resize. Walks over the whole map move from
// stripe to stripe, taking the next stripe before releasing the previous one.
//
// The operations take callbacks that run while the key's stripe is held, so that
// find-or-create-and-update, update-and-maybe-erase and visit-and-maybe-erase each happen
// atomically for one entry. A callback may be nullptr (or an empty std::function) where the
// operation says so.
//
// Thread-safety: every operation may run on any thread at any time, except the destructor.
// Callbacks run with a stripe held: they must not call any operation of the same map (the stripes
// are not recursive and a resize may be waiting for them) and should be short. size() is
// approximate while operations run. Lock order: the resize mutex before any stripe, stripes in
// ascending index order. An operation never waits for the resize mutex with a stripe held.
//
// The operations are defined in threads/concurrent_hashmap-inl.h; include that header where the
// map's operations are called or the map is constructed.

#ifndef NORVANE_SYNC_CONCURRENT_HASHMAP_H_
#define NORVANE_SYNC_CONCURRENT_HASHMAP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "client/sync/mutex.h"

namespace norvane {

template <typename Key, typename Value, typename Hash = std::hash<Key>,
          typename Equal = std::equal_to<Key>>
class ConcurrentHashmap {
 public:
  static constexpr int64_t kDefaultTableSize = 1024;
  // The table grows when it holds more than kLoadFactor / 1024 entries per bucket.
  static constexpr int32_t kLoadFactor = 819;

  template <bool kItems>
  class BasicIterator;
  // Yields copies of the keys.
  using KeyIterator = BasicIterator<false>;
  // Yields copies of (key, value) pairs.
  using ItemIterator = BasicIterator<true>;

  // `initial_table_size` buckets (a power of two) and `nr_locks` stripes.
  // REQUIRES: 0 < nr_locks <= initial_table_size (more stripes than buckets is fatal).
  explicit ConcurrentHashmap(int64_t nr_locks, int64_t initial_table_size = kDefaultTableSize);
  // REQUIRES: no other thread uses the map.
  ~ConcurrentHashmap();

  ConcurrentHashmap(const ConcurrentHashmap&) = delete;
  ConcurrentHashmap& operator=(const ConcurrentHashmap&) = delete;

  // When `key` is absent, adds it with a value constructed from `args` (value-initialised
  // without). Then calls fn(Value*, bool created) unless `fn` is empty. True when the entry was
  // created. The callback sees a new entry before any other thread can.
  template <typename Fn, typename... Args>
  bool CreateAndOrUpdate(const Key& key, Fn&& fn, Args&&... args);

  // CreateAndOrUpdate, then copies the value (after `fn`) into `*out` under the stripe.
  template <typename Fn>
  bool CreateAndOrUpdateAndCopy(const Key& key, Fn&& fn, Value* out);

  // For maps whose Value is std::shared_ptr<T>: a new entry holds std::make_shared<T>(args...)
  // (made under the stripe); then fn(Value*, bool created) unless empty; then the pointer is
  // copied into `*out`.
  template <typename T, typename Fn, typename... Args>
  bool CreateAndOrUpdateWithShared(const Key& key, Fn&& fn, std::shared_ptr<T>* out,
                                   Args&&... args);

  // When `key` is present, calls fn(Value*) (unless empty), whose answer says whether to remove
  // the entry. A kept value is copied into `*out` (only for copyable values), a removed one moved
  // there (when `out` is given). True when the key was present; an absent key does not call `fn`.
  template <typename Fn>
  bool UpdateAndMaybeErase(const Key& key, Fn&& fn, Value* out = nullptr) NO_THREAD_SAFETY_ANALYSIS;

  // Removes `key`, moving its value into `*out` when `out` is given. True when it was present.
  bool Erase(const Key& key, Value* out);

  // Copies the value of `key` into `*out` (when given). True when present.
  bool Get(const Key& key, Value* out) const NO_THREAD_SAFETY_ANALYSIS;

  // Calls fn(Value*) on the value of `key`. True when present.
  template <typename Fn>
  bool Find(const Key& key, Fn&& fn) NO_THREAD_SAFETY_ANALYSIS;

  // Adds a copy of (key, value) when `key` is absent. True when added; a present key leaves
  // the map unchanged.
  bool Insert(const Key& key, const Value& value) NO_THREAD_SAFETY_ANALYSIS;

  // Calls fn(const Value*, const Key&) for every entry: buckets in ascending order, each chain
  // from its head, with the bucket's stripe held. Not a snapshot: entries added or changed
  // behind the walk are missed.
  template <typename Fn>
  void Iterate(Fn&& fn) const;

  // Calls fn(Value*, const Key&) for every entry, as Iterate walks, and removes the entries for
  // which it returns true. The table keeps its size.
  template <typename Fn>
  void IterateAndMaybeErase(Fn&& fn);

  // Removes every entry; the table keeps its size.
  void Clear();

  // Doubles the table when `element_count` (and the current size) exceed the load factor.
  // Called by the inserting operations. REQUIRES: the caller holds no stripe.
  void MaybeResize(int64_t element_count) EXCLUDES(resize_mutex_);

  // The number of entries; lags behind operations that run.
  int64_t size() const { return size_.load(); }
  int64_t table_size() const { return table_size_.load(); }
  int64_t nr_locks() const { return nr_locks_; }

  // Iterators over copies of one bucket at a time; they hold no lock between steps. An entry
  // present through the whole pass is seen; others may or may not be; a resize during the pass
  // restarts it at bucket 0, so an entry can be seen twice.
  KeyIterator BeginKeys() const { return KeyIterator(this); }
  ItemIterator BeginItems() const { return ItemIterator(this); }

  // Ranges for range-based for loops: for (const Key& key : map.Keys()) ...
  template <typename Iterator>
  struct Range {
    Iterator begin() const { return first; }
    std::default_sentinel_t end() const { return {}; }
    Iterator first;
  };
  Range<KeyIterator> Keys() const { return {BeginKeys()}; }
  Range<ItemIterator> Items() const { return {BeginItems()}; }

  // From bucket `*offset` on, the keys (or items) of the first non-empty bucket in chain order,
  // with `*offset` left at that bucket; an empty list with `*offset` = table size at the end.
  // REQUIRES: 0 <= *offset <= table size.
  std::vector<Key> GetNextNonEmptyBucketKeyList(int64_t* offset) const;
  std::vector<std::pair<Key, Value>> GetNextNonEmptyBucketList(int64_t* offset) const;

  template <bool kItems>
  class BasicIterator {
   public:
    using Element = std::conditional_t<kItems, std::pair<Key, Value>, Key>;
    using value_type = Element;
    using difference_type = std::ptrdiff_t;

    const Element& operator*() const;
    const Element* operator->() const { return &**this; }
    BasicIterator& operator++();
    bool AtEnd() const { return table_offset_ >= table_size_assumption_; }
    friend bool operator==(const BasicIterator& it, std::default_sentinel_t) { return it.AtEnd(); }

   private:
    friend class ConcurrentHashmap;
    explicit BasicIterator(const ConcurrentHashmap* hashmap);
    void UpdateCurrent();

    const ConcurrentHashmap* hashmap_;
    int64_t table_offset_ = 0;
    size_t item_offset_ = 0;
    std::vector<Element> bucket_items_;
    int64_t table_size_assumption_;
    std::optional<Element> current_;
  };

 private:
  struct Node;

  // A bucket's stripe is locked in LockBucketOf and handed to the caller by pointer, and
  // WalkBuckets hands its lock from stripe to stripe: the functions that do so are outside the
  // compiler's lock analysis.
  // Locks the stripe of the bucket of `hash`, starting again when the table was resized while
  // waiting. Returns the stripe (to be adopted by an AdoptedMutexLock) and sets `*bucket`.
  Mutex* LockBucketOf(size_t hash, int64_t* bucket) const NO_THREAD_SAFETY_ANALYSIS;
  // The stripe of `bucket` in a table of 2^exponent buckets.
  int64_t StripeOf(int64_t bucket, int32_t exponent) const {
    return (bucket * nr_locks_) >> exponent;
  }
  // The link (bucket head or a node's `next`) that points to the node of `key`, or to the null
  // end of the chain. REQUIRES: the bucket's stripe is held.
  Node** FindLinkUnmutexed(int64_t bucket, const Key& key) const;
  // Walks every bucket as Iterate does and calls visit(bucket) with its stripe held.
  template <typename Visit>
  void WalkBuckets(Visit&& visit) const NO_THREAD_SAFETY_ANALYSIS;
  // Copies the contents of the first non-empty bucket at or after `*offset`.
  template <typename Element, typename Copy>
  std::vector<Element> NextNonEmptyBucket(int64_t* offset,
                                          Copy&& copy) const NO_THREAD_SAFETY_ANALYSIS;
  // The creating operations' common part: make_node(next) makes a new node at the head of the
  // chain; after(Value*) runs under the stripe after `fn`.
  template <typename MakeNode, typename Fn, typename After>
  bool CreateImpl(const Key& key, MakeNode&& make_node, Fn&& fn,
                  After&& after) NO_THREAD_SAFETY_ANALYSIS;
  // Adds one created entry to the size and grows the table when needed.
  void CountCreatedEntry();
  // Returns once the resize under way (if any) has thawed every stripe. REQUIRES: no stripe held.
  void WaitForResizeUnmutexed() const EXCLUDES(resize_mutex_);

  const int64_t initial_table_size_;
  const int64_t nr_locks_;
  mutable Mutex resize_mutex_;
  // Bucket heads; replaced only by a resize with every stripe frozen, read with an unfrozen
  // stripe held.
  Node** table_;
  const std::unique_ptr<Mutex[]> stripes_;
  std::atomic<int64_t> table_size_;
  std::atomic<int32_t> table_size_exponent_;
  std::atomic<int64_t> size_{0};
  // The stripes [0, frozen_stripes_) are frozen by a resize. Changes across a stripe's index
  // happen with that stripe held, so a thread holding a stripe reads a stable answer for it.
  std::atomic<int64_t> frozen_stripes_;
};

}  // namespace norvane

#endif  // NORVANE_SYNC_CONCURRENT_HASHMAP_H_
