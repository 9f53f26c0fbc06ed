// The process-wide logging facility: log levels, log statements, the line prefix and the write
// path with its fatal sequence.
//
// Statements (each tests the level before anything is built; a disabled statement costs one
// integer comparison and evaluates none of its operands):
//
//   LOG(ERROR) << "text " << value;   // levels EMERGENCY (also FATAL), ALERT, CRITICAL, ERROR,
//                                     // WARNING, NOTICE, INFO, DEBUG and TRACE
//   LOG_AT(level) << ...;             // a level known only at run time (evaluated more than
//                                     // once: no side effects)
//   CHECK(condition) << "why";        // internal assertion: when `condition` is false, the
//                                     // level-0 statement "Assertion has failed <condition>: why"
//                                     // is written and the process aborts
//   CHECK_OR_THROW(condition) << "why";  // when false, the Error statement
//                                     // "Throwing as <condition> has failed: why" is written and
//                                     // NorvaneException("<condition> has failed: why") thrown
//
// Level 0 is fatal: the message, a fatal text with a backtrace and a final flush are written,
// then the process aborts. DEBUG and TRACE statements are compiled out of builds with NDEBUG;
// the facility still accepts levels 7 and 8 through LOG_AT.
//
// Until Logging::Init builds the chain of sinks (client/log/logger.h), every message is queued; the
// queue is replayed into the chain then, or into a fallback chain (journal and standard output)
// at exit when the set-up never ran.
//
// Thread-safety: statements may be written from any thread at the same time. Logging holds no
// lock of its own: levels and flags are atomics. Logging::Init is meant to run once, early, on one
// thread; SetLogHook likewise during set-up.

#ifndef NORVANE_LOG_LOGGING_H_
#define NORVANE_LOG_LOGGING_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace norvane {

class BufferedLogger;
class FileLogger;
class LoggerFilter;

// Syslog numbering with one more level; lower is more severe.
enum LogLevel : int32_t {
  kLogEmergency = 0,
  kLogAlert = 1,
  kLogCritical = 2,
  kLogError = 3,
  kLogWarning = 4,
  kLogNotice = 5,
  kLogInfo = 6,
  kLogDebug = 7,
  kLogTrace = 8,
};

// "Emergency", "Alert", ..., "Trace"; "Unknown" for any other value.
std::string LogLevelToString(LogLevel level);

// The level named by `text` (case-insensitive "ERROR", "WARN", "INFO", "DEBUG", "TRACE"). Any
// other text writes the "Unknown log level" Error statement and gives `default_level`.
LogLevel ParseLogLevel(const std::string& text, LogLevel default_level);

// Receives every formatted line (prefix immediately followed by the message, no newline) of
// levels 0 to 6, on the logging thread and outside any lock of the sinks. Implementations must
// be safe to call from many threads.
class LogHook {
 public:
  virtual ~LogHook() = default;
  virtual void AddLine(const std::string& line) = 0;
};

// The one logging object of the process; see GetLogging().
class Logging {
 public:
  Logging();
  ~Logging();
  Logging(const Logging&) = delete;
  Logging& operator=(const Logging&) = delete;

  // Whether statements of `level` are produced (statement level >= level).
  bool IsEnabled(int32_t level) const {
    return statement_level_.load(std::memory_order_relaxed) >= level;
  }
  bool IsInitialized() const { return initialized_.load(std::memory_order_relaxed); }

  // Levels below 7 keep statements of levels 0 to 6 on and make `level` the threshold of the file
  // and standard-output sinks; 7 and 8 also turn on the statements of those levels (with an Error
  // statement, since most of them are compiled out).
  void SetLevel(int32_t level);
  void SetLevelFromString(const std::string& text, LogLevel default_level);
  int32_t GetStatementLevel() const { return statement_level_.load(std::memory_order_relaxed); }
  int32_t GetSinkLevel() const { return sink_level_.load(std::memory_order_relaxed); }

  // `hook` must live for the rest of the process; there is no removal.
  void SetLogHook(LogHook* hook);

  // Builds the chain of sinks once: the journal sink (identified by the three texts), and behind
  // a level filter and the deduplicator the log file (appended to; when it cannot be opened,
  // standard output instead) and standard output when `to_stdout`. Queued messages are replayed
  // into the chain. A second call only writes an Error statement.
  void Init(bool to_stdout, const std::string& log_file, const std::string& mount_point,
            const std::string& service_uuid, const std::string& service_type);
  // Init with "NA" as mount point, service UUID and service type.
  void InitWithDefaults(bool to_stdout, const std::string& log_file);
  void InitIfNeeded(bool to_stdout, const std::string& log_file);
  void InitIfNeeded(bool to_stdout, const std::string& log_file, const std::string& mount_point,
                    const std::string& service_uuid, const std::string& service_type);
  // SetLevel(level), then standard output only.
  void InitStdout(int32_t level);
  void InitStdoutIfNeeded(int32_t level);

  // Periodic flush of every sink (reason 1).
  void Flush();
  // Installs the fallback chain when Init never built one, then flushes with reason 2. Runs in
  // the fatal sequence and at exit.
  void FinalFlush();
  // Stops writing to standard output through the chain (standard output itself stays open).
  void CloseStdoutSink();

  // The write path of every statement: the hook, the sinks, a flush after a Warning or worse and
  // the fatal sequence for level 0 (which does not return).
  void WriteToLog(LogLevel level, const char* file, const char* function, int32_t line,
                  const std::string& prefix, const std::string& message,
                  const std::string& dumped_objects);

 private:
  void WriteToLogUnguarded(LogLevel level, const char* file, const char* function, int32_t line,
                           const std::string& prefix, const std::string& message,
                           const std::string& dumped_objects);

  std::atomic<bool> initialized_{false};
  std::atomic<int32_t> statement_level_{kLogInfo};
  std::atomic<int32_t> sink_level_{kLogInfo};
  BufferedLogger* buffered_logger_;
  std::atomic<LoggerFilter*> sink_filter_{nullptr};
  std::atomic<FileLogger*> stdout_sink_{nullptr};
  std::atomic<LogHook*> hook_{nullptr};
};

// The process-wide Logging object. It exists from the first call (at the latest when the library
// is loaded) and is never destroyed, so statements are safe during static destruction too.
Logging& GetLogging();

// The line prefix: "[ L | MM/DD hh:mm:ss.mmm | tid   | first | second ] " where L is the letter
// of "eACEWNIDT" for the level (U for any other value, after an Error statement), the time is
// local time, the thread id is left-aligned in 5 characters, the first text (when given) is
// right-aligned in 20 characters, and absent texts are left out with their separators.
std::string FormatLogPrefix(int64_t seconds, int64_t microseconds, uint64_t thread_id,
                            std::optional<std::string_view> second_text,
                            std::optional<std::string_view> first_text, int32_t level);

// FormatLogPrefix for now, the calling thread and the short version as second text.
std::string MakeLogPrefix(int32_t level);

// The protobuf library's log handler, installed when the library is loaded. Protobuf's levels
// INFO, WARNING, ERROR and FATAL (0 to 3) become statements of levels 6, 4, 3 and 0 (so a FATAL
// message ends the process) with the text "protobuf: <file>:<line>: <message>"; other values are
// dropped.
void redirect_protobuf_logs(int protobuf_level, const char* filename, int line,
                            const std::string& message);

// One statement under construction; written with its prefix when it ends. Made only by the
// statement macros, and only when the level is enabled.
class LogMessage {
 public:
  // `file` and `function` must be static texts. `function` is kept for level 0 only.
  LogMessage(const char* file, const char* function, int32_t line, int32_t level);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  const char* function_;
  int32_t line_;
  std::ostringstream stream_;
  std::string dumped_objects_;
  LogLevel level_;
};

// Marks the entry of a function by its full signature. It has no effect.
class FunctionTraceScope {
 public:
  explicit FunctionTraceScope(const char* signature) : signature_(signature) {}
  FunctionTraceScope(const FunctionTraceScope&) = delete;
  FunctionTraceScope& operator=(const FunctionTraceScope&) = delete;

 private:
  [[maybe_unused]] const char* signature_;
};

namespace logging_internal {

// Turns the stream expression of a statement into void, so that it can stand as the third
// operand of the conditional operator in the macros. `&` binds more loosely than `<<`.
struct Voidify {
  void operator&(std::ostream&) {}
};

// The throwing check's statement: when it ends, it writes the Error statement and throws
// NorvaneException (unless an exception is already on its way out of the statement).
class ThrowingCheck {
 public:
  ThrowingCheck(const char* file, int32_t line, const char* condition);
  ~ThrowingCheck() noexcept(false);
  ThrowingCheck(const ThrowingCheck&) = delete;
  ThrowingCheck& operator=(const ThrowingCheck&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  int32_t line_;
  const char* condition_;
  int uncaught_at_start_;
  std::ostringstream stream_;
};

}  // namespace logging_internal

}  // namespace norvane

#define NORVANE_LOG_LEVEL_EMERGENCY ::norvane::kLogEmergency
#define NORVANE_LOG_LEVEL_FATAL ::norvane::kLogEmergency
#define NORVANE_LOG_LEVEL_ALERT ::norvane::kLogAlert
#define NORVANE_LOG_LEVEL_CRITICAL ::norvane::kLogCritical
#define NORVANE_LOG_LEVEL_ERROR ::norvane::kLogError
#define NORVANE_LOG_LEVEL_WARNING ::norvane::kLogWarning
#define NORVANE_LOG_LEVEL_NOTICE ::norvane::kLogNotice
#define NORVANE_LOG_LEVEL_INFO ::norvane::kLogInfo
#define NORVANE_LOG_LEVEL_DEBUG ::norvane::kLogDebug
#define NORVANE_LOG_LEVEL_TRACE ::norvane::kLogTrace

// Debug and Trace statements exist only in builds without NDEBUG; in the others they compile to
// a statement that is type-checked and never run.
#ifdef NDEBUG
#define NORVANE_LOG_COMPILED_IN(level) ((level) <= ::norvane::kLogInfo)
#else
#define NORVANE_LOG_COMPILED_IN(level) true
#endif

#define LOG_AT(level)                                                                        \
  !(NORVANE_LOG_COMPILED_IN(level) && ::norvane::GetLogging().IsEnabled(level))              \
      ? (void)0                                                                              \
      : ::norvane::logging_internal::Voidify() &                                             \
            ::norvane::LogMessage(__FILE__, __func__, __LINE__, static_cast<int32_t>(level)) \
                .stream()

#define LOG(severity) LOG_AT(NORVANE_LOG_LEVEL_##severity)

#define CHECK(condition)                                                                           \
  (condition)                                                                                      \
      ? (void)0                                                                                    \
      : ::norvane::logging_internal::Voidify() &                                                   \
            ::norvane::LogMessage(__FILE__, __func__, __LINE__, ::norvane::kLogEmergency).stream() \
                << "Assertion has failed " #condition ": "

#define CHECK_OR_THROW(condition)                \
  (condition)                                    \
      ? (void)0                                  \
      : ::norvane::logging_internal::Voidify() & \
            ::norvane::logging_internal::ThrowingCheck(__FILE__, __LINE__, #condition).stream()

#endif  // NORVANE_LOG_LOGGING_H_
