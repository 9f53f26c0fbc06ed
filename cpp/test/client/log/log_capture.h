// Test doubles for the logging tests: a sink that records what reaches it, a hook that records
// every line, a journal send function that records every record's fields, and a runner that
// executes a body in a child process and collects its output and exit status.

#ifndef NORVANE_TEST_LOG_LOG_CAPTURE_H_
#define NORVANE_TEST_LOG_LOG_CAPTURE_H_

#include <fcntl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "client/log/logger.h"
#include "client/log/logging.h"

namespace norvane::testing {

struct CapturedLog {
  LogLevel level;
  std::string file;
  std::string function;
  int32_t line;
  std::string prefix;
  std::string message;
  std::string dumped_objects;
};

// Records every call. Safe from many threads.
class CapturingLogger : public Logger {
 public:
  void Log(LogLevel level, const char* file, const char* function, int32_t line,
           const std::string& prefix, const std::string& message,
           const std::string& dumped_objects) override {
    std::lock_guard<std::mutex> lock(mutex_);
    logs_.push_back({level, file, function, line, prefix, message, dumped_objects});
  }
  void Flush(int32_t reason) override {
    std::lock_guard<std::mutex> lock(mutex_);
    flushes_.push_back(reason);
  }

  std::vector<CapturedLog> logs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logs_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> result;
    for (const CapturedLog& log : logs()) {
      result.push_back(log.message);
    }
    return result;
  }
  std::vector<int32_t> flushes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flushes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedLog> logs_;
  std::vector<int32_t> flushes_;
};

// A logger that forwards to a CapturingLogger it does not own, for chains that delete their
// sinks.
class ForwardingLogger : public Logger {
 public:
  explicit ForwardingLogger(Logger* target) : target_(target) {}
  void Log(LogLevel level, const char* file, const char* function, int32_t line,
           const std::string& prefix, const std::string& message,
           const std::string& dumped_objects) override {
    target_->Log(level, file, function, line, prefix, message, dumped_objects);
  }
  void Flush(int32_t reason) override { target_->Flush(reason); }

 private:
  Logger* target_;
};

// Records every line handed to the process-wide hook. Installed once per process (the hook
// cannot be removed); lines are read since a mark.
class CapturingHook : public LogHook {
 public:
  static CapturingHook& Installed() {
    static CapturingHook* hook = [] {
      auto* h = new CapturingHook();
      GetLogging().SetLogHook(h);
      return h;
    }();
    return *hook;
  }

  void AddLine(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  size_t Mark() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  std::vector<std::string> LinesSince(size_t mark) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(mark),
                                    lines_.end());
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The fields of every journal record sent while installed.
class JournalCapture {
 public:
  JournalCapture() {
    std::lock_guard<std::mutex> lock(Mutex());
    Records().clear();
    previous_ = SetJournalSendFunction(&Send);
  }
  ~JournalCapture() { SetJournalSendFunction(previous_); }
  JournalCapture(const JournalCapture&) = delete;
  JournalCapture& operator=(const JournalCapture&) = delete;

  std::vector<std::vector<std::string>> records() const {
    std::lock_guard<std::mutex> lock(Mutex());
    return Records();
  }

  // Writes every record of this process to `fd` (fields one per line, records ended by an
  // empty line), for records sent during exit of a child process.
  static void SendToDescriptor(int fd) {
    DescriptorFd() = fd;
    SetJournalSendFunction(&SendToFd);
  }

 private:
  static int Send(const struct iovec* fields, int count) {
    std::vector<std::string> record;
    for (int i = 0; i < count; ++i) {
      record.emplace_back(static_cast<const char*>(fields[i].iov_base), fields[i].iov_len);
    }
    std::lock_guard<std::mutex> lock(Mutex());
    Records().push_back(std::move(record));
    return 0;
  }
  static int SendToFd(const struct iovec* fields, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      text.append(static_cast<const char*>(fields[i].iov_base), fields[i].iov_len);
      text += '\n';
    }
    text += '\n';
    ssize_t ignored = write(DescriptorFd(), text.data(), text.size());
    (void)ignored;
    return 0;
  }
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::vector<std::string>>& Records() {
    static std::vector<std::vector<std::string>> records;
    return records;
  }
  static int& DescriptorFd() {
    static int fd = -1;
    return fd;
  }

  JournalSendFunction previous_;
};

// Reads a whole file; empty when it does not exist.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// A fresh directory below the temporary directory, removed with its files at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/norvane_log_test.XXXXXX";
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct ChildResult {
  int status = 0;  // as waitpid reports it
  std::string out;
  std::string err;
  std::string journal;  // records as written by JournalCapture::SendToDescriptor

  bool ExitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool KilledBy(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
};

// Runs `body` in a forked child whose standard output and error go to files, then ends the
// child with exit(0) (so the process's exit handlers run). Journal records of the child are
// captured into `journal`.
inline ChildResult RunInChild(const std::function<void()>& body) {
  TempDir dir;
  const std::string out_path = dir.path() + "/out";
  const std::string err_path = dir.path() + "/err";
  const std::string journal_path = dir.path() + "/journal";
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int journal = open(journal_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    JournalCapture::SendToDescriptor(journal);
    body();
    std::exit(0);
  }
  ChildResult result;
  waitpid(pid, &result.status, 0);
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  result.journal = ReadFile(journal_path);
  return result;
}

}  // namespace norvane::testing

#endif  // NORVANE_TEST_LOG_LOG_CAPTURE_H_
