// Throughput of the Reed-Solomon codec against raw ISA-L on the same buffers: Encode against one
// ec_encode_data call with tables built beforehand, for (k,m) = (4,2), (8,3), (16,4) at 4 KiB,
// 64 KiB and 1 MiB blocks; a repair of two erasures (data block 0 and the last parity block) with
// tables prepared once per recovery (as a recovery of many block rows with the same erasures
// uses them) against raw ec_encode_data with prebuilt decode tables, at 4 KiB and 1 MiB; and the
// one-call Repair, which builds its decode tables on every call, at the same sizes. A final table
// gives the throughput ratio ours / raw (above 1: ours is faster), from the medians of three
// rounds in which raw and ours alternate.

#include <isa-l/erasure_code.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/ec/reed_solomon_encoder.h"
#include "ratio_reporter.h"

namespace norvane {
namespace {

struct Blocks {
  Blocks(int k, int m, int len) : bytes(static_cast<size_t>(k + m) * len) {
    std::mt19937 gen(1);
    for (auto& b : bytes) b = static_cast<unsigned char>(gen());
    for (int i = 0; i < k + m; ++i) {
      (i < k ? data : parity).push_back(bytes.data() + static_cast<size_t>(i) * len);
    }
  }
  std::vector<unsigned char> bytes;
  std::vector<unsigned char*> data;
  std::vector<unsigned char*> parity;
};

void SetBytes(benchmark::State& state, int k) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * state.range(2));
}

void BM_EncodeOurs(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0)), m = static_cast<int>(state.range(1));
  const int len = static_cast<int>(state.range(2));
  ReedSolomonEncoder encoder(k, m, len);
  Blocks blocks(k, m, len);
  for (auto _ : state) encoder.Encode(blocks.data.data(), blocks.parity.data());
  SetBytes(state, k);
}

void BM_EncodeRaw(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0)), m = static_cast<int>(state.range(1));
  const int len = static_cast<int>(state.range(2));
  std::vector<unsigned char> matrix(static_cast<size_t>(k) * (k + m));
  std::vector<unsigned char> tables(32 * static_cast<size_t>(k) * m);
  gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  ec_init_tables(k, m, matrix.data() + static_cast<size_t>(k) * k, tables.data());
  Blocks blocks(k, m, len);
  for (auto _ : state) {
    ec_encode_data(len, k, m, tables.data(), blocks.data.data(), blocks.parity.data());
  }
  SetBytes(state, k);
}

std::vector<int32_t> Erasures(int k, int m) {
  return {0, k + m - 1};
}

void BM_RepairPrepared(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0)), m = static_cast<int>(state.range(1));
  const int len = static_cast<int>(state.range(2));
  ReedSolomonEncoder encoder(k, m, len);
  Blocks blocks(k, m, len);
  auto tables = encoder.PrepareRepair(Erasures(k, m));
  for (auto _ : state) {
    encoder.RepairWithTables(*tables, blocks.data.data(), blocks.parity.data());
  }
  SetBytes(state, k);
}

void BM_RepairPerCall(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0)), m = static_cast<int>(state.range(1));
  const int len = static_cast<int>(state.range(2));
  ReedSolomonEncoder encoder(k, m, len);
  Blocks blocks(k, m, len);
  const std::vector<int32_t> erased = Erasures(k, m);
  for (auto _ : state) {
    benchmark::DoNotOptimize(encoder.Repair(erased, blocks.data.data(), blocks.parity.data()));
  }
  SetBytes(state, k);
}

// Raw ISA-L with the decode tables of the same erasures built once: sources data 1..k-1 and
// parity k, outputs data 0 and the last parity block.
void BM_RepairRaw(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0)), m = static_cast<int>(state.range(1));
  const int len = static_cast<int>(state.range(2));
  std::vector<unsigned char> matrix(static_cast<size_t>(k) * (k + m));
  gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  std::vector<unsigned char> b(static_cast<size_t>(k) * k), d(b.size()), c(2 * k);
  for (int r = 0; r < k; ++r) std::memcpy(&b[r * k], &matrix[(r + 1) * k], k);
  gf_invert_matrix(b.data(), d.data(), k);
  std::memcpy(&c[0], &d[0], k);
  for (int col = 0; col < k; ++col) {
    unsigned char s = 0;
    for (int j = 0; j < k; ++j) s ^= gf_mul(d[j * k + col], matrix[(k + m - 1) * k + j]);
    c[k + col] = s;
  }
  std::vector<unsigned char> tables(32 * static_cast<size_t>(k) * 2);
  ec_init_tables(k, 2, c.data(), tables.data());
  Blocks blocks(k, m, len);
  std::vector<unsigned char*> sources(blocks.data.begin() + 1, blocks.data.end());
  sources.push_back(blocks.parity[0]);
  std::vector<unsigned char*> outputs = {blocks.data[0], blocks.parity[m - 1]};
  for (auto _ : state) {
    ec_encode_data(len, k, 2, tables.data(), sources.data(), outputs.data());
  }
  SetBytes(state, k);
}

const std::vector<std::pair<int, int>> kGeometries = {{4, 2}, {8, 3}, {16, 4}};

std::vector<std::vector<int64_t>> Arguments(std::initializer_list<int> lengths) {
  std::vector<std::vector<int64_t>> arguments;
  for (auto [k, m] : kGeometries) {
    for (int len : lengths) arguments.push_back({k, m, len});
  }
  return arguments;
}

// Raw ISA-L and ours alternate, three rounds of each; the ratios compare medians.
void Register() {
  RegisterInterleaved({{"BM_EncodeRaw", BM_EncodeRaw}, {"BM_EncodeOurs", BM_EncodeOurs}},
                      Arguments({4096, 65536, 1048576}));
  RegisterInterleaved({{"BM_RepairRaw", BM_RepairRaw},
                       {"BM_RepairPrepared", BM_RepairPrepared},
                       {"BM_RepairPerCall", BM_RepairPerCall}},
                      Arguments({4096, 1048576}));
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  norvane::Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  norvane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nThroughput ratio ours / raw ISA-L (medians of %d interleaved rounds):\n",
              norvane::kInterleavedRounds);
  const auto print = [&](const char* ours, const char* raw, int len) {
    for (auto [k, m] : norvane::kGeometries) {
      const std::string args =
          "/" + std::to_string(k) + "/" + std::to_string(m) + "/" + std::to_string(len);
      const double ours_s = reporter.SecondsPerIteration(std::string(ours) + args);
      const double raw_s = reporter.SecondsPerIteration(std::string(raw) + args);
      if (ours_s > 0 && raw_s > 0) {
        std::printf("  %-18s (%2d,%d) %8d B  %6.2f\n", ours + 3, k, m, len, raw_s / ours_s);
      }
    }
  };
  for (int len : {4096, 65536, 1048576}) print("BM_EncodeOurs", "BM_EncodeRaw", len);
  for (int len : {4096, 1048576}) {
    print("BM_RepairPrepared", "BM_RepairRaw", len);
    print("BM_RepairPerCall", "BM_RepairRaw", len);
  }
  benchmark::Shutdown();
  return 0;
}
