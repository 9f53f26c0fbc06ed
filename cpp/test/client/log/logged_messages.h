// The messages (log lines without their prefixes, or with only their level letters) written from
// the moment a LoggedMessages is made, through the process-wide capturing hook of log_capture.h,
// which it re-installs in case another test replaced the hook.
//
// The process-wide timer wheel warns about its drift from whatever thread it runs on whenever a
// test moves the clock; those warnings belong to no test and are left out.

#ifndef NORVANE_TEST_LOG_LOGGED_MESSAGES_H_
#define NORVANE_TEST_LOG_LOGGED_MESSAGES_H_

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test/client/log/log_capture.h"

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
      if (IsUnrelated(line)) continue;
      const size_t end_of_prefix = line.find(" ] ");
      messages.push_back(end_of_prefix == std::string::npos ? line
                                                            : line.substr(end_of_prefix + 3));
    }
    return messages;
  }

  // Waits (reading the messages every 5 ms) until one holds `text`; false after `limit`.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit) const {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (const std::string& message : Get()) {
        if (message.find(text) != std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() >= give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The same messages, each after its level's letter and a blank ("E failed ...").
  std::vector<std::string> GetWithLevels() const {
    std::vector<std::string> messages;
    for (const std::string& line : hook_.LinesSince(mark_)) {
      if (IsUnrelated(line)) continue;
      const size_t end_of_prefix = line.find(" ] ");
      const char level = line.size() > 2 ? line[2] : '?';
      messages.push_back(
          std::string(1, level) + " " +
          (end_of_prefix == std::string::npos ? line : line.substr(end_of_prefix + 3)));
    }
    return messages;
  }

 private:
  static bool IsUnrelated(std::string_view line) {
    return line.find("] Drift of timer wheel is ") != std::string_view::npos;
  }

  CapturingHook& hook_;
  size_t mark_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TEST_LOG_LOGGED_MESSAGES_H_
