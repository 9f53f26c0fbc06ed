// What the "/oft" page shows of one open file: its row of the Files table and its object of the
// JSON export.

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/base/clock.h"
#include "client/base/format.h"
#include "client/base/html.h"
#include "client/oft/open_file_info.h"
#include "client/oft/pattern_detector_status.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace norvane {

namespace {

using json = nlohmann::json;

// SYSTEM_V_FCNTL open flags that the page names.
constexpr int32_t kODirect = 262144;
// Both values are single bits (262144 is bit 18, 16 is bit 4), so each is tested on its own with &
// against the same word: open flags of 262160 name both.
constexpr int32_t kOSync = 16;

// Fixes the second argument of FormatBytes for every byte figure of the row and the detector
// table. The level tables pass the same 2 themselves, so a change here alone makes the two parts
// of the page differ.
std::string Bytes(int64_t bytes) {
  return FormatBytes(bytes, 2);
}

// The analysis table of a detector, written row by row: four columns (handle, stream number,
// label, value). A label/value row continues the row that the handle or stream cells opened,
// or opens its own with an empty two-column cell.
class DetailTable {
 public:
  // The stream is borrowed and must outlive the table; RenderDetectorJson makes one table per
  // handle on its own local stream.
  explicit DetailTable(std::ostringstream* out) : out_(out) {}

  // To be called right after the cells that open a stream's row are written, so that the first
  // detail lands on that row. Without the call the next detail would start a second row and leave
  // the opened one unfinished.
  void StartStream() { first_row_ = true; }
  // `value` is markup: the caller escapes the outside text in it.
  void AppendDetailRow(const std::string& label, const std::string& value) {
    // The first detail after StartStream uses up the flag. Later ones begin with a cell two
    // columns wide, which together with label and value keeps the row at four columns.
    if (first_row_) {
      first_row_ = false;
    } else {
      *out_ << "<tr><td colspan=\"2\"></td>";
    }
    *out_ << "<td>" << label << ":</td>"
          << "<td>" << value << "</td>"
          << "</tr>";
  }

 private:
  std::ostringstream* const out_;
  // True only between StartStream and the first detail, that is, while a row is open and waiting
  // for its label and value.
  bool first_row_ = false;
};

// The detail rows of one stream of the detector's JSON. Throws the JSON library's errors for
// missing keys and values of other types.
void AppendStreamRows(const json& stream, DetailTable* table) {
  // The age is taken against the system clock, with the stored milliseconds scaled to nanoseconds:
  // at 5,000,000,000 ns, a timestamp of 3000 ms gives 2,000,000,000 ns, two seconds ago.
  const int64_t now_ns = GetClock()->SystemCoarseNowNs();
  const int64_t last_access_ms = stream.at("last_access_timestamp_ms").get<int64_t>();
  table->AppendDetailRow(
      "Last Activity", FormatDurationCompact(now_ns - last_access_ms * 1000000, false, 0) + " ago");
  // Text values are escaped here because AppendDetailRow writes its value unchanged. This key and
  // the offsets below are required: at() throws when one is missing.
  table->AppendDetailRow("Pattern", EscapeHtml(stream.at("access_pattern").get<std::string>()));
  table->AppendDetailRow("Tracked Range",
                         Bytes(stream.at("start_offset").get<int64_t>()) + " - " +
                             Bytes(stream.at("current_offset").get<int64_t>()) + " (" +
                             Bytes(stream.at("tracked_bytes").get<int64_t>()) + ")");
  // A missing or null analysis only drops these rows. Once it is an object, though, the members
  // read from an existing entry are required and throw when absent.
  if (stream.contains("analysis") && stream.at("analysis").is_object()) {
    const json& analysis = stream.at("analysis");
    if (analysis.contains("access_percent")) {
      // Only the first entry is shown. The checked at(0) turns an empty array into an exception
      // instead of an invalid read.
      const json& first = analysis.at("access_percent").at(0);
      table->AppendDetailRow(
          "Access Percent", std::to_string(first.at("percent").get<int32_t>()) +
                                "% calculated at " + Bytes(first.at("range_start").get<int64_t>()) +
                                " size " + Bytes(first.at("range_bytes").get<int64_t>()));
    }
    if (analysis.contains("matched_rule")) {
      table->AppendDetailRow("Pattern Rule",
                             EscapeHtml(analysis.at("matched_rule").at("name").get<std::string>()));
    }
  }
  // From here on each figure is optional by itself. contains() tests for presence only, so a key
  // that holds null is not skipped: get() throws a type error for it, and the whole analysis of
  // this file gives way to the error text.
  if (stream.contains("average_io_latency_ns")) {
    table->AppendDetailRow("IO Latency",
                           FormatDuration(stream.at("average_io_latency_ns").get<int64_t>()));
  }
  if (stream.contains("average_prefetch_latency_ns")) {
    table->AppendDetailRow("Prefetch Latency",
                           FormatDuration(stream.at("average_prefetch_latency_ns").get<int64_t>()));
  }
  // A byte amount, unlike the horizons of the read-ahead windows, which the export labels as
  // objects.
  if (stream.contains("prefetch_horizon")) {
    table->AppendDetailRow("Prefetch amount", Bytes(stream.at("prefetch_horizon").get<int64_t>()));
  }
  if (stream.contains("bytes_per_second")) {
    table->AppendDetailRow("Rate", Bytes(stream.at("bytes_per_second").get<int64_t>()) + "/s");
  }
  if (stream.contains("estimated_consumer_demand_bytes_per_second")) {
    table->AppendDetailRow(
        "Estimated consumer rate",
        Bytes(stream.at("estimated_consumer_demand_bytes_per_second").get<int64_t>()) + "/s");
  }
}

// The access-pattern analysis of the detector's JSON `j`. Throws the JSON library's errors.
std::string RenderDetectorJson(const json& j) {
  // Everything is written to a local stream and handed out only at the end, so an exception from
  // any nesting level leaves no half-written table in the page.
  std::ostringstream out;
  if (j.is_object()) {
    if (j.contains("write_sync_percent")) {
      out << "Writes followed by sync: " << j.at("write_sync_percent").get<int32_t>() << "%<br/>";
    }
    if (j.contains("write_sync_interleaved")) {
      out << "Categorized write/sync as: "
          << EscapeHtml(j.at("write_sync_interleaved").get<std::string>()) << "<br/>";
    }
  }
  out << "<b>IO Streams</b><br/>"
      << "<table class=\"mainTable pattern_detector_table\">";
  // A detector with nothing to show answers null; a detector without streams has no key.
  const json* directions = nullptr;
  // A `streams` key holding null counts as no streams, and the page then shows an empty table. The
  // presence test comes first because at() throws for a missing key.
  if (j.is_object() && j.contains("streams") && !j.at("streams").is_null()) {
    directions = &j.at("streams");
  } else if (!j.is_null() && !j.is_object()) {
    // A state that is no object: at() throws the library's type error.
    directions = &j.at("streams");
  }
  if (directions != nullptr) {
    // get_ref throws when the value is not an object, so a wrong shape ends in the fallback text.
    // The library's default object is a sorted map, which keeps directions and handles in the same
    // order from one request to the next.
    for (const auto& [direction, handles] : directions->get_ref<const json::object_t&>()) {
      for (const auto& [handle, streams] : handles.get_ref<const json::object_t&>()) {
        out << "<tr><td>fh " << EscapeHtml(handle) << " (" << EscapeHtml(direction) << "):</td>";
        // A handle whose streams are all idle has null in place of the array.
        const json::array_t empty;
        // Both branches are const arrays of one type, so this binds to the array in place without
        // copying it; `empty` therefore has to live as long as `list`.
        const json::array_t& list =
            streams.is_null() ? empty : streams.get_ref<const json::array_t&>();
        DetailTable table(&out);
        int n = 0;
        for (const json& stream : list) {
          ++n;
          // The handle cell has already opened the row of the first stream. From the second on, a
          // new row starts with a blank handle cell, so two streams show as s1 beside the handle
          // and s2 below it.
          if (n > 1) {
            out << "<tr>"
                << "<td></td>";
          }
          out << "<td>s" << n << ":</td>";
          table.StartStream();
          AppendStreamRows(stream, &table);
        }
        if (list.empty()) {
          out << "<td colspan=\"3\">No active stream</td>";
        }
      }
    }
  }
  out << "</table>";
  return out.str();
}

// The export's name of a window's pattern.
const char* WindowPatternName(AccessPattern pattern) {
  // There is no default label, so compilers that warn about unhandled enumerators point here when
  // one is added. A value outside the enumerators leaves the switch and is exported as "unknown".
  switch (pattern) {
    case AccessPattern::Undecided:
      return "undecided";
    case AccessPattern::Random:
      return "random";
    case AccessPattern::ExpectingSequential:
      return "expecting-sequential";
    case AccessPattern::Sequential:
      return "sequential";
  }
  return "unknown";
}

}  // namespace

// Two sequential windows with horizons 4 and 8 give "[ sequential(4), sequential(8) ]"; without
// windows only the brackets remain.
std::string OpenFileInfo::FormatAccessPatternsUnmutexed() const {
  std::string text = "[ ";
  for (size_t j = 0; j < access_patterns_.size(); ++j) {
    const AccessPattern pattern = access_patterns_[j];
    switch (pattern) {
      case AccessPattern::Undecided:
      case AccessPattern::Random:
      case AccessPattern::ExpectingSequential:
        text += AccessPatternToString(pattern);
        break;
      case AccessPattern::Sequential:
        // The horizon is looked up by the pattern's position without a bounds check, so the two
        // vectors must stay equally long.
        text += "sequential(" + std::to_string(prefetch_horizons_[j]) + ")";
        break;
    }
    if (j + 1 < access_patterns_.size()) {
      text += ", ";
    }
  }
  return text + " ]";
}

// The timeout belongs to the list as a whole and is printed once. Without locks it is not shown,
// even if one is stored.
std::string OpenFileInfo::FormatLocksUnmutexed() const {
  if (locks_.empty()) {
    return "none";
  }
  std::string text = "<br />Timeout: " + EscapeHtml(FormatWallTimeMs(lock_timeout_ms_)) + "<br />";
  for (const osd::Lock& lock : locks_) {
    text += "[ <br />";
    // The namespace is a value name generated by protobuf, a plain identifier, and goes in
    // unescaped; the owner is free text and has to be escaped.
    text += "&nbsp; namespace: " + osd::Lock::LockNamespace_Name(lock.lock_namespace()) + "<br />";
    text += "&nbsp; owner: " + EscapeHtml(lock.owner_id()) + "<br />";
    text += "&nbsp; offset: " + std::to_string(lock.offset()) + "<br />";
    text += "&nbsp; length: " + std::to_string(lock.length()) + "<br />";
    text += std::string("&nbsp; exclusive: ") + (lock.exclusive() ? "true" : "false") + "<br />";
    text += " ] <br />";
  }
  return text;
}

std::string OpenFileInfo::FormatEncryptionUnmutexed() const {
  // The null test has to come first, since there is no context before the first
  // SetEncryptionContext. A context without a method reads the same as none.
  if (encryption_ == nullptr || !encryption_->has_file_encryption_method()) {
    return "Not encrypted";
  }
  return pbrpc::FileEncryptionMethod_Name(encryption_->file_encryption_method()) + ", " +
         pbrpc::FileEncryptionContext::FileKeyOwner_Name(encryption_->key_owner()) + " keys";
}

std::string OpenFileInfo::RenderPatternDetectorTableUnmutexed() const {
  // The record holds the detector weakly; locking it here keeps it alive until its state has been
  // rendered, even if its owner lets go meanwhile.
  const std::shared_ptr<PatternDetectorStatus> detector = pattern_detector_.lock();
  if (detector == nullptr) {
    return "PatternDetector already destroyed";
  }
  try {
    // ToJson runs with this record's `mutex_` held, so the detector must not call accessors of the
    // record that take it.
    return RenderDetectorJson(detector->ToJson());
  } catch (const json::exception& e) {
    // The detector's state is shown from its JSON; a state of another shape loses the analysis
    // of this file only.
    return "Access pattern analysis unavailable: " + EscapeHtml(e.what());
  }
}

// `mutex_` is held for the whole row, so the guarded fields shown belong to one moment, and
// setters of this file wait meanwhile. The counters raised by StartIo take no lock and may move
// while the row is built.
bool OpenFileInfo::AppendStatusRow(const OpenFileRowContext& context, std::string* out) const {
  MutexLock lock(&mutex_);
  // Decided before anything is appended: `*out` already holds the rows of other files, and the
  // caller counts a row only on true.
  if (GetOpenFiles() == 0) {
    return false;
  }
  const int64_t last_access_ms = GetLastAccessMs().get();
  if (GetOpenFiles() == 0 && last_access_ms > 0 && last_access_ms < context.cutoff_ms) {
    return false;
  }

  std::string expiry;
  // Both are wall-clock milliseconds. Expired times must be sorted out first, because a negative
  // difference would become a huge number in the unsigned cast below. An expiration that was never
  // set is 0 and shows as expired.
  if (capability_expiration_ms_ < context.wall_ms) {
    expiry = "EXPIRED";
  } else {
    // Fractions of a second are cut before scaling to nanoseconds: 90,500 ms left become 90 s.
    const uint64_t seconds =
        static_cast<uint64_t>(capability_expiration_ms_ - context.wall_ms) / 1000;
    expiry = FormatDuration(static_cast<int64_t>(seconds) * 1000000000);
  }
  // Both times are monotonic here, so a step of the wall clock does not distort the age.
  const int64_t since_update_s = (context.steady_ms - capability_update_ms_) / 1000;
  const std::string last_update = FormatDuration(since_update_s * 1000000000) + " ago";

  std::string& row = *out;
  row += "<tr class=\"mainTable\">";

  // File ID: identity, layout, erasure-coding texts, locks, encryption.
  const std::shared_ptr<HierarchicalCounter> parent = GetParent();
  row += "<td>" + EscapeHtml(key_) + "<br>Filename: " + EscapeHtml(GetName()) +
         "<br>Relative path: " + (parent != nullptr ? EscapeHtml(parent->GetName()) : "") +
         "<br>Layout: <br>";
  if (layout_ != nullptr) {
    for (int i = 0; i < layout_->segment_size(); ++i) {
      row += std::to_string(i) + ": ";
      // Each stripe gets its own brackets: segment 0 with two stripes on devices 1, 2 and 3, 4
      // reads "0: [1, 2][3, 4]".
      for (const auto& stripe : layout_->segment(i).stripe()) {
        row += "[";
        for (int d = 0; d < stripe.device_id_size(); ++d) {
          if (d > 0) row += ", ";
          row += std::to_string(stripe.device_id(d));
        }
        row += "]";
      }
      row += "<br>";
      // A state on any one segment brings these lines for every segment of the layout; leases
      // alone do not. The segment's index is the key in both maps, and the headings are written
      // only with segment 0.
      if (!ec_states_.empty()) {
        if (i == 0) row += "EC State<br>";
        auto state = ec_states_.find(i);
        row += "&nbsp;&nbsp;&nbsp;" +
               (state != ec_states_.end() ? EscapeHtml(state->second) : std::string()) + "<br>";
        if (i == 0) row += "EC Lease<br>";
        // A lease stored as an empty text reads the same as no lease at all.
        auto lease = ec_leases_.find(i);
        row += "&nbsp;&nbsp;&nbsp;" +
               (lease != ec_leases_.end() && !lease->second.empty() ? EscapeHtml(lease->second)
                                                                    : "No lease information") +
               "<br>";
      }
    }
  }
  row += "<br>Locks: " + FormatLocksUnmutexed() + "<br>Encryption: " + FormatEncryptionUnmutexed() +
         "</td>";

  // Application Mode.
  row += "<td>" + EscapeHtml(access_mode_);
  // ToJson tests the same two bits for its flag list, so another flag to be named has to be added
  // in both places.
  if ((open_flags_ & kODirect) != 0) row += ", O_DIRECT";
  if ((open_flags_ & kOSync) != 0) row += ", O_SYNC";
  row += "</td>";

  // Effective IO settings: markup built from the policy's value names.
  row += "<td>" + io_policy_text_ + "</td>";

  // IO.
  row += "<td>" + Bytes(GetCount(kThroughput)) + " (" + Bytes(GetRate(kThroughput)) + "/s, " +
         std::to_string(GetRate(kIops)) + " IOPS)<br>" + std::to_string(GetInFlight()) +
         " IO operations in flight (max: " + std::to_string(GetMaxInFlight()) + ")<br>";
  if (GetOpenFiles() < 1) row += "(closed)";
  row += "</td>";

  // Access Capability.
  row += "<td>expires in " + expiry + ", last update " + last_update;
  if (!last_update_error_.empty()) {
    row += "<br>Last update error: " + EscapeHtml(last_update_error_);
  }
  row += "</td>";

  // Workload Pattern.
  if (has_pattern_detector_) {
    // Once a detector was set, it decides this cell for good: after its destruction the cell says
    // so and does not fall back to the window patterns.
    row += "<td>" + RenderPatternDetectorTableUnmutexed() + "</td>";
  } else {
    row += "<td>Access pattern: " + FormatAccessPatternsUnmutexed() +
           "<br>Access pattern changes: " + std::to_string(pattern_changes_.load()) + "</td>";
  }
  row += "</tr>\n";
  return true;
}

// Makes no check of the open count; GenerateJson leaves out closed files before calling. `mutex_`
// stays held through the final dump.
std::string OpenFileInfo::ToJson() const {
  MutexLock lock(&mutex_);
  json object;
  object["file_id"] = key_;
  const std::shared_ptr<HierarchicalCounter> parent = GetParent();
  // Without a parent the value is an explicit null, so the key is there for every file.
  object["path"] = parent != nullptr ? json(parent->GetName()) : json(nullptr);
  object["name"] = GetName();
  // Indexing a null value with a key turns it into an object, which is how the nested groups come
  // into being here and below.
  object["access"]["mode"] = access_mode_;
  // Made as an array from the start: a default value would export an empty lock list as null.
  json locks = json::array();
  for (const osd::Lock& held : locks_) {
    // The library reads a brace list made up only of pairs that start with a string as an object,
    // so this appends one object per lock.
    locks.push_back({{"exclusive", held.exclusive()},
                     {"length", held.length()},
                     {"namespace", osd::Lock::LockNamespace_Name(held.lock_namespace())},
                     {"offset", held.offset()},
                     {"owner", held.owner_id()}});
  }
  object["locks"] = std::move(locks);
  json& statistics = object["statistics"];
  statistics["rate"]["bytes"] = GetRate(kThroughput);
  statistics["rate"]["operations"] = GetRate(kIops);
  statistics["total"]["bytes"] = GetCount(kThroughput);
  statistics["total"]["operations"] = GetCount(kIops);
  statistics["in_flight"]["operations"] = GetInFlight();
  statistics["in_flight"]["max_operations"] = GetMaxInFlight();
  json flags = json::array();
  if ((open_flags_ & kODirect) != 0) flags.push_back("O_DIRECT");
  if ((open_flags_ & kOSync) != 0) flags.push_back("O_SYNC");
  object["effective_io_flags"] = std::move(flags);
  // The shape of `pattern` depends on its source: the detector's own JSON, or an array of windows
  // for a file that never had one. When the detector is gone, or there are no windows, the key is
  // missing.
  if (has_pattern_detector_) {
    if (const std::shared_ptr<PatternDetectorStatus> detector = pattern_detector_.lock()) {
      object["access"]["pattern"] = detector->ToJson();
    }
  } else if (!access_patterns_.empty()) {
    json windows = json::array();
    for (size_t j = 0; j < access_patterns_.size(); ++j) {
      const AccessPattern pattern = access_patterns_[j];
      // The other two patterns export a horizon of 0 whatever is stored: a random window with a
      // stored 8 gives 0.
      const bool has_horizon =
          pattern == AccessPattern::ExpectingSequential || pattern == AccessPattern::Sequential;
      windows.push_back({{"pattern", WindowPatternName(pattern)},
                         {"prefetch_horizon_objects", has_horizon ? prefetch_horizons_[j] : 0}});
    }
    object["access"]["pattern"] = std::move(windows);
  }
  // Names come from NFS clients and local users: one that is not valid UTF-8 is exported with
  // replacement characters rather than failing the whole document.
  return object.dump(4, ' ', false, json::error_handler_t::replace);
}

}  // namespace norvane
