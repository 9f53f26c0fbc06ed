// Configuration constants: the process-wide tunables of the client library.
//
// A constant is a typed value with a name, a compiled-in default and a description, defined once
// at namespace scope in the source file of the component that reads it:
//
//   GlobalConstant<int> defaultPoolThreads("threads.default", 24, "Threads of the default pool");
//   ... defaultPoolThreads.Get() ...
//
// Constructing one offers it as an option of the same name in the group "Internal Options"
// (GetInternalOptions(); names containing "featureManager" get no option) and enters it into the
// name-ordered registry (GetGlobalConstants()). A second constant of the same name ends the
// process while it loads. The value changes when parsed options are notified and by
// SetFromString() (overrides by name).
//
// Thread-safety: Get() may run on any thread at any time, also while another thread sets the
// value or the process exits: arithmetic values are relaxed atomics (one plain load on x86-64), and a string value is
// swapped as a whole under a mutex of its own, so a reader sees either the old or the new text. Registration happens
// during static initialisation on one thread; the registry and the option group are not guarded
// and must not be changed once threads run.

#ifndef NORVANE_BASE_GLOBAL_CONSTANT_H_
#define NORVANE_BASE_GLOBAL_CONSTANT_H_

#include <atomic>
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
  // Parses `text` and stores it. False when `text` is not a valid value; the value is then
  // unchanged. A bool becomes true exactly when `text` contains "true"; a char needs a text of
  // exactly one character; a string takes any text; other types parse as boost::lexical_cast.
  virtual bool SetFromString(const std::string& text) = 0;
  virtual std::string GetDefaultAsString() const = 0;
  // The current value == the default (a NaN is never equal).
  virtual bool IsDefault() const = 0;
  virtual std::string GetName() const = 0;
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

// Instantiated for bool, char, int, long, unsigned short, unsigned int, unsigned long, float and
// double, and (below) std::string.
template <typename T>
class GlobalConstant final : public GlobalConstantInterface {
  static_assert(std::is_arithmetic_v<T>);

 public:
  // For namespace-scope definitions only: the registry keeps the pointer for good. A duplicate
  // name ends the process.
  GlobalConstant(const char* name, T default_value, const char* description) noexcept;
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

  std::string GetValueAsString() const override;
  bool SetFromString(const std::string& text) override;
  std::string GetDefaultAsString() const override;
  bool IsDefault() const override;
  std::string GetName() const override { return name_; }

 private:
  std::string name_;
  std::atomic<T> value_;
  T default_value_;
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
