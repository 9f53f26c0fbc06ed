#include "client/log/logger.h"

#include <cerrno>
#include <cstring>

#include "client/base/global_constant.h"
#include "client/base/process.h"

namespace norvane {

namespace {

constexpr uint64_t kLogHashSeed = 0xc70f6907ULL;
constexpr uint32_t kReportEvery = 100;
constexpr int32_t kFlushPeriodic = 1;
constexpr int32_t kFlushFinal = 2;

uint64_t MurmurHash64A(const void* key, size_t length, uint64_t seed) {
  constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
  constexpr int r = 47;
  const auto* data = static_cast<const unsigned char*>(key);
  uint64_t h = seed ^ (length * m);
  const size_t blocks = length / 8;
  for (size_t i = 0; i < blocks; ++i) {
    uint64_t k;
    std::memcpy(&k, data + i * 8, sizeof(k));
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const unsigned char* tail = data + blocks * 8;
  switch (length & 7) {
    case 7:
      h ^= uint64_t{tail[6]} << 48;
      [[fallthrough]];
    case 6:
      h ^= uint64_t{tail[5]} << 40;
      [[fallthrough]];
    case 5:
      h ^= uint64_t{tail[4]} << 32;
      [[fallthrough]];
    case 4:
      h ^= uint64_t{tail[3]} << 24;
      [[fallthrough]];
    case 3:
      h ^= uint64_t{tail[2]} << 16;
      [[fallthrough]];
    case 2:
      h ^= uint64_t{tail[1]} << 8;
      [[fallthrough]];
    case 1:
      h ^= uint64_t{tail[0]};
      h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

bool IsStandardStream(FILE* stream) {
  return stream == stdout || stream == stderr;
}

}  // namespace

LoggerPermanentFailureException::~LoggerPermanentFailureException() = default;

uint64_t LogTextHash(std::string_view text) {
  return MurmurHash64A(text.data(), text.size(), kLogHashSeed);
}

Logger::~Logger() = default;

MultiLogger::MultiLogger(const std::vector<Logger*>& loggers) : loggers_(loggers) {}

MultiLogger::~MultiLogger() {
  for (Logger* logger : loggers_) {
    delete logger;
  }
}

void MultiLogger::Log(LogLevel level, const char* file, const char* function, int32_t line,
                      const std::string& prefix, const std::string& message,
                      const std::string& dumped_objects) {
  for (Logger* logger : loggers_) {
    logger->Log(level, file, function, line, prefix, message, dumped_objects);
  }
}

void MultiLogger::Flush(int32_t reason) {
  for (Logger* logger : loggers_) {
    logger->Flush(reason);
  }
}

LoggerFilter::LoggerFilter(int32_t level, Logger* inner) : level_(level), inner_(inner) {}

LoggerFilter::~LoggerFilter() {
  delete inner_;
}

void LoggerFilter::Log(LogLevel level, const char* file, const char* function, int32_t line,
                       const std::string& prefix, const std::string& message,
                       const std::string& dumped_objects) {
  if (level_.load(std::memory_order_relaxed) >= level) {
    inner_->Log(level, file, function, line, prefix, message, dumped_objects);
  }
}

void LoggerFilter::Flush(int32_t reason) {
  inner_->Flush(reason);
}

DeduplicatingLogger::DeduplicatingLogger(Logger* inner) : inner_(inner) {}

DeduplicatingLogger::~DeduplicatingLogger() {
  delete inner_;
}

void DeduplicatingLogger::Log(LogLevel level, const char* file, const char* function, int32_t line,
                              const std::string& prefix, const std::string& message,
                              const std::string& dumped_objects) {
  uint64_t hash = LogTextHash(message);
  StdMutexLock lock(&mutex_);
  if (hash == last_hash_) {
    if (repeat_count_ == 0) {
      repeat_count_ = 1;
      repeat_level_ = level;
    } else if (++repeat_count_ % kReportEvery == 0) {
      LogSuppressedUnmutexed();
    }
    return;
  }
  if (repeat_count_ != 0) {
    if (repeat_count_ % kReportEvery != 0) {
      LogSuppressedUnmutexed();
    }
    repeat_count_ = 0;
  }
  last_hash_ = hash;
  inner_->Log(level, file, function, line, prefix, message, dumped_objects);
}

void DeduplicatingLogger::Flush(int32_t reason) {
  if (reason == kFlushPeriodic || reason == kFlushFinal) {
    StdMutexLock lock(&mutex_);
    if (repeat_count_ != 0) {
      if (repeat_count_ % kReportEvery != 0) {
        LogSuppressedUnmutexed();
      }
      repeat_count_ = 0;
      last_hash_ = 0;
    }
  }
  inner_->Flush(reason);
}

void DeduplicatingLogger::LogSuppressedUnmutexed() {
  std::string text = " `-> suppressed previous message " + std::to_string(repeat_count_) + " time";
  if (repeat_count_ >= 2) {
    text += "s";
  }
  inner_->Log(repeat_level_, "", "", 0, MakeLogPrefix(repeat_level_), text, "");
}

BufferedLogger::BufferedLogger() = default;

BufferedLogger::~BufferedLogger() {
  delete inner_.exchange(nullptr);
  for (Logger* logger : retired_) {
    delete logger;
  }
}

void BufferedLogger::SetLogger(Logger* logger) {
  StdMutexLock lock(&mutex_);
  while (!queue_.empty()) {
    const Entry& entry = queue_.front();
    logger->Log(entry.level, entry.file, entry.function, entry.line, entry.prefix, entry.message,
                entry.dumped_objects);
    queue_.pop_front();
  }
  if (Logger* replaced = inner_.exchange(logger)) {
    // Other threads may still be inside the replaced chain; it lives as long as this object.
    retired_.push_back(replaced);
  }
}

void BufferedLogger::Log(LogLevel level, const char* file, const char* function, int32_t line,
                         const std::string& prefix, const std::string& message,
                         const std::string& dumped_objects) {
  if (Logger* inner = inner_.load(std::memory_order_acquire)) {
    inner->Log(level, file, function, line, prefix, message, dumped_objects);
    return;
  }
  StdMutexLock lock(&mutex_);
  if (Logger* inner = inner_.load(std::memory_order_acquire)) {
    inner->Log(level, file, function, line, prefix, message, dumped_objects);
    return;
  }
  queue_.push_back(Entry{level, file, function, line, prefix, message, dumped_objects});
}

void BufferedLogger::Flush(int32_t reason) {
  if (Logger* inner = inner_.load(std::memory_order_acquire)) {
    inner->Flush(reason);
  }
}

FileLogger::FileLogger(FILE* stream)
    : terminal_(IsTerminal(stream)), rainbow_(iAmFeelingHappy.Get()), stream_(stream) {}

FileLogger::~FileLogger() {
  FILE* stream = stream_.exchange(nullptr);
  if (stream != nullptr && !IsStandardStream(stream)) {
    std::fclose(stream);
  }
  if (given_up_ != nullptr) {
    std::fclose(given_up_);
  }
}

void FileLogger::Log(LogLevel level, const char* file, const char* function, int32_t line,
                     const std::string& prefix, const std::string& message,
                     const std::string& dumped_objects) {
  FILE* stream = stream_.load(std::memory_order_acquire);
  if (stream == nullptr) {
    return;
  }
  std::string text;
  text.reserve(prefix.size() + message.size() + 24);
  text += prefix;
  if (terminal_) {
    if (rainbow_) {
      uint32_t colour = colour_counter_.fetch_add(1) % 8;
      text += "\033[" + std::to_string(30 + colour) + "m";
    } else if (level == kLogEmergency || level == kLogError) {
      text += "\033[1m\033[31m";
    } else if (level == kLogWarning) {
      text += "\033[1m";
    }
    text += message;
    text += "\033[0m\n";
  } else {
    text += message;
    text += "\n";
  }
  if (std::fputs(text.c_str(), stream) < 0) {
    int error = errno;
    DropStream();
    throw LoggerPermanentFailureException(
        "Logging to file failed with error: " + ErrnoToString(error) +
        " when logging message: " + prefix + message);
  }
}

void FileLogger::Flush(int32_t reason) {
  if (FILE* stream = stream_.load(std::memory_order_acquire)) {
    std::fflush(stream);
  }
}

void FileLogger::Close() {
  FILE* stream = stream_.load(std::memory_order_acquire);
  if (stream != nullptr) {
    std::fflush(stream);
  }
  DropStream();
}

void FileLogger::DropStream() {
  FILE* stream = stream_.exchange(nullptr);
  if (stream == nullptr || IsStandardStream(stream)) {
    return;
  }
  // Another thread may have read the pointer just before and still be writing: the stream is
  // closed with this object, not now. Only one stream is ever given up.
  given_up_ = stream;
}

SyslogLogger::SyslogLogger(const std::string& name) : identifier_("norvane-" + name) {}

SyslogLogger::~SyslogLogger() = default;

}  // namespace norvane
