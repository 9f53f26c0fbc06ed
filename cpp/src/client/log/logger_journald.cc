/*
 * Turns each message of level 0 to 6 into one set of NAME=value texts and hands the set to the
 * journal in a single call. The constructor prepares the fields that stay the same for a sink's
 * lifetime; Log builds the rest as locals, points an iovec array at them and calls the function
 * held in journal_send. That pointer is shared by every JournaldLogger, so replacing it redirects
 * them together.
 */
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <array>

#include "client/base/process.h"
#include "client/base/version.h"
#include "client/log/logger.h"

namespace norvane {

namespace {

constexpr const char* kUnknownCategory = "NORVANE_CATEGORY=unknown";
constexpr std::string_view kSoftwareField = "SOFTWARE=norvane";

// Never null: it starts as sd_journal_sendv and SetJournalSendFunction turns nullptr back into
// that, so Log calls it untested.
std::atomic<JournalSendFunction> journal_send{&sd_journal_sendv};

}  // namespace

JournalSendFunction SetJournalSendFunction(JournalSendFunction send) {
  return journal_send.exchange(send != nullptr ? send : &sd_journal_sendv);
}

JournaldLogger::JournaldLogger(const std::string& service_type, const std::string& service_uuid,
                               const std::string& mount_point)
    : service_uuid_field_("NORVANE_SERVICE_UUID=" + service_uuid),
      mount_point_field_("NORVANE_MOUNTPOINT=" + mount_point),
      service_type_field_("NORVANE_SERVICE_TYPE=" + service_type),
      syslog_identifier_field_("SYSLOG_IDENTIFIER=norvane-" + service_type) {}

JournaldLogger::~JournaldLogger() = default;

std::string JournaldLogger::CategoryField(const char* file) {
  if (file == nullptr) {
    return kUnknownCategory;
  }
  std::string_view path(file);
  size_t last_slash = path.rfind('/');
  if (last_slash == std::string_view::npos) {
    return kUnknownCategory;
  }
  // "client/log/logging.cc" is cut to "client/log", whose last part gives "log". "log/logging.cc"
  // is cut to "log", which has no slash left, and gives "unknown".
  std::string_view directory = path.substr(0, last_slash);
  size_t directory_slash = directory.rfind('/');
  if (directory_slash == std::string_view::npos) {
    return kUnknownCategory;
  }
  return "NORVANE_CATEGORY=" + std::string(directory.substr(directory_slash + 1));
}

void JournaldLogger::Log(LogLevel level, const char* file, const char* function, int32_t line,
                         const std::string& prefix, const std::string& message,
                         const std::string& dumped_objects) {
  if (level > kLogInfo) {
    return;
  }
  const std::string category = CategoryField(file);
  const std::string message_field = "MESSAGE=" + message;
  const std::string priority_field = "PRIORITY=" + std::to_string(level);
  const std::string version_field = "NORVANE_VERSION=" + GetFullVersion();
  const std::string short_version_field = "NORVANE_SHORT_VERSION=" + GetShortVersion();
  const std::string thread_field = "TID=" + std::to_string(GetThreadId());
  // Declared outside the `if` below because `fields` keeps a view into it until the record is
  // sent.
  std::string dumped_field;

  // No static texts here: records are also sent while static objects are being destroyed.
  std::array<std::string_view, 12> fields = {category,
                                             message_field,
                                             priority_field,
                                             mount_point_field_,
                                             service_uuid_field_,
                                             service_type_field_,
                                             syslog_identifier_field_,
                                             version_field,
                                             short_version_field,
                                             kSoftwareField,
                                             thread_field,
                                             std::string_view()};
  // The twelfth slot is reserved for the dumped objects: count starts at 11 and becomes 12 only
  // when there are some, so the empty view is never sent.
  size_t count = fields.size() - 1;
  if (!dumped_objects.empty()) {
    dumped_field = "DUMPED_OBJECTS_JSON=" + dumped_objects;
    fields[count++] = dumped_field;
  }
  std::array<iovec, 12> vectors;
  for (size_t i = 0; i < count; ++i) {
    // The vectors borrow the bytes, so the local strings must live until the send call returns.
    vectors[i].iov_base = const_cast<char*>(fields[i].data());
    vectors[i].iov_len = fields[i].size();
  }
  // The journal may be absent (containers, tests); a record that cannot be sent is dropped.
  journal_send.load(std::memory_order_relaxed)(vectors.data(), static_cast<int>(count));
}

}  // namespace norvane
