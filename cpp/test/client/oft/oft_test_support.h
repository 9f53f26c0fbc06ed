// Fixtures of the open-file table tests: a caller context made current on the test's thread and
// a path resolver that answers from a table.

#ifndef NORVANE_TEST_OFT_OFT_TEST_SUPPORT_H_
#define NORVANE_TEST_OFT_OFT_TEST_SUPPORT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/oft/open_file_table_status_page.h"
#include "client/threads/operation_context.h"

namespace norvane::testing {

// Makes a caller with (uid, pid, process name, user name) the calling thread's current context
// for its lifetime. A null process name or an empty user name leaves the context without one.
class ScopedCaller {
 public:
  ScopedCaller(int32_t uid, int32_t pid, const char* process_name = nullptr,
               const std::string& user_name = "") {
    context_.SetCaller(uid, uid, pid, process_name, -1);
    if (!user_name.empty()) {
      context_.SetUserAndGroupNames(user_name, user_name);
    }
    OperationContext::Set(&context_);
  }
  ~ScopedCaller() { OperationContext::Clear(); }
  ScopedCaller(const ScopedCaller&) = delete;
  ScopedCaller& operator=(const ScopedCaller&) = delete;

 private:
  TestOperationContext context_;
};

// A path resolver answering from a table of (volume, file id) to paths; unknown ids resolve to
// nothing. Counts its calls. Safe from many threads.
class FakePathResolver {
 public:
  void Add(const std::string& volume, int64_t file_id, ResolvedPath path) {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_[{volume, file_id}] = std::move(path);
  }
  // Every call throws from now on, as a failing resolver would.
  void FailFromNowOn() {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_ = true;
  }
  int calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  OpenFileTableStatusPage::PathResolver AsResolver() {
    return [this](const std::string& volume, int64_t id, int64_t file_id) {
      EXPECT_EQ(id, 0);
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls_;
      if (failing_) {
        throw std::runtime_error("volume " + volume + " is closed");
      }
      auto it = paths_.find({volume, file_id});
      return it == paths_.end() ? ResolvedPath() : it->second;
    };
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, int64_t>, ResolvedPath> paths_;
  int calls_ = 0;
  bool failing_ = false;
};

}  // namespace norvane::testing

#endif  // NORVANE_TEST_OFT_OFT_TEST_SUPPORT_H_
