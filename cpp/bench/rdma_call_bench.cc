// Whole calls through the client stack: setXattr calls of 4 KiB and 1 MiB values to the metadata
// double, from 1 and 8 threads, over RPC over RDMA on the loopback verbs double and over the
// socket transport on loopback, side by side with their ratio. Report only: the double copies in
// memory where sockets cross the kernel, so no target applies. The queue pair alone is measured
// by rdma_message_bench.
//
// Usage: rdma_call_bench [calls per thread, default 200]
// (Google Benchmark's own flags, which scripts/bench passes to every program, are ignored.)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/base/exceptions.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "metadata/MRCLOWLEVEL.client.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "testing/doubles/metadata_double.h"
#include "testing/rdma_hosting.h"

namespace norvane {
namespace {

// The double's options and every request carry this same name, so the file that CreateFile makes
// is the one the setXattr calls address.
const char kVolume[] = "bench-volume";

// Figures of one Run. Failed calls count in the rate and the percentiles too, so the numbers
// describe successful calls only when `failures` is 0.
struct Result {
  double calls_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  int failures = 0;
};

// Run catches the NorvaneException that Wait can throw; nothing catches it here, so a failed
// create ends the program before any row is printed.
int64_t CreateFile(rpc::RpcChannelFactory* factory, const std::string& target) {
  pbrpc::PosixFileService service(factory->CreateChannel({target}).release());
  pbrpc::CreateOrOpenRequest request;
  request.set_volume_uuid(kVolume);
  request.set_parent_id(testing::MetadataDouble::kRootId);
  request.set_file_name("f");
  request.set_flags(pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  request.set_mode(0644);
  pbrpc::UserCredentials credentials;
  credentials.set_username("root");
  credentials.add_groups("root");
  RpcControl control;
  control.SetUserCredentials(credentials);
  pbrpc::openResponse response;
  service.createOrOpen(&control, &request, &response);
  // The response is filled by the asynchronous call, so the file id may be read only after this
  // returns.
  control.Wait();
  return response.stat().file_id();
}

Result Run(rpc::RpcChannelFactory* factory, const std::string& target, int64_t file,
           size_t value_size, int threads, int calls) {
  // Sized before the threads start: each worker touches only its own element, so no lock is
  // needed, and the elements are read only after the joins.
  std::vector<std::vector<double>> latencies(static_cast<size_t>(threads));
  std::vector<int> failures(static_cast<size_t>(threads), 0);
  const std::string value(value_size, 'v');
  // Started before the workers exist, so the rate also includes starting the threads and creating
  // their channels; the latencies do not.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // `t` is copied because the loop goes on changing it; the references stay valid because all
    // workers are joined before Run returns.
    workers.emplace_back([&, t] {
      pbrpc::PosixFileService service(factory->CreateChannel({target}).release());
      pbrpc::UserCredentials credentials;
      credentials.set_username("root");
      credentials.add_groups("root");
      pbrpc::SetXattrRequest request;
      request.set_volume_uuid(kVolume);
      request.set_file_or_directory_id(file);
      // One attribute per thread, "user.t0" to "user.t7" with 8 threads; repeated calls of a
      // thread set the same one.
      request.set_name("user.t" + std::to_string(t));
      request.set_value(value);
      for (int i = 0; i < calls; ++i) {
        const auto before = std::chrono::steady_clock::now();
        RpcControl control;
        control.SetUserCredentials(credentials);
        pbrpc::SetXattrResponse response;
        service.setXattr(&control, &request, &response);
        try {
          // Waiting here keeps one call in flight per thread, so `threads` is also the greatest
          // number of concurrent calls.
          control.Wait();
        } catch (const NorvaneException&) {
          ++failures[static_cast<size_t>(t)];
        }
        latencies[static_cast<size_t>(t)].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before)
                .count());
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  Result result;
  for (size_t t = 0; t < latencies.size(); ++t) {
    all.insert(all.end(), latencies[t].begin(), latencies[t].end());
    result.failures += failures[t];
  }
  std::sort(all.begin(), all.end());
  result.calls_per_second = static_cast<double>(all.size()) / seconds;
  // Needs at least one sample, which main ensures. With 8 threads of 200 calls the sorted indexes
  // are 800 and 1584 of 1600; with 50 samples p99 is index 49, the slowest call.
  result.p50_us = all[all.size() / 2];
  result.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return result;
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  using namespace norvane;
  benchmark::Initialize(&argc, argv);  // takes out the --benchmark_* flags
  // Text that is not a number gives 0 from atoi and is raised to 1.
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  testing::MetadataDoubleOptions options;
  options.volume_uuid = kVolume;
  testing::MetadataDouble metadata(options);
  RPCOptions rpc_options;
  rpc_options.retry_delay_s = 1;
  rpc_options.request_timeout_s = 30;
  // Holds a pointer to `metadata`, so it is declared after it and destroyed first.
  testing::RdmaHosting hosting(&metadata, rpc_options);
  const int64_t file = CreateFile(hosting.factory(), hosting.direct_target());

  std::printf("%-8s %-7s | %12s %10s %10s | %12s %10s %10s | %8s\n", "size", "threads",
              "RDMA call/s", "p50 us", "p99 us", "socket call/s", "p50 us", "p99 us",
              "ratio");
  for (const size_t size : {size_t{4} << 10, size_t{1} << 20}) {
    for (const int threads : {1, 8}) {
      // Large values run a quarter of the calls, at least one: 200 becomes 50, and 3 becomes 1
      // rather than 0.
      const int n = size > (64u << 10) ? std::max(1, calls / 4) : calls;
      // The transports run one after the other, so they do not compete for the processor.
      const Result rdma = Run(hosting.factory(), hosting.rdma_target(), file, size, threads, n);
      const Result sockets =
          Run(hosting.factory(), hosting.direct_target(), file, size, threads, n);
      // A ratio above 1 means RDMA made more calls per second; failures only mark the row and
      // leave the exit status 0.
      std::printf("%-8s %-7d | %12.0f %10.0f %10.0f | %12.0f %10.0f %10.0f | %7.2fx%s\n",
                  size == (size_t{4} << 10) ? "4 KiB" : "1 MiB", threads, rdma.calls_per_second,
                  rdma.p50_us, rdma.p99_us, sockets.calls_per_second, sockets.p50_us,
                  sockets.p99_us, rdma.calls_per_second / sockets.calls_per_second,
                  rdma.failures + sockets.failures > 0 ? " (failures)" : "");
    }
  }
  return 0;
}
