// Null calls per second through the multi-core client and through the multi-client against the
// same lean RPC server (lean_rpc_server.h, one thread per connection), from 1, 8 and 64 calling threads, in one run. Each calling thread
// sends one call at a time (a request with an empty message, answered with an empty success)
// and waits for its completion before it sends the next. The final table gives the ratio of the
// multi-core client's throughput to the multi-client's at each thread count (above 1: the
// multi-core client is faster).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/rpc/wire/client_request.h"
#include "client/rpc/wire/client_request_data.h"
#include "client/rpc/client/multi_client.h"
#include "client/rpc/multicore/multi_core_client.h"
#include "client/rpc/wire/rpc_client.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/rpc/wire/target_descriptor.h"
#include "client/options/ssl_options.h"
#include "pbrpc/RPC.pb.h"
#include "ratio_reporter.h"
#include "lean_rpc_server.h"

namespace norvane {
namespace {

constexpr int kThreadCounts[] = {1, 8, 64};

// The outcome of one call, waited for by the calling thread. It sleeps on a condition variable,
// as RpcControl::Wait does: a waiter that spins would take the cores the I/O threads need once
// there are more callers than cores.
class Completion : public rpc::ClientRequestCallback {
 public:
  void Finish(const BufferView&, const BufferView&, const BufferView&, bool) override { Done(); }
  void InterimResponse(const BufferView&, const BufferView&, const BufferView&, bool) override {}
  void RequestFailed(const pbrpc::RPCHeader_ErrorResponse& error, bool) override {
    error_ = pbrpc::ErrorType_Name(error.error_type()) + " " + error.error_message();
    failed_.store(true);
    Done();
  }
  void RequestCancel() override {}

  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return done_; });
  }
  bool failed() const { return failed_.load(); }
  // Set before the completion is signalled.
  const std::string& error() const { return error_; }

 private:
  void Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    condition_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable condition_;
  bool done_ = false;  // guarded by mutex_
  std::atomic<bool> failed_{false};
  std::string error_;
};

struct Setup {
  bench::LeanRpcServer server;
  rpc::TargetDescriptor target;
  std::unique_ptr<rpc::MultiCoreClient> multi_core;
  std::unique_ptr<rpc::MultiClient> multi_client;
  std::atomic<uint32_t> next_call_id{1};
};

Setup* setup = nullptr;

// One null call through `client`; the error text when it failed, else empty.
std::string NullCall(rpc::RpcClient* client) {
  const uint32_t call_id = setup->next_call_id.fetch_add(1);
  const pbrpc::UserCredentials message;
  rpc::ClientRequestData data(30004, 1, call_id, 0, nullptr, &message, {}, 0, false, 0);
  data.SerializeToInternalBuffer();
  Completion completion;
  auto request = std::make_shared<rpc::ClientRequest>(setup->target, call_id, 0, false,
                                                      data.CopyBuffers(), 30000, &completion,
                                                      nullptr);
  client->sendRequest(request);
  completion.Wait();
  return completion.failed() ? completion.error() : std::string();
}

void Calls(benchmark::State& state, rpc::RpcClient* client) {
  for (auto _ : state) {
    const std::string error = NullCall(client);
    if (!error.empty()) {
      state.SkipWithError(("a call failed: " + error).c_str());
      break;
    }
  }
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void MultiCore(benchmark::State& state) {
  Calls(state, setup->multi_core.get());
}

void MultiClient(benchmark::State& state) {
  Calls(state, setup->multi_client.get());
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  // Flags first: a started client must be stopped before it is destroyed, so an early return
  // must come before any client starts.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  using norvane::ScopedGlobalBufferPool;
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kMallocAllocator);
  norvane::Setup setup;
  norvane::setup = &setup;
  setup.server.Start();
  setup.target = norvane::rpc::TargetDescriptor("127.0.0.1", setup.server.port(), "bench", false,
                                                false);
  setup.multi_core =
      std::make_unique<norvane::rpc::MultiCoreClient>(5, 10, 60, norvane::rpc::SSLOptions());
  setup.multi_client =
      std::make_unique<norvane::rpc::MultiClient>(5, 10, 60, norvane::rpc::SSLOptions());
  setup.multi_client->Start();

  std::map<int, std::pair<std::string, std::string>> names;
  for (const int threads : norvane::kThreadCounts) {
    const std::string suffix = "/threads_" + std::to_string(threads);
    auto* multi_core = benchmark::RegisterBenchmark(("multi_core" + suffix).c_str(),
                                                    norvane::MultiCore);
    auto* multi_client = benchmark::RegisterBenchmark(("multi_client" + suffix).c_str(),
                                                      norvane::MultiClient);
    multi_core->Threads(threads)->UseRealTime();
    multi_client->Threads(threads)->UseRealTime();
    const std::string tail = "/real_time/threads:" + std::to_string(threads);
    names[threads] = {"multi_core" + suffix + tail, "multi_client" + suffix + tail};
  }

  norvane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-8s %24s\n", "threads", "multi-core / multi-client");
  for (const auto& [threads, pair] : names) {
    const double multi_core = reporter.SecondsPerIteration(pair.first);
    const double multi_client = reporter.SecondsPerIteration(pair.second);
    if (multi_core <= 0 || multi_client <= 0) continue;
    std::printf("%-8d %24.3f\n", threads, multi_client / multi_core);
  }
  benchmark::Shutdown();

  setup.multi_core->Stop();
  setup.multi_client->Stop();
  setup.multi_core.reset();
  setup.multi_client.reset();
  setup.server.Stop();
  return 0;
}
