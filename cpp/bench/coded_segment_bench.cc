// Writes and commits of coded segments against the storage service doubles on real sockets
// (each device a loopback server, found through a resolver on the first one's address):
//   - cached 1 MiB writes into an open coding row (no request is sent) against a memcpy of the
//     same bytes: the write should reach at least 0.4 of the copy's throughput;
//   - the EC commit of a 4+2 segment against one commitEcState round trip on the same
//     connections: the stripes are asked in parallel, so it should stay within 2; 8+3 beside it;
//   - write-through 1 MiB writes (each one encoded, written back and committed) beside the
//     cached ones;
//   - uncached 1 MiB reads of a 4+2 coded segment, healthy and with a lost data stripe (its
//     pieces rebuilt from the coding row), against the same reads of a segment striped over four
//     devices.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/ec/coded_segment_constants.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "client/ec/ec_metrics.h"
#include "client/ec/segment/coded_segment.h"
#include "client/io/credentials_holder.h"
#include "client/io/read_result.h"
#include "client/io/osd_client_factory.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "client/options/rpc_options.h"
#include "client/options/ssl_options.h"
#include "ratio_reporter.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/segment/base_file.h"
#include "client/segment/file_stripe.h"
#include "client/segment/striped_segment.h"
#include "testing/doubles/capability_signer.h"
#include "testing/doubles/service_node.h"
#include "testing/doubles/storage_double.h"
#include "testing/doubles/wire_hosting.h"
#include "testing/loopback_rpc_server.h"

namespace norvane {
namespace {

constexpr char kFileId[] = "vol:bench";
constexpr int32_t kBlock = 4096;
constexpr int64_t kObject = 1024 * 1024;
constexpr int64_t kMiB = 1024 * 1024;

// The process's buffer pool, shared by the clusters.
void EnsureBufferPool() {
  static auto* const pool = new ScopedGlobalBufferPool(ScopedGlobalBufferPool::kMallocAllocator);
  (void)pool;
}

// k + m storage devices on loopback sockets and one coded segment over them; with m = 0 a
// segment striped over the k devices instead.
class Cluster {
 public:
  Cluster(int32_t data, int32_t coding) : data_(data), coding_(coding) {
    EnsureBufferPool();
    const int32_t stripes = data + coding;
    store_ = std::make_shared<testing::StorageStore>();
    for (int32_t device = 1; device <= stripes; ++device) {
      store_->AddDevice(device);
      auto node =
          std::make_unique<testing::ServiceNode>("storage_device:" + std::to_string(device));
      node->AddService(std::make_shared<testing::StorageDouble>(device, store_));
      auto wire = std::make_unique<testing::WireHosting>(node.get());
      wire->Start();
      nodes_.push_back(std::move(node));
      wires_.push_back(std::move(wire));
    }
    testing::LoopbackRpcServer& registry = wires_[0]->server();
    registry.EnableResolver();
    for (int32_t device = 1; device <= stripes; ++device) {
      testing::ResolverEntry entry;
      entry.endpoints.push_back(
          testing::MakeNetworkEndpoint("127.0.0.1", wires_[device - 1]->port()));
      registry.SetResolverEntry("storage_device:" + std::to_string(device), entry);
    }
    channels_ = rpc::CreateRpcChannelFactory("coded_segment_bench", {registry.address()},
                                             rpc::RpcConnectionTimeouts{5, 60}, RPCOptions(),
                                             rpc::SSLOptions(), true);
    channels_->Start();
    osd_factory_ = std::make_unique<OsdClientFactory>(channels_.get());
    format_.set_persistent_format(pbrpc::V2_METADATA_HEADER_4K);
    format_.set_crc_method(pbrpc::OnDiskFormat::CRC_32C);
    format_.set_block_size_bytes(kBlock);
    format_.set_object_size_bytes(static_cast<int32_t>(kObject));
    config_ = std::make_unique<CacheConfiguration>(pbrpc::IoPolicy(), false, 0, false);
    config_->SetOnDiskFormat(format_);
    schema_.set_data_stripe_count(data);
    schema_.set_code_stripe_count(coding);
    schema_.set_coding_method(coding > 0 ? pbrpc::DistributionSchema::REED_SOLOMON
                                         : pbrpc::DistributionSchema::NONE);
    schema_.set_striping_method(pbrpc::DistributionSchema::BLOCK_LEVEL);
    credentials_.UpdateCredentials(Descriptor());
    factory_ = std::make_unique<BaseFileFactory>(osd_factory_.get(), &credentials_, format_,
                                                 config_.get(), nullptr);
    if (coding > 0) {
      auto coded = std::make_unique<CodedSegment>(
          "bench", *factory_, nullptr, kFileId, 0, Length(), kObject, kBlock, 1, 64, 1, schema_,
          true, nullptr, nullptr, [](pbrpc::OSDWriteResponse*) {});
      coded->SetFileHasJustBeenCreated();
      coded_ = coded.get();
      segment_ = std::move(coded);
    } else {
      segment_ = std::make_unique<StripedSegment>(*factory_, kFileId, 0, Length(), kObject,
                                                  kBlock, 1, schema_, true, nullptr,
                                                  [](int64_t, const char*, const Range&) {});
      segment_->MarkFileSizeInitialized();
    }
  }
  ~Cluster() {
    lease_.reset();
    segment_->Close();
    segment_.reset();
    channels_->Stop();
  }

  // REQUIRES: a coded cluster (m > 0).
  CodedSegment* segment() { return coded_; }
  BaseSegment* any_segment() { return segment_.get(); }
  int64_t objects() const { return 4 * data_; }
  // Stripe `stripe`'s data is gone from its device, and the segment knows it.
  void LoseStripe(int32_t stripe) {
    store_->LoseData(stripe + 1, MakeStorageFileId(kFileId, 0, stripe));
    segment_->UpdateEcState();
  }
  int32_t stripes() const { return data_ + coding_; }
  int32_t data() const { return data_; }
  int64_t Length() const { return 4 * data_ * kObject; }

  // Keeps a lease reference, so that commits go out under a held lease.
  void HoldLease() {
    if (lease_.has_value()) return;
    const CodedSegment::SegmentSection section(coded_);
    lease_.emplace(coded_->EnsureWriteable());
  }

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
    segment->set_length(Length());
    *segment->mutable_on_disk_format() = format_;
    *segment->mutable_distribution() = schema_;
    segment->set_replication_factor(1);
    for (int32_t i = 0; i < stripes(); ++i) {
      pbrpc::ReplicaSet* replica_set = segment->add_stripe();
      replica_set->set_version(1);
      replica_set->add_device_id(i + 1);
    }
    return descriptor;
  }

  const int32_t data_;
  const int32_t coding_;
  std::shared_ptr<testing::StorageStore> store_;
  std::vector<std::unique_ptr<testing::ServiceNode>> nodes_;
  std::vector<std::unique_ptr<testing::WireHosting>> wires_;
  std::unique_ptr<rpc::RpcChannelFactory> channels_;
  std::unique_ptr<OsdClientFactory> osd_factory_;
  CredentialsHolder credentials_{[](const pbrpc::FileAccessCapability&, RenewalToken) {}};
  pbrpc::OnDiskFormat format_;
  pbrpc::DistributionSchema schema_;
  std::unique_ptr<CacheConfiguration> config_;
  std::unique_ptr<BaseFileFactory> factory_;
  std::unique_ptr<BaseSegment> segment_;
  CodedSegment* coded_ = nullptr;
  std::optional<EcLeaseReference> lease_;
};

Cluster& FourTwo() {
  static Cluster* const cluster = new Cluster(4, 2);
  return *cluster;
}
Cluster& EightThree() {
  static Cluster* const cluster = new Cluster(8, 3);
  return *cluster;
}

const std::string& Payload() {
  static const std::string* const payload = [] {
    auto* data = new std::string(static_cast<size_t>(kMiB), '\0');
    for (size_t i = 0; i < data->size(); ++i) (*data)[i] = static_cast<char>(i * 131 % 251);
    return data;
  }();
  return *payload;
}

void BM_Memcpy1MiB(benchmark::State& state) {
  std::string target(static_cast<size_t>(kMiB), '\0');
  for (auto _ : state) {
    std::memcpy(target.data(), Payload().data(), target.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
}
BENCHMARK(BM_Memcpy1MiB)->UseRealTime();

// The same quarter of row 1 written again and again: the row stays open (never complete) and
// nothing is sent.
void BM_CachedWrite1MiB(benchmark::State& state) {
  CodedSegment* segment = FourTwo().segment();
  const int64_t object = FourTwo().data();  // the first object of row 1
  const int64_t sent = clientErasureCodingCommitsSent.Get();
  for (auto _ : state) {
    segment->Write(object, 0, kMiB, Payload().data(), false, false, nullptr, false,
                   AccessPattern::Sequential);
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
  state.counters["commits_sent"] = static_cast<double>(clientErasureCodingCommitsSent.Get() - sent);
}
BENCHMARK(BM_CachedWrite1MiB)->UseRealTime();

// Each write is encoded, written back and committed before it returns.
void BM_WriteThrough1MiB(benchmark::State& state) {
  CodedSegment* segment = FourTwo().segment();
  for (auto _ : state) {
    segment->Write(0, 0, kMiB, Payload().data(), true, false, nullptr, false,
                   AccessPattern::Sequential);
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
}
BENCHMARK(BM_WriteThrough1MiB)->UseRealTime();

// Something committed, and the lease held, so that commits can be repeated.
void PrepareCommits(Cluster* cluster) {
  cluster->segment()->Write(2 * cluster->data(), 0, kBlock, Payload().data(), true, false,
                            nullptr, false, AccessPattern::Sequential);
  cluster->HoldLease();
}

void BM_CommitEcStateRoundTrip(benchmark::State& state) {
  Cluster& cluster = FourTwo();
  PrepareCommits(&cluster);
  CodedSegment* segment = cluster.segment();
  osd::StorageService* client = segment->stripes()[0]->GetBaseFile()->GetClient();
  const int64_t commit_id = segment->ec_state_holder()->GetCurrentCommitId();
  for (auto _ : state) {
    osd::StorageServiceRequest request;
    request.set_lock_owner_id(segment->ec_lease_holder()->GetLockOwnerId());
    request.mutable_commit_ec_state_request()->set_commit_id(commit_id);
    request.mutable_commit_ec_state_request()->set_repair_overwrite(true);
    osd::StorageServiceResponse response;
    RpcControl control;
    client->commitEcState(&control, &request, &response);
    control.Wait();
  }
}
BENCHMARK(BM_CommitEcStateRoundTrip)->UseRealTime();

void RunSegmentCommit(benchmark::State& state, Cluster* cluster) {
  PrepareCommits(cluster);
  CodedSegment* segment = cluster->segment();
  std::vector<int> stripes;
  for (int i = 0; i < cluster->stripes(); ++i) stripes.push_back(i);
  const int64_t commit_id = segment->ec_state_holder()->GetCurrentCommitId();
  for (auto _ : state) {
    const int32_t committed =
        segment->CommitEcState(stripes, commit_id, cluster->data() + 1, true, false);
    if (committed != cluster->stripes()) state.SkipWithError("a stripe did not commit");
  }
}

void BM_SegmentCommit4Plus2(benchmark::State& state) { RunSegmentCommit(state, &FourTwo()); }
BENCHMARK(BM_SegmentCommit4Plus2)->UseRealTime();

void BM_SegmentCommit8Plus3(benchmark::State& state) { RunSegmentCommit(state, &EightThree()); }
BENCHMARK(BM_SegmentCommit8Plus3)->UseRealTime();

// ---- Reads.

// Every object of the cluster's segment written through once, with the payload.
void FillForReads(Cluster* cluster) {
  BaseSegment* segment = cluster->any_segment();
  for (int64_t object = 0; object < cluster->objects(); ++object) {
    segment->Write(object, 0, kMiB, Payload().data(), true, false, nullptr, false,
                   AccessPattern::Sequential);
  }
  segment->Sync();
}

Cluster& StripedFour() {
  static Cluster* const cluster = [] {
    auto* made = new Cluster(4, 0);
    FillForReads(made);
    return made;
  }();
  return *cluster;
}
Cluster& FourTwoForReads() {
  static Cluster* const cluster = [] {
    auto* made = new Cluster(4, 2);
    FillForReads(made);
    return made;
  }();
  return *cluster;
}
Cluster& FourTwoDegraded() {
  static Cluster* const cluster = [] {
    auto* made = new Cluster(4, 2);
    FillForReads(made);
    made->LoseStripe(0);
    return made;
  }();
  return *cluster;
}

// 1 MiB objects read one after the other from storage: the cache is dropped before each read
// (outside the timing), and every read is checked against the payload.
void RunReads(benchmark::State& state, Cluster* cluster) {
  BaseSegment* segment = cluster->any_segment();
  std::string out(static_cast<size_t>(kMiB), '\0');
  int64_t object = 0;
  for (auto _ : state) {
    state.PauseTiming();
    segment->DropCache();
    state.ResumeTiming();
    ReadResultCollector collector(kMiB, out.data());
    ReadResultView view(&collector, 0, kMiB);
    const int64_t count =
        segment->Read(object, 0, kMiB, &view, false, nullptr, AccessPattern::Random);
    if (count != kMiB || out != Payload()) {
      state.SkipWithError("a read did not give the written bytes");
      break;
    }
    object = (object + 1) % cluster->objects();
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
}

void BM_ReadStriped4(benchmark::State& state) { RunReads(state, &StripedFour()); }
BENCHMARK(BM_ReadStriped4)->UseRealTime();

void BM_ReadCoded4Plus2(benchmark::State& state) { RunReads(state, &FourTwoForReads()); }
BENCHMARK(BM_ReadCoded4Plus2)->UseRealTime();

void BM_ReadCoded4Plus2Degraded(benchmark::State& state) {
  RunReads(state, &FourTwoDegraded());
}
BENCHMARK(BM_ReadCoded4Plus2Degraded)->UseRealTime();

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  norvane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto seconds = [&](const char* name) {
    return reporter.SecondsPerIteration(std::string(name) + "/real_time");
  };
  const double copy = seconds("BM_Memcpy1MiB");
  const double cached = seconds("BM_CachedWrite1MiB");
  const double through = seconds("BM_WriteThrough1MiB");
  const double round_trip = seconds("BM_CommitEcStateRoundTrip");
  std::printf("\n");
  if (copy > 0 && cached > 0) {
    std::printf("cached write throughput / memcpy throughput:   %8.2f (target >= 0.4)\n",
                copy / cached);
  }
  if (round_trip > 0) {
    for (const char* name : {"BM_SegmentCommit4Plus2", "BM_SegmentCommit8Plus3"}) {
      if (seconds(name) > 0) {
        std::printf("%-24s / one commitEcState round trip: %8.2f%s\n", name + 3,
                    seconds(name) / round_trip,
                    std::strcmp(name, "BM_SegmentCommit4Plus2") == 0 ? " (target <= 2)" : "");
      }
    }
  }
  if (cached > 0 && through > 0) {
    std::printf("write-through MB/s: %8.1f   cached MB/s: %8.1f\n", 1.0 / through, 1.0 / cached);
  }
  const double striped = seconds("BM_ReadStriped4");
  if (striped > 0) {
    for (const char* name : {"BM_ReadCoded4Plus2", "BM_ReadCoded4Plus2Degraded"}) {
      if (seconds(name) > 0) {
        std::printf("%-24s / striped read of 4:          %8.2f\n", name + 3,
                    seconds(name) / striped);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
