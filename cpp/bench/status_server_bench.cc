// Cost of the status pages: the render time and size of "/metrics" and "/prometheus" with 2000
// registered metrics (counters, gauges, gauges with statistics, texts and latency histograms in
// equal parts, all with non-zero values), and the requests per second of a 10 KB page that one
// loopback client fetches over kept-alive connections.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/metrics/metric.h"
#include "client/http/http_server.h"
#include "client/status/metrics_status_page.h"
#include "client/status/prometheus_metrics_exporter_page.h"

namespace norvane {
namespace {

constexpr int kMetrics = 2000;
constexpr size_t kPageBytes = 10 * 1024;

// The 2000 metrics, registered for the whole run.
class BenchMetrics {
 public:
  BenchMetrics() {
    for (int i = 0; i < kMetrics; ++i) {
      const std::string name = "/bench/status/metric_" + std::to_string(i);
      const std::string description = "Benchmark metric number " + std::to_string(i);
      switch (i % 5) {
        case 0: {
          auto counter = std::make_unique<CounterMetric>(name, description);
          counter->IncrementBy(i + 1);
          metrics_.push_back(std::move(counter));
          break;
        }
        case 1: {
          auto gauge = std::make_unique<GaugeMetric>(name, description, kUnitBytes);
          gauge->Set(i * 1000);
          metrics_.push_back(std::move(gauge));
          break;
        }
        case 2: {
          auto gauge = std::make_unique<GaugeMetricWithStats>(name, description);
          gauge->Set(i);
          metrics_.push_back(std::move(gauge));
          break;
        }
        case 3: {
          auto text = std::make_unique<StringMetric>(name, description);
          text->Set("value of metric " + std::to_string(i));
          metrics_.push_back(std::move(text));
          break;
        }
        default: {
          auto histogram = std::make_unique<LatencyHistogramMetric>(name, description);
          for (int64_t latency = 1000; latency < 1000000000; latency *= 7) {
            histogram->Add(latency + i, 3);
          }
          metrics_.push_back(std::move(histogram));
          break;
        }
      }
    }
  }

 private:
  std::vector<std::unique_ptr<Metric>> metrics_;
};

void RegisterBenchMetrics() {
  static BenchMetrics* const metrics = new BenchMetrics();
  benchmark::DoNotOptimize(metrics);
}

void BM_MetricsPage(benchmark::State& state) {
  RegisterBenchMetrics();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string page = MetricsStatusPage::GetInstance()->GenerateStatusPage("");
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

void BM_PrometheusPage(benchmark::State& state) {
  RegisterBenchMetrics();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = PrometheusMetricsExporterPage::GetInstance()->GenerateText("");
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

// Reads one response of a known total length.
bool ReadResponse(int fd, size_t length, std::string* buffer) {
  buffer->clear();
  char chunk[16384];
  while (buffer->size() < length) {
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) {
      return false;
    }
    buffer->append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// A loopback client connection to `port` with Nagle's delay off; -1 when it cannot connect.
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request and its whole response on `fd`.
bool Exchange(int fd, const std::string& request, size_t response_length, std::string* response) {
  return send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(request.size()) &&
         ReadResponse(fd, response_length, response);
}

// Requests over kept-alive connections. The server ends a connection after a number of requests
// (100 by default), as browsers expect; the client then connects again, as a browser does, and
// the reconnections are counted.
void BM_KeepAliveRequests(benchmark::State& state) {
  const std::string page(kPageBytes, 'x');
  HttpServer server;
  server.Start("", 0, [&page](const std::string& path, std::string* content_type) {
    *content_type = "text/html";
    return page;
  });
  if (!server.IsStarted()) {
    state.SkipWithError("the HTTP server did not start");
    return;
  }
  int fd = Connect(server.GetPort());
  if (fd < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  const std::string request = "GET /page HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPageBytes) +
                           "\r\nContent-Type: text/html\r\n\r\n";
  const size_t length = head.size() + kPageBytes;
  std::string response;
  int64_t reconnects = 0;
  for (auto _ : state) {
    if (Exchange(fd, request, length, &response)) continue;
    // The server ended the connection after its last answer: once more on a new one.
    close(fd);
    fd = Connect(server.GetPort());
    ++reconnects;
    if (fd < 0 || !Exchange(fd, request, length, &response)) {
      state.SkipWithError("the exchange failed on a new connection");
      break;
    }
  }
  if (fd >= 0) close(fd);
  server.Stop();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPageBytes));
  state.counters["reconnects"] = static_cast<double>(reconnects);
}

BENCHMARK(BM_MetricsPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrometheusPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeepAliveRequests)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace norvane

BENCHMARK_MAIN();
