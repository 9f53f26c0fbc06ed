/*
 * Turns reports from the RPC path into records in a keyed map and renders those records as HTML or
 * JSON. Each recording call checks the mode first, then creates or changes its record in a
 * callback run by the map. RegisterRpcAttempt opens an attempt, CompleteAttempt ends the last one,
 * and RpcCompleted puts the key into one of two queues whose length bounds the finished records.
 * Rendering groups records through GroupOf and fills missing request texts, so viewing the page
 * also changes records. Much of the code reads the last attempt without a check, so every callback
 * that can create a record must add an attempt to it.
 */
#include "client/rpc/channel/rpc_statuspage.h"

#include <algorithm>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/base/clock.h"
#include "client/base/format.h"
#include "client/base/html.h"
#include "client/util/system_probes.h"
#include "client/buffer/buffer_pool.h"
#include "client/rpc/wire/client_request_data.h"
#include "pbrpc/RPC.pb.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/rpc/channel/rpc_constants.h"
#include "client/sync/concurrent_hashmap-inl.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

// An RPC in flight for longer than this counts as stuck.
constexpr int64_t kStuckAgeNs = 3600LL * 1000 * 1000 * 1000;

// Shown when CompleteAttempt reports an error for an RPC that has no record yet, as happens to a
// first attempt in the retried mode.
constexpr char kTargetOfFailedFirstAttempt[] = "unknown target";
constexpr char kTargetOfStuckMarker[] = "unknown";

// The switchable modes in page order: sub-path, label and description.
struct ModeRow {
  RpcStatusVerbosity mode;
  // Without the leading slash: the page puts "/rpc/" in front for its links, while SwitchMode and
  // ChangesState compare with "/off", "/retried" and so on. A changed entry must change there too.
  const char* sub_path;
  const char* label;
  const char* description;
};
// A mode value that has no row here is still valid; the page then shows all four rows as links and
// none in bold.
constexpr ModeRow kModeRows[] = {
    {kRpcStatusOff, "off", "disabled", "All recording of RPCs is disabled"},
    {kRpcStatusRetried, "retried", "retried", "RPCs are recorded that were retried at least once"},
    {kRpcStatusOnDemand, "ondemand", "on-demand",
     "All RPCs are recorded with limited details which are filled on demand (page generation)"},
    {kRpcStatusVerbose, "verbose", "everything", "All RPCs are recorded with full detail"},
};

// Flips every element of class rpc_protobuf below `protobufs` between preformatted and one-line
// display.
constexpr char kToggleLoop[] =
    "for (i = 0; i != protobufs.length; i++) {  if (protobufs[i].style.whiteSpace === 'pre') {"
    "    protobufs[i].style.whiteSpace = 'nowrap';"
    "    protobufs[i].style.backgroundColor = 'rgb(255,255,255)';  } else {"
    "    protobufs[i].style.whiteSpace = 'pre';"
    "    protobufs[i].style.backgroundColor = 'rgb(240,240,240)';  }}return false;";

// The script goes into an onclick attribute in double quotes, so it may contain single quotes
// only. Its closing "return false" keeps the click from following the "#" link.
std::string PageToggle() {
  return std::string("var protobufs = document.getElementsByClassName('rpc_protobuf');") +
         kToggleLoop;
}

// Here `this` is the clicked link, so only the protobuf blocks inside that link change, not those
// of the whole page.
std::string BlockToggle() {
  return std::string("var protobufs = this.getElementsByClassName('rpc_protobuf');") + kToggleLoop;
}

std::string MaskedText(const google::protobuf::Message& message) {
  return rpc::MessageToStringWithoutSecrets(message, /*single_line=*/false);
}

std::string HeaderText(const RpcStatusInfo& info) {
  return info.request_data == nullptr ? std::string() : MaskedText(info.request_data->header());
}

uint32_t InterfaceId(const RpcStatusInfo& info) {
  return info.request_data == nullptr ? 0 : info.request_data->interface_id();
}

uint32_t ProcId(const RpcStatusInfo& info) {
  return info.request_data == nullptr ? 0 : info.request_data->proc_id();
}

// The values index the arrays `groups` and `sections` in GenerateStatusPage, which have four
// entries; a further group needs larger arrays there and a case in GenerateJson.
enum class Group { kStuck, kInFlight, kFinishedWithError, kFinishedSuccess };

// The group of a record on the HTML page (`for_html`) or in the JSON document; the two differ for
// streaming RPCs, which the HTML page never lists as stuck.
Group GroupOf(const RpcStatusInfo& info, const RpcStatusKey& key, int64_t now_ns, bool for_html) {
  if (info.InFlight()) {
    // The age counts from the start of the RPC, not of its last attempt, so retries don't reset
    // it. An RPC begun 3601 s ago whose retry went out 5 s ago is stuck, while one of exactly 3600
    // s is still in flight. A streaming RPC of 3601 s is in flight in the HTML page but stuck in
    // the JSON document.
    const bool old = now_ns - key.start_ns > kStuckAgeNs;
    return old && !(for_html && info.streaming) ? Group::kStuck : Group::kInFlight;
  }
  return info.WithRetriesOrError() ? Group::kFinishedWithError : Group::kFinishedSuccess;
}

// Only `text` is escaped. `label` and `div_class` go into the markup as they are and must be fixed
// texts. The class rpc_protobuf is what the toggle scripts search for.
std::string ProtobufRow(const char* label, const char* div_class, const std::string& text) {
  return std::string("<tr><td>") + label + "</td><td><a href=\"#\" onclick=\"" + BlockToggle() +
         "\"><div class=\"" + div_class + " rpc_protobuf\">" + EscapeHtml(text) +
         "</div></a></td></tr>";
}

// The HTML block of one record. Fills the request text of a record in flight.
std::string RenderBlock(RpcStatusInfo* info) {
  const int64_t now = GetClock()->GetSteadyTimeNs();
  const RpcAttemptInfo& last = info->attempts.back();
  // A waiting attempt is measured up to now. The title's duration runs from the start of the first
  // attempt to this end, pauses between attempts included: attempts from 0 s to 2 s and from 3 s
  // to 4 s give 4 s.
  const int64_t end = last.end_ns != 0 ? last.end_ns : now;
  std::string html = "<div class=\"rpc_title\">" + EscapeHtml(info->name) + " (" +
                     std::to_string(InterfaceId(*info)) + "/" + std::to_string(ProcId(*info)) +
                     (info->streaming ? ", streaming RPC" : "") +
                     ") (duration: " + FormatDuration(end - info->attempts.front().start_ns) +
                     ")</div>";
  html += "<div class=\"rpc_content\"><table>";
  html += ProtobufRow("Header:", "rpc_header", HeaderText(*info));
  // Must come before the request and data size rows, which show only what is already filled.
  // Finished records are left as they are, so a plain success recorded on demand may show no
  // request.
  if (info->InFlight()) {
    info->FillRequestIfEmpty();
  }
  if (!info->request_text.empty()) {
    html += ProtobufRow("Request:", "rpc_request", info->request_text);
  }
  // A size of 0 is shown; only the initial -1, meaning not filled, hides the row.
  if (info->data_size >= 0) {
    html += "<tr><td>Data Size:</td><td>" + std::to_string(info->data_size) + "</td></tr>";
  }
  html += "<tr><td>Attempts(" + std::to_string(info->attempts.size()) +
          "):</td><td><div class=\"rpc_attempts\">";
  int k = 1;
  for (const RpcAttemptInfo& attempt : info->attempts) {
    html += "<a href=\"#\" onclick=\"" + BlockToggle() +
            "\"><div class=\"rpc_attempt rpc_protobuf\">Attempt " + std::to_string(k++) +
            ", CallId " + std::to_string(attempt.call_id) + ": " + EscapeHtml(attempt.target) +
            ", " + FormatWallTimeNs(Clock::SteadyToSystemNs(attempt.start_ns)) + "\n -> ";
    const int64_t timeout_ns = attempt.timeout_ms * 1000000;
    if (attempt.end_ns != 0) {
      html +=
          (attempt.error_text.empty() ? std::string("success") : EscapeHtml(attempt.error_text)) +
          " (duration: " + FormatDuration(attempt.end_ns - attempt.start_ns) + ", timeout " +
          FormatDuration(timeout_ns) + ")\n";
    } else {
      // The time left until the timeout: with a timeout of 15000 ms and a start 4 s ago, this
      // gives 11 s.
      html +=
          "waiting for response, timeout in " + FormatDuration(timeout_ns + attempt.start_ns - now);
    }
    html += "\n</div></a><br/>";
  }
  html += "</div></td></tr>";
  if (!info->response_text.empty()) {
    html += ProtobufRow(info->streaming ? "Last Response:" : "Response:", "rpc_response",
                        info->response_text);
  }
  html += "</table></div>";
  return html;
}

// The JSON object of one record. Fills the request text of a record in flight.
nlohmann::json RecordJson(RpcStatusInfo* info) {
  nlohmann::json record;
  record["name"] = info->name;
  record["header"] = HeaderText(*info);
  record["interface-id"] = InterfaceId(*info);
  record["proc-id"] = ProcId(*info);
  if (info->InFlight()) {
    info->FillRequestIfEmpty();
  }
  if (!info->request_text.empty()) {
    record["request"] = info->request_text;
  }
  if (!info->response_text.empty()) {
    record["response"] = info->response_text;
  }
  nlohmann::json attempts = nlohmann::json::array();
  for (const RpcAttemptInfo& attempt : info->attempts) {
    nlohmann::json entry;
    entry["callid"] = attempt.call_id;
    entry["target"] = attempt.target;
    // Recorded times are steady-clock values, which mean nothing outside this process, so they are
    // converted to system time for the reader.
    entry["start-ns"] = Clock::SteadyToSystemNs(attempt.start_ns);
    // An attempt has either "end-ns" or "request-timeout-ns", so a reader can tell a waiting
    // attempt by the missing end.
    if (attempt.end_ns != 0) {
      entry["end-ns"] = Clock::SteadyToSystemNs(attempt.end_ns);
    } else {
      entry["request-timeout-ns"] = attempt.timeout_ms * 1000000;
    }
    if (!attempt.error_text.empty()) {
      entry["error"] = attempt.error_text;
    }
    attempts.push_back(std::move(entry));
  }
  record["attempts"] = std::move(attempts);
  return record;
}

}  // namespace

// The record shares ownership of the request data, which keeps it alive for as long as the record
// exists and lets the text be printed long after the attempt was registered.
RpcStatusInfo::RpcStatusInfo(const char* name, std::shared_ptr<rpc::ClientRequestData> request_data)
    : name(name), request_data(std::move(request_data)) {
  // Room for a first attempt and one retry without reallocation.
  attempts.reserve(2);
}

void RpcStatusInfo::AddAttempt(uint32_t attempt_call_id, const std::string& attempt_target,
                               int64_t attempt_timeout_ms) {
  RpcAttemptInfo attempt;
  attempt.target = attempt_target;
  // The start of this attempt, taken now; it is independent of the start in the record's key,
  // which belongs to the whole RPC.
  attempt.start_ns = GetClock()->GetSteadyTimeNs();
  attempt.call_id = attempt_call_id;
  attempt.timeout_ms = attempt_timeout_ms;
  attempts.push_back(std::move(attempt));
}

void RpcStatusInfo::FillRequest() {
  if (request_data == nullptr) {
    return;
  }
  // Without a message the text stays empty, so FillRequestIfEmpty tries again on its next call;
  // the data size is taken either way.
  if (request_data->request_message() != nullptr) {
    request_text = MaskedText(*request_data->request_message());
  }
  data_size = request_data->data_size();
}

void RpcStatusInfo::FillRequestIfEmpty() {
  if (request_text.empty()) {
    FillRequest();
  }
}

void RpcStatusInfo::SetResponse(const google::protobuf::Message& response) {
  // Replaces the text of an earlier response, so a streaming RPC keeps only its latest one.
  response_text = MaskedText(response);
  FillRequestIfEmpty();
}

bool RpcStatusInfo::InFlight() const {
  return attempts.back().end_ns == 0;
}

bool RpcStatusInfo::WithRetriesOrError() const {
  // The count matters as well as the error: an RPC that failed once and then succeeded has no
  // error on its last attempt but still belongs to the retried ones.
  return attempts.size() > 1 || !attempts.back().error_text.empty();
}

// Covers the same two fields as operator==, so equal keys hash alike. Two RPCs that start in the
// same nanosecond still differ by call id.
size_t RpcStatusKeyHash::operator()(const RpcStatusKey& key) const {
  const size_t h = std::hash<int64_t>()(key.start_ns);
  return h ^ (std::hash<uint32_t>()(key.call_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

RpcStatusPage* RpcStatusPage::GetInstance() {
  static RpcStatusPage page;
  return &page;
}

// With 8 CPUs the map is given 160 and each queue 80. The map's value stops at 1024, which is
// reached from 52 CPUs on.
RpcStatusPage::RpcStatusPage()
    : StatusServerPage("/rpc", "RPCs"),
      records_(std::min<int64_t>(20LL * GetNumberOfCpus(), 1024)),
      finished_with_retries_(10LL * GetNumberOfCpus()),
      finished_without_retries_(10LL * GetNumberOfCpus()) {
  // The records hold request data whose buffers come from the process-wide pool; the page may
  // only exist while that pool does.
  BufferPool::Global();
}

RpcStatusPage::~RpcStatusPage() = default;

// Applying the value for off stops recording but keeps the existing records and histories, whereas
// a request for "/off" also empties them.
void RpcStatusPage::ApplyConfiguredVerbosity() {
  verbosity_.exchange(static_cast<RpcStatusVerbosity>(rpcStatusPageVerbosity.Get()));
}

void RpcStatusPage::RegisterRpcAttempt(uint32_t call_id, int64_t start_ns, const char* name,
                                       uint32_t attempt_call_id, const std::string& target,
                                       const std::shared_ptr<rpc::ClientRequestData>& request_data,
                                       int64_t timeout_ms) {
  const RpcStatusVerbosity mode = verbosity_.load();
  // A first attempt is sent under the RPC's own call id, so equal ids mean that nothing was
  // retried yet. In the retried mode, RPC 7 sent under id 7 is skipped, and its retry sent under
  // id 9 is recorded.
  if (mode == kRpcStatusOff || (mode == kRpcStatusRetried && attempt_call_id == call_id)) {
    return;
  }
  records_.CreateAndOrUpdate(
      RpcStatusKey{call_id, start_ns},
      [&](RpcStatusInfo* info, bool /*created*/) {
        info->AddAttempt(attempt_call_id, target, timeout_ms);
        // Only the verbose mode prints the request at once. Otherwise the text waits for an error,
        // a stored response or a page view, which saves the printing for most plain successes.
        if (verbosity_.load() == kRpcStatusVerbose) {
          info->FillRequestIfEmpty();
        }
      },
      name, request_data);
}

void RpcStatusPage::CompleteAttempt(uint32_t call_id, int64_t start_ns, const char* name,
                                    const std::shared_ptr<rpc::ClientRequestData>& request_data,
                                    int64_t end_ns, const pbrpc::RPCHeader_ErrorResponse* error) {
  if (verbosity_.load() == kRpcStatusOff) {
    return;
  }
  const RpcStatusKey key{call_id, start_ns};
  // A success only closes a record that exists. In the retried mode a successful first attempt has
  // none, and creating one here would list RPCs that were never retried.
  if (error == nullptr) {
    records_.Find(key, [end_ns](RpcStatusInfo* info) { info->attempts.back().end_ns = end_ns; });
    return;
  }
  records_.CreateAndOrUpdate(
      key,
      [&](RpcStatusInfo* info, bool created) {
        // A new record has no attempts, and attempts.back() on an empty vector is undefined, so
        // one is added first. The reference below is taken after that, since adding may move the
        // elements.
        if (created) {
          info->AddAttempt(call_id, kTargetOfFailedFirstAttempt, 0);
        }
        RpcAttemptInfo& last = info->attempts.back();
        last.end_ns = end_ns;
        last.error_text = MaskedText(*error);
        info->FillRequestIfEmpty();
      },
      name, request_data);
}

void RpcStatusPage::RegisterStuckRpc(uint32_t call_id, int64_t start_ns, const char* name,
                                     const std::shared_ptr<rpc::ClientRequestData>& request_data) {
  if (verbosity_.load() == kRpcStatusOff) {
    return;
  }
  // The added attempt has no end, so the record counts as in flight again even if its previous
  // attempt had ended; GroupOf then decides by age whether it is listed as stuck.
  records_.CreateAndOrUpdate(
      RpcStatusKey{call_id, start_ns},
      [call_id](RpcStatusInfo* info, bool /*created*/) {
        info->AddAttempt(call_id, kTargetOfStuckMarker, 0);
      },
      name, request_data);
}

void RpcStatusPage::RpcCompleted(uint32_t call_id, int64_t start_ns, bool interim,
                                 const google::protobuf::Message* response) {
  if (verbosity_.load() == kRpcStatusOff) {
    return;
  }
  const RpcStatusKey key{call_id, start_ns};
  ShardedQueue<RpcStatusKey>* queue = nullptr;
  const bool found = records_.Find(key, [&](RpcStatusInfo* info) {
    // Set before the check for a plain success below, so the very first interim response already
    // counts as streaming and its text is kept.
    if (interim) {
      info->streaming = true;
    }
    if (response != nullptr) {
      const bool plain_success = info->attempts.size() == 1 &&
                                 info->attempts.back().error_text.empty() && !info->streaming;
      if (verbosity_.load() == kRpcStatusVerbose || !plain_success) {
        info->SetResponse(*response);
      }
    }
    // The choice is made while the record is at hand, but the key is pushed after the callback.
    // Without a record the pointer stays null, so the return below must come before its use.
    queue = info->WithRetriesOrError() ? &finished_with_retries_ : &finished_without_retries_;
  });
  if (!found || interim) {
    return;
  }
  queue->Push(key);
  // A negative size counts as empty. With a trace size of 100, the 101st key makes the queue pop
  // one. At most one key leaves per completion.
  if (std::max<int64_t>(queue->Size(), 0) <= rpcTraceSize.Get()) {
    return;
  }
  RpcStatusKey oldest;
  // The record may already be gone, because Clear and RemoveRpc erase records but leave their keys
  // in the queues. That case is only logged.
  if (queue->Pop(&oldest) && !records_.Erase(oldest, nullptr)) {
    LOG(INFO) << "Cannot remove old RPC in status page (call_id=" << oldest.call_id
              << "): call id not registered";
  }
}

void RpcStatusPage::RemoveRpc(uint32_t call_id, int64_t start_ns) {
  if (verbosity_.load() != kRpcStatusOff) {
    records_.Erase(RpcStatusKey{call_id, start_ns}, nullptr);
  }
}

void RpcStatusPage::Clear() {
  records_.Clear();
}

// A click sets an inline style, which a style sheet can override only with !important. The second
// rule finds opened blocks by the text of their style attribute and wins over the first because
// its selector is more specific.
std::string RpcStatusPage::GetStyleSheet() const {
  // Message texts are long: both views of a protobuf block (one line, or preformatted after a
  // click, which sets the element's own style) wrap inside the window instead of widening it.
  return StatusServerPage::GetStyleSheet() +
         ".rpc_protobuf {white-space: normal !important; overflow-wrap: anywhere; "
         "max-width: 100%;}"
         ".rpc_protobuf[style*=\"white-space: pre\"] {white-space: pre-wrap !important;}"
         ".rpc_content td {overflow-wrap: anywhere;}";
}

StatusPageContentType RpcStatusPage::GetContentType(const std::string& sub_path) const {
  return sub_path == "/json" ? StatusPageContentType::JSON : StatusPageContentType::HTML;
}

// Must name the same sub-paths as SwitchMode, which does the actual switching.
bool RpcStatusPage::ChangesState(const std::string& sub_path) const {
  return sub_path == "/retried" || sub_path == "/ondemand" || sub_path == "/verbose" ||
         sub_path == "/off";
}

void RpcStatusPage::SwitchMode(const std::string& sub_path) const {
  if (sub_path == "/retried") {
    verbosity_.exchange(kRpcStatusRetried);
  } else if (sub_path == "/ondemand") {
    verbosity_.exchange(kRpcStatusOnDemand);
  } else if (sub_path == "/verbose") {
    verbosity_.exchange(kRpcStatusVerbose);
  } else if (sub_path == "/off") {
    // Recording goes off before anything is emptied, so that calls arriving meanwhile return early
    // and don't keep refilling the queues while these loops drain them.
    verbosity_.exchange(kRpcStatusOff);
    while (finished_with_retries_.Pop()) {
    }
    while (finished_without_retries_.Pop()) {
    }
    records_.Clear();
  }
}

std::string RpcStatusPage::GenerateStatusPage(const std::string& sub_path) const {
  // Comes before the mode and the record count are read, so the page already shows the new mode in
  // bold and, after "/off", the emptied map.
  SwitchMode(sub_path);
  const RpcStatusVerbosity mode = verbosity_.load();

  std::string html = "<div>RPCs, sorted by performance degradation (" +
                     std::to_string(records_.size()) + " RPCs):</div><table>";
  for (const ModeRow& row : kModeRows) {
    if (row.mode == mode) {
      html += std::string("<tr><td><b>") + row.label + "</b></td>";
    } else {
      html +=
          std::string("<tr><td><a href=\"/rpc/") + row.sub_path + "\">" + row.label + "</a></td>";
    }
    html += std::string("<td><small>") + row.description + "</small></td></tr>";
  }
  html += "</table><hr /><a href=\"/rpc/json\">JSON</a><br /><a href=\"#\" onclick=\"" +
          PageToggle() + "\"><div>Full report (show all hidden protobufs)</div></a>";

  // Blocks by group, each with the start of its RPC for the ordering.
  std::vector<std::pair<int64_t, std::string>> groups[4];
  const int64_t now = GetClock()->GetSteadyTimeNs();
  // Returning false keeps the record. Blocks are rendered during the walk and only the finished
  // strings are sorted afterwards, so no record is touched outside its callback.
  records_.IterateAndMaybeErase([&](RpcStatusInfo* info, const RpcStatusKey& key) {
    const Group group = GroupOf(*info, key, now, /*for_html=*/true);
    groups[static_cast<int>(group)].emplace_back(key.start_ns, RenderBlock(info));
    return false;
  });
  std::string sections[4];
  for (int i = 0; i < 4; ++i) {
    // Newest RPC first within each group; RPCs with the same start keep the order of the walk.
    std::stable_sort(groups[i].begin(), groups[i].end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [start, block] : groups[i]) {
      sections[i] += block;
    }
  }
  // The configured limit at this moment, not the number of blocks that follow.
  const std::string trace_size = std::to_string(rpcTraceSize.Get());
  html += "<div><h3> Stuck RPCs</h3>";
  if (groups[static_cast<int>(Group::kStuck)].empty()) {
    html += "<pre style=\"font-size: 10pt;\">None</pre>";
  }
  html += sections[static_cast<int>(Group::kStuck)] + "</div>";
  html += "<div><h3>RPCs in flight</h3>" + sections[static_cast<int>(Group::kInFlight)];
  html += "<h3>Last " + trace_size + " finished RPCs with retries or error</h3>" +
          sections[static_cast<int>(Group::kFinishedWithError)];
  html += "</div><div><h3>Last " + trace_size + " finished RPCs w/o retries</h3>" +
          sections[static_cast<int>(Group::kFinishedSuccess)] + "</div>";
  return html;
}

std::string RpcStatusPage::GenerateJson(const std::string& /*sub_path*/) const {
  // All four arrays exist from the start, so a group without records appears as an empty array
  // instead of a missing member.
  nlohmann::json document = {{"finished-success", nlohmann::json::array()},
                             {"finished-with-error", nlohmann::json::array()},
                             {"in-flight", nlohmann::json::array()},
                             {"stuck", nlohmann::json::array()}};
  const int64_t now = GetClock()->GetSteadyTimeNs();
  // Records are appended in the order of the map walk; unlike the HTML page, nothing is sorted by
  // start.
  records_.IterateAndMaybeErase([&](RpcStatusInfo* info, const RpcStatusKey& key) {
    const char* member = "finished-success";
    switch (GroupOf(*info, key, now, /*for_html=*/false)) {
      case Group::kStuck:
        member = "stuck";
        break;
      case Group::kInFlight:
        member = "in-flight";
        break;
      case Group::kFinishedWithError:
        member = "finished-with-error";
        break;
      case Group::kFinishedSuccess:
        break;
    }
    document[member].push_back(RecordJson(info));
    return false;
  });
  // Targets and texts come from peers; bytes that are no UTF-8 must not make the page fail.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool RpcStatusPage::IsHidden() const {
  return true;
}

}  // namespace norvane
