// ScopeGuard: runs a held callable once when the enclosing scope ends, whether it is left by
// return, by falling off its end or by an exception. Declare it right after acquiring something,
// with a callable that releases it.
//
// A guard belongs to the scope (and thread) that declares it; it cannot be copied, moved or
// cancelled.

#ifndef NORVANE_BASE_SCOPE_GUARD_H_
#define NORVANE_BASE_SCOPE_GUARD_H_

#include <functional>
#include <utility>

namespace norvane {

class ScopeGuard {
 public:
  // REQUIRES: `fn` is not empty. An empty callable throws std::bad_function_call from the
  // destructor, which ends the process, as does any exception that `fn` throws.
  explicit ScopeGuard(std::function<void()> fn) : fn_(std::move(fn)) {}

  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // Destructors are noexcept: an exception leaving `fn_` terminates the process.
  ~ScopeGuard() { fn_(); }

 private:
  std::function<void()> fn_;
};

}  // namespace norvane

#endif  // NORVANE_BASE_SCOPE_GUARD_H_
