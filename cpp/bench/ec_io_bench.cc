// NFS READ and WRITE of an erasure-coded file against a replicated one, both through the stand-in
// host, the loaded module and the client library's stack to the storage doubles of
// norvane-testcluster (a child process, over loopback sockets): sequential 1 MiB and random 4 KiB
// READ and UNSTABLE WRITE at 1 and 8 threads.
//
//   coded:      a 4+2 volume, BLOCK_LEVEL striping over six devices, one required parity write
//   replicated: six devices, every file on one stripe of three replicas
//
// The coded file is also read with one and with two of its data devices stopped (stop-storage,
// then the file opened anew so that nothing of the stopped stripes stays cached): every read of
// a lost stripe is decoded from the others. At the end the program prints
// the coded throughput relative to the replicated one for every run (target for sequential runs
// at least 0.7), and the degraded READ relative to the healthy coded READ.
//
// By default the files' I/O policy asks for direct I/O, so that every READ and WRITE reaches the
// storage devices (no client cache in between), as in fsal_io_bench. Flags besides Google
// Benchmark's:
//
//   --file_mib=<n>            the size of each file in MiB (32)
//   --replicated_copies=<n>   the replication factor of the replicated file (3)
//   --direct_io=0             the volumes' default I/O policy instead: writes go into the client's
//                             cache (coded ones into coding rows, encoded and written back in
//                             whole rows), reads of cached data do not reach the devices
//
// BENCH_LOG_LEVEL in the environment sets the module's log level (WARN by default).
//
// This program links no part of the client library: the module's copy is the only one in the
// process.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "module_io_setup.h"
#include "ratio_reporter.h"

namespace norvane {
namespace {

constexpr int kDataStripes = 4;
constexpr int kParityStripes = 2;
constexpr int kDevices = kDataStripes + kParityStripes;

bench::ModuleSetup* current = nullptr;

void RunIo(benchmark::State& state) { bench::RunModuleIo(state, current); }

// The program's own flags among the arguments Google Benchmark left; the defaults stay for
// absent ones. False on any other argument or a value out of range.
bool ParseFlags(int argc, char** argv, int* file_mib, int* copies, int* direct_io) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    int* target = nullptr;
    int limit = 0;
    std::string value;
    if (argument.rfind("--file_mib=", 0) == 0) {
      target = file_mib;
      limit = 4096;
      value = argument.substr(11);
    } else if (argument.rfind("--direct_io=", 0) == 0) {
      target = direct_io;
      limit = 1;
      value = argument.substr(12);
    } else if (argument.rfind("--replicated_copies=", 0) == 0) {
      target = copies;
      limit = kDevices;
      value = argument.substr(20);
    } else {
      fprintf(stderr, "ec_io_bench: unknown argument \"%s\"\n", argument.c_str());
      return false;
    }
    char* end = nullptr;
    const long number = strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || number < (target == direct_io ? 0 : 1) ||
        number > limit) {
      fprintf(stderr, "ec_io_bench: invalid value in \"%s\"\n", argument.c_str());
      return false;
    }
    *target = static_cast<int>(number);
  }
  return true;
}

// Runs the runs of `name` on the current setup (READ only with `reads_only`) that match
// --benchmark_filter. The runs are registered here, one set at a time, because each set needs
// its own cluster state.
void Run(RatioReporter* reporter, const char* name, bool reads_only) {
  benchmark::ClearRegisteredBenchmarks();
  benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name, RunIo);
  bench::IoCases(b, reads_only);
  b->Threads(1)->Threads(8);
  benchmark::RunSpecifiedBenchmarks(reporter);
}

// Stops a storage device and opens the file anew, so that no block of the stopped device's
// stripe is left in the client's cache: its reads are decoded from the other stripes.
bool StopDevice(bench::ModuleSetup* setup, const std::string& device, std::string* error) {
  const std::string command = "stop-storage " + device;
  const std::string answer = setup->cluster()->Command(command);
  if (answer.rfind("ok", 0) != 0) {
    *error = "\"" + command + "\" answered \"" + answer + "\"";
    return false;
  }
  testing::HostRequest request;
  request.SetCaller(0, 0).SetExportPath("/export/volume").SetFsalExport(setup->exp());
  return setup->Reopen(error);
}

void PrintRatio(const char* what, double ratio, double target) {
  if (target > 0) {
    printf("  %-32s %.3f (target >= %.2f)%s\n", what, ratio, target,
           ratio >= target ? "" : "  MISSED");
  } else {
    printf("  %-32s %.3f\n", what, ratio);
  }
}

// Prints the throughput of the runs of `name` relative to those of `base` (seconds per
// operation of `base` over those of `name`), for reads or for all runs.
void PrintRatios(const RatioReporter& reporter, const std::string& name, const std::string& base,
                 bool reads_only, double sequential_target) {
  for (const bool write : {false, true}) {
    if (write && reads_only) continue;
    for (const bool random : {false, true}) {
      for (const int threads : {1, 8}) {
        const std::string run = bench::IoRunName(write, random, threads);
        const double seconds = reporter.SecondsPerIteration(name + run);
        const double base_seconds = reporter.SecondsPerIteration(base + run);
        if (seconds <= 0 || base_seconds <= 0) continue;
        const std::string what = std::string(write ? "WRITE " : "READ  ") +
                                 (random ? "random 4K " : "seq 1M    ") + std::to_string(threads) +
                                 (threads == 1 ? " thread" : " threads");
        PrintRatio(what.c_str(), base_seconds / seconds, random ? 0 : sequential_target);
      }
    }
  }
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int file_mib = 32;
  int copies = 3;
  int direct_io = 1;
  if (!norvane::ParseFlags(argc, argv, &file_mib, &copies, &direct_io)) return 2;
  // Arguments of norvane-testcluster common to both clusters.
  std::vector<std::string> common = {"--storage-devices", std::to_string(norvane::kDevices)};
  if (direct_io == 1) common.push_back("--direct-io");
  const uint64_t file_size = static_cast<uint64_t>(file_mib) * norvane::bench::kLarge;
  norvane::RatioReporter reporter;
  std::string error;
  bool ok = true;

  {
    // The first file of the cluster takes the devices in order: data stripes on devices 1 to 4,
    // parity on 5 and 6.
    norvane::bench::ModuleSetup coded;
    norvane::current = &coded;
    std::vector<std::string> arguments = common;
    arguments.insert(arguments.end(), {"--erasure-coding",
                                       std::to_string(norvane::kDataStripes) + "+" +
                                           std::to_string(norvane::kParityStripes)});
    ok = coded.Start(arguments, norvane::kDevices, file_size, &error);
    if (ok) {
      norvane::Run(&reporter, "BM_Coded", false);
      ok = norvane::StopDevice(&coded, "1", &error);
    }
    if (ok) {
      norvane::Run(&reporter, "BM_CodedOneDown", true);
      ok = norvane::StopDevice(&coded, "2", &error);
    }
    if (ok) norvane::Run(&reporter, "BM_CodedTwoDown", true);
    // The devices come back before the file is closed, so that its close does not wait for them.
    for (const char* device : {"1", "2"}) {
      if (coded.cluster() != nullptr) {
        coded.cluster()->Command(std::string("start-storage ") + device);
      }
    }
    coded.Stop();
  }
  if (ok) {
    norvane::bench::ModuleSetup replicated;
    norvane::current = &replicated;
    std::vector<std::string> arguments = common;
    arguments.insert(arguments.end(), {"--replication-factor", std::to_string(copies)});
    ok = replicated.Start(arguments, norvane::kDevices, file_size, &error);
    if (ok) norvane::Run(&reporter, "BM_Replicated", false);
    replicated.Stop();
  }
  if (!ok) {
    if (!error.empty()) fprintf(stderr, "ec_io_bench: %s\n", error.c_str());
    return 1;
  }

  printf("\nThroughput of the 4+2 coded file relative to the replicated file (%d copies, %s):\n",
         copies, direct_io == 1 ? "direct I/O" : "cached I/O");
  norvane::PrintRatios(reporter, "BM_Coded", "BM_Replicated", false, 0.7);
  printf("\nCoded READ with one data device stopped relative to healthy coded READ:\n");
  norvane::PrintRatios(reporter, "BM_CodedOneDown", "BM_Coded", true, 0);
  printf("\nCoded READ with two data devices stopped relative to healthy coded READ:\n");
  norvane::PrintRatios(reporter, "BM_CodedTwoDown", "BM_Coded", true, 0);
  fflush(stdout);
  // The client library's process-wide workers stay until the process ends.
  _exit(0);
}
