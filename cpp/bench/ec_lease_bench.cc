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

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <limits>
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
  CredentialsHolder credentials_{[](const pbrpc::FileAccessCapability&) {}};
  pbrpc::OnDiskFormat format_;
  pbrpc::DistributionSchema schema_;
  std::unique_ptr<CacheConfiguration> config_;
  std::unique_ptr<BaseFileFactory> factory_;
  std::unique_ptr<StripedSegment> segment_;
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
  for (auto _ : state) {
    osd::StorageServiceRequest request;
    request.mutable_get_file_size_request();
    osd::StorageServiceResponse response;
    RpcControl control;
    client->getFileSize(&control, &request, &response);
    control.Wait();
    benchmark::DoNotOptimize(control.GetResponse(&response));
  }
}
BENCHMARK(BM_GetFileSizeRoundTrip)->UseRealTime();

// One getFileSize that also takes the stripe's lease, waited for on the calling thread (the lock
// is given back untimed): the round trip of a lock request without the completion pool.
void BM_LockRoundTrip(benchmark::State& state) {
  osd::StorageService* client = TheCluster().stripes()[0]->GetBaseFile()->GetClient();
  osd::Lock lease;
  lease.set_owner_id("bench/1:1");
  lease.set_length(-1);
  lease.set_offset(0);
  lease.set_lock_namespace(osd::Lock::EC_LEASE);
  for (auto _ : state) {
    {
      osd::StorageServiceRequest request;
      request.mutable_get_file_size_request();
      *request.mutable_set_lock_request()->add_lock() = lease;
      osd::StorageServiceResponse response;
      RpcControl control;
      client->getFileSize(&control, &request, &response);
      control.Wait();
      benchmark::DoNotOptimize(control.GetResponse(&response));
    }
    state.PauseTiming();
    osd::StorageServiceRequest request;
    *request.mutable_unlock_request()->mutable_lock() = lease;
    osd::StorageServiceResponse response;
    RpcControl control;
    client->unlock(&control, &request, &response);
    control.Wait();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LockRoundTrip)->UseRealTime();

// The fast lease's requests alone: one lock request per stripe at once, answered through the
// completion pool, without the holder's bookkeeping (the locks are given back untimed).
void BM_SixLockRequests(benchmark::State& state) {
  Holder holder("bench");
  std::vector<pbrpc::OSDWriteResponse> sizes(kStripes);
  std::vector<StripeState> records(kStripes);
  for (auto _ : state) {
    Mutex mutex;
    ConditionVariable done;
    const int count = static_cast<int>(state.range(0));
    int outstanding = count;
    for (int i = 0; i < count; ++i) {
      holder.leases.GetFileSizeAndEcStateAndLeaseForStripe(
          i, false, true, &sizes[static_cast<size_t>(i)], &records[static_cast<size_t>(i)],
          [&](StripeLeaseState, int64_t) {
            MutexLock lock(&mutex);
            if (--outstanding == 0) done.NotifyOne();
          });
    }
    {
      MutexLock lock(&mutex);
      while (outstanding > 0) done.Wait(&lock);
    }
    state.PauseTiming();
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
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SixLockRequests)->Arg(1)->Arg(6)->UseRealTime();

void BM_FastLease(benchmark::State& state) {
  Holder holder("bench");
  Competitors competitors(static_cast<int>(state.range(0)));
  std::vector<pbrpc::OSDWriteResponse> sizes(kStripes);
  int64_t failed = 0;
  for (auto _ : state) {
    try {
      EcLeaseReference reference = holder.leases.TryAcquireFastLease(true, &sizes);
    } catch (const NorvaneException&) {
      ++failed;  // a competitor held a stripe; the attempt gave everything back
    }
    state.PauseTiming();
    holder.leases.ReleaseLease();
    state.ResumeTiming();
  }
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_FastLease)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

void BM_Negotiation(benchmark::State& state) {
  Holder holder("bench");
  Competitors competitors(static_cast<int>(state.range(0)));
  std::vector<pbrpc::OSDWriteResponse> sizes(kStripes);
  for (auto _ : state) {
    { AcquireLeaseResult result = holder.leases.AcquireLease(true, &sizes); }
    state.PauseTiming();
    holder.leases.ReleaseLease();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Negotiation)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  norvane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double round_trip = reporter.SecondsPerIteration("BM_GetFileSizeRoundTrip/real_time");
  if (round_trip > 0) {
    std::printf("\nRatios to one getFileSize round trip:\n");
    const auto print = [&](const std::string& run, const std::string& label) {
      const double seconds = reporter.SecondsPerIteration(run + "/real_time");
      if (seconds > 0) std::printf("  %-34s %8.2f\n", label.c_str(), seconds / round_trip);
    };
    print("BM_LockRoundTrip", "lock round trip (calling thread)");
    print("BM_SixLockRequests/1", "1 lock request (completion pool)");
    print("BM_SixLockRequests/6", "6 lock requests (completion pool)");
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
