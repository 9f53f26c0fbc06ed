/*
 * Keeps one holder per pool in a function-local static and builds the pool itself in the holder's
 * factory, so thread counts taken from settings or hardware are read when a pool is made, not at
 * load time. The getters ask the holder on each call, which lets a pool ended by
 * ShutdownEcRowExecutors be started again by the next caller. The keyed executor shares the
 * hand-off pool rather than owning threads.
 */
#include "client/ec/rows/ec_executors.h"

#include <thread>

#include "client/ec/coded_segment_constants.h"
#include "client/tasks/keyed_executor.h"
#include "client/threads/thread_pool_executor.h"

namespace norvane {

namespace {

constexpr int64_t kNoTaskTimeLimit = -1;

// hardware_concurrency() may return 0 when the count is unknown, which gives 2 here; 4 gives 2 and
// 16 gives 14.
int EncoderThreads() {
  const int hardware = static_cast<int>(std::thread::hardware_concurrency());
  return hardware < 4 ? 2 : hardware - 2;
}

}  // namespace

namespace {

// The pools, made on first use; never destroyed, as their tasks may still end while the
// process's statics go away.
ProcessWidePool& EncodeAndWritebackPools() {
  static auto* const pools = new ProcessWidePool([] {
    return std::make_unique<ThreadPoolExecutor>("encode_and_writeback", 64, kNoTaskTimeLimit);
  });
  return *pools;
}

ProcessWidePool& CodingRowsPools() {
  static auto* const pools = new ProcessWidePool([] {
    return std::make_unique<ThreadPoolExecutor>("ec_coding_rows", threadsCodingRows.Get(),
                                                kNoTaskTimeLimit);
  });
  return *pools;
}

ProcessWidePool& EncoderPools() {
  // Unlike the other pools, this one passes no kNoTaskTimeLimit and so runs with the constructor's
  // default.
  static auto* const pools = new ProcessWidePool(
      [] { return std::make_unique<ThreadPoolExecutor>("ec_encoder", EncoderThreads()); });
  return *pools;
}

ProcessWidePool& AsyncEncodePools() {
  static auto* const pools = new ProcessWidePool([] {
    return std::make_unique<ThreadPoolExecutor>("ec_stripes_async", threadsEcAsyncStripes.Get(),
                                                kNoTaskTimeLimit);
  });
  return *pools;
}

constexpr int kHandOffThreads = 64;

ProcessWidePool& HandOffPools() {
  static auto* const pools = new ProcessWidePool([] {
    return std::make_unique<ThreadPoolExecutor>("ec_hand_off", kHandOffThreads, kNoTaskTimeLimit);
  });
  return *pools;
}

}  // namespace

ThreadPoolExecutor* GetEcHandOffExecutor() { return HandOffPools().Get(); }

KeyedExecutor* GetEcHandOffKeyedExecutor() {
  // Takes a function, not a pool pointer, so that the pool is looked up through its holder and not
  // pinned to one that a shutdown has ended. The limit per key is 64 / 2 = 32 threads.
  static auto* const keyed = new KeyedExecutor(
      [] { return static_cast<Executor*>(HandOffPools().Get()); }, kHandOffThreads / 2);
  return keyed;
}

ThreadPoolExecutor* GetEncodeAndWritebackExecutor() { return EncodeAndWritebackPools().Get(); }

ThreadPoolExecutor* GetCodingRowsExecutor() { return CodingRowsPools().Get(); }

ThreadPoolExecutor* GetEcEncoderExecutor() { return EncoderPools().Get(); }

ThreadPoolExecutor* GetEcAsyncEncodeExecutor() { return AsyncEncodePools().Get(); }

void ShutdownEcRowExecutors() {
  // Write-backs hand work to the row pools, which hand it to the encoder.
  EncodeAndWritebackPools().Shutdown();
  // Feeding pools end first: a task still queued in one could otherwise submit to a pool already
  // ended and start its threads again.
  HandOffPools().Shutdown();
  AsyncEncodePools().Shutdown();
  CodingRowsPools().Shutdown();
  EncoderPools().Shutdown();
}

}  // namespace norvane
