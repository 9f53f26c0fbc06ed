// Throughput of the library's checksums against the implementations they must match: Crc32c
// against raw ISA-L crc32_iscsi, Crc32 against zlib's crc32. Each pair runs back to back at the
// same size, in three rounds; a final table gives the throughput ratio ours / baseline of their
// medians (above 1: ours is faster).

#include <isa-l/crc.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/base/checksum.h"
#include "ratio_reporter.h"

namespace {

// Measures checksum speed over one shared block of pseudo-random bytes, built once with a fixed
// seed so that each run hashes the same input. Thin wrappers give every implementation the same
// signature, which lets RunChecksum time them all with one loop. main registers each baseline next
// to its counterpart, runs them, and rebuilds the benchmark names to fetch the times for the
// table.
const std::vector<unsigned char>& Data() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> v(1 << 20);
    std::mt19937 gen(1);
    for (auto& b : v) b = static_cast<unsigned char>(gen());
    return v;
  }();
  return data;
}

template <typename Fn>
void RunChecksum(benchmark::State& state, Fn fn) {
  const auto& data = Data();
  // Must not exceed the 1 MiB that Data() holds, since fn reads this many bytes from its start;
  // the largest size in main uses exactly all of it.
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    uint32_t crc = fn(data.data(), size);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

uint32_t IsalCrc32c(const unsigned char* p, size_t n) {
  // crc32_iscsi leaves both inversions of CRC-32C to the caller, hence the all-ones seed and the
  // final complement. The const_cast is there because its parameter is a non-const pointer.
  return ~crc32_iscsi(const_cast<unsigned char*>(p), static_cast<int>(n), 0xFFFFFFFF);
}
uint32_t ZlibCrc32(const unsigned char* p, size_t n) {
  // zlib inverts internally, so the starting value is 0 and the result is used as it is.
  return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n)));
}
uint32_t OursCrc32c(const unsigned char* p, size_t n) {
  return norvane::Crc32c(p, n);
}
uint32_t OursCrc32(const unsigned char* p, size_t n) {
  return norvane::Crc32(p, n);
}

// Benchmark names are "<algorithm>/<implementation>/<size>".
struct Pair {
  std::string algorithm;
  std::string baseline;
  uint32_t (*baseline_fn)(const unsigned char*, size_t);
  uint32_t (*ours_fn)(const unsigned char*, size_t);
};

// Shifts round down: 4096 gives "4 KiB", but 1536 would give "1 KiB".
std::string SizeName(int64_t size) {
  if (size >= (1 << 20)) return std::to_string(size >> 20) + " MiB";
  if (size >= (1 << 10)) return std::to_string(size >> 10) + " KiB";
  return std::to_string(size) + " B";
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Pair> pairs = {
      {"crc32c", "isal", IsalCrc32c, OursCrc32c},
      {"crc32", "zlib", ZlibCrc32, OursCrc32},
  };
  const std::vector<int64_t> sizes = {64, 4 << 10, 1 << 20};

  for (const Pair& pair : pairs) {
    // Copied into locals that the lambdas capture by value, because the lambdas run only later, in
    // RunSpecifiedBenchmarks, after this loop has ended.
    auto* baseline_fn = pair.baseline_fn;
    auto* ours_fn = pair.ours_fn;
    std::vector<std::vector<int64_t>> arguments;
    for (int64_t size : sizes) arguments.push_back({size});
    norvane::RegisterInterleaved(
        {{pair.algorithm + "/" + pair.baseline,
          [baseline_fn](benchmark::State& s) { RunChecksum(s, baseline_fn); }},
         {pair.algorithm + "/norvane", [ours_fn](benchmark::State& s) { RunChecksum(s, ours_fn); }}},
        arguments);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  norvane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-8s %-8s %16s %16s %10s\n", "checksum", "size", "baseline GB/s", "norvane GB/s",
              "ratio");
  for (const Pair& pair : pairs) {
    for (int64_t size : sizes) {
      const std::string suffix = "/" + std::to_string(size);
      double base = reporter.SecondsPerIteration(pair.algorithm + "/" + pair.baseline + suffix);
      double ours = reporter.SecondsPerIteration(pair.algorithm + "/norvane" + suffix);
      if (base <= 0 || ours <= 0) continue;  // filtered out on the command line
      // Bytes per second over 1e9, so decimal gigabytes: 4096 bytes in 200 ns print as 20.48. The
      // size cancels out of the ratio, so base / ours in time equals ours / baseline in
      // throughput.
      std::printf("%-8s %-8s %10.2f (%-4s) %16.2f %10.3f\n", pair.algorithm.c_str(),
                  SizeName(size).c_str(), static_cast<double>(size) / base / 1e9,
                  pair.baseline.c_str(), static_cast<double>(size) / ours / 1e9, base / ours);
    }
  }
  benchmark::Shutdown();
  return 0;
}
