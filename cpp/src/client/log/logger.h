// Log sinks: the chain through which every formatted log message leaves the process.
//
// Writing sinks: FileLogger (a stdio stream: the log file or standard output), JournaldLogger
// (one systemd journal record per message) and SyslogLogger (writes nothing). Composing sinks,
// each owning what it holds: MultiLogger (fan-out in order), LoggerFilter (drops messages above
// its level), DeduplicatingLogger (collapses runs of the same message) and BufferedLogger (queues
// every message until its inner sink is installed, then passes messages straight through).
//
// Flush reasons: 0 after a message of level Warning or more severe, 1 periodic, 2 final.
//
// Thread-safety: Logger::Log may be called from any thread. MultiLogger and LoggerFilter take no
// lock (the filter level is atomic); DeduplicatingLogger serialises everything behind it with its
// mutex; BufferedLogger locks only while it queues; FileLogger relies on the stream's own lock;
// JournaldLogger sends each record with one call.

#ifndef NORVANE_LOG_LOGGER_H_
#define NORVANE_LOG_LOGGER_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/std_mutex.h"
#include "client/log/logging.h"

struct iovec;

namespace norvane {

template <typename T>
class GlobalConstant;

// Constants of the logging code.
extern GlobalConstant<bool> loggingDisableDedup;    // "logging_disable_dedup"
extern GlobalConstant<bool> iAmFeelingHappy;        // "i_am_feeling_happy"
extern GlobalConstant<int> journaldStackdumpLevel;  // "journald-stackdump-level"
extern GlobalConstant<int> logBufferSize;           // "log-buffer-size"

// The file sink gave up for good: a line could not be written.
class LoggerPermanentFailureException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~LoggerPermanentFailureException() override;
};

// MurmurHash64A of the text's bytes with the seed 0xc70f6907: the deduplicator's message hash and
// the hash of the fatal text.
uint64_t LogTextHash(std::string_view text);

class Logger {
 public:
  virtual ~Logger();
  // `file` and `function` are static texts of the statement; the other texts are borrowed for
  // the call.
  virtual void Log(LogLevel level, const char* file, const char* function, int32_t line,
                   const std::string& prefix, const std::string& message,
                   const std::string& dumped_objects) = 0;
  virtual void Flush(int32_t reason) = 0;
};

// Passes every call to each sink in order.
class MultiLogger : public Logger {
 public:
  // Takes ownership of the sinks.
  explicit MultiLogger(const std::vector<Logger*>& loggers);
  ~MultiLogger() override;
  MultiLogger(const MultiLogger&) = delete;
  MultiLogger& operator=(const MultiLogger&) = delete;

  void Log(LogLevel level, const char* file, const char* function, int32_t line,
           const std::string& prefix, const std::string& message,
           const std::string& dumped_objects) override;
  void Flush(int32_t reason) override;

 private:
  std::vector<Logger*> loggers_;
};

// Passes messages of a level at or below its own; flushes always.
class LoggerFilter : public Logger {
 public:
  // Takes ownership of `inner`.
  LoggerFilter(int32_t level, Logger* inner);
  ~LoggerFilter() override;
  LoggerFilter(const LoggerFilter&) = delete;
  LoggerFilter& operator=(const LoggerFilter&) = delete;

  void SetLevel(int32_t level) { level_.store(level, std::memory_order_relaxed); }
  void Log(LogLevel level, const char* file, const char* function, int32_t line,
           const std::string& prefix, const std::string& message,
           const std::string& dumped_objects) override;
  void Flush(int32_t reason) override;

 private:
  std::atomic<int32_t> level_;
  Logger* inner_;
};

// Passes a message on only when its text differs from the message passed just before; the
// repeats are counted and reported as " `-> suppressed previous message N time(s)" at every
// hundredth repeat, before the next different message and on a flush of reason 1 or 2.
class DeduplicatingLogger : public Logger {
 public:
  // Takes ownership of `inner`.
  explicit DeduplicatingLogger(Logger* inner);
  ~DeduplicatingLogger() override;
  DeduplicatingLogger(const DeduplicatingLogger&) = delete;
  DeduplicatingLogger& operator=(const DeduplicatingLogger&) = delete;

  void Log(LogLevel level, const char* file, const char* function, int32_t line,
           const std::string& prefix, const std::string& message,
           const std::string& dumped_objects) override;
  void Flush(int32_t reason) override;

 private:
  void LogSuppressedUnmutexed() REQUIRES(mutex_);

  Logger* inner_;
  StdMutex mutex_;
  uint64_t last_hash_ GUARDED_BY(mutex_) = 0;
  uint32_t repeat_count_ GUARDED_BY(mutex_) = 0;
  LogLevel repeat_level_ GUARDED_BY(mutex_) = kLogEmergency;
};

// Queues every message until SetLogger installs the inner sink, then replays the queue into it
// in order and passes later messages straight on.
class BufferedLogger : public Logger {
 public:
  BufferedLogger();
  ~BufferedLogger() override;
  BufferedLogger(const BufferedLogger&) = delete;
  BufferedLogger& operator=(const BufferedLogger&) = delete;

  // Replays the queue into `logger` and installs it; takes ownership. Meant to be called once;
  // a later call installs the new sink and keeps the replaced one (other threads may still be
  // inside it) until this object ends.
  void SetLogger(Logger* logger);
  bool HasLogger() const { return inner_.load(std::memory_order_acquire) != nullptr; }

  void Log(LogLevel level, const char* file, const char* function, int32_t line,
           const std::string& prefix, const std::string& message,
           const std::string& dumped_objects) override;
  void Flush(int32_t reason) override;

 private:
  struct Entry {
    LogLevel level;
    const char* file;
    const char* function;
    int32_t line;
    std::string prefix;
    std::string message;
    std::string dumped_objects;
  };

  StdMutex mutex_;
  std::atomic<Logger*> inner_{nullptr};
  std::deque<Entry> queue_ GUARDED_BY(mutex_);
  // Sinks replaced by a later SetLogger.
  std::vector<Logger*> retired_ GUARDED_BY(mutex_);
};

// Writes one line per message to a stdio stream; on a terminal with colours. The dumped objects
// are not written.
class FileLogger : public Logger {
 public:
  // Owns `stream` unless it is standard output or standard error.
  explicit FileLogger(FILE* stream);
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // Throws LoggerPermanentFailureException when the line cannot be written; the stream is then
  // given up and later messages are dropped.
  void Log(LogLevel level, const char* file, const char* function, int32_t line,
           const std::string& prefix, const std::string& message,
           const std::string& dumped_objects) override;
  void Flush(int32_t reason) override;
  // Closes the stream (unless standard output or error) and writes nothing more.
  void Close();

 private:
  // Takes the stream out; later messages are dropped.
  void DropStream();

  const bool terminal_;
  const bool rainbow_;
  std::atomic<uint32_t> colour_counter_{0};
  std::atomic<FILE*> stream_;
  FILE* given_up_ = nullptr;  // a stream taken out, closed by the destructor
};

// Sends one systemd journal record per message of levels 0 to 6.
class JournaldLogger : public Logger {
 public:
  JournaldLogger(const std::string& service_type, const std::string& service_uuid,
                 const std::string& mount_point);
  ~JournaldLogger() override;

  void Log(LogLevel level, const char* file, const char* function, int32_t line,
           const std::string& prefix, const std::string& message,
           const std::string& dumped_objects) override;
  void Flush(int32_t reason) override {}

  // The "NORVANE_CATEGORY=" field for a source file name: its directory's name, or "unknown".
  static std::string CategoryField(const char* file);

 private:
  const std::string service_uuid_field_;
  const std::string mount_point_field_;
  const std::string service_type_field_;
  const std::string syslog_identifier_field_;
};

// The call that sends one journal record (sd_journal_sendv's signature). Replaceable so that
// tests can capture the fields without a journal daemon.
using JournalSendFunction = int (*)(const struct iovec* fields, int count);

// Installs `send` for every JournaldLogger (nullptr restores sd_journal_sendv); returns the
// function installed before.
JournalSendFunction SetJournalSendFunction(JournalSendFunction send);

// The syslog sink of the fallback chain; it writes nothing.
class SyslogLogger : public Logger {
 public:
  explicit SyslogLogger(const std::string& name);
  ~SyslogLogger() override;

  void Log(LogLevel level, const char* file, const char* function, int32_t line,
           const std::string& prefix, const std::string& message,
           const std::string& dumped_objects) override {}
  void Flush(int32_t reason) override {}

 private:
  const std::string identifier_;
};

}  // namespace norvane

#endif  // NORVANE_LOG_LOGGER_H_
