// Helpers of the option tests: a check of the option errors, scoped changes of the environment
// and of the feature flags, a temporary directory, and a small option set derived from Options
// that uses its virtual slots as an adapter's does.

#ifndef NORVANE_TEST_OPTIONS_OPTIONS_TEST_UTIL_H_
#define NORVANE_TEST_OPTIONS_OPTIONS_TEST_UTIL_H_

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/util/feature_flag.h"
#include "client/options/options.h"
#include "testing/feature_flag_restorer.h"

namespace norvane::testing {

// Expects `fn` to throw InvalidCommandLineParametersException with exactly `message`.
template <typename Fn>
void ExpectOptionsError(Fn fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const InvalidCommandLineParametersException& e) {
    EXPECT_EQ(e.what(), message);
  }
}

// Sets (or, with nullopt, removes) an environment variable and puts it back at the end.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) saved_ = old;
    if (value.has_value()) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnvironmentVariable() {
    if (saved_.has_value()) {
      setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A fresh directory, removed with its contents at the end.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = ::testing::TempDir() + "norvane_options.XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& path() const { return path_; }
  // Writes `contents` to the file `name` in the directory; returns its path.
  std::string Write(const std::string& name, const std::string& contents) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << contents;
    return file;
  }

 private:
  std::string path_;
};

// An option set as a POSIX adapter builds one: the first positional argument left over by the
// base parse is the volume URL; validation is skipped for help, version and an empty command
// line; and it answers the yes/no slot. It records how it was called.
class AdapterLikeOptions : public Options {
 public:
  bool AreAclsEnabled() const override { return true; }

  std::vector<std::string> ParseArguments(const std::vector<std::string>& arguments) override {
    parse_calls_.push_back(arguments);
    std::vector<std::string> rest;
    for (const std::string& token : Options::ParseArguments(arguments)) {
      if (!token.starts_with("-") && volume_url_.empty()) {
        volume_url_ = token;
      } else {
        rest.push_back(token);
      }
    }
    return rest;
  }

  void Validate() override {
    ++validate_calls_;
    if (help_ || version_ || no_arguments_) return;
    Options::Validate();
  }

  std::vector<std::vector<std::string>> parse_calls_;
  int validate_calls_ = 0;
};

// An argument vector whose strings the code under test may change in place.
class MutableArgv {
 public:
  explicit MutableArgv(std::vector<std::string> arguments) : strings_(std::move(arguments)) {
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(strings_.size()); }
  char** argv() { return pointers_.data(); }
  // Argument `i` as a C string now reads (empty once zeroed).
  std::string Get(int i) const { return std::string(pointers_[static_cast<size_t>(i)]); }
  // Whether every byte of argument `i` is zero.
  bool IsZeroed(int i) const {
    const std::string& s = strings_[static_cast<size_t>(i)];
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '\0'; });
  }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TEST_OPTIONS_OPTIONS_TEST_UTIL_H_
