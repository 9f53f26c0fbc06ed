#include "client/status/journalctl.h"

#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/base/html.h"
#include "client/base/process.h"
#include "client/base/string.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

using Json = nlohmann::json;

// The journal-trusted fields (one leading underscore) that kJson keeps.
const std::set<std::string> kJsonTrustedFields = {"_SOURCE_REALTIME_TIMESTAMP", "_PID", "_BOOT_ID"};

class SystemdJournal : public JournalHandle {
 public:
  explicit SystemdJournal(sd_journal* journal) : journal_(journal) {}
  ~SystemdJournal() override { sd_journal_close(journal_); }
  SystemdJournal(const SystemdJournal&) = delete;
  SystemdJournal& operator=(const SystemdJournal&) = delete;

  int AddMatch(const std::string& match) override {
    return sd_journal_add_match(journal_, match.data(), match.size());
  }
  int SeekRealtimeUsec(uint64_t usec) override {
    return sd_journal_seek_realtime_usec(journal_, usec);
  }
  int SeekTail() override { return sd_journal_seek_tail(journal_); }
  int PreviousSkip(uint64_t skip) override { return sd_journal_previous_skip(journal_, skip); }
  int Next() override { return sd_journal_next(journal_); }
  void RestartData() override { sd_journal_restart_data(journal_); }
  int EnumerateAvailableData(std::string_view* field) override {
    const void* data = nullptr;
    size_t length = 0;
    const int result = sd_journal_enumerate_available_data(journal_, &data, &length);
    if (result > 0) *field = std::string_view(static_cast<const char*>(data), length);
    return result;
  }
  int GetRealtimeUsec(uint64_t* usec) override {
    return sd_journal_get_realtime_usec(journal_, usec);
  }
  int GetMonotonicUsec(uint64_t* usec, std::string* boot_id) override {
    sd_id128_t id;
    const int result = sd_journal_get_monotonic_usec(journal_, usec, &id);
    if (result >= 0) {
      char text[SD_ID128_STRING_MAX];
      *boot_id = sd_id128_to_string(id, text);
    }
    return result;
  }
  int GetCursor(std::string* cursor) override {
    char* text = nullptr;
    const int result = sd_journal_get_cursor(journal_, &text);
    if (result >= 0 && text != nullptr) *cursor = text;
    free(text);
    return result;
  }

 private:
  sd_journal* journal_;
};

int OpenSystemdJournal(std::unique_ptr<JournalHandle>* journal) {
  sd_journal* handle = nullptr;
  const int result = sd_journal_open(&handle, SD_JOURNAL_LOCAL_ONLY);
  if (result < 0) return result;
  *journal = std::make_unique<SystemdJournal>(handle);
  return 0;
}

std::atomic<JournalOpenFunction> open_function{&OpenSystemdJournal};

// Whether kJson keeps the field `name`: not the journal's address fields (two underscores) and
// of its trusted fields (one underscore) only those of kJsonTrustedFields.
bool KeptInShortJson(const std::string& name) {
  if (name.size() < 2 || name[0] != '_') return true;
  if (name[1] == '_') return false;
  return kJsonTrustedFields.count(name) != 0;
}

// The matches of GetLog's filters, in the order they are added.
std::vector<std::string> BuildMatches(bool own_software_only, int pid,
                                      const std::string& service_uuid, int max_priority,
                                      bool kernel_only) {
  std::vector<std::string> matches;
  if (!service_uuid.empty()) matches.push_back("NORVANE_SERVICE_UUID=" + service_uuid);
  if (pid > 0) matches.push_back("_PID=" + std::to_string(pid));
  if (own_software_only) matches.push_back("SOFTWARE=norvane");
  if (kernel_only) matches.push_back("_TRANSPORT=kernel");
  for (int priority = 0; priority <= max_priority; ++priority) {
    matches.push_back("PRIORITY=" + std::to_string(priority));
  }
  return matches;
}

// The current entry as a record; std::nullopt (logged) when its address fields are wanted and
// cannot be read.
std::optional<Json> ReadRecord(JournalHandle* journal, Journalctl::JsonType json_type) {
  Json record = Json::object();
  journal->RestartData();
  std::string_view field;
  while (journal->EnumerateAvailableData(&field) > 0) {
    const size_t equals = field.find('=');
    if (equals == std::string_view::npos) {
      LOG(INFO) << "Failed to split a log field " << field;
      continue;
    }
    std::string name(field.substr(0, equals));
    if (json_type == Journalctl::kJson && !KeptInShortJson(name)) continue;
    record[std::move(name)] = std::string(field.substr(equals + 1));
  }
  if (json_type == Journalctl::kJson) return record;
  uint64_t realtime_usec = 0;
  uint64_t monotonic_usec = 0;
  std::string boot_id;
  std::string cursor;
  int result = journal->GetRealtimeUsec(&realtime_usec);
  if (result >= 0) result = journal->GetMonotonicUsec(&monotonic_usec, &boot_id);
  if (result >= 0) result = journal->GetCursor(&cursor);
  if (result < 0) {
    LOG(INFO) << "Failed to get systemd internal log fields " << ErrnoToString(-result);
    return std::nullopt;
  }
  record["__REALTIME_TIMESTAMP"] = std::to_string(realtime_usec);
  record["__MONOTONIC_TIMESTAMP"] = std::to_string(monotonic_usec);
  record["__BOOT_ID"] = boot_id;
  record["__CURSOR"] = cursor;
  return record;
}

// The level class of the message's element.
const char* LevelClass(int level) {
  switch (level) {
    case 0:
      return "emerg";
    case 3:
      return "error";
    case 4:
      return "warning";
    case 6:
      return "info";
    default:
      return "other";
  }
}

// Appends the rendering of one record line to `out`. Throws on a line that cannot be rendered;
// what was appended before the failure stays.
void RenderEntry(const std::string& line, bool html, std::string* out) {
  std::string text = line;
  if (!text.empty() && text.back() == ',') text.pop_back();
  const Json record = Json::parse(text);
  const auto timestamp = record.contains("_SOURCE_REALTIME_TIMESTAMP")
                             ? record.find("_SOURCE_REALTIME_TIMESTAMP")
                             : record.find("__REALTIME_TIMESTAMP");
  if (timestamp == record.end()) return;
  const int64_t usec = std::stoll(timestamp->get<std::string>());
  int64_t thread_id = 0;
  if (record.contains("TID")) {
    thread_id = std::stol(record["TID"].get<std::string>());
  } else if (record.contains("_PID")) {
    thread_id = std::stol(record["_PID"].get<std::string>());
  }
  const int level = std::stoi(record.at("PRIORITY").get<std::string>());
  const std::string identifier = record.value("SYSLOG_IDENTIFIER", std::string());
  std::optional<std::string> short_version;
  if (record.contains("NORVANE_SHORT_VERSION")) {
    short_version = record["NORVANE_SHORT_VERSION"].get<std::string>();
  }
  auto escaped = [html](const std::string& value) { return html ? EscapeHtml(value) : value; };

  if (html) *out += "<div class=\"logmessage\"><div class=\"metadata\"><pre>";
  *out += escaped(FormatLogPrefix(usec / 1000000, usec % 1000000, static_cast<uint64_t>(thread_id),
                                  short_version, identifier, level));
  if (html) {
    *out += "</pre><div class=\"fullmessage\"><pre>";
    for (const auto& [name, value] : record.items()) {
      if (name == "MESSAGE" || name == "__CURSOR") continue;
      *out += escaped(name) + ": " + escaped(value.get<std::string>()) + "\n";
    }
    *out += "</pre></div></div><pre class=\"";
    *out += LevelClass(level);
    *out += "\">";
  }
  const Json& message = record.at("MESSAGE");
  if (message.is_string()) {
    *out += escaped(message.get<std::string>());
  } else {
    *out += escaped("JOURNALD MESSAGE IS NOT A STRING: " + std::string(message.type_name()) +
                    ", from " + line);
  }
  if (html) *out += "</pre></div>";
  *out += "\n";
}

}  // namespace

JournalOpenFunction SetJournalOpenFunction(JournalOpenFunction open) {
  return open_function.exchange(open != nullptr ? open : &OpenSystemdJournal);
}

std::string Journalctl::GetLog(int64_t max_entries, bool own_software_only, JsonType json_type,
                               bool html, int pid, const std::string& service_uuid,
                               int max_priority, bool kernel_only, int64_t since_usec) {
  std::unique_ptr<JournalHandle> journal;
  const int opened = open_function.load()(&journal);
  if (opened < 0 || journal == nullptr) {
    LOG(WARNING) << "Failed to open journal " << ErrnoToString(-opened);
    return "";
  }
  for (const std::string& match :
       BuildMatches(own_software_only, pid, service_uuid, max_priority, kernel_only)) {
    if (const int result = journal->AddMatch(match); result < 0) {
      LOG(INFO) << "Failed to add matches for journal " << ErrnoToString(-result);
      return "";
    }
  }
  int positioned = 0;
  // After stepping back from the tail the journal stands on the oldest entry to show; moving on
  // with Next first would skip it.
  bool on_first_entry = false;
  if (since_usec > 0) {
    positioned = journal->SeekRealtimeUsec(static_cast<uint64_t>(since_usec));
  } else if (max_entries >= 1) {
    positioned = journal->SeekTail();
    if (positioned >= 0) positioned = journal->PreviousSkip(static_cast<uint64_t>(max_entries));
    on_first_entry = positioned > 0;
  }
  if (positioned < 0) {
    LOG(ERROR) << "Failed to seek journal " << ErrnoToString(-positioned);
    return "";
  }
  auto advance = [&journal, &on_first_entry] {
    if (!on_first_entry) return journal->Next() > 0;
    on_first_entry = false;
    return true;
  };

  const bool json = json_type != kNoJson;
  const int indent = json ? 2 : -1;
  std::string text = json ? "[\n" : "";
  bool first = true;
  for (int64_t counter = 0; !(max_entries > 0 && counter >= max_entries) && advance(); ++counter) {
    const std::optional<Json> record = ReadRecord(journal.get(), json_type);
    if (!record) continue;
    if (!first) text += json ? ",\n" : "\n";
    first = false;
    text += record->dump(indent, ' ', false, Json::error_handler_t::replace);
  }
  if (!json) return RenderEntries(text, html);
  text += "\n]";
  return html ? "<pre>" + EscapeHtml(text) + "</pre>" : text;
}

std::string Journalctl::RenderEntries(const std::string& lines, bool html) {
  std::string out;
  for (const std::string& line : SplitString(lines, "\n")) {
    try {
      RenderEntry(line, html, &out);
    } catch (const std::exception& e) {
      LOG(INFO) << "Failed to parse journalctl log entry: " << e.what() << "\n" << line;
    }
  }
  return out;
}

}  // namespace norvane
