// A stripe of the stripe cache for the benchmarks that drive its storage I/O: the file's size
// known from the start, no size updates reported, and no request preparation beyond the
// request context's.

#ifndef NORVANE_BENCH_BENCH_STRIPE_H_
#define NORVANE_BENCH_BENCH_STRIPE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "client/cache/settings/cache_configuration.h"
#include "client/cache/object_cache_allocator.h"
#include "client/cache/object_cache_io.h"
#include "client/cache/storage/storage_io.h"
#include "data/STORAGESERVICE.client.h"
#include "metadata/MRCHIGHLEVEL.pb.h"

namespace norvane::bench {

// What the stripes of one benchmark share; each pointer outlives the stripes.
struct StripeParts {
  osd::StorageService* storage_service = nullptr;
  int64_t object_size = 0;
  int32_t block_size = 0;
  CacheConfiguration* config = nullptr;
  ReadDataProcessor* read_transfer = nullptr;
  WriteDataContextFactory* write_transfer = nullptr;
};

// `path` and `requests` outlive the stripe.
inline std::shared_ptr<ObjectCacheIO> MakeStripe(const StripeParts& parts, int index,
                                                 const std::string* path,
                                                 StorageRequestContext* requests,
                                                 std::shared_ptr<ObjectCacheAllocator> budget) {
  ObjectCacheIOArgs args;
  args.storage_service = parts.storage_service;
  args.file_path = path;
  args.object_size = parts.object_size;
  args.block_size = parts.block_size;
  args.stripe_no = index;
  args.config = parts.config;
  args.request_context = requests;
  args.read_transfer = parts.read_transfer;
  args.write_transfer = parts.write_transfer;
  args.update_segment_size = [](const pbrpc::UpdateFileSizeRequest_FileSizeRecord&) {};
  args.prepare_request_cb = [] { return false; };
  args.finish_request_cb = [](bool) {};
  args.allocator = std::move(budget);
  auto stripe = std::make_shared<ObjectCacheIO>(std::move(args));
  stripe->MarkFileSizeInitialized();
  return stripe;
}

}  // namespace norvane::bench

#endif  // NORVANE_BENCH_BENCH_STRIPE_H_
