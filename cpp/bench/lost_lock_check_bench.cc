// Cost of the lost-lock check that every read, write, truncate, sync and flush of a file makes
// before it starts, with one lock owner and with 1000 owners holding locks on the file. While no
// lock has passed its timeout the check is one atomic load and a comparison with the global time,
// so the number of owners must not matter: the final line gives time(1 owner) / time(1000 owners),
// which stays at about 1 (a value well below 0.95 means the check grew with the table).

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "client/file/advisory_lock_manager.h"
#include "client/time/time_sync.h"
#include "data/STORAGESERVICE.pb.h"
#include "ratio_reporter.h"

namespace norvane {
namespace {

constexpr char kUuid[] = "bench-client";
constexpr char kFile[] = "vol:42";

// A manager whose table holds one granted lock per owner, all valid for an hour.
std::unique_ptr<AdvisoryLockManager> MakeManager(int owners) {
  auto manager = std::make_unique<AdvisoryLockManager>(kUuid, kFile);
  // No storage service: the release at the end stays local.
  manager->SetClient(nullptr, /*client_lock_scope=*/true);
  const int64_t timeout = TimeSync::GetInstance()->GetGlobalTimeMillis() + 3600 * 1000;
  for (int owner = 1; owner <= owners; ++owner) {
    osd::SetLockResponse granted;
    granted.set_lock_timeout_timestamp_ms(timeout);
    osd::Lock* lock = granted.add_locks();
    lock->set_owner_id(manager->GetGlobalOwnerId(static_cast<uint64_t>(owner)));
    lock->set_offset(owner * 4096);
    lock->set_length(4096);
    lock->set_exclusive(true);
    manager->UpdateLocalLockList(std::to_string(owner), granted);
  }
  // The first check after the grants learns the earliest timeout.
  HandleLostLocks(manager.get(), kLostLockIoError, kFile);
  return manager;
}

void BM_LostLockCheck(benchmark::State& state) {
  std::unique_ptr<AdvisoryLockManager> manager = MakeManager(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    HandleLostLocks(manager.get(), kLostLockIoError, kFile);
  }
  state.SetItemsProcessed(state.iterations());
  manager->MarkClosed();
  manager->ReleaseAllLocks(0);
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("lost_lock_check/owners", norvane::BM_LostLockCheck)
      ->Arg(1)
      ->Arg(1000);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  norvane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double one = reporter.SecondsPerIteration("lost_lock_check/owners/1");
  const double many = reporter.SecondsPerIteration("lost_lock_check/owners/1000");
  if (one > 0 && many > 0) {
    std::printf("\n%18s %18s %8s\n", "1 owner ns/check", "1000 owners ns/check", "ratio");
    std::printf("%18.2f %18.2f %8.2f\n", one * 1e9, many * 1e9, one / many);
  }
  benchmark::Shutdown();
  return 0;
}
