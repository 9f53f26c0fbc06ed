#include "client/base/global_constant.h"

#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>

#include <boost/lexical_cast.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "client/base/ranged_value.h"

namespace norvane {

namespace po = boost::program_options;

namespace {

// Constants whose name contains this are switched only by name, never by an option.
constexpr const char* kNoOptionMarker = "featureManager";

template <typename T>
std::string ValueToString(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    double widened = static_cast<double>(value);
    int length = std::snprintf(nullptr, 0, "%f", widened);
    std::string text(static_cast<size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, "%f", widened);
    return text;
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "1" : "0";
  } else if constexpr (std::is_same_v<T, char>) {
    return std::to_string(static_cast<int>(static_cast<signed char>(value)));
  } else {
    return std::to_string(value);
  }
}

// Adds the option through which parsed options reach the constant. The value is stored by the
// notifier, so that the constant's own (atomic) setter does the write; `semantic` refuses what
// the constant does not take.
template <typename T, typename Setter>
void AddInternalOption(const std::string& name, po::typed_value<T>* semantic,
                       const T& default_value, const char* description, Setter setter) {
  if (name.find(kNoOptionMarker) != std::string::npos) {
    delete semantic;
    return;
  }
  GetInternalOptions().add_options()(
      name.c_str(), semantic->default_value(default_value)->notifier(std::move(setter)),
      description);
}

template <typename T>
po::typed_value<T>* OptionSemantic(T min, T max) {
  if constexpr (kConstantTakesEveryValue<T>) {
    return po::value<T>();
  } else {
    return new RangedValue<T>(nullptr, min, max);
  }
}

}  // namespace

GlobalConstantInterface::~GlobalConstantInterface() = default;

bool GlobalConstantNameLess::operator()(const GlobalConstantInterface* a,
                                        const GlobalConstantInterface* b) const {
  return a->GetName() < b->GetName();
}

GlobalConstantSet* GetGlobalConstants() {
  static GlobalConstantSet* const constants = new GlobalConstantSet();
  return constants;
}

void RegisterGlobalConstant(GlobalConstantInterface* constant) {
  if (!GetGlobalConstants()->insert(constant).second) {
    throw std::invalid_argument("GlobalConstant with name " + constant->GetName() +
                                " already exists");
  }
}

po::options_description& GetInternalOptions() {
  static po::options_description* const options = new po::options_description("Internal Options");
  return *options;
}

template <typename T>
GlobalConstant<T>::GlobalConstant(const char* name, T default_value, const char* description,
                                  Range range)
    : name_(name),
      value_(default_value),
      default_value_(default_value),
      min_(range.min),
      max_(range.max) {
  if (!IsInRange(default_value_)) {
    throw std::invalid_argument("GlobalConstant " + name_ + " has the default " +
                                ValueToString(default_value_) + " outside its range " +
                                GetRangeAsString());
  }
  AddInternalOption<T>(name_, OptionSemantic(min_, max_), default_value_, description,
                       [this](const T& v) { Set(v); });
  RegisterGlobalConstant(this);
}

template <typename T>
GlobalConstant<T>::GlobalConstant(const char* name, T default_value,
                                  const char* description) noexcept
  requires kConstantTakesEveryValue<T>
    : GlobalConstant(name, default_value, description,
                     Range{std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max()}) {}

template <typename T>
GlobalConstant<T>::GlobalConstant(const char* name, T default_value, const char* description,
                                  T min, T max) noexcept
  requires(!kConstantTakesEveryValue<T>)
    : GlobalConstant(name, default_value, description, Range{min, max}) {}

template <typename T>
GlobalConstant<T>::~GlobalConstant() = default;

template <typename T>
std::string GlobalConstant<T>::GetValueAsString() const {
  return ValueToString(Get());
}

template <typename T>
std::string GlobalConstant<T>::GetDefaultAsString() const {
  return ValueToString(default_value_);
}

template <typename T>
bool GlobalConstant<T>::IsDefault() const {
  return Get() == default_value_;
}

template <typename T>
std::string GlobalConstant<T>::GetRangeAsString() const {
  if constexpr (kConstantTakesEveryValue<T>) {
    return "";
  } else {
    return RangeText(min_, max_);
  }
}

template <typename T>
bool GlobalConstant<T>::SetFromString(const std::string& text) {
  if constexpr (std::is_same_v<T, bool>) {
    Set(text.find("true") != std::string::npos);
    return true;
  } else if constexpr (std::is_same_v<T, char>) {
    if (text.size() != 1) {
      return false;
    }
    Set(text[0]);
    return true;
  } else {
    T value;
    try {
      value = boost::lexical_cast<T>(text);
    } catch (const boost::bad_lexical_cast&) {
      return false;
    }
    if (!IsInRange(value)) return false;
    Set(value);
    return true;
  }
}

template class GlobalConstant<bool>;
template class GlobalConstant<char>;
template class GlobalConstant<int>;
template class GlobalConstant<long>;
template class GlobalConstant<unsigned short>;
template class GlobalConstant<unsigned int>;
template class GlobalConstant<unsigned long>;
template class GlobalConstant<float>;
template class GlobalConstant<double>;

GlobalConstant<std::string>::GlobalConstant(const char* name, std::string default_value,
                                            const char* description) noexcept
    : name_(name),
      value_(std::make_shared<const std::string>(default_value)),
      default_value_(std::move(default_value)) {
  AddInternalOption<std::string>(name_, po::value<std::string>(), default_value_, description,
                                 [this](const std::string& v) { Set(v); });
  RegisterGlobalConstant(this);
}

GlobalConstant<std::string>::~GlobalConstant() = default;

std::shared_ptr<const std::string> GlobalConstant<std::string>::Current() const {
  StdMutexLock lock(&value_mutex_);
  return value_;
}

void GlobalConstant<std::string>::Set(std::string value) {
  std::shared_ptr<const std::string> text = std::make_shared<const std::string>(std::move(value));
  {
    StdMutexLock lock(&value_mutex_);
    value_.swap(text);
  }
  // The old text goes here, outside the lock (or with its last reader).
}

bool GlobalConstant<std::string>::SetFromString(const std::string& text) {
  Set(text);
  return true;
}

bool GlobalConstant<std::string>::IsDefault() const {
  return *Current() == default_value_;
}

}  // namespace norvane
