// Cost of the queue-pair message protocol: messages from a client queue pair to a server queue
// pair over the data-moving verbs double (testing/verbs/loopback_verbs.h), with 1 and 8 sending
// threads on the one queue pair and completions handled by one polling thread, as the completion
// handler does.
//
// Large messages (1 MiB in one buffer, and in 256 buffers of 4 KiB) travel as RDMA parts that
// the server reads; the double's reads are memcpy, so the ratio of their bytes/s to memcpy of the
// same bytes (BM_Memcpy) is what the protocol costs on top of moving the data (target: at least
// 0.5 for the single buffer). Small messages (100 B, 4 KiB and 10 KiB in all) are counted in
// messages/s with the heap allocations of the whole program per message (sender, polling thread
// and receiver), and those of the sending threads apart (their SendMessage calls, including the
// double's copy of each send).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/buffer/buffer_pool.h"
#include "client/buffer/buffer_view.h"
#include "client/rpc/rdma/queue_pair.h"
#include "ratio_reporter.h"
#include "testing/verbs/loopback_queue_pairs.h"

namespace {

// Counts the allocations of the whole program while `counting` is set, and those of the
// sending threads apart.
std::atomic<bool> counting{false};
std::atomic<int64_t> allocations{0};
std::atomic<int64_t> sender_allocations{0};
thread_local bool is_sender = false;

}  // namespace

void* operator new(size_t size) {
  if (counting.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (is_sender) sender_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, size_t) noexcept {
  std::free(memory);
}

namespace norvane {
namespace {

using testing::LoopbackQueuePairs;

constexpr int64_t kMiB = 1024 * 1024;
// Large messages per iteration, split over the senders.
constexpr int kLargeMessagesPerIteration = 16;
constexpr int kSmallMessagesPerIteration = 1024;

LoopbackQueuePairs* pairs = nullptr;

// Sends `count` messages of `request` from `senders` threads and waits until the last one is
// acknowledged (delivered, for a direct-only message).
void SendAndWait(const std::vector<BufferView>& request, int count, int senders) {
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  std::mutex mutex;
  std::condition_variable all_done;
  auto callback = [&](const std::vector<uint32_t>&, rpc::TransportInterface::TransportError error,
                      const std::string&, int64_t) {
    if (error != rpc::TransportInterface::NO_ERROR) failed.fetch_add(1);
    if (done.fetch_add(1) + 1 == count) {
      std::lock_guard<std::mutex> lock(mutex);
      all_done.notify_one();
    }
  };
  auto send = [&](int messages) {
    is_sender = true;
    for (int i = 0; i < messages; ++i) {
      pairs->client()->SendMessage(request, static_cast<uint32_t>(i), -1, callback);
    }
    is_sender = false;
  };
  if (senders == 1) {
    send(count);
  } else {
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) threads.emplace_back(send, count / senders);
    for (std::thread& thread : threads) thread.join();
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    all_done.wait(lock, [&] { return done.load() == count; });
  }
  if (failed.load() != 0) std::abort();
}

void BM_Memcpy(benchmark::State& state) {
  const int64_t bytes = kLargeMessagesPerIteration * kMiB;
  std::vector<char> from(static_cast<size_t>(kMiB), 'a');
  std::vector<char> to(static_cast<size_t>(kMiB));
  for (auto _ : state) {
    for (int i = 0; i < kLargeMessagesPerIteration; ++i) {
      std::memcpy(to.data(), from.data(), from.size());
      benchmark::DoNotOptimize(to.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_Memcpy)->UseRealTime();

// range(0): buffers of the 1 MiB (1 or 256); range(1): sending threads.
void BM_LargeMessages(benchmark::State& state) {
  const int buffers = static_cast<int>(state.range(0));
  const int senders = static_cast<int>(state.range(1));
  const std::vector<BufferView> data =
      LoopbackQueuePairs::MakeData(buffers, kMiB / buffers, 1);
  const std::vector<BufferView> request = LoopbackQueuePairs::MakeRequest(1, data);
  for (auto _ : state) SendAndWait(request, kLargeMessagesPerIteration, senders);
  state.SetBytesProcessed(state.iterations() * kLargeMessagesPerIteration * kMiB);
}
BENCHMARK(BM_LargeMessages)
    ->ArgNames({"buffers", "senders"})
    ->Args({1, 1})
    ->Args({1, 8})
    ->Args({256, 1})
    ->Args({256, 8})
    ->UseRealTime();

// range(0): bytes of the whole framed message; range(1): sending threads.
void BM_SmallMessages(benchmark::State& state) {
  const int64_t size = state.range(0);
  const int senders = static_cast<int>(state.range(1));
  const int64_t frame = LoopbackQueuePairs::MakeRequest(1, {})[0].size();
  const std::vector<BufferView> request = LoopbackQueuePairs::MakeRequest(
      1, LoopbackQueuePairs::MakeData(1, size - frame, 1));
  SendAndWait(request, 64, 1);  // warms the pool up
  int64_t counted = 0;
  int64_t counted_at_senders = 0;
  for (auto _ : state) {
    allocations.store(0);
    sender_allocations.store(0);
    counting.store(true);
    SendAndWait(request, kSmallMessagesPerIteration, senders);
    counting.store(false);
    counted += allocations.load();
    counted_at_senders += sender_allocations.load();
  }
  const int64_t messages = state.iterations() * kSmallMessagesPerIteration;
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages),
                                                    benchmark::Counter::kIsRate);
  const double divisor = static_cast<double>(messages == 0 ? 1 : messages);
  state.counters["allocs/msg"] = static_cast<double>(counted) / divisor;
  state.counters["sender allocs/msg"] = static_cast<double>(counted_at_senders) / divisor;
}
BENCHMARK(BM_SmallMessages)
    ->ArgNames({"bytes", "senders"})
    ->Args({100, 1})
    ->Args({100, 8})
    ->Args({4096, 1})
    ->Args({4096, 8})
    ->Args({10240, 1})
    ->Args({10240, 8})
    ->UseRealTime();

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  norvane::RatioReporter reporter;
  {
    norvane::testing::LoopbackQueuePairs::Options options;
    options.echo = false;
    options.record = false;
    options.server_receives = 512;
    norvane::testing::LoopbackQueuePairs loopback(options);
    loopback.StartPoller();
    norvane::pairs = &loopback;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    loopback.StopPoller();
    norvane::pairs = nullptr;
  }
  const double memcpy_s = reporter.SecondsPerIteration("BM_Memcpy/real_time");
  std::printf("\n%-34s %14s\n", "1 MiB messages", "vs memcpy");
  for (const char* buffers : {"1", "256"}) {
    for (const char* senders : {"1", "8"}) {
      const std::string name = std::string("BM_LargeMessages/buffers:") + buffers +
                               "/senders:" + senders + "/real_time";
      const double s = reporter.SecondsPerIteration(name);
      if (s == 0 || memcpy_s == 0) continue;
      std::printf("%-34s %13.2fx\n", (std::string(buffers) + " buffer(s), " + senders +
                                      " sender(s)").c_str(),
                  memcpy_s / s);
    }
  }
  benchmark::Shutdown();
  return 0;
}
