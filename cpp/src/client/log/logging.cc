// Built on its own, not in a unity batch: its flush
// constants share their names with those of logger.cc.

#include "client/log/logging.h"

#include <sys/time.h>
#include <time.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <nlohmann/json.hpp>

#include "client/base/backtrace.h"
#include "client/base/exceptions.h"
#include "client/base/global_constant.h"
#include "client/base/process.h"
#include "client/base/version.h"
#include "client/log/logger.h"

namespace norvane {

// Defined before the lifetime object below so that they outlive the final flush at exit, which
// may build sinks that read them.
GlobalConstant<bool> loggingDisableDedup("logging_disable_dedup", false,
                                         "Disable deduplication logger");
GlobalConstant<bool> iAmFeelingHappy("i_am_feeling_happy", false, "Happyness");
GlobalConstant<int> journaldStackdumpLevel(
    "journald-stackdump-level", 0,
    "Create a stackdump for each journald message with a priority lower than this", 0, 8);
GlobalConstant<int> logBufferSize("log-buffer-size", 1000, "Size of internal log buffer", 1,
                                  1000000);

namespace {

// Indexed by level, so the order must follow LogLevel: 0 gives 'e', 3 gives 'E' and 8 gives 'T'.
constexpr char kLevelLetters[] = "eACEWNIDT";
constexpr const char* kNotAvailable = "NA";

// Flush reasons of Logger::Flush.
constexpr int32_t kFlushAfterSevere = 0;
constexpr int32_t kFlushPeriodic = 1;
constexpr int32_t kFlushFinal = 2;

// A 64-bit hash needs at most 16 hex digits, plus the terminator. Leading zeros are not printed,
// so the text can be shorter; a null text hashes like an empty one.
std::string HashToHex(const char* text) {
  char buffer[17];
  std::snprintf(buffer, sizeof(buffer), "%llx",
                static_cast<unsigned long long>(LogTextHash(text != nullptr ? text : "")));
  return buffer;
}

// Runs when the library is loaded: creates the logging object and routes the protobuf
// library's messages into it. At exit it writes what is still queued and flushes every sink.
// The object itself is never destroyed, so statements of later static destructors still work.
// The protobuf library gets its previous handler back: it may outlive this code (a module
// unloaded from a host that keeps libprotobuf loaded) and must not call into it then.
class LoggingLifetime {
 public:
  LoggingLifetime() {
    GetLogging();
    previous_handler_ = google::protobuf::SetLogHandler(&LoggingLifetime::ProtobufLogHandler);
  }
  ~LoggingLifetime() {
    // Restored before the flush, so protobuf messages written from here on no longer enter the
    // sinks.
    google::protobuf::SetLogHandler(previous_handler_);
    GetLogging().FinalFlush();
  }

 private:
  google::protobuf::LogHandler* previous_handler_ = nullptr;

  static void ProtobufLogHandler(google::protobuf::LogLevel level, const char* filename, int line,
                                 const std::string& message) {
    redirect_protobuf_logs(static_cast<int>(level), filename, line, message);
  }
};

LoggingLifetime logging_lifetime;

}  // namespace

std::string LogLevelToString(LogLevel level) {
  switch (level) {
    case kLogEmergency:
      return "Emergency";
    case kLogAlert:
      return "Alert";
    case kLogCritical:
      return "Critical";
    case kLogError:
      return "Error";
    case kLogWarning:
      return "Warning";
    case kLogNotice:
      return "Notice";
    case kLogInfo:
      return "Info";
    case kLogDebug:
      return "Debug";
    case kLogTrace:
      return "Trace";
  }
  return "Unknown";
}

LogLevel ParseLogLevel(const std::string& text, LogLevel default_level) {
  std::string upper = text;
  for (char& c : upper) {
    // std::toupper is undefined for negative values, which a plain char can hold for non-ASCII
    // bytes; hence the cast to unsigned char.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (upper == "ERROR") return kLogError;
  if (upper == "WARN") return kLogWarning;
  if (upper == "INFO") return kLogInfo;
  if (upper == "DEBUG") return kLogDebug;
  if (upper == "TRACE") return kLogTrace;
  LOG(ERROR) << "Unknown log level " << text << ", falling back to default";
  return default_level;
}

Logging::Logging() : buffered_logger_(new BufferedLogger()) {}

Logging::~Logging() {
  FinalFlush();
  delete buffered_logger_;
}

Logging& GetLogging() {
  // The static is a pointer, so no destructor is registered for the object. Its first use is
  // thread-safe, but nothing the constructor runs may write a log statement: that would re-enter
  // this initialisation.
  static Logging* const logging = new Logging();
  return *logging;
}

void Logging::SetLevel(int32_t level) {
  // SetLevel(3) gives statement level 6 and sink level 3: an Info statement is still produced and
  // reaches the hook and the journal, while the filter keeps it from the file and standard output.
  // SetLevel(7) sets both to 7.
  if (level < kLogDebug) {
    statement_level_.store(kLogInfo);
    sink_level_.store(level);
  } else {
    statement_level_.store(level);
    sink_level_.store(level);
    LOG(ERROR) << "Logging level " << level << " selected but most log messages beyond log level "
               << static_cast<int>(kLogInfo)
               << " will not be printed because the binary does not support that.";
  }
  // Null until Init builds the chain. A level set earlier is not lost, because Init creates the
  // filter from sink_level_.
  if (LoggerFilter* filter = sink_filter_.load()) {
    filter->SetLevel(sink_level_.load());
  }
}

void Logging::SetLevelFromString(const std::string& text, LogLevel default_level) {
  SetLevel(ParseLogLevel(text, default_level));
}

void Logging::SetLogHook(LogHook* hook) {
  hook_.store(hook);
}

void Logging::Init(bool to_stdout, const std::string& log_file, const std::string& mount_point,
                   const std::string& service_uuid, const std::string& service_type) {
  if (initialized_.load()) {
    LOG(ERROR) << "Logger is already initialized and gets initialized again by "
               << "\n"
               << DumpStackString();
    return;
  }
  initialized_.exchange(true);

  // The journal sink stands outside the filter and the deduplicator, so neither the sink level nor
  // a run of repeats reduces what it receives.
  std::vector<Logger*> outer{new JournaldLogger(service_type, service_uuid, mount_point)};
  std::vector<Logger*> inner;
  bool use_stdout = to_stdout;
  if (!log_file.empty()) {
    FILE* file = std::fopen(log_file.c_str(), "a");
    if (file != nullptr) {
      inner.push_back(new FileLogger(file));
    } else {
      std::string text = "Failed to open logfile " + log_file + ": " + ErrnoToString(errno) +
                         ". Falling back to stdout.";
      std::fputs((text + "\n").c_str(), stderr);
      std::fflush(stderr);
      // The chain is not installed yet, so this statement is queued and reaches the sinks through
      // the replay in SetLogger below; standard error has the text at once.
      LOG(ERROR) << text;
      use_stdout = true;
    }
  }
  if (use_stdout) {
    auto* stdout_sink = new FileLogger(stdout);
    // A borrowed pointer for CloseStdoutSink; the MultiLogger built below owns the sink.
    stdout_sink_.store(stdout_sink);
    inner.push_back(stdout_sink);
  }

  // Without a log file and with to_stdout false the list is empty, and messages then go to the
  // journal sink alone.
  Logger* sinks = new MultiLogger(inner);
  if (!loggingDisableDedup.Get()) {
    sinks = new DeduplicatingLogger(sinks);
  }
  // The filter wraps the deduplicator, so a message dropped for its level does not break a run. At
  // sink level 4, two equal Warnings with an Info between them still count as a repeat.
  auto* filter = new LoggerFilter(sink_level_.load(), sinks);
  // Once this is set, FinalFlush no longer installs the fallback chain.
  sink_filter_.store(filter);
  outer.push_back(filter);

  buffered_logger_->SetLogger(new MultiLogger(outer));

  // At statement level 7 or 8 such messages are produced, but JournaldLogger::Log returns early
  // for levels above 6.
  if (statement_level_.load() > kLogInfo) {
    LOG(WARNING) << "Debug logs won't be sent to journald or syslog. Use a log file";
  }
}

void Logging::InitWithDefaults(bool to_stdout, const std::string& log_file) {
  Init(to_stdout, log_file, kNotAvailable, kNotAvailable, kNotAvailable);
}

void Logging::InitIfNeeded(bool to_stdout, const std::string& log_file) {
  if (!IsInitialized()) {
    InitWithDefaults(to_stdout, log_file);
  }
}

void Logging::InitIfNeeded(bool to_stdout, const std::string& log_file,
                           const std::string& mount_point, const std::string& service_uuid,
                           const std::string& service_type) {
  if (!IsInitialized()) {
    Init(to_stdout, log_file, mount_point, service_uuid, service_type);
  }
}

void Logging::InitStdout(int32_t level) {
  // The level goes first: Init builds the filter from it, and the replay of queued messages
  // already passes through that filter.
  SetLevel(level);
  InitWithDefaults(true, "");
}

void Logging::InitStdoutIfNeeded(int32_t level) {
  if (!IsInitialized()) {
    InitStdout(level);
  }
}

void Logging::Flush() {
  CHECK(buffered_logger_ != nullptr);
  buffered_logger_->Flush(kFlushPeriodic);
}

void Logging::FinalFlush() {
  // A chain that Init has handed over is never replaced: other threads may be inside it.
  if ((!initialized_.load() || sink_filter_.load() == nullptr) && !buffered_logger_->HasLogger()) {
    // This chain has no filter and no deduplicator, so queued messages are offered to standard
    // output whatever the sink level. HasLogger is true afterwards, which keeps a second
    // FinalFlush from building another chain.
    buffered_logger_->SetLogger(
        new MultiLogger({new JournaldLogger("client", kNotAvailable, kNotAvailable),
                         new SyslogLogger("client"), new FileLogger(stdout)}));
  }
  buffered_logger_->Flush(kFlushFinal);
}

void Logging::CloseStdoutSink() {
  // Null unless Init added standard output. The standard-output sink of the fallback chain is not
  // recorded here, so this call leaves it open.
  if (FileLogger* sink = stdout_sink_.load()) {
    sink->Close();
  }
}

void Logging::WriteToLog(LogLevel level, const char* file, const char* function, int32_t line,
                         const std::string& prefix, const std::string& message,
                         const std::string& dumped_objects) {
  LogHook* hook = hook_.load();
  // The hook runs before the sinks, so it gets the line even when a sink throws below. The sink
  // level plays no part here.
  if (hook != nullptr && level <= kLogInfo) {
    hook->AddLine(prefix + message);
  }
  // This runs inside ~LogMessage, which is implicitly noexcept: an exception leaving it would end
  // in std::terminate, without the fatal sequence.
  try {
    WriteToLogUnguarded(level, file, function, line, prefix, message, dumped_objects);
  } catch (const LoggerPermanentFailureException& e) {
    if (statement_level_.load() >= 0) {
      // The sink that failed writes nothing any more; this ends the process through the fatal
      // sequence with the failure on standard error.
      LogMessage(__FILE__, "WriteToLog", __LINE__, kLogEmergency).stream()
          << "Logging failed permanently, shutting down: " << e.what();
    }
  }
}

void Logging::WriteToLogUnguarded(LogLevel level, const char* file, const char* function,
                                  int32_t line, const std::string& prefix,
                                  const std::string& message, const std::string& dumped_objects) {
  buffered_logger_->Log(level, file, function, line, prefix, message, dumped_objects);
  // Lower is more severe: levels 5 to 8 stop here, 1 to 4 return after the flush, and 0 goes on to
  // the fatal sequence.
  if (level > kLogWarning) {
    return;
  }
  buffered_logger_->Flush(kFlushAfterSevere);
  if (level != kLogEmergency) {
    return;
  }

  // Built after the original message has been flushed, so a failure while collecting the backtrace
  // does not lose that message. File and function appear as hashes, not as names.
  std::string fatal_text = "Fatal error at " + HashToHex(file) + ":" + HashToHex(function) + ":" +
                           std::to_string(line) + ". Aborting process.\n" + DumpStackString();
  if (LogHook* hook = hook_.load()) {
    hook->AddLine(prefix + fatal_text);
  }
  // Sent directly to the buffered sink: going through WriteToLog at level 0 would start the fatal
  // sequence again.
  buffered_logger_->Log(kLogEmergency, file, function, line, "", fatal_text, dumped_objects);
  buffered_logger_->Flush(kFlushFinal);
  // When no chain was installed, both messages are still only queued; this installs the fallback
  // chain and replays them.
  FinalFlush();
  std::fputs((prefix + message + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::fputs((fatal_text + "\n").c_str(), stderr);
  std::fflush(stderr);
  // std::abort runs no static destructors, so LoggingLifetime does not flush after this;
  // everything must be written by now.
  std::abort();
}

// `second_text` comes before `first_text` in the parameter list but is printed after it. Both have
// the same type, so swapped arguments compile.
std::string FormatLogPrefix(int64_t seconds, int64_t microseconds, uint64_t thread_id,
                            std::optional<std::string_view> second_text,
                            std::optional<std::string_view> first_text, int32_t level) {
  std::string prefix = "[ ";
  // Guards the index into kLevelLetters. The Error statement below formats its own prefix with
  // level 3, which passes this test, so the recursion ends after one step.
  if (level >= kLogEmergency && level <= kLogTrace) {
    prefix += kLevelLetters[level];
  } else {
    LOG(ERROR) << "Could not determine log level.\n";
    prefix += 'U';
  }
  prefix += " | ";

  time_t time_seconds = static_cast<time_t>(seconds);
  struct tm local_time = {};
  localtime_r(&time_seconds, &local_time);
  char buffer[64];
  // tm_mon counts from 0, and microseconds are cut, not rounded, to milliseconds. 5 March,
  // 07:08:09 with 123999 microseconds gives " 3/ 5 07:08:09.123".
  std::snprintf(buffer, sizeof(buffer), "%2d/%2d %02d:%02d:%02d.%03d", local_time.tm_mon + 1,
                local_time.tm_mday, local_time.tm_hour, local_time.tm_min, local_time.tm_sec,
                static_cast<int>(microseconds / 1000));
  prefix += buffer;
  prefix += " | ";

  std::snprintf(buffer, sizeof(buffer), "%-5llu", static_cast<unsigned long long>(thread_id));
  prefix += buffer;
  if (first_text.has_value()) {
    prefix += " | ";
    // A text of 5 characters gets 15 spaces in front; one of 20 or more is written whole and
    // widens the column.
    if (first_text->size() < 20) {
      prefix.append(20 - first_text->size(), ' ');
    }
    prefix += *first_text;
  }
  if (second_text.has_value()) {
    prefix += " | ";
    prefix += *second_text;
  }
  prefix += " ] ";
  return prefix;
}

std::string MakeLogPrefix(int32_t level) {
  timeval now;
  gettimeofday(&now, nullptr);
  return FormatLogPrefix(now.tv_sec, now.tv_usec, static_cast<uint64_t>(GetThreadId()),
                         std::string_view(GetShortVersion()), std::nullopt, level);
}

LogMessage::LogMessage(const char* file, const char* function, int32_t line, int32_t level)
    : file_(file),
      function_(level == kLogEmergency ? function : ""),
      line_(line),
      level_(static_cast<LogLevel>(level)) {
  // Other levels leave dumped_objects_ empty, and JournaldLogger then sends no DUMPED_OBJECTS_JSON
  // field.
  if (level_ == kLogEmergency) {
    RawBacktrace backtrace;
    backtrace.CreateBacktrace();
    nlohmann::json objects = nlohmann::json::array();
    objects.push_back(backtrace.ToJson());
    // The replace handler substitutes bytes that are not valid UTF-8; the default handler would
    // throw on them.
    dumped_objects_ = objects.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

LogMessage::~LogMessage() {
  const char* file = file_;
  // Strips a single leading "../": "../../log/a.cc" becomes "../log/a.cc". The journal category
  // and the hash in the fatal text are made from the stripped name.
  if (std::strncmp(file, "../", 3) == 0) {
    file += 3;
  }
  std::string message = stream_.str();
  // The prefix is made when the statement ends, so its time is taken after the operands were
  // evaluated.
  std::string prefix = MakeLogPrefix(level_);
  GetLogging().WriteToLog(level_, file, function_, line_, prefix, message, dumped_objects_);
}

void redirect_protobuf_logs(int protobuf_level, const char* filename, int line,
                            const std::string& message) {
  LogLevel level;
  switch (protobuf_level) {
    case google::protobuf::LOGLEVEL_INFO:
      level = kLogInfo;
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      level = kLogWarning;
      break;
    case google::protobuf::LOGLEVEL_ERROR:
      level = kLogError;
      break;
    case google::protobuf::LOGLEVEL_FATAL:
      level = kLogEmergency;
      break;
    default:
      return;
  }
  // The statement below is built without the LOG macros, so the level test they would make is done
  // here.
  if (!GetLogging().IsEnabled(level)) {
    return;
  }
  // A named object, because the stream is used over several steps. The text is written when it is
  // destroyed at the end of this function, which for level 0 aborts the process.
  LogMessage statement(__FILE__, "redirect_protobuf_logs", __LINE__, level);
  std::ostream& stream = statement.stream();
  stream << "protobuf:"
         << " ";
  if (filename == nullptr) {
    // Like inserting a null text: the stream fails and the rest of the text is lost.
    stream.setstate(std::ios_base::badbit);
  }
  stream << (filename != nullptr ? filename : "") << ":" << line << ": " << message;
}

namespace logging_internal {

ThrowingCheck::ThrowingCheck(const char* file, int32_t line, const char* condition)
    : file_(file),
      line_(line),
      condition_(condition),
      uncaught_at_start_(std::uncaught_exceptions()) {}

// Destructors are noexcept by default, and the throw below would then call std::terminate. The
// Error statement is written before the throw; a disabled Error level skips the statement, not the
// exception.
ThrowingCheck::~ThrowingCheck() noexcept(false) {
  std::string explanation = stream_.str();
  if (GetLogging().IsEnabled(kLogError)) {
    LogMessage(file_, "", line_, kLogError).stream()
        << "Throwing as " << condition_ << " has failed: " << explanation;
  }
  // An exception thrown while the explanation was built is already on its way out.
  if (std::uncaught_exceptions() == uncaught_at_start_) {
    throw NorvaneException(std::string(condition_) + " has failed: " + explanation);
  }
}

}  // namespace logging_internal

}  // namespace norvane
