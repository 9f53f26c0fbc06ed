// Round trips through the whole RPC stack against a raw asio ping-pong of the same bytes, in one
// run on the same machine.
//
// Both sides talk to the same lean server (lean_rpc_server.h): one thread per connection that
// reads each request frame and answers it with a checksummed success response.
//
// The stack: rpc::RpcChannelImpl (direct target, no resolution beyond the first call), the retry
// context, the multi-client with its socket connections, and RpcControl::Wait on the calling
// thread. Two kinds of call: a null RPC (empty request and response messages) and a call carrying
// 1 MiB of request data. Each runs from 1 and from 8 threads, the null RPC also from 16, every
// thread making one call at a time.
//
// The baseline: one loopback connection per calling thread, each used by its thread alone. A call
// writes the very request bytes the channel sends (the serialised frame and the data) with one
// gathered blocking write and reads the response with blocking reads: the least any RPC from that
// many threads could do. (Sharing the stack's connections would make the baseline wait for its
// own turn and so flatter the stack.)
//
// Printed: p50 and p99 latency in microseconds and calls per second of both, and the ratios:
// stack latency / raw latency, and stack calls per second / raw calls per second; then heap
// allocations, mutex locks, context switches and CPU time of the whole process per null call and
// per 1 MiB call (the server's included, which is the same for both), counted over a stretch of
// single-threaded calls.
//
// With "multi_core" as second argument the stack sends through the multi-core client (the client
// of the feature "new_net_client") instead of the multi-client.
//
// Usage: rpc_channel_bench [seconds per measurement, default 2] [multi_core]
// (Google Benchmark's own flags, which scripts/bench passes to every program, are ignored.)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "client/base/range.h"
#include "foundation/SERVICEPING.pb.h"
#include "client/buffer/buffer_view.h"
#include "client/rpc/wire/client_request_data.h"
#include "client/rpc/client/multi_client.h"
#include "client/rpc/multicore/multi_core_client.h"
#include "client/rpc/wire/record_marker.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/options/rpc_options.h"
#include "client/options/ssl_options.h"
#include "pbrpc/RPC.pb.h"
#include "client/rpc/target/direct_only_target_resolver.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/channel/rpc_control.h"
#include "call_counters.h"
#include "lean_rpc_server.h"

namespace norvane {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kInterfaceId = 10001;
constexpr uint32_t kProcId = 1;
constexpr char kMethod[] = "ServicePing::servicePing";
constexpr int64_t kMiB = 1 << 20;

struct Stats {
  int64_t calls = 0;
  double seconds = 0;
  double p50_us = 0;
  double p99_us = 0;

  double calls_per_second() const { return seconds > 0 ? calls / seconds : 0; }
};

// Runs `call` on `threads` threads until `seconds` have passed (after a warm-up of a tenth of
// that, not measured) and gathers the latency of every call.
template <typename MakeCaller>
Stats Measure(int threads, double seconds, const MakeCaller& make_caller) {
  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};
  std::vector<std::vector<int64_t>> latencies(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto call = make_caller(t);
      std::vector<int64_t>& mine = latencies[t];
      mine.reserve(1 << 16);
      while (!stop.load(std::memory_order_relaxed)) {
        const Clock::time_point start = Clock::now();
        call();
        const int64_t ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        if (measuring.load(std::memory_order_relaxed)) mine.push_back(ns);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 10));
  const Clock::time_point begin = Clock::now();
  measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  measuring = false;
  const Clock::time_point end = Clock::now();
  stop = true;
  for (std::thread& worker : workers) worker.join();

  std::vector<int64_t> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  Stats stats;
  stats.calls = static_cast<int64_t>(all.size());
  stats.seconds = std::chrono::duration<double>(end - begin).count();
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    stats.p50_us = all[all.size() / 2] / 1e3;
    stats.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1e3;
  }
  return stats;
}

// The bulk data of a call: `size` bytes, or none.
std::vector<BufferView> Data(int64_t size) {
  if (size == 0) return {};
  BufferView view = BufferView::AllocateUnpooled(size);
  view.FillRange(Range(0, size), 'd');
  return {view};
}

// ---- The RPC stack.

class StackBench {
 public:
  StackBench(const bench::LeanRpcServer& server, bool multi_core) {
    if (multi_core) {
      client_ = std::make_shared<rpc::MultiCoreClient>(5, 10, 60, rpc::SSLOptions());
      connections_ = 1;
    } else {
      auto multi_client = std::make_shared<rpc::MultiClient>(5, 10, 60, rpc::SSLOptions());
      connections_ = static_cast<int>(multi_client->client_count());
      client_ = std::move(multi_client);
    }
    client_->Start();
    RPCOptions options;
    options.retry_mode = kRpcRetryForever;
    options.max_attempts = 0;
    options.retry_delay_s = 10;
    options.request_timeout_s = 60;
    channel_ = std::make_unique<rpc::RpcChannelImpl>(
        std::vector<std::string>{"direct:127.0.0.1:" + std::to_string(server.port())}, &resolver_,
        options, client_);
  }
  ~StackBench() {
    channel_.reset();
    client_->Stop();
  }

  Stats Run(int threads, int64_t data_size, double seconds) {
    return Measure(threads, seconds, [&](int) {
      return [this, data = Data(data_size)] { Call(data); };
    });
  }

  void Call(const std::vector<BufferView>& data) {
    RpcControl control;
    pbrpc::ServicePingRequest request;
    pbrpc::ServicePingResponse response;
    control.SetResponseMessage(&response);
    channel_->SendRequest(kMethod, kInterfaceId, kProcId, &request,
                          data.empty() ? nullptr : &data, &control, 0);
    control.Wait();
  }

  int connections() const { return connections_; }

 private:
  std::shared_ptr<rpc::RpcClient> client_;
  int connections_ = 0;
  DirectOnlyTargetResolver resolver_;
  std::unique_ptr<rpc::RpcChannelImpl> channel_;
};

// ---- The raw baseline.

// The bytes the channel writes for one call: the serialised frame, then the data views.
struct RequestBytes {
  explicit RequestBytes(int64_t data_size)
      : data(Data(data_size)),
        request_data(kInterfaceId, kProcId, 1, 1, nullptr, &message, data, 0, false, 0) {
    request_data.SetRpcTarget("direct:127.0.0.1:1");
    request_data.SerializeToInternalBuffer();
    for (const BufferView& view : request_data.CopyBuffers()) {
      views.push_back(view);
      buffers.emplace_back(view.data(), static_cast<size_t>(view.size()));
    }
  }
  pbrpc::ServicePingRequest message;
  std::vector<BufferView> data;
  rpc::ClientRequestData request_data;
  std::vector<BufferView> views;
  std::vector<asio::const_buffer> buffers;
};

// Reads one frame (marker and the announced bytes) into `scratch`; false when the socket ends.
bool ReadFrame(tcp::socket* socket, std::vector<char>* scratch) {
  char marker_bytes[12];
  std::error_code ec;
  asio::read(*socket, asio::buffer(marker_bytes, RecordMarker::get_size()), ec);
  if (ec) return false;
  const RecordMarker marker(marker_bytes);
  const size_t rest =
      static_cast<size_t>(marker.header_len()) + marker.message_len() + marker.data_len();
  if (scratch->size() < rest) scratch->resize(rest);
  asio::read(*socket, asio::buffer(scratch->data(), rest), ec);
  return !ec;
}

// One loopback connection to the lean server, used by one calling thread.
class RawConnection {
 public:
  RawConnection(uint16_t port, int64_t data_size) : request_(data_size) {
    client_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    client_.set_option(tcp::no_delay(true));
  }

  void Call() {
    asio::write(client_, request_.buffers);
    ReadFrame(&client_, &scratch_);
  }

 private:
  asio::io_context context_;
  tcp::socket client_{context_};
  RequestBytes request_;
  std::vector<char> scratch_;
};

// One connection per calling thread, opened before the measurement.
Stats RunRaw(uint16_t port, int threads, int64_t data_size, double seconds) {
  std::vector<std::unique_ptr<RawConnection>> pool;
  for (int i = 0; i < threads; ++i) {
    pool.push_back(std::make_unique<RawConnection>(port, data_size));
  }
  return Measure(threads, seconds, [&](int t) {
    RawConnection* connection = pool[static_cast<size_t>(t)].get();
    return [connection] { connection->Call(); };
  });
}

// Allocations, locks and context switches per call over `calls` single-threaded calls.
template <typename Call>
bench::CallCounts Count(int calls, const Call& call) {
  for (int i = 0; i < calls / 10; ++i) call();
  bench::CallCounter counter;
  counter.Begin();
  for (int i = 0; i < calls; ++i) call();
  return counter.End(calls);
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  using norvane::Stats;
  benchmark::Initialize(&argc, argv);  // takes out the --benchmark_* flags
  const double seconds = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 2.0;
  norvane::ScopedGlobalBufferPool pool(norvane::ScopedGlobalBufferPool::kMallocAllocator);
  norvane::bench::LeanRpcServer server;
  server.Start();
  const bool multi_core = argc > 2 && std::string(argv[2]) == "multi_core";
  std::printf("Stack client: %s\n", multi_core ? "multi-core client" : "multi-client");
  norvane::StackBench stack(server, multi_core);

  struct Scenario {
    const char* name;
    int threads;
    int64_t data_size;
  };
  const Scenario scenarios[] = {
      {"null", 1, 0},
      {"null", 8, 0},
      {"null", 16, 0},
      {"1MiB", 1, norvane::kMiB},
      {"1MiB", 8, norvane::kMiB},
  };
  std::printf("%-5s %7s | %9s %9s %10s | %9s %9s %10s | %9s %9s %10s\n", "call", "threads",
              "raw p50", "raw p99", "raw c/s", "rpc p50", "rpc p99", "rpc c/s", "p50 x", "p99 x",
              "c/s share");
  for (const Scenario& scenario : scenarios) {
    const Stats raw =
        norvane::RunRaw(server.port(), scenario.threads, scenario.data_size, seconds);
    const Stats rpc = stack.Run(scenario.threads, scenario.data_size, seconds);
    std::printf("%-5s %7d | %9.1f %9.1f %10.0f | %9.1f %9.1f %10.0f | %9.2f %9.2f %10.3f\n",
                scenario.name, scenario.threads, raw.p50_us, raw.p99_us, raw.calls_per_second(),
                rpc.p50_us, rpc.p99_us, rpc.calls_per_second(),
                raw.p50_us > 0 ? rpc.p50_us / raw.p50_us : 0,
                raw.p99_us > 0 ? rpc.p99_us / raw.p99_us : 0,
                raw.calls_per_second() > 0 ? rpc.calls_per_second() / raw.calls_per_second() : 0);
    std::fflush(stdout);
  }
  std::printf(
      "\nLatencies in microseconds. \"p50 x\" and \"p99 x\": RPC stack latency / raw latency "
      "(1 means no overhead);\n\"c/s share\": RPC stack calls per second / raw calls per second "
      "(1 means no overhead).\n");

  // Counted after the timed runs, so that every connection is open and every pool warm.
  struct Counted {
    const char* name;
    int calls;
    int64_t data_size;
  };
  for (const Counted& counted : {Counted{"null", 20000, 0}, Counted{"1 MiB", 2000, norvane::kMiB}}) {
    const std::vector<norvane::BufferView> data = norvane::Data(counted.data_size);
    norvane::RawConnection raw_connection(server.port(), counted.data_size);
    const norvane::bench::CallCounts raw =
        norvane::Count(counted.calls, [&] { raw_connection.Call(); });
    const norvane::bench::CallCounts rpc = norvane::Count(counted.calls, [&] { stack.Call(data); });
    std::printf("\nPer %-5s call from 1 thread (whole process, server included): %8s %8s\n",
                counted.name, "raw", "rpc");
    std::printf("  heap allocations %43.1f %8.1f\n", raw.allocations, rpc.allocations);
    std::printf("  mutex locks      %43.1f %8.1f\n", raw.locks, rpc.locks);
    std::printf("  context switches %43.2f %8.2f\n", raw.context_switches, rpc.context_switches);
    std::printf("  CPU microseconds %43.2f %8.2f\n", raw.cpu_us, rpc.cpu_us);
  }
  std::printf("Stack connections (and lean server threads for it): %d\n", stack.connections());
  return 0;
}
