// The messages (log lines without their prefixes, or with only their level letters) written from
// the moment a LoggedMessages is made, through the process-wide capturing hook of log_capture.h,
// which it re-installs in case another test replaced the hook.

#ifndef NORVANE_TEST_LOG_LOGGED_MESSAGES_H_
#define NORVANE_TEST_LOG_LOGGED_MESSAGES_H_

#include <string>
#include <vector>

#include "test/log/log_capture.h"

namespace norvane::testing {

class LoggedMessages {
 public:
  LoggedMessages() : hook_(CapturingHook::Installed()) {
    GetLogging().SetLogHook(&hook_);
    mark_ = hook_.Mark();
  }

  std::vector<std::string> Get() const {
    std::vector<std::string> messages;
    for (const std::string& line : hook_.LinesSince(mark_)) {
      const size_t end_of_prefix = line.find(" ] ");
      messages.push_back(end_of_prefix == std::string::npos ? line
                                                            : line.substr(end_of_prefix + 3));
    }
    return messages;
  }

  // The same messages, each after its level's letter and a blank ("E failed ...").
  std::vector<std::string> GetWithLevels() const {
    std::vector<std::string> messages;
    for (const std::string& line : hook_.LinesSince(mark_)) {
      const size_t end_of_prefix = line.find(" ] ");
      const char level = line.size() > 2 ? line[2] : '?';
      messages.push_back(
          std::string(1, level) + " " +
          (end_of_prefix == std::string::npos ? line : line.substr(end_of_prefix + 3)));
    }
    return messages;
  }

 private:
  CapturingHook& hook_;
  size_t mark_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TEST_LOG_LOGGED_MESSAGES_H_
