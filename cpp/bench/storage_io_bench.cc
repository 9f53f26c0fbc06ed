// The client's storage data path against a lean storage server (lean_storage_server.h), so that
// the figure is the client's cost and not the server's: sequential 1 MiB READ and WRITE from 1, 8
// and 16 threads, each thread on a stripe file of its own, in one run on the same machine.
//
// The stack: the stripe cache's direct transfers (ObjectCacheIO::Read and Write with `direct`),
// which build the storage requests (block list and checksums), send them through the RPC channel
// (direct target, the multi-client and its connections) and check and place the answers.
//
// The baseline: one loopback connection per calling thread, each used by its thread alone (opened
// and warmed before the measurement),
// sending the very requests the stack sends (built once before the measurement, a ring of the
// thread's offsets) with one gathered blocking write and reading the answer with blocking reads.
//
// The two sides' cases alternate in three rounds; the table gives the medians' MiB/s and the
// ratio stack / baseline (1 = the client costs nothing beyond the bytes on the wire).

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>

#include "bench_stripe.h"
#include "client/buffer/buffer_view.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/cache/object_cache_allocator.h"
#include "client/cache/object_cache_io.h"
#include "client/cache/storage/storage_io.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "client/io/block_data.h"
#include "client/io/read_result.h"
#include "lean_storage_server.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "client/options/rpc_options.h"
#include "client/options/ssl_options.h"
#include "ratio_reporter.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/client/multi_client.h"
#include "client/rpc/target/direct_only_target_resolver.h"
#include "client/rpc/wire/client_request_data.h"
#include "client/rpc/wire/record_marker.h"

namespace norvane {
namespace {

using tcp = asio::ip::tcp;

constexpr int32_t kBlock = 4096;
constexpr int64_t kObject = 2 << 20;  // a 1 MiB operation stays inside one object
constexpr int64_t kMiB = 1 << 20;
// Each thread's file: the sequential operations wrap around in it.
constexpr int64_t kFileSize = 16 * kMiB;
constexpr int kMaxThreads = 16;

pbrpc::OnDiskFormat Format() {
  pbrpc::OnDiskFormat format;
  format.set_persistent_format(pbrpc::V2_METADATA_HEADER_4K);
  format.set_crc_method(pbrpc::OnDiskFormat::CRC_32C);
  format.set_block_size_bytes(kBlock);
  format.set_object_size_bytes(static_cast<int32_t>(kObject));
  return format;
}

std::string FileId(bool write, int thread) {
  return std::string(write ? "write" : "read") + "#0," + std::to_string(thread);
}

// The fields every request of one stripe file carries.
class LeanRequests : public StorageRequestContext {
 public:
  explicit LeanRequests(const std::string& file_id) {
    prototype_.set_device_id(1);
    pbrpc::FileAccessCapability* capability = prototype_.mutable_access_capability();
    capability->set_global_file_id(file_id);
    capability->set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
    capability->set_global_expiration_timestamp_ms(std::numeric_limits<int64_t>::max() / 2);
    prototype_.mutable_replica_set()->add_device_id(1);
    *prototype_.mutable_on_disk_format() = Format();
    prototype_.set_storage_file_id(file_id);
  }
  void PrepareRequest(osd::StorageServiceRequest* request) override {
    request->MergeFrom(prototype_);
  }

 private:
  osd::StorageServiceRequest prototype_;
};

// The client stack: one channel and the stripes' shared helpers, a stripe per thread and kind.
struct Stack {
  explicit Stack(uint16_t port) {
    multi_client = std::make_shared<rpc::MultiClient>(5, 10, 60, rpc::SSLOptions());
    multi_client->Start();
    RPCOptions options;
    options.retry_mode = kRpcRetryForever;
    options.max_attempts = 0;
    options.retry_delay_s = 10;
    options.request_timeout_s = 60;
    channel = new rpc::RpcChannelImpl({"direct:127.0.0.1:" + std::to_string(port)}, &resolver,
                                      options, multi_client);
    client = std::make_unique<osd::StorageService>(channel);
    config = std::make_unique<CacheConfiguration>(pbrpc::IoPolicy(), false, 0, false);
    config->SetOnDiskFormat(Format());
    read_processor = std::make_unique<ReadDataProcessor>(kBlock, config.get());
    write_factory = std::make_unique<WriteDataContextFactory>(kBlock, config.get());
    budget = std::make_shared<ObjectCacheAllocator>(int64_t{1} << 30);
    for (bool write : {false, true}) {
      for (int thread = 0; thread < kMaxThreads; ++thread) {
        stripes[write].push_back(Stripe(FileId(write, thread), thread));
      }
    }
  }

  ~Stack() {
    for (auto& kind : stripes) {
      for (auto& stripe : kind) stripe->WaitAndDropAllObjects();
      kind.clear();
    }
    client.reset();
    multi_client->Stop();
  }

  std::shared_ptr<ObjectCacheIO> Stripe(const std::string& file_id, int index) {
    requests.push_back(std::make_unique<LeanRequests>(file_id));
    paths.push_back(std::make_unique<std::string>(file_id));
    return bench::MakeStripe({client.get(), kObject, kBlock, config.get(), read_processor.get(),
                              write_factory.get()},
                             index, paths.back().get(), requests.back().get(), budget);
  }

  DirectOnlyTargetResolver resolver;
  std::shared_ptr<rpc::MultiClient> multi_client;
  rpc::RpcChannelImpl* channel = nullptr;  // owned by `client`
  std::unique_ptr<osd::StorageService> client;
  std::unique_ptr<CacheConfiguration> config;
  std::unique_ptr<ReadDataProcessor> read_processor;
  std::unique_ptr<WriteDataContextFactory> write_factory;
  std::shared_ptr<ObjectCacheAllocator> budget;
  std::vector<std::unique_ptr<LeanRequests>> requests;
  std::vector<std::unique_ptr<std::string>> paths;
  std::vector<std::shared_ptr<ObjectCacheIO>> stripes[2];
};

bench::LeanStorageServer* server = nullptr;
Stack* stack = nullptr;
std::string write_bytes;

// The bytes of one request as the channel writes them: the serialised frame, then the data.
struct RawRequest {
  RawRequest(bool write, int thread, int64_t offset) {
    LeanRequests(FileId(write, thread)).PrepareRequest(&message);
    const int64_t object = offset / kObject;
    const int64_t in_object = offset % kObject;
    if (write) {
      osd::WriteRequest* request = message.mutable_write_request();
      request->set_object_number(object);
      const uint32_t crc = BlockChecksum(pbrpc::OnDiskFormat::CRC_32C, write_bytes.data(), kBlock, 0);
      for (int64_t block = in_object / kBlock; block < (in_object + kMiB) / kBlock; ++block) {
        osd::BlockMetadata* entry = request->add_block_metadata();
        entry->set_block_number(static_cast<int32_t>(block));
        entry->set_crc(static_cast<int32_t>(crc));
      }
      BufferView view = BufferView::AllocateUnpooled(kMiB);
      std::memcpy(view.data(), write_bytes.data(), kMiB);
      data.push_back(view);
    } else {
      osd::ReadRequest* request = message.mutable_read_request();
      request->set_object_number(object);
      request->set_offset_in_object(static_cast<int32_t>(in_object));
      request->set_bytes_to_read(static_cast<int32_t>(kMiB));
    }
    request_data = std::make_unique<rpc::ClientRequestData>(
        osd::StorageService::kInterfaceId,
        write ? osd::StorageService::kWriteProcId : osd::StorageService::kReadProcId, 1, 1, nullptr,
        &message, data, 0, false, 0);
    request_data->SetRpcTarget("direct:127.0.0.1:1");
    request_data->SerializeToInternalBuffer();
    for (const BufferView& view : request_data->CopyBuffers()) {
      views.push_back(view);
      buffers.emplace_back(view.data(), static_cast<size_t>(view.size()));
    }
  }
  osd::StorageServiceRequest message;
  std::vector<BufferView> data;
  std::unique_ptr<rpc::ClientRequestData> request_data;
  std::vector<BufferView> views;
  std::vector<asio::const_buffer> buffers;
};

// One loopback connection with the requests of one thread's sequential run.
class RawConnection {
 public:
  RawConnection(bool write, int thread) {
    client_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    client_.set_option(tcp::no_delay(true));
    for (int64_t offset = 0; offset < kFileSize; offset += kMiB) {
      requests_.push_back(std::make_unique<RawRequest>(write, thread, offset));
    }
  }

  // Sends the next request and reads its answer; false when the connection ended.
  bool Call() {
    asio::write(client_, requests_[next_]->buffers);
    next_ = (next_ + 1) % requests_.size();
    char marker_bytes[12];
    std::error_code error;
    asio::read(client_, asio::buffer(marker_bytes, RecordMarker::get_size()), error);
    if (error) return false;
    const RecordMarker marker(marker_bytes);
    const size_t rest =
        static_cast<size_t>(marker.header_len()) + marker.message_len() + marker.data_len();
    if (scratch_.size() < rest) scratch_.resize(rest);
    asio::read(client_, asio::buffer(scratch_.data(), rest), error);
    return !error;
  }

 private:
  asio::io_context context_;
  tcp::socket client_{context_};
  std::vector<std::unique_ptr<RawRequest>> requests_;
  size_t next_ = 0;
  std::vector<char> scratch_;
};

// Per kind (read, write) and thread: opened and warmed before the measurement and kept for every
// run, as the stack keeps its connections (a fresh connection's small windows would make the
// baseline the slower side).
std::vector<std::unique_ptr<RawConnection>> raw_connections[2];

void RawCase(benchmark::State& state, bool write) {
  RawConnection& connection = *raw_connections[write][static_cast<size_t>(state.thread_index())];
  for (auto _ : state) {
    if (!connection.Call()) {
      state.SkipWithError("the lean server ended the connection");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
}

void StackCase(benchmark::State& state, bool write) {
  ObjectCacheIO* stripe = stack->stripes[write][static_cast<size_t>(state.thread_index())].get();
  std::string out(static_cast<size_t>(kMiB), '\0');
  int64_t offset = 0;
  for (auto _ : state) {
    const Range range(offset % kObject, kMiB);
    if (write) {
      stripe->Write(offset / kObject, range, write_bytes.data(), false, true, {}, false,
                    AccessPattern::Sequential);
    } else {
      ReadResultCollector collector(kMiB, out.data());
      const int64_t read = stripe->Read(offset / kObject, range, collector.GetRootView(), true, 0,
                                        {}, AccessPattern::Sequential);
      if (read != kMiB) {
        state.SkipWithError("short read");
        break;
      }
    }
    offset = (offset + kMiB) % kFileSize;
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
}

void BM_RawRead(benchmark::State& state) { RawCase(state, false); }
void BM_StackRead(benchmark::State& state) { StackCase(state, false); }
void BM_RawWrite(benchmark::State& state) { RawCase(state, true); }
void BM_StackWrite(benchmark::State& state) { StackCase(state, true); }

constexpr int kThreadCounts[] = {1, 8, 16};

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  using namespace norvane;
  // Registered before Initialize, so that a filter applies; every round runs each thread count's
  // baseline and stack cases next to each other.
  const ThreadedCase cases[] = {{"BM_RawRead", BM_RawRead, "raw read"},
                                {"BM_StackRead", BM_StackRead, "stack read"},
                                {"BM_RawWrite", BM_RawWrite, "raw write"},
                                {"BM_StackWrite", BM_StackWrite, "stack write"}};
  for (int round = 0; round < kInterleavedRounds; ++round) {
    for (int threads : kThreadCounts) {
      for (const ThreadedCase& side : cases) {
        benchmark::RegisterBenchmark(side.name.c_str(), side.run)
            ->Threads(threads)
            ->UseRealTime();
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kMallocAllocator);
  write_bytes.assign(static_cast<size_t>(kMiB), 'w');
  server = new bench::LeanStorageServer();
  server->Start();
  for (int thread = 0; thread < kMaxThreads; ++thread) {
    server->Fill(FileId(false, thread), Format(), kFileSize, 'r');
  }
  stack = new Stack(server->port());
  for (bool write : {false, true}) {
    for (int thread = 0; thread < kMaxThreads; ++thread) {
      raw_connections[write].push_back(std::make_unique<RawConnection>(write, thread));
      for (int64_t i = 0; i < kFileSize / kMiB; ++i) raw_connections[write].back()->Call();
    }
  }
  // The stack's connections warmed alike: one pass over every file from its stripe.
  {
    std::string out(static_cast<size_t>(kMiB), '\0');
    for (int thread = 0; thread < kMaxThreads; ++thread) {
      for (int64_t offset = 0; offset < kFileSize; offset += kMiB) {
        const Range range(offset % kObject, kMiB);
        ReadResultCollector collector(kMiB, out.data());
        stack->stripes[0][static_cast<size_t>(thread)]->Read(
            offset / kObject, range, collector.GetRootView(), true, 0, {},
            AccessPattern::Sequential);
        if (out.find_first_not_of('r') != std::string::npos) {
          std::fprintf(stderr, "the stack read other bytes than the lean server holds\n");
          return 1;
        }
        stack->stripes[1][static_cast<size_t>(thread)]->Write(
            offset / kObject, range, write_bytes.data(), false, true, {}, false,
            AccessPattern::Sequential);
      }
    }
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nSequential 1 MiB operations against the lean storage server, MiB/s (medians of %d "
              "interleaved rounds);\nratio = stack / raw (1 = the client costs nothing beyond the "
              "raw requests):\n",
              kInterleavedRounds);
  std::printf("%-6s %8s %12s %12s %8s\n", "op", "threads", "raw", "stack", "ratio");
  for (const char* op : {"Read", "Write"}) {
    for (int threads : kThreadCounts) {
      const std::string suffix = "/real_time/threads:" + std::to_string(threads);
      const double raw = reporter.SecondsPerIteration(std::string("BM_Raw") + op + suffix);
      const double stacked = reporter.SecondsPerIteration(std::string("BM_Stack") + op + suffix);
      if (raw <= 0 || stacked <= 0) continue;
      std::printf("%-6s %8d %12.0f %12.0f %8.2f\n", op, threads, 1 / raw, 1 / stacked,
                  raw / stacked);
    }
  }
  std::printf("Lean server calls answered: %lld\n", static_cast<long long>(server->calls()));
  delete stack;
  for (auto& kind : raw_connections) kind.clear();
  server->Stop();
  delete server;
  return 0;
}
