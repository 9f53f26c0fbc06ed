// strong_type<T, Tag>: an integer wrapped in a distinct type, so that file ids, inode numbers and
// monotonic time points cannot be mixed up with each other or with plain integers. The tag is the
// address of a text constant holding the type's name, which is also what the value prints as.
//
// Also the system's own `hash` function-object template with its specialisations for tagged
// values and for pairs that contain one, so that these types key unordered containers.
//
// Values are plain and immutable apart from assignment; they are safe to share between threads
// like the integers they wrap.

#ifndef NORVANE_BASE_STRONG_TYPE_H_
#define NORVANE_BASE_STRONG_TYPE_H_

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

namespace norvane {

template <typename T, const char* Tag>
class strong_type {
  static_assert(std::is_integral_v<T>, "strong_type wraps integers only");

 public:
  using value_type = T;

  // The zero value ("none" for ids).
  constexpr strong_type() : value_() {}
  constexpr explicit strong_type(T value) : value_(value) {}

  constexpr T get() const { return value_; }

  // The type's name, as printed.
  static constexpr const char* tag() { return Tag; }

  friend constexpr bool operator==(strong_type, strong_type) = default;
  friend constexpr auto operator<=>(strong_type, strong_type) = default;

  // Prints e.g. file_id_t{42}: always decimal, whatever the stream's number format.
  friend std::ostream& operator<<(std::ostream& os, strong_type value) {
    return os << Tag << '{' << std::to_string(value.value_) << '}';
  }

 private:
  T value_;
};

// The tag texts. Each names the type made with it.
namespace type_tags {
inline constexpr char file_id_t[] = "file_id_t";
inline constexpr char global_ino_t[] = "global_ino_t";
inline constexpr char steady_ns_t[] = "steady_ns_t";
inline constexpr char steady_ms_t[] = "steady_ms_t";
inline constexpr char steady_s_t[] = "steady_s_t";
inline constexpr char tdiff_ns_t[] = "tdiff_ns_t";
inline constexpr char tdiff_ms_t[] = "tdiff_ms_t";
inline constexpr char tdiff_s_t[] = "tdiff_s_t";
}  // namespace type_tags

// Id of a file or directory inside one volume; file_id_t(0) means "none".
using file_id_t = strong_type<int64_t, type_tags::file_id_t>;
// Client-wide inode number of the multi-volume namespace.
using global_ino_t = strong_type<uint64_t, type_tags::global_ino_t>;
// Monotonic time points.
using steady_ns_t = strong_type<int64_t, type_tags::steady_ns_t>;
using steady_ms_t = strong_type<int64_t, type_tags::steady_ms_t>;

template <typename T>
inline constexpr bool kIsStrongType = false;
template <typename T, const char* Tag>
inline constexpr bool kIsStrongType<strong_type<T, Tag>> = true;

// Mixes `value` into `seed` with Boost's 64-bit hash-combine step (seed 0 to start).
constexpr void HashCombine(uint64_t& seed, uint64_t value) {
  constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
  value *= kMul;
  value ^= value >> 47;
  value *= kMul;
  seed ^= value;
  seed *= kMul;
  seed += 0xe6546b64ULL;
}

// The system's hash function object. Only the specialisations exist; there is no fallback.
template <typename T>
struct hash;

template <typename T, const char* Tag>
struct hash<strong_type<T, Tag>> {
  size_t operator()(strong_type<T, Tag> value) const { return std::hash<T>()(value.get()); }
};

namespace hash_internal {
template <typename T>
size_t HashElement(const T& value) {
  if constexpr (kIsStrongType<T>) {
    return hash<T>()(value);
  } else {
    return std::hash<T>()(value);
  }
}
}  // namespace hash_internal

// clang-format off
template <typename A, typename B>
  requires(kIsStrongType<A> || kIsStrongType<B>)
struct hash<std::pair<A, B>> {
  // clang-format on
  size_t operator()(const std::pair<A, B>& value) const {
    uint64_t seed = 0;
    HashCombine(seed, hash_internal::HashElement(value.first));
    HashCombine(seed, hash_internal::HashElement(value.second));
    return seed;
  }
};

}  // namespace norvane

#endif  // NORVANE_BASE_STRONG_TYPE_H_
