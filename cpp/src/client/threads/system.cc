/*
 * Names the calling thread, cutting only the middle part so that prefix and suffix stay whole.
 */
#include "client/threads/system.h"

#include <pthread.h>

#include "client/log/logging.h"

namespace norvane {

int MaybeSetThreadName(const std::string& prefix, const std::string& name,
                       const std::string& suffix) {
  const size_t prefix_suffix_len = prefix.size() + suffix.size();
  // Strictly less, so the name keeps at least one character and the unsigned subtraction below
  // cannot wrap.
  CHECK(prefix_suffix_len < kMaxThreadNameLen);
  const size_t room = kMaxThreadNameLen - prefix_suffix_len;
  const std::string thread_name = prefix + name.substr(0, room) + suffix;
  return pthread_setname_np(pthread_self(), thread_name.c_str());
}

int SetCurrentThreadName(const std::string& name) {
  return MaybeSetThreadName("", name, "");
}

}  // namespace norvane
