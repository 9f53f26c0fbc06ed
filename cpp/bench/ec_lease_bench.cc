// EC stripe leases of a 4+2 segment against the storage service double: a fast lease and a lease
// negotiation (each taken and given back) with 0, 1 and 2 competing holders that negotiate for
// the same six stripes in threads of their own, against one getFileSize round trip on the same
// connections. The devices answer calls concurrently, each on a thread of the channel factory,
// and keep no record of them. Only the acquisition is timed (the release is not). Prints each as
// a ratio to the round trip: uncontended, both ask every stripe at once, so each should stay
// within 2. To tell the holder's share from the RPC layer's, it also times one lock request
// waited for on the calling thread and one and six lock requests answered through the RPC
// completion pool (as the holder's are) without the holder's bookkeeping: where the acquisitions
// exceed 2, these show whether the completion pool's hand-off or the holder costs the difference.
//
// The uncontended cases run in interleaved rounds with the round trip (RatioReporter), so that a
// change of the machine's load hits both sides of a ratio alike; each also reports the CPU time
// of all the process's threads per iteration ("cpu_us"), which on a machine whose cores are busy
// with other work is what the wall time follows.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/base/exceptions.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/ec/ec_lease_holder.h"
#include "client/ec/ec_state_holder.h"
#include "client/ec/stripe_state.h"
#include "client/io/credentials_holder.h"
#include "client/io/osd_client_factory.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/segment/base_file.h"
#include "client/segment/file_stripe.h"
#include "client/segment/striped_segment.h"
#include "client/sync/mutex.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "ratio_reporter.h"
#include "testing/doubles/capability_signer.h"
#include "testing/doubles/in_process_channel_factory.h"
#include "testing/doubles/service_node.h"
#include "testing/doubles/storage_double.h"

namespace norvane {
namespace {

constexpr char kFileId[] = "vol:bench";
constexpr int32_t kData = 4;
constexpr int32_t kCoding = 2;
constexpr int32_t kStripes = kData + kCoding;
constexpr int32_t kBlock = 4096;
constexpr int64_t kObject = 64 * 1024;
constexpr int64_t kLength = 3 * kData * kObject;

// One getFileSize of the stripe's client, waited for on the calling thread; with `lease`, it
// asks for that lock as well.
void GetFileSizeRoundTrip(osd::StorageService* client, const osd::Lock* lease = nullptr) {
  osd::StorageServiceRequest request;
  request.mutable_get_file_size_request();
  if (lease != nullptr) *request.mutable_set_lock_request()->add_lock() = *lease;
  osd::StorageServiceResponse response;
  RpcControl control;
  client->getFileSize(&control, &request, &response);
  control.Wait();
  benchmark::DoNotOptimize(control.GetResponse(&response));
}

// Six devices, one per stripe, and a striped segment whose stripes' clients reach them.
class Cluster {
 public:
  Cluster() {
    // Each device serves the calls that reach it at once at once, as a service with a thread per
    // connection does: the six lock requests of a lease are answered concurrently, for this
    // holder and both competitors.
    channels_.AnswerOnThreads(3 * kStripes);
    store_ = std::make_shared<testing::StorageStore>();
    for (int device = 1; device <= kStripes; ++device) {
      store_->AddDevice(device);
      auto storage = std::make_shared<testing::StorageDouble>(device, store_);
      auto node =
          std::make_unique<testing::ServiceNode>("storage_device:" + std::to_string(device));
      node->AddService(storage);
      // A record of every call would grow with the run and cost the later calls its copies.
      node->set_recording(false);
      channels_.AddTarget("storage_device:" + std::to_string(device), node.get());
      doubles_.push_back(storage);
      nodes_.push_back(std::move(node));
    }
    format_.set_persistent_format(pbrpc::V2_METADATA_HEADER_4K);
    format_.set_crc_method(pbrpc::OnDiskFormat::CRC_32C);
    format_.set_block_size_bytes(kBlock);
    format_.set_object_size_bytes(static_cast<int32_t>(kObject));
    pbrpc::IoPolicy policy;
    config_ = std::make_unique<CacheConfiguration>(policy, false, 0, false);
    config_->SetOnDiskFormat(format_);
    schema_.set_data_stripe_count(kData);
    schema_.set_code_stripe_count(kCoding);
    schema_.set_coding_method(pbrpc::DistributionSchema::REED_SOLOMON);
    credentials_.UpdateCredentials(Descriptor());
    factory_ = std::make_unique<BaseFileFactory>(&osd_factory_, &credentials_, format_,
                                                 config_.get(), nullptr);
    segment_ = std::make_unique<StripedSegment>(*factory_, kFileId, 0, kLength, kObject, kBlock, 1,
                                                schema_, true, nullptr,
                                                [](int64_t, const char*, const Range&) {});
    segment_->MarkFileSizeInitialized();
    // The process's first call on each connection is not timed: the very first one took over a
    // second in a run, and was then the round trip's only iteration.
    for (const auto& stripe : segment_->stripes()) {
      GetFileSizeRoundTrip(stripe->GetBaseFile()->GetClient());
    }
  }
  ~Cluster() { segment_->Close(); }

  const std::vector<std::unique_ptr<FileStripe>>& stripes() const { return segment_->stripes(); }

 private:
  pbrpc::FileStorageDescriptor Descriptor() {
    pbrpc::FileStorageDescriptor descriptor;
    pbrpc::FileAccessCapability* capability = descriptor.mutable_access_capability();
    capability->set_global_file_id(kFileId);
    capability->set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
    capability->set_global_expiration_timestamp_ms(std::numeric_limits<int64_t>::max() / 2);
    testing::SignCapability(testing::kDefaultCapabilityKey, capability);
    pbrpc::FileLayout* layout = descriptor.mutable_file_layout();
    layout->set_version(1);
    pbrpc::Segment* segment = layout->add_segment();
    segment->set_start_offset(0);
    segment->set_length(kLength);
    *segment->mutable_on_disk_format() = format_;
    *segment->mutable_distribution() = schema_;
    segment->set_replication_factor(1);
    for (int i = 0; i < kStripes; ++i) {
      pbrpc::ReplicaSet* replica_set = segment->add_stripe();
      replica_set->set_version(1);
      replica_set->add_device_id(i + 1);
    }
    return descriptor;
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  std::shared_ptr<testing::StorageStore> store_;
  std::vector<std::shared_ptr<testing::StorageDouble>> doubles_;
  std::vector<std::unique_ptr<testing::ServiceNode>> nodes_;
  testing::InProcessRpcChannelFactory channels_{"ec_lease_bench"};
  OsdClientFactory osd_factory_{&channels_};
  CredentialsHolder credentials_{[](const pbrpc::FileAccessCapability&, RenewalToken) {}};
  pbrpc::OnDiskFormat format_;
  pbrpc::DistributionSchema schema_;
  std::unique_ptr<CacheConfiguration> config_;
  std::unique_ptr<BaseFileFactory> factory_;
  std::unique_ptr<StripedSegment> segment_;
};

// CPU time of all the process's threads over the timed parts of a benchmark, reported per
// iteration as the counter "cpu_us". Reading it walks all the process's threads (some 250 here),
// so a benchmark that pauses reads it while the wall clock is paused.
class ProcessCpuTimer {
 public:
  ProcessCpuTimer() { Resume(); }
  void Pause() { spent_ns_ += Now() - resumed_ns_; }
  void Resume() { resumed_ns_ = Now(); }
  void Report(benchmark::State& state) {
    Pause();
    if (state.iterations() == 0) return;
    state.counters["cpu_us"] =
        static_cast<double>(spent_ns_) / 1e3 / static_cast<double>(state.iterations());
  }

 private:
  static int64_t Now() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  }
  int64_t spent_ns_ = 0;
  int64_t resumed_ns_ = 0;
};

// Remembers each run's counters "cpu_us" and "send_us" as well, for the CPU ratios and the
// share of the sending.
class CpuRatioReporter : public RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    RatioReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      for (const char* name : {"cpu_us", "send_us"}) {
        const auto counter = run.counters.find(name);
        if (counter != run.counters.end()) {
          counters_[name][run.benchmark_name()].push_back(counter->second.value);
        }
      }
    }
  }

  // The median over the rounds of the counter `counter` of run `name`; 0 when there is none.
  double MicrosPerIteration(const std::string& counter, const std::string& name) const {
    const auto runs = counters_.find(counter);
    if (runs == counters_.end()) return 0;
    const auto it = runs->second.find(name);
    if (it == runs->second.end()) return 0;
    return Median(it->second);
  }
  double CpuMicrosPerIteration(const std::string& name) const {
    return MicrosPerIteration("cpu_us", name);
  }

 private:
  std::map<std::string, std::map<std::string, std::vector<double>>> counters_;
};

Cluster& TheCluster() {
  static Cluster* const cluster = new Cluster();
  return *cluster;
}

// A lease holder with a state holder of its own, over the cluster's stripes.
struct Holder {
  explicit Holder(const std::string& prefix)
      : states(kFileId, 0, kLength, kData, kCoding, kBlock, kObject, 1, 3, false, nullptr),
        leases(&states, &TheCluster().stripes(), kData, kFileId, 0, prefix, nullptr) {}
  EcStateHolder states;
  EcLeaseHolder leases;
};

// Competitors negotiate, hold for a moment and give back, until stopped.
class Competitors {
 public:
  explicit Competitors(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] {
        Holder holder("competitor" + std::to_string(i));
        std::vector<pbrpc::OSDWriteResponse> sizes(kStripes);
        while (!stop_.load()) {
          {
            AcquireLeaseResult result = holder.leases.AcquireLease(true, &sizes);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          holder.leases.ReleaseLease();
        }
      });
    }
  }
  ~Competitors() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void BM_GetFileSizeRoundTrip(benchmark::State& state) {
  osd::StorageService* client = TheCluster().stripes()[0]->GetBaseFile()->GetClient();
  ProcessCpuTimer cpu;
  for (auto _ : state) GetFileSizeRoundTrip(client);
  cpu.Report(state);
}

// One getFileSize that also takes the stripe's lease, waited for on the calling thread (the lock
// is given back untimed): the round trip of a lock request without the completion pool.
void BM_LockRoundTrip(benchmark::State& state) {
  osd::StorageService* client = TheCluster().stripes()[0]->GetBaseFile()->GetClient();
  osd::Lock lease;
  lease.set_owner_id("bench/1:1");
  lease.set_length(-1);
  lease.set_offset(0);
  lease.set_lock_namespace(osd::Lock::EC_LEASE);
  ProcessCpuTimer cpu;
  for (auto _ : state) {
    GetFileSizeRoundTrip(client, &lease);
    state.PauseTiming();
    cpu.Pause();
    osd::StorageServiceRequest request;
    *request.mutable_unlock_request()->mutable_lock() = lease;
    osd::StorageServiceResponse response;
    RpcControl control;
    client->unlock(&control, &request, &response);
    control.Wait();
    cpu.Resume();
    state.ResumeTiming();
  }
  cpu.Report(state);
}

// The fast lease's requests alone: one lock request per stripe at once, answered through the
// completion pool, without the holder's bookkeeping (the locks are given back untimed). Reports
// the wall time of sending them on the calling thread ("send_us"): each send wakes an answer
// thread, and where waking a thread on another core is dear, the sends alone outlast a round trip.
void BM_SixLockRequests(benchmark::State& state, int count) {
  Holder holder("bench");
  std::vector<pbrpc::OSDWriteResponse> sizes(kStripes);
  std::vector<StripeState> records(kStripes);
  int64_t send_ns = 0;
  ProcessCpuTimer cpu;
  for (auto _ : state) {
    Mutex mutex;
    ConditionVariable done;
    int outstanding = count;
    const auto send_start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      holder.leases.GetFileSizeAndEcStateAndLeaseForStripe(
          i, false, true, &sizes[static_cast<size_t>(i)], &records[static_cast<size_t>(i)],
          [&](StripeLeaseState, int64_t) {
            MutexLock lock(&mutex);
            if (--outstanding == 0) done.NotifyOne();
          });
    }
    send_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now() - send_start)
                   .count();
    {
      MutexLock lock(&mutex);
      while (outstanding > 0) done.Wait(&lock);
    }
    state.PauseTiming();
    cpu.Pause();
    outstanding = count;
    for (int i = 0; i < count; ++i) {
      holder.leases.ReleaseLeaseForStripe(i, [&](StripeLeaseState) {
        MutexLock lock(&mutex);
        if (--outstanding == 0) done.NotifyOne();
      });
    }
    {
      MutexLock lock(&mutex);
      while (outstanding > 0) done.Wait(&lock);
    }
    cpu.Resume();
    state.ResumeTiming();
  }
  cpu.Report(state);
  if (state.iterations() > 0) {
    state.counters["send_us"] =
        static_cast<double>(send_ns) / 1e3 / static_cast<double>(state.iterations());
  }
}

void BM_FastLease(benchmark::State& state, int competitor_count) {
  Holder holder("bench");
  Competitors competitors(competitor_count);
  std::vector<pbrpc::OSDWriteResponse> sizes(kStripes);
  int64_t failed = 0;
  ProcessCpuTimer cpu;
  for (auto _ : state) {
    try {
      EcLeaseReference reference = holder.leases.TryAcquireFastLease(true, &sizes);
    } catch (const NorvaneException&) {
      ++failed;  // a competitor held a stripe; the attempt gave everything back
    }
    state.PauseTiming();
    cpu.Pause();
    holder.leases.ReleaseLease();
    cpu.Resume();
    state.ResumeTiming();
  }
  cpu.Report(state);
  state.counters["failed"] = static_cast<double>(failed);
}

void BM_Negotiation(benchmark::State& state, int competitor_count) {
  Holder holder("bench");
  Competitors competitors(competitor_count);
  std::vector<pbrpc::OSDWriteResponse> sizes(kStripes);
  ProcessCpuTimer cpu;
  for (auto _ : state) {
    { AcquireLeaseResult result = holder.leases.AcquireLease(true, &sizes); }
    state.PauseTiming();
    cpu.Pause();
    holder.leases.ReleaseLease();
    cpu.Resume();
    state.ResumeTiming();
  }
  cpu.Report(state);
}

// A case that runs `run` with its second argument fixed.
ComparedCase With(const std::string& name, void (*run)(benchmark::State&, int), int argument) {
  return {name, [run, argument](benchmark::State& state) { run(state, argument); }};
}

// The uncontended cases alternate with the round trip in rounds; the contended ones, which take
// long, run once after them.
void RegisterBenchmarks() {
  const std::vector<ComparedCase> uncontended = {
      {"BM_GetFileSizeRoundTrip", BM_GetFileSizeRoundTrip},
      {"BM_LockRoundTrip", BM_LockRoundTrip},
      With("BM_SixLockRequests/1", BM_SixLockRequests, 1),
      With("BM_SixLockRequests/6", BM_SixLockRequests, 6),
      With("BM_FastLease/0", BM_FastLease, 0),
      With("BM_Negotiation/0", BM_Negotiation, 0),
  };
  for (int round = 0; round < kInterleavedRounds; ++round) {
    for (const ComparedCase& compared : uncontended) {
      benchmark::RegisterBenchmark(compared.name.c_str(), compared.run)->UseRealTime();
    }
  }
  for (const int competitors : {1, 2}) {
    for (const ComparedCase& contended :
         {With("BM_FastLease/" + std::to_string(competitors), BM_FastLease, competitors),
          With("BM_Negotiation/" + std::to_string(competitors), BM_Negotiation, competitors)}) {
      benchmark::RegisterBenchmark(contended.name.c_str(), contended.run)->UseRealTime();
    }
  }
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  norvane::RegisterBenchmarks();
  norvane::CpuRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string base = "BM_GetFileSizeRoundTrip/real_time";
  const double round_trip = reporter.SecondsPerIteration(base);
  const double round_trip_cpu = reporter.CpuMicrosPerIteration(base);
  if (round_trip > 0) {
    std::printf("\nRatios to one getFileSize round trip (wall; CPU of all threads):\n");
    const auto print = [&](const std::string& run, const std::string& label) {
      const double seconds = reporter.SecondsPerIteration(run + "/real_time");
      const double cpu_us = reporter.CpuMicrosPerIteration(run + "/real_time");
      if (seconds <= 0) return;
      std::printf("  %-34s %8.2f", label.c_str(), seconds / round_trip);
      if (round_trip_cpu > 0 && cpu_us > 0) std::printf(" %8.2f", cpu_us / round_trip_cpu);
      std::printf("\n");
    };
    print("BM_LockRoundTrip", "lock round trip (calling thread)");
    print("BM_SixLockRequests/1", "1 lock request (completion pool)");
    print("BM_SixLockRequests/6", "6 lock requests (completion pool)");
    const double send_us =
        reporter.MicrosPerIteration("send_us", "BM_SixLockRequests/6/real_time");
    if (send_us > 0) {
      std::printf("  %-34s %8.2f\n", "  of which sending them", send_us / 1e6 / round_trip);
    }
    for (const char* name : {"BM_FastLease", "BM_Negotiation"}) {
      for (int competitors = 0; competitors <= 2; ++competitors) {
        print(std::string(name) + "/" + std::to_string(competitors),
              std::string(name + 3) + ", " + std::to_string(competitors) + " competitors");
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
