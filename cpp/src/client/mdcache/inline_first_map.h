// InlineFirstMap: a hash map that keeps its first key in place and makes an std::unordered_map
// for the others only when a second key comes.
//
// Most cache entries are read by one user and linked under one name. An std::unordered_map spends
// a node and a bucket array (about 180 bytes of heap) on its first key, and a look-up loads both;
// here a single key costs nothing beyond the key itself and is found without leaving the owner's
// memory.
//
// Iteration visits the key held in place first (while there is one), then the others in the
// overflow map's order. A key removed from the place leaves it empty until a new key comes; the
// overflow keeps its keys.
//
// Thread safety: none; the owner serialises every use.

#ifndef NORVANE_MDCACHE_INLINE_FIRST_MAP_H_
#define NORVANE_MDCACHE_INLINE_FIRST_MAP_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

namespace norvane {

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class InlineFirstMap {
 public:
  InlineFirstMap() = default;
  InlineFirstMap(InlineFirstMap&&) noexcept = default;
  InlineFirstMap& operator=(InlineFirstMap&&) noexcept = default;
  InlineFirstMap(const InlineFirstMap&) = delete;
  InlineFirstMap& operator=(const InlineFirstMap&) = delete;

  // The value of `key`, or null. Never allocates.
  const Value* Find(const Key& key) const {
    if (first_ && first_->first == key) {
      return &first_->second;
    }
    if (rest_) {
      auto it = rest_->find(key);
      if (it != rest_->end()) {
        return &it->second;
      }
    }
    return nullptr;
  }
  Value* Find(const Key& key) {
    return const_cast<Value*>(static_cast<const InlineFirstMap*>(this)->Find(key));
  }

  // The value of `key`, value-initialised when the key is new.
  Value& operator[](const Key& key) {
    if (Value* value = Find(key)) {
      return *value;
    }
    if (!first_) {
      first_.emplace(key, Value{});
      return first_->second;
    }
    if (!rest_) {
      rest_ = std::make_unique<Overflow>();
    }
    return (*rest_)[key];
  }

  bool empty() const { return !first_ && (!rest_ || rest_->empty()); }
  size_t size() const { return (first_ ? 1 : 0) + (rest_ ? rest_->size() : 0); }

  // Removes every key and releases the overflow.
  void clear() {
    first_.reset();
    rest_.reset();
  }

  // Removes the keys for which pred(key, value) is true.
  template <typename Pred>
  void EraseIf(Pred&& pred) {
    if (first_ && pred(first_->first, first_->second)) {
      first_.reset();
    }
    if (rest_) {
      std::erase_if(*rest_, [&](const auto& item) { return pred(item.first, item.second); });
    }
  }

  // Calls fn(key, value) for every key, in the iteration order above.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    if (first_) {
      fn(first_->first, first_->second);
    }
    if (rest_) {
      for (const auto& [key, value] : *rest_) {
        fn(key, value);
      }
    }
  }

  // The first key of the iteration order. REQUIRES: not empty().
  const Key& FirstKey() const { return first_ ? first_->first : rest_->begin()->first; }

 private:
  using Overflow = std::unordered_map<Key, Value, Hash>;

  std::optional<std::pair<Key, Value>> first_;
  std::unique_ptr<Overflow> rest_;
};

}  // namespace norvane

#endif  // NORVANE_MDCACHE_INLINE_FIRST_MAP_H_
