#include "ec/rows/ec_executors.h"

#include <thread>

#include "file/file_constants.h"
#include "threads/thread_pool_executor.h"

namespace norvane {

namespace {

constexpr int64_t kNoTaskTimeLimit = -1;

int EncoderThreads() {
  const int hardware = static_cast<int>(std::thread::hardware_concurrency());
  return hardware < 4 ? 2 : hardware - 2;
}

}  // namespace

ThreadPoolExecutor* GetEncodeAndWritebackExecutor() {
  static auto* executor = new ThreadPoolExecutor("encode_and_writeback", 64, kNoTaskTimeLimit);
  return executor;
}

ThreadPoolExecutor* GetCodingRowsExecutor() {
  static auto* executor =
      new ThreadPoolExecutor("ec_coding_rows", threadsCodingRows.Get(), kNoTaskTimeLimit);
  return executor;
}

ThreadPoolExecutor* GetEcEncoderExecutor() {
  static auto* executor = new ThreadPoolExecutor("ec_encoder", EncoderThreads());
  return executor;
}

ThreadPoolExecutor* GetEcAsyncEncodeExecutor() {
  static auto* executor =
      new ThreadPoolExecutor("ec_stripes_async", threadsEcAsyncStripes.Get(), kNoTaskTimeLimit);
  return executor;
}

}  // namespace norvane
