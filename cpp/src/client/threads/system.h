// Thread names: how the library's threads show up in the process's thread list.
//
// Linux keeps at most kMaxThreadNameLen characters of a thread name; the name part is cut so that
// a fixed prefix and suffix (for instance "N-tp-" and a worker index) always survive.
//
// Thread-safety: each function names the calling thread only.

#ifndef NORVANE_THREADS_SYSTEM_H_
#define NORVANE_THREADS_SYSTEM_H_

#include <cstddef>
#include <string>

namespace norvane {

inline constexpr size_t kMaxThreadNameLen = 15;

// Names the calling thread prefix + name + suffix, the name part cut to its first
// kMaxThreadNameLen - |prefix| - |suffix| characters when the whole would be longer. Returns the
// result of pthread_setname_np (0 on success, else the error number; the thread then keeps its
// name).
// REQUIRES: |prefix| + |suffix| < kMaxThreadNameLen (fatal otherwise).
int MaybeSetThreadName(const std::string& prefix, const std::string& name,
                       const std::string& suffix);

// MaybeSetThreadName("", name, "").
int SetCurrentThreadName(const std::string& name);

}  // namespace norvane

#endif  // NORVANE_THREADS_SYSTEM_H_
