// Costs of the logging facility: a statement whose level is off, and Info lines written to a log
// file from several threads through the chain that Logging::Init builds.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "client/log/logger.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

std::atomic<int64_t> built{0};

int64_t CountBuilt() {
  return built.fetch_add(1, std::memory_order_relaxed);
}

// A Debug statement with the level at its default (Info): nothing may be built or evaluated.
void BM_DisabledDebugStatement(benchmark::State& state) {
  built = 0;
  for (auto _ : state) {
    LOG(DEBUG) << "never built " << CountBuilt();
  }
  state.counters["operands_evaluated"] = static_cast<double>(built.load());
}
BENCHMARK(BM_DisabledDebugStatement);

int IgnoreJournalRecord(const struct iovec*, int) {
  return 0;
}

// Sets logging up once, writing to a log file in the temporary directory. The journal sink is
// given a send function that drops records, so that the numbers show the file path alone.
void SetUpFileLogging() {
  static const bool done = [] {
    SetJournalSendFunction(&IgnoreJournalRecord);
    std::string pattern = "/tmp/norvane_logging_bench.XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd >= 0) {
      close(fd);
    }
    GetLogging().Init(false, pattern, "NA", "NA", "bench");
    // The file is only written; it can go at once.
    unlink(pattern.c_str());
    return true;
  }();
  (void)done;
}

// Info lines per second into the log file. Every line differs from the one before, so the
// deduplicator passes them all.
void BM_InfoLinesToFile(benchmark::State& state) {
  SetUpFileLogging();
  int64_t i = 0;
  for (auto _ : state) {
    LOG(INFO) << "benchmark line " << state.thread_index() << " " << i++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoLinesToFile)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

}  // namespace
}  // namespace norvane

BENCHMARK_MAIN();
