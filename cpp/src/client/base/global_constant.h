// Configuration constants: the process-wide tunables of the client library.
//
// A constant is a typed value with a name, a compiled-in default and a description, defined once
// at namespace scope in the source file of the component that reads it. A numeric constant also
// has the range of values its meaning allows:
//
//   GlobalConstant<int> defaultPoolThreads("threads.default", 24, "Threads of the default pool",
//                                          1, kConstantMostThreads);
//   ... defaultPoolThreads.Get() ...
//
// Constructing one offers it as an option of the same name in the group "Internal Options"
// (GetInternalOptions(); names containing "featureManager" get no option) and enters it into the
// name-ordered registry (GetGlobalConstants()). A second constant of the same name, or a default
// outside the constant's range, ends the process while it loads. The value changes when parsed
// options are notified and by SetFromString() (overrides by name); both refuse a value outside
// the range (the option with OptionRangeError while the options are parsed), Set() does not.
//
// Thread-safety: Get() may run on any thread at any time, also while another thread sets the
// value or the process exits: arithmetic values are relaxed atomics (one plain load on x86-64), and a string value is
// swapped as a whole under a mutex of its own, so a reader sees either the old or the new text. Registration happens
// during static initialisation on one thread; the registry and the option group are not guarded
// and must not be changed once threads run.

#ifndef NORVANE_BASE_GLOBAL_CONSTANT_H_
#define NORVANE_BASE_GLOBAL_CONSTANT_H_

#include <atomic>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <type_traits>

#include "client/base/std_mutex.h"
#include "client/base/thread_annotations.h"

namespace boost::program_options {
class options_description;
}  // namespace boost::program_options

namespace norvane {

// The type-independent view of one constant.
class GlobalConstantInterface {
 public:
  // The current value as text: integers (bool and char too) in decimal, floating-point values
  // with printf's "%f", strings as they are.
  virtual std::string GetValueAsString() const = 0;
  // Parses `text` and stores it. False when `text` is not a valid value or lies outside the
  // constant's range; the value is then unchanged. A bool becomes true exactly when `text`
  // contains "true"; a char needs a text of exactly one character; a string takes any text; other
  // types parse as boost::lexical_cast.
  virtual bool SetFromString(const std::string& text) = 0;
  virtual std::string GetDefaultAsString() const = 0;
  // The current value == the default (a NaN is never equal).
  virtual bool IsDefault() const = 0;
  virtual std::string GetName() const = 0;
  // The values the constant takes, "<min> to <max>" in the form of the value's text; "" for a
  // bool, char or string constant, which takes every value of its type.
  virtual std::string GetRangeAsString() const = 0;
  virtual ~GlobalConstantInterface();
};

// Orders the registry by name, byte-wise.
struct GlobalConstantNameLess {
  bool operator()(const GlobalConstantInterface* a, const GlobalConstantInterface* b) const;
};

using GlobalConstantSet = std::set<GlobalConstantInterface*, GlobalConstantNameLess>;

// The registry of every constant, in name order. Created on first call; does not own the
// constants (they are static objects).
GlobalConstantSet* GetGlobalConstants();

// Inserts `constant`. Throws std::invalid_argument ("GlobalConstant with name <name> already
// exists") when a constant of that name is registered.
void RegisterGlobalConstant(GlobalConstantInterface* constant);

// The option group "Internal Options" with one option per constant. Created on first call.
boost::program_options::options_description& GetInternalOptions();

// Bounds that the ranges of many constants share.
// A pool of more threads than this is a mistake rather than a tuning.
inline constexpr int kConstantMostThreads = 4096;
// The timer service takes delays below a day: a constant that arms a timer stays below it, with
// room for the timer's jitter.
inline constexpr int kConstantLongestTimerS = 86399;
inline constexpr int kConstantLongestTimerMs = kConstantLongestTimerS * 1000;
// Ages, time-outs and thresholds that no timer waits for: beyond a day none serves its purpose.
inline constexpr int kConstantDayS = 86400;
inline constexpr int kConstantDayMs = 86400000;
inline constexpr int kConstantLargestInt = std::numeric_limits<int>::max();

// A bool or char constant takes every value of its type; every other arithmetic constant has a
// range.
template <typename T>
inline constexpr bool kConstantTakesEveryValue =
    std::is_same_v<T, bool> || std::is_same_v<T, char>;

// Instantiated for bool, char, int, long, unsigned short, unsigned int, unsigned long, float and
// double, and (below) std::string.
template <typename T>
class GlobalConstant final : public GlobalConstantInterface {
  static_assert(std::is_arithmetic_v<T>);

 public:
  // For namespace-scope definitions only: the registry keeps the pointer for good. A duplicate
  // name, or a default outside [`min`, `max`], ends the process.
  GlobalConstant(const char* name, T default_value, const char* description) noexcept
    requires kConstantTakesEveryValue<T>;
  GlobalConstant(const char* name, T default_value, const char* description, T min,
                 T max) noexcept
    requires(!kConstantTakesEveryValue<T>);
  ~GlobalConstant() override;
  GlobalConstant(const GlobalConstant&) = delete;
  GlobalConstant& operator=(const GlobalConstant&) = delete;

  // Also safe on threads of process-wide pools that still run while the process exits, after
  // this object was destroyed (its value stays readable): the sanitizer's type check is left out.
  __attribute__((no_sanitize("vptr"))) T Get() const {
    return value_.load(std::memory_order_relaxed);
  }
  void Set(T value) { value_.store(value, std::memory_order_relaxed); }
  T GetDefault() const { return default_value_; }
  T GetMin() const { return min_; }
  T GetMax() const { return max_; }

  std::string GetValueAsString() const override;
  bool SetFromString(const std::string& text) override;
  std::string GetDefaultAsString() const override;
  bool IsDefault() const override;
  std::string GetName() const override { return name_; }
  std::string GetRangeAsString() const override;

 private:
  struct Range {
    T min;
    T max;
  };
  GlobalConstant(const char* name, T default_value, const char* description, Range range);

  // False for a NaN too.
  bool IsInRange(T value) const { return value >= min_ && value <= max_; }

  std::string name_;
  std::atomic<T> value_;
  T default_value_;
  T min_;
  T max_;
};

template <>
class GlobalConstant<std::string> final : public GlobalConstantInterface {
 public:
  GlobalConstant(const char* name, std::string default_value, const char* description) noexcept;
  ~GlobalConstant() override;
  GlobalConstant(const GlobalConstant&) = delete;
  GlobalConstant& operator=(const GlobalConstant&) = delete;

  // A copy of the current text.
  std::string Get() const { return *Current(); }
  void Set(std::string value) EXCLUDES(value_mutex_);
  const std::string& GetDefault() const { return default_value_; }

  std::string GetValueAsString() const override { return Get(); }
  bool SetFromString(const std::string& text) override;
  std::string GetDefaultAsString() const override { return default_value_; }
  bool IsDefault() const override;
  std::string GetName() const override { return name_; }
  std::string GetRangeAsString() const override { return ""; }

 private:
  // The text in effect; the reader copies it out of the lock's scope.
  std::shared_ptr<const std::string> Current() const EXCLUDES(value_mutex_);

  std::string name_;
  // Guards the pointer only (the text it points to never changes). A plain mutex rather than
  // std::atomic<std::shared_ptr>, whose lock bit inside the pointer the thread checker cannot
  // follow in this standard library.
  mutable StdMutex value_mutex_;
  std::shared_ptr<const std::string> value_ GUARDED_BY(value_mutex_);
  std::string default_value_;
};

extern template class GlobalConstant<bool>;
extern template class GlobalConstant<char>;
extern template class GlobalConstant<int>;
extern template class GlobalConstant<long>;
extern template class GlobalConstant<unsigned short>;
extern template class GlobalConstant<unsigned int>;
extern template class GlobalConstant<unsigned long>;
extern template class GlobalConstant<float>;
extern template class GlobalConstant<double>;

}  // namespace norvane

#endif  // NORVANE_BASE_GLOBAL_CONSTANT_H_
