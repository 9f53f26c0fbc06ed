// The status pages as an operator sees them: a status server with every page of the process and
// sample content, each page loaded in headless Chromium, and the DOM the browser built read back.
//
// The pages are found through the status server's own registration (its page listing), and the
// links on them through the DOM, so a page that joins the server is checked without code of its
// own. Names from outside (a metric qualifier and text, a configured constant, a log line, a client
// id, an RPC target and error, resolver entries, a connection's target and peer certificate; a
// pool and a timer too) are planted with markup in them; they must come back as text, never as
// an element or an attribute. One screenshot per page is written to status_page_screenshots/ in
// the working directory, for people to look at.
//
// A page registered in the sources (StatusServerPage("/uri", ...)) but not here fails the test:
// a new page joins by its line in ProcessPages, and by a planted name where it shows outside text.
//
// The browser is Chromium's headless shell (or chromium, or $NORVANE_CHROMIUM), started only
// against 127.0.0.1 with a fresh profile; the test is skipped with a note when it cannot start.
// Console messages of a page fail the test, and so does a page whose script holds the browser
// (a planted alert(1) that ran) past the run's time-out.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/base/clock.h"
#include "client/base/kernel_version.h"
#include "client/buffer/buffer_pool_status_page.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/metrics/latency_log.h"
#include "client/metrics/metric.h"
#include "client/monitoring/jemalloc_status_page.h"
#include "client/net/socket/channel_security.h"
#include "client/oft/open_file_info.h"
#include "client/oft/open_file_table_status_page.h"
#include "client/options/global_constant_status_page.h"
#include "client/options/ssl_options.h"
#include "client/readahead/pattern_detector_ng_config.h"
#include "client/rpc/channel/rpc_statuspage.h"
#include "client/rpc/health/endpoint_monitor.h"
#include "client/rpc/health/endpoint_monitor_status_page.h"
#include "client/rpc/rdma/queue_pair.h"
#include "client/rpc/rdma/queue_pair_peers.h"
#include "client/rpc/rdma/queue_pair_status_page.h"
#include "client/rpc/rdma/verbs/verbs_context.h"
#include "client/rpc/target/resolver_statuspage.h"
#include "client/rpc/target/target_cache.h"
#include "client/rpc/transport/asio_service.h"
#include "client/rpc/wire/client_request_data.h"
#include "client/status/http_landing_page.h"
#include "client/http/http_server.h"
#include "client/status/log_buffer.h"
#include "client/status/metrics_status_page.h"
#include "client/status/nfs_status_page.h"
#include "client/status/prometheus_metrics_exporter_page.h"
#include "client/status/status_server.h"
#include "client/sync/mutex.h"
#include "client/threads/operation_context.h"
#include "client/threads/registered_timer.h"
#include "client/threads/thread_pool_executor.h"
#include "client/threads/thread_pool_status_page.h"
#include "client/threads/timer_status_page.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/util/exec.h"
#include "client/volume/users/users_status_page.h"
#include "data/STORAGESERVICE.pb.h"
#include "pbrpc/RPC.pb.h"
#include "process/crash/breakpad.h"
#include "process/crash/breakpad_status_page.h"
#include "test/client/net/socket/netlink_test_support.h"
#include "test/client/rpc/health/endpoint_test_support.h"
#include "test/client/http/http_test_client.h"
#include "testing/verbs/mock_ibverbs.h"

namespace norvane {
namespace {

// The hostile name: an element, an attribute breaking out of its quotes, and an entity that must
// stay four characters. Each place gets its own marker behind it.
constexpr char kHostile[] = "<script>alert(1)</script>\"onmouseover=\"x&amp;";

// The name as a text format carries it with its quotes escaped (protobuf text, Prometheus
// labels, JSON): still the same text, not markup.
constexpr char kHostileQuoted[] = "<script>alert(1)</script>\\\"onmouseover=\\\"x&amp;";

std::string Planted(const std::string& marker) {
  return std::string(kHostile) + " " + marker;
}

// A planted name followed by a word too long for any window, where a page shows long texts.
std::string PlantedLong(const std::string& marker) {
  return Planted(marker) + " " + std::string(600, 'w');
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Whether every planted name in `text` is whole: each "alert(1)" belongs to the name as it was
// planted or as a text format quotes it.
bool PlantsAreWhole(const std::string& text) {
  return CountOf(text, "alert(1)") == CountOf(text, kHostile) + CountOf(text, kHostileQuoted) &&
         CountOf(text, "onmouseover") == CountOf(text, kHostile) + CountOf(text, kHostileQuoted);
}

// Timer names are static texts.
const std::string kTimerName = Planted("timer");

// ---- The browser ----

// The browser program: $NORVANE_CHROMIUM, else the first Debian package's program found.
std::string FindBrowser() {
  if (const char* configured = std::getenv("NORVANE_CHROMIUM"); configured && *configured) {
    return configured;
  }
  for (const char* path : {"/usr/bin/chromium-headless-shell", "/usr/bin/chromium"}) {
    if (access(path, X_OK) == 0) {
      return path;
    }
  }
  return "";
}

// A run takes one to three seconds on an idle machine and past 20 s on two loaded cores; one that
// takes this long is held by the page (a dialog such as a planted alert(1) that ran waits for an
// answer that never comes).
constexpr int64_t kRunTimeoutS = 90;

class Browser {
 public:
  explicit Browser(std::string program) : program_(std::move(program)) {}

  struct Result {
    int code = -1;
    std::string out;
    std::string err;
  };

  // Runs the browser once on `url` with `actions` (--dump-dom, --screenshot=..., or both from the
  // same load), with a profile of its own.
  Result Run(const std::string& url, const std::vector<std::string>& actions) {
    const std::string profile =
        (std::filesystem::temp_directory_path() /
         ("norvane-browser-" + std::to_string(getpid()) + "-" + std::to_string(runs_++)))
            .string();
    std::vector<std::string> command = {program_,
                                        "--headless",
                                        "--no-sandbox",
                                        "--disable-gpu",
                                        "--disable-background-networking",
                                        "--disable-component-update",
                                        "--disable-sync",
                                        "--no-first-run",
                                        "--disable-extensions",
                                        "--window-size=1280,1024",
                                        "--user-data-dir=" + profile};
    command.insert(command.end(), actions.begin(), actions.end());
    command.push_back(url);
    Result result;
    std::tie(result.code, result.out, result.err) = ExecAndGetOutput(command, kRunTimeoutS);
    std::error_code ignored;
    std::filesystem::remove_all(profile, ignored);
    return result;
  }

 private:
  const std::string program_;
  int runs_ = 0;
};

// The lines the page's scripts wrote to the console, as the browser logs them.
std::vector<std::string> ConsoleLines(const std::string& browser_log) {
  std::vector<std::string> lines;
  std::istringstream in(browser_log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(":CONSOLE") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

// ---- The DOM as the browser serialised it ----

std::string DecodeEntities(const std::string& text) {
  static const std::map<std::string, std::string> kNamed = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      const size_t end = text.find(';', i);
      if (end != std::string::npos && end - i < 12) {
        const std::string name = text.substr(i + 1, end - i - 1);
        if (auto it = kNamed.find(name); it != kNamed.end()) {
          out += it->second;
          i = end + 1;
          continue;
        }
        if (!name.empty() && name[0] == '#') {
          const long code = name.size() > 1 && (name[1] == 'x' || name[1] == 'X')
                                ? std::strtol(name.c_str() + 2, nullptr, 16)
                                : std::strtol(name.c_str() + 1, nullptr, 10);
          if (code > 0 && code < 128) {
            out += static_cast<char>(code);
            i = end + 1;
            continue;
          }
        }
      }
    }
    out += text[i++];
  }
  return out;
}

struct DomElement {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attributes;  // decoded values
  std::string raw_text;  // the text of a script or style element
};

// What a serialised DOM holds: its elements and its text nodes (decoded). The browser's
// serialisation is regular: lower-case tags, attribute values in double quotes with '"' and '&'
// escaped, text with '<', '>' and '&' escaped, script and style bodies raw.
struct Dom {
  std::vector<DomElement> elements;
  std::vector<std::string> texts;

  static Dom Parse(const std::string& html) {
    Dom dom;
    size_t i = 0;
    while (i < html.size()) {
      if (html[i] != '<') {
        const size_t end = html.find('<', i);
        const std::string text = html.substr(i, end == std::string::npos ? end : end - i);
        if (text.find_first_not_of(" \n\t\r") != std::string::npos) {
          dom.texts.push_back(DecodeEntities(text));
        }
        i = end == std::string::npos ? html.size() : end;
        continue;
      }
      if (html.compare(i, 4, "<!--") == 0) {
        const size_t end = html.find("-->", i);
        i = end == std::string::npos ? html.size() : end + 3;
        continue;
      }
      if (i + 1 < html.size() && (html[i + 1] == '/' || html[i + 1] == '!')) {
        const size_t end = html.find('>', i);
        i = end == std::string::npos ? html.size() : end + 1;
        continue;
      }
      // A start tag.
      DomElement element;
      size_t j = i + 1;
      while (j < html.size() && !isspace(static_cast<unsigned char>(html[j])) && html[j] != '>' &&
             html[j] != '/') {
        element.tag += static_cast<char>(tolower(static_cast<unsigned char>(html[j++])));
      }
      while (j < html.size() && html[j] != '>') {
        if (isspace(static_cast<unsigned char>(html[j])) || html[j] == '/') {
          ++j;
          continue;
        }
        std::string name;
        while (j < html.size() && html[j] != '=' && html[j] != '>' &&
               !isspace(static_cast<unsigned char>(html[j]))) {
          name += html[j++];
        }
        std::string value;
        if (j < html.size() && html[j] == '=') {
          ++j;
          if (j < html.size() && html[j] == '"') {
            const size_t end = html.find('"', j + 1);
            value = html.substr(j + 1, end == std::string::npos ? end : end - j - 1);
            j = end == std::string::npos ? html.size() : end + 1;
          } else {
            while (j < html.size() && html[j] != '>' &&
                   !isspace(static_cast<unsigned char>(html[j]))) {
              value += html[j++];
            }
          }
        }
        element.attributes.emplace_back(name, DecodeEntities(value));
      }
      i = j < html.size() ? j + 1 : html.size();
      if (element.tag == "script" || element.tag == "style") {
        const size_t end = html.find("</" + element.tag, i);
        element.raw_text = html.substr(i, end == std::string::npos ? end : end - i);
        i = end == std::string::npos ? html.size() : end;
      }
      dom.elements.push_back(std::move(element));
    }
    return dom;
  }

  // Whether a text node or an attribute value holds the name planted with `marker`, as it is or
  // quoted by a text format.
  bool ShowsPlanted(const std::string& marker) const {
    const std::string forms[] = {Planted(marker), std::string(kHostileQuoted) + " " + marker};
    for (const std::string& form : forms) {
      for (const std::string& node : texts) {
        if (node.find(form) != std::string::npos) {
          return true;
        }
      }
      for (const DomElement& element : elements) {
        for (const auto& [name, value] : element.attributes) {
          if (value.find(form) != std::string::npos) {
            return true;
          }
        }
      }
    }
    return false;
  }

  // The faults a planted name caused: a script element or an onmouseover attribute it made, or,
  // in an HTML answer (`html`), a text or attribute that holds part of it but not all of it
  // (markup or an entity taken apart). A text answer is shown as it is, in one text node; a text
  // format may rename what it carries (Prometheus metric names) without making markup.
  std::vector<std::string> PlantFaults(bool html) const {
    std::vector<std::string> faults;
    for (const DomElement& element : elements) {
      if (element.tag == "script" && element.raw_text.find("alert(1)") != std::string::npos) {
        faults.push_back("a planted <script> became an element");
      }
      for (const auto& [name, value] : element.attributes) {
        if (name == "onmouseover") {
          faults.push_back("a planted \"onmouseover=\" became an attribute of <" + element.tag +
                           ">");
        }
        if (html && !PlantsAreWhole(value)) {
          faults.push_back("attribute " + name + " of <" + element.tag +
                           "> holds a planted name changed: " + value);
        }
      }
    }
    for (const std::string& text : texts) {
      if (html && !PlantsAreWhole(text)) {
        faults.push_back("text holds a planted name changed: " + text.substr(0, 200));
      }
    }
    return faults;
  }

  // The href targets of the links.
  std::vector<std::string> Links() const {
    std::vector<std::string> links;
    for (const DomElement& element : elements) {
      if (element.tag != "a") {
        continue;
      }
      for (const auto& [name, value] : element.attributes) {
        if (name == "href") {
          links.push_back(value);
        }
      }
    }
    return links;
  }
};

// ---- The served answer, as the HTTP client sees it ----

struct HttpAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
};

HttpAnswer Fetch(int port, const std::string& path) {
  testing::HttpTestConnection connection(port);
  HttpAnswer answer;
  if (!connection.connected() ||
      !connection.Send("GET " + path +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    return answer;
  }
  const std::string data = connection.ReadUntilClosed();
  const size_t head_end = data.find("\r\n\r\n");
  if (data.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) {
    return answer;
  }
  answer.status = std::atoi(data.c_str() + data.find(' ') + 1);
  std::smatch match;
  const std::string head = data.substr(0, head_end);
  if (std::regex_search(head, match, std::regex("\r\n[Cc]ontent-[Tt]ype: *([^\r;]*)"))) {
    answer.content_type = match[1];
  }
  answer.body = data.substr(head_end + 4);
  return answer;
}

// The path of `href` on the server at `base`, or empty for a link that leaves the server (or
// stays on the page).
std::string PathOnServer(const std::string& href, const std::string& page_path,
                         const std::string& base) {
  if (href.empty() || href[0] == '#' || href.rfind("javascript:", 0) == 0) {
    return "";
  }
  std::string path;
  if (href.rfind(base, 0) == 0) {
    path = href.substr(base.size());
  } else if (href[0] == '/' && href.rfind("//", 0) != 0) {
    path = href;
  } else if (href.find("://") != std::string::npos || href.rfind("//", 0) == 0) {
    return "";
  } else {
    path = page_path.substr(0, page_path.rfind('/') + 1) + href;
  }
  if (const size_t hash = path.find('#'); hash != std::string::npos) {
    path.resize(hash);
  }
  return path.empty() ? "/" : path;
}

// ---- The process's pages with sample content ----

// The URIs of the pages the sources define ("StatusServerPage(\"/uri\""), so that a page added
// later and not registered below is noticed. Empty when the sources are not at hand.
std::set<std::string> PageUrisInSources() {
  std::set<std::string> uris;
  const char* source_dir = std::getenv("NORVANE_TEST_SRCDIR");
  if (source_dir == nullptr) {
    return uris;
  }
  const std::filesystem::path root = std::filesystem::path(source_dir) / "cpp" / "src";
  std::error_code error;
  const std::regex pattern("StatusServerPage\\(\\s*\"(/[^\"]*)\"");
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().extension() != ".cc") {
      continue;
    }
    std::ifstream in(it->path());
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    for (std::sregex_iterator match(text.begin(), text.end(), pattern), end; match != end;
         ++match) {
      uris.insert((*match)[1]);
    }
  }
  return uris;
}

// Every page of the process, registered with one status server, with a planted name in every
// place where a page shows outside text. Pages of their own where the process's page can be
// made per test; the process-wide ones otherwise.
// The queue pairs of one RDMA client, for "/verbs".
class OneQueuePairRepository : public QueuePairRepositoryInterface {
 public:
  void ForEachQueuePair(const Visitor& visitor) override {
    visitor(&queue_pair, queue_pair->GetQpNum());
  }
  std::shared_ptr<QueuePair> queue_pair;
};

class ProcessPages {
 public:
  ProcessPages() {
    // Metrics: a qualifier and a text value.
    requests_.IncrementBy(Planted("metric-qualifier"), 3);
    text_metric_.Set(Planted("metric-text"));
    // Constants: a text value from the configuration.
    latencyLogDir.Set(Planted("constant"));
    // Logging: a line.
    log_.AddLine(Planted("log-line"));
    // Timers: a scheduled timer.
    GetDefaultTimer()->Schedule(timer_, 3600 * 1000);
    // RPCs: an attempt to a target that ended with an error message.
    rpcs_.GenerateStatusPage("/verbose");
    const int64_t start = GetClock()->GetSteadyTimeNs();
    auto request = std::make_shared<rpc::ClientRequestData>(20001, 15, 7, 99, nullptr, &request_,
                                                            std::vector<BufferView>(), 0, false, 0);
    rpcs_.RegisterRpcAttempt(7, start, "PosixFileService::listXattr", 7, PlantedLong("rpc-target"),
                             request, 30000);
    pbrpc::RPCHeader_ErrorResponse error;
    error.set_error_type(pbrpc::IO_ERROR);
    error.set_error_message(PlantedLong("rpc-error"));
    rpcs_.CompleteAttempt(7, start, "PosixFileService::listXattr", request, start + 1000, &error);
    // Resolver: a target, an endpoint and the registry text.
    cache_.Store(Planted("resolver-target"), ResolveTargetResult::RESOLVED,
                 {ServiceEndpoint(Planted("resolver-host"), 1)});
    cache_.SetRegistryAddresses(Planted("resolver-registry"));
    resolver_.SetTargetCache(&cache_);
    // Connections: a connection's target and its peer's certificate.
    kernel_->AnswerEveryDump(
        testing::netlink::Record(AF_INET, "10.0.0.100", 40000, "10.0.0.1", 4711), "");
    monitor_ = std::make_unique<rpc::EndpointMonitor>(
        asio_, 20000, 15000, std::make_unique<testing::netlink::FakeNetlinkSocket>(kernel_),
        ParseKernelVersion("5.15.0"));
    endpoint_ = monitor_->GetAndSubscribe("10.0.0.1", 4711, this, subscriber_);
    ChannelSecurityInformation security;
    security.transport_security.peer_cert = PlantedLong("peer-cert");
    endpoint_->AddConnection(this, 40000, PlantedLong("connection-target"), security);
    // RDMA: a client queue pair's target, over the in-process verbs provider.
    verbs_mock_ = testing::InitializeForTest(&verbs_context_);
    queue_pairs_.queue_pair = QueuePair::CreateForClient(
        &verbs_context_, CreateVerbsQueuePair(&verbs_context_, nullptr, nullptr),
        Planted("verbs-target"), false, QosSettings());
    QueuePairStatusPage::GetInstance()->RegisterRepository(&queue_pairs_);
    // Open files: a file and its directory named by the path resolver, the caller's process, a
    // lock owner and a capability update error.
    open_files_.SetPathResolver([](const std::string&, int64_t, int64_t) {
      return ResolvedPath{{Planted("oft-directory"), Planted("oft-file")}, true};
    });
    {
      TestOperationContext caller;
      caller.SetCaller(1000, 1000, 77, oft_process_.c_str(), 0);
      OperationContext::Set(&caller);
      open_file_ = open_files_.RegisterOpenFile("volume:5", 0, nullptr, false);
      OperationContext::Clear();
    }
    google::protobuf::RepeatedPtrField<osd::Lock> locks;
    locks.Add()->set_owner_id(Planted("oft-lock-owner"));
    open_file_->SetLocks(locks, 0);
    open_file_->SetLastUpdateError(Planted("oft-error"));
    open_files_.Analyze();

    server_.RegisterAll(Pages());
  }

  ~ProcessPages() {
    server_.UnregisterAll(Pages());
    QueuePairStatusPage::GetInstance()->UnregisterRepository(&queue_pairs_);
    queue_pairs_.queue_pair->Close(false);
    queue_pairs_.queue_pair.reset();
    resolver_.ClearTargetCache(&cache_);
    latencyLogDir.Set(latencyLogDir.GetDefault());
    endpoint_->Unsubscribe(this);
    endpoint_.reset();
    monitor_.reset();
    timer_->Cancel();
    pool_.Shutdown();
  }

  StatusServer* server() { return &server_; }

  // The page that shows each planted name.
  static std::vector<std::pair<std::string, std::string>> Plants() {
    return {{"/", "client-uuid"},
            {"/internal", "client-uuid"},
            {"/metrics", "metric-qualifier"},
            {"/metrics", "metric-text"},
            {"/log", "log-line"},
            {"/constants", "constant"},
            {"/pools", "pool"},
            {"/timer", "timer"},
            {"/rpc", "rpc-target"},
            {"/rpc", "rpc-error"},
            {"/prometheus", "metric-text"},
            {"/connections", "connection-target"},
            {"/connections", "peer-cert"},
            {"/resolver", "resolver-target"},
            {"/resolver", "resolver-host"},
            {"/resolver", "resolver-registry"},
            {"/verbs", "verbs-target"},
            {"/oft", "oft-file"},
            {"/oft", "oft-directory"},
            {"/oft", "oft-process"},
            {"/oft", "oft-lock-owner"},
            {"/oft", "oft-error"}};
  }

 private:
  std::vector<StatusServerPage*> Pages() {
    return {&landing_,
            &internal_landing_,
            MetricsStatusPage::GetInstance(),
            PrometheusMetricsExporterPage::GetInstance(),
            &log_,
            &nfs_,
            &constants_,
            ThreadPoolStatusPage::GetInstance(),
            TimerStatusPage::GetInstance(),
            BufferPoolStatusPage::GetInstance(),
            &rpcs_,
            &resolver_,
            rpc::EndpointMonitorStatusPage::Get(),
            &open_files_,
            &users_,
            QueuePairStatusPage::GetInstance(),
            GetPatternDetectorConfigStatusPage(),
            &jemalloc_,
            &minidump_page_};
  }

  ScopedGlobalBufferPool buffer_pool_{ScopedGlobalBufferPool::kMallocAllocator};
  StatusServer server_;
  // The landing pages: the public one and the one that lists every page.
  HttpLandingPage landing_{&server_, "/", Planted("client-uuid"), false};
  HttpLandingPage internal_landing_{&server_, "/internal", Planted("client-uuid"), true};
  DynamicQualifiedCounterMetric requests_{"/browser_test/requests", "Requests by user", "user"};
  StringMetric text_metric_{"/browser_test/text", "A text from outside"};
  util::LogBuffer log_{100};
  NfsStatusPage nfs_;
  GlobalConstantStatusPage constants_;
  UsersStatusPage users_;
  JemallocStatusPage jemalloc_;
  ThreadPoolExecutor pool_{Planted("pool"), 1};
  std::shared_ptr<RegisteredTimer> timer_ =
      std::make_shared<RegisteredTimer>(kTimerName.c_str(), [] {});
  pbrpc::RPCHeader_ErrorResponse request_;
  RpcStatusPage rpcs_;
  TargetCache cache_;
  ResolverStatuspage resolver_;
  OpenFileTableStatusPage open_files_;
  const std::string oft_process_ = Planted("oft-process");
  std::shared_ptr<OpenFileInfo> open_file_;
  // A crash handler that catches no signal, for the on-demand minidump page.
  BreakPad crash_handler_{(std::filesystem::temp_directory_path() / "norvane-browser-minidumps")
                              .string(),
                          false, false, {}, "/nonexistent"};
  BreakPadStatusPage minidump_page_{"browser-test", &crash_handler_};
  std::shared_ptr<rpc::AsioService> asio_ =
      std::make_shared<rpc::AsioService>(rpc::SSLOptions(), 1);
  std::shared_ptr<testing::netlink::FakeKernel> kernel_ =
      std::make_shared<testing::netlink::FakeKernel>();
  std::shared_ptr<testing::FakeSubscriber> subscriber_ =
      std::make_shared<testing::FakeSubscriber>();
  std::unique_ptr<rpc::EndpointMonitor> monitor_;
  std::shared_ptr<rpc::MonitoredEndpoint> endpoint_;
  VerbsContext verbs_context_;
  testing::MockContext verbs_mock_;
  OneQueuePairRepository queue_pairs_;
};

// "/probe_width/<page>": the page in a frame as wide as the window, and the frame's scrolling
// width against its visible width, written into the probe's own page once everything loaded.
class WidthProbePage : public StatusServerPage {
 public:
  WidthProbePage() : StatusServerPage("/probe_width", "Width Probe") {}
  std::string GenerateStatusPage(const std::string& sub_path) const override {
    return "<div id=\"widths\">pending</div>"
           "<iframe id=\"page\" style=\"width: 1200px; height: 800px; border: 0\" src=\"" +
           sub_path +
           "\"></iframe><script>window.addEventListener('load', function() {"
           "  var d = document.getElementById('page').contentDocument.documentElement;"
           "  document.getElementById('widths').textContent ="
           "      'widths ' + d.scrollWidth + ' ' + d.clientWidth;});</script>";
  }
};

// ---- The test ----

class StatusPagesInBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string program = FindBrowser();
    if (program.empty()) {
      GTEST_SKIP() << "NOTE: no browser: install chromium-headless-shell (scripts/install-deps) "
                      "to load the status pages in a browser";
    }
    browser_ = std::make_unique<Browser>(program);
    const Browser::Result probe = browser_->Run("about:blank", {"--dump-dom"});
    if (probe.code != 0 || probe.out.find("<html") == std::string::npos) {
      GTEST_SKIP() << "NOTE: the browser " << program << " does not start (exit code " << probe.code
                   << "): " << probe.err.substr(0, 500);
    }
    pages_ = std::make_unique<ProcessPages>();
    http_.Start("127.0.0.1", 0, [this](const std::string& path, std::string* content_type) {
      {
        MutexLock lock(&requested_mutex_);
        requested_.push_back(path);
      }
      return pages_->server()->HandleRequest(path, content_type);
    });
    ASSERT_TRUE(http_.IsStarted());
    base_ = "http://127.0.0.1:" + std::to_string(http_.GetPort());
  }

  void TearDown() override {
    http_.Stop();
    pages_.reset();
  }

  // The registered pages, hidden ones included.
  std::vector<std::string> RegisteredUris() const {
    std::vector<std::string> uris;
    for (const auto& entry : pages_->server()->ListPagesJson(true, false)) {
      uris.push_back(entry.at("path").get<std::string>());
    }
    return uris;
  }

  // Loads `path` in the browser; the DOM it built, with a failure for a console message. With
  // `screenshot`, the same load also writes its picture there.
  Dom Load(const std::string& path, const std::string& save_as = "",
           const std::string& screenshot = "") {
    std::vector<std::string> actions = {"--dump-dom"};
    if (!screenshot.empty()) actions.push_back("--screenshot=" + screenshot);
    const Browser::Result result = browser_->Run(base_ + path, actions);
    if (!save_as.empty()) {
      std::ofstream(save_as) << result.out;
    }
    EXPECT_NE(result.code, kCommandTimedOut)
        << path << ": the browser did not finish within " << kRunTimeoutS
        << " s: a script on the page holds it, such as a planted alert(1) that ran";
    EXPECT_EQ(result.code, 0) << path << ": " << result.err.substr(0, 1000);
    last_load_finished_ = result.code != kCommandTimedOut;
    EXPECT_THAT(ConsoleLines(result.err), ::testing::IsEmpty()) << path;
    return Dom::Parse(result.out);
  }

  // Checks the served answer of `path`: status 200, and a body that parses for JSON and that is
  // not empty for text. Returns the answer.
  HttpAnswer CheckServed(const std::string& path) {
    HttpAnswer answer = Fetch(http_.GetPort(), path);
    EXPECT_EQ(answer.status, 200) << path;
    if (answer.content_type == "application/json") {
      EXPECT_TRUE(nlohmann::json::accept(answer.body))
          << path << ": " << answer.body.substr(0, 300);
    } else if (answer.content_type == "text/plain") {
      EXPECT_FALSE(answer.body.empty()) << path;
    }
    return answer;
  }

  // The paths the server was asked for, in order.
  std::vector<std::string> Requested() {
    MutexLock lock(&requested_mutex_);
    return requested_;
  }

  std::unique_ptr<Browser> browser_;
  Mutex requested_mutex_;
  std::vector<std::string> requested_;
  // Whether the last Load finished in time.
  bool last_load_finished_ = true;
  std::unique_ptr<ProcessPages> pages_;
  HttpServer http_;
  std::string base_;
};

TEST_F(StatusPagesInBrowserTest, EveryPageLoadsShowsPlantedNamesAsTextAndLinksWork) {
  const std::vector<std::string> uris = RegisteredUris();
  ASSERT_FALSE(uris.empty());

  // Every page the sources define is registered here (a new page joins by its line in
  // ProcessPages).
  for (const std::string& uri : PageUrisInSources()) {
    EXPECT_THAT(uris, ::testing::Contains(uri))
        << "the page " << uri << " is not registered with the browser test's status server";
  }

  std::map<std::string, Dom> doms;
  std::set<std::string> checked(uris.begin(), uris.end());
  std::vector<std::pair<std::string, std::string>> links;  // (page, path)
  const std::filesystem::path shots = "status_page_screenshots";
  std::filesystem::create_directories(shots);
  for (const std::string& uri : uris) {
    SCOPED_TRACE("page " + uri);
    const bool html = CheckServed(uri).content_type == "text/html";
    std::string file = uri == "/" ? "landing" : uri.substr(1);
    std::replace(file.begin(), file.end(), '/', '_');
    const std::filesystem::path shot = shots / (file + ".png");
    std::filesystem::remove(shot);
    const Dom dom = Load(uri, (shots / (file + ".dom.html")).string(), shot.string());
    EXPECT_THAT(dom.elements, ::testing::Not(::testing::IsEmpty()));
    EXPECT_THAT(dom.PlantFaults(html), ::testing::IsEmpty());
    if (last_load_finished_) {
      EXPECT_TRUE(std::filesystem::exists(shot)) << "no screenshot of " << uri;
    }
    // The JSON form, where the page has one.
    const std::string json_path = (uri == "/" ? "" : uri) + "/json";
    if (Fetch(http_.GetPort(), json_path).content_type == "application/json") {
      CheckServed(json_path);
    }
    for (const std::string& href : dom.Links()) {
      const std::string path = PathOnServer(href, uri, base_);
      if (!path.empty() && checked.insert(path).second) {
        links.emplace_back(uri, path);
      }
    }
    doms[uri] = dom;
  }

  // Each planted name shows, as the text it is, on its page.
  for (const auto& [uri, marker] : ProcessPages::Plants()) {
    ASSERT_TRUE(doms.count(uri)) << uri;
    EXPECT_TRUE(doms[uri].ShowsPlanted(marker))
        << "page " << uri << " does not show the planted " << marker << " as text";
  }

  // Every link within the server leads to an answer that loads.
  for (const auto& [page, path] : links) {
    SCOPED_TRACE("link " + path + " on page " + page);
    const HttpAnswer answer = CheckServed(path);
    if (answer.content_type == "text/html") {
      EXPECT_THAT(Load(path).PlantFaults(true), ::testing::IsEmpty());
    }
  }
  std::cout << "[ NOTE     ] " << uris.size() << " pages and " << links.size()
            << " links loaded in the browser; screenshots in "
            << std::filesystem::absolute(shots).string() << std::endl;
}

// A page of another site that the operator opens while the status server runs on this machine:
// its images ask the status server to reset the metrics, switch the RPC recording off and write
// a minidump. The browser sends the requests; the server does none of it. The operator's own
// request for the same path still does its work.
TEST_F(StatusPagesInBrowserTest, PagesOfAnotherSiteCannotChangeState) {
  CounterMetric counter("/browser_test/kept", "A count that a reset would clear");
  counter.IncrementBy(5);
  const std::string target = base_;
  const std::vector<std::string> commands = {"/metrics/reset", "/rpc/off", "/rpc/verbose",
                                             "/client-minidump.dmp"};
  HttpServer other_site;
  other_site.Start("127.0.0.1", 0, [&](const std::string& path, std::string* content_type) {
    *content_type = "text/html";
    std::string page = "<html><body><p>another site</p>";
    for (const std::string& command : commands) {
      page += "<img src=\"" + target + command + "\">";
    }
    return page + "</body></html>";
  });
  ASSERT_TRUE(other_site.IsStarted());
  const std::string rpcs_before = Fetch(http_.GetPort(), "/rpc").body;
  ASSERT_THAT(rpcs_before, ::testing::HasSubstr("rpc-target"));

  // "localhost" is another site than "127.0.0.1" to the browser.
  const Browser::Result result = browser_->Run(
      "http://localhost:" + std::to_string(other_site.GetPort()) + "/", {"--dump-dom"});
  ASSERT_EQ(result.code, 0) << result.err.substr(0, 1000);
  ASSERT_THAT(result.out, ::testing::HasSubstr("another site"));
  const std::vector<std::string> requested = Requested();
  for (const std::string& command : commands) {
    EXPECT_THAT(requested, ::testing::Contains(command)) << "the browser did not send " << command;
  }
  EXPECT_EQ(counter.Get(), 5) << "the metrics were reset";
  EXPECT_THAT(Fetch(http_.GetPort(), "/rpc").body, ::testing::HasSubstr("rpc-target"))
      << "the RPC recording was switched off";
  other_site.Stop();

  // The operator's own request, typed into the browser, shows the form that gives the command.
  const Dom form = Load("/metrics/reset");
  EXPECT_THAT(form.texts, ::testing::Contains(::testing::HasSubstr("This changes the state")));
  EXPECT_EQ(counter.Get(), 5) << "a GET reset the metrics";
  std::string token;
  for (const DomElement& element : form.elements) {
    if (element.tag != "input") continue;
    const auto& attributes = element.attributes;
    const auto named = std::find(attributes.begin(), attributes.end(),
                                 std::pair<std::string, std::string>("name", "token"));
    if (named == attributes.end()) continue;
    for (const auto& [name, value] : attributes) {
      if (name == "value") token = value;
    }
  }
  ASSERT_FALSE(token.empty()) << "the form carries no token";
  // Its button sends the form as the browser does.
  const std::string body = "token=" + token;
  testing::HttpTestConnection connection(http_.GetPort());
  ASSERT_TRUE(connection.Send(
      "POST /metrics/reset HTTP/1.1\r\nHost: " + base_.substr(base_.find("://") + 3) +
      "\r\nOrigin: " + base_ + "\r\nReferer: " + base_ + "/metrics/reset\r\n" +
      "Sec-Fetch-Site: same-origin\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
  EXPECT_THAT(connection.ReadUntilClosed(),
              ::testing::HasSubstr("Called reset on all registered metrics."));
  EXPECT_EQ(counter.Get(), 0);
}

TEST_F(StatusPagesInBrowserTest, LongCellsWrapInsideTheWindow) {
  WidthProbePage probe;
  pages_->server()->Register(&probe);
  for (const std::string page : {"/rpc", "/connections"}) {
    SCOPED_TRACE(page);
    const Dom dom = Load("/probe_width" + page);
    std::string widths;
    for (const std::string& text : dom.texts) {
      if (text.rfind("widths ", 0) == 0) widths = text;
    }
    int scroll_width = 0;
    int client_width = 0;
    ASSERT_EQ(std::sscanf(widths.c_str(), "widths %d %d", &scroll_width, &client_width), 2)
        << "the probe did not measure the page: " << widths;
    EXPECT_GT(client_width, 0);
    EXPECT_LE(scroll_width, client_width) << "the page is wider than its window";
  }
  pages_->server()->Unregister(&probe);
}

}  // namespace
}  // namespace norvane
