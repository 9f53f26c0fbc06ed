// Sets a configuration constant (GlobalConstant) for the rest of a scope and puts the previous
// value back at its end.

#ifndef NORVANE_TESTING_CONSTANT_OVERRIDE_H_
#define NORVANE_TESTING_CONSTANT_OVERRIDE_H_

#include <utility>

#include "client/base/global_constant.h"

namespace norvane::testing {

template <typename T>
class ConstantOverride {
 public:
  ConstantOverride(GlobalConstant<T>* constant, T value)
      : constant_(constant), previous_(constant->Get()) {
    constant_->Set(std::move(value));
  }
  ~ConstantOverride() { constant_->Set(previous_); }
  ConstantOverride(const ConstantOverride&) = delete;
  ConstantOverride& operator=(const ConstantOverride&) = delete;

 private:
  GlobalConstant<T>* constant_;
  T previous_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_CONSTANT_OVERRIDE_H_
