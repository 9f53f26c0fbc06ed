// The main of a GoogleTest program that runs the real host itself: it moves the process into
// namespaces of its own (before any thread starts: a namespace belongs to the thread that enters
// it and its children), then runs the tests under the shared watchdog (testing/main), whose
// source the program compiles in.
//
// Thread-safety: call once, from main, before any thread starts.

#ifndef NORVANE_TESTING_REAL_HOST_HOST_TEST_MAIN_H_
#define NORVANE_TESTING_REAL_HOST_HOST_TEST_MAIN_H_

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/main/beside_program.h"
#include "testing/main/sanitizers.h"
#include "testing/main/test_watchdog.h"
#include "testing/process/cluster_process.h"
#include "testing/real_host/nfs4_client.h"
#include "testing/real_host/real_host.h"

namespace norvane::testing {

// The storage service of the cluster's devices and the numbers of its calls, as the control
// commands of norvane-testcluster name them ("error storage:<device> 30004 2 ...").
constexpr uint32_t kStorageService = 30004;
constexpr uint32_t kStorageRead = 1;
constexpr uint32_t kStorageWrite = 2;
constexpr uint32_t kStorageTruncate = 3;
constexpr uint32_t kStorageSyncFile = 10;
constexpr uint32_t kStorageGetEcState = 12;
constexpr uint32_t kStorageCommitEcState = 13;

// A short bound for an export whose tests wait for it (its max_request_wait_s). Under the thread
// checker the host and the module run several times slower, and beside the other tests of its
// stage the host's first requests (a CREATE, the first COMMIT) took 3 to 6 s before any fault:
// there the bound is 10 s, so that a test still measures the module's bound and not the checker's
// slowness.
#if defined(NORVANE_THREAD_SANITIZER)
constexpr int kShortRequestWaitS = 10;
#else
constexpr int kShortRequestWaitS = 3;
#endif

// The milliseconds from `start` to now.
inline int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// `size` bytes of a pattern that differs by `seed`.
inline std::string Pattern(size_t size, int seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + seed * 7919) % 251);
  return data;
}

// Every call `proc_id` of the storage service on each of `devices` of `cluster` answers `error`
// (an ErrorType name, with ":<POSIXErrno name>" as the control command takes it) for the next
// `times` calls.
inline void FailCallsOnDevices(TestClusterProcess* cluster, const std::vector<std::string>& devices,
                               uint32_t proc_id, const std::string& error,
                               int64_t times = 1000000) {
  for (const std::string& device : devices) {
    ASSERT_EQ(
        cluster->Command("error storage:" + device + " " + std::to_string(kStorageService) + " " +
                         std::to_string(proc_id) + " " + error + " " + std::to_string(times)),
        "ok");
  }
}

// Waits until a line of the log file `path` is one `wanted` takes, reading it every 200 ms;
// false after `limit`.
inline bool WaitForLogLine(const std::string& path,
                           const std::function<bool(const std::string&)>& wanted,
                           std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream log(path);
    for (std::string line; std::getline(log, line);) {
      if (wanted(line)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// `call` sent again while the host answers NFS4ERR_DELAY or, in its grace period,
// NFS4ERR_GRACE, as NFS clients do, for at most `limit`; its last status.
inline uint32_t UntilAnswered(const std::function<uint32_t()>& call,
                              std::chrono::seconds limit = std::chrono::minutes(2)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  uint32_t status = call();
  while ((status == Nfs4Client::kDelay || status == Nfs4Client::kGrace) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = call();
  }
  return status;
}

// Runs the program's tests; `*private_namespace` tells them whether the namespaces were entered
// (else they share the machine's and take free loopback ports).
inline int RunRealHostTestProgram(int argc, char** argv, bool* private_namespace) {
  std::string why;
  *private_namespace = EnterPrivateNamespaces(&why);
  if (!*private_namespace) {
    printf("namespaces: the machine's (%s), free loopback ports\n", why.c_str());
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int timeout_s = TestTimeoutFromEnvironment();
  if (timeout_s == 0) return RUN_ALL_TESTS();
  auto* watchdog = new TestWatchdog(std::chrono::seconds(timeout_s));
  ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
  listeners.Append(watchdog);
  const int result = RUN_ALL_TESTS();
  delete listeners.Release(watchdog);
  return result;
}

// The entries of a host environment the build writes as one text ("A=1|B=2").
inline std::vector<std::string> HostEnvironmentEntries(const std::string& text) {
  std::vector<std::string> entries;
  std::istringstream stream(text);
  for (std::string entry; std::getline(stream, entry, '|');) {
    if (!entry.empty()) entries.push_back(entry);
  }
  return entries;
}

// A suite's run directory, made from `pattern` ("/tmp/<name>.XXXXXX"), with the host's modules
// (from `host_dir`) and `module` linked into its "plugins" folder; "" with `*why` on failure.
inline std::string MakeRunDirectory(std::string pattern, const std::string& host_dir,
                                    const std::string& module, std::string* why) {
  if (mkdtemp(pattern.data()) == nullptr) {
    *why = "mkdtemp " + pattern + " failed";
    return "";
  }
  return LinkHostModules(host_dir, module, pattern + "/plugins", why) ? pattern : "";
}

// The host's options for a suite in `run_dir`: its plugins folder, and the module's options file
// "nfs-adapter.cfg" (no status page, no time sync) written there; the exports are the caller's.
inline RealHostOptions SuiteHostOptions(const std::string& host_dir, const std::string& run_dir,
                                        bool private_namespace,
                                        std::vector<std::string> environment) {
  std::ofstream(run_dir + "/nfs-adapter.cfg") << "no-statuspage-server\nno-timesync\n";
  RealHostOptions options;
  options.host_dir = host_dir;
  options.run_dir = run_dir;
  options.plugins_dir = run_dir + "/plugins";
  options.private_namespace = private_namespace;
  options.environment = std::move(environment);
  return options;
}

// The items of a Norvane export of `volume_url` that logs into `run_dir` at INFO and reads the
// options file SuiteHostOptions wrote.
inline std::vector<std::string> NorvaneExportItems(const std::string& volume_url,
                                                   const std::string& run_dir) {
  return {"Name = Norvane;", "volume_url = \"" + volume_url + "\";",
          "log_file = \"" + run_dir + "/norvane.log\";", "log_level = INFO;",
          "cfg = \"" + run_dir + "/nfs-adapter.cfg\";"};
}

// The paths a real-host test program is built with (its compile definitions).
struct SuitePrograms {
  std::string host_dir;          // the host's build (NORVANE_GANESHA_HOST_DIR)
  std::string module;            // the module (NORVANE_FSAL_MODULE_PATH, beside the program)
  std::string cluster;           // norvane-testcluster (NORVANE_TESTCLUSTER_PATH, beside it)
  std::string host_environment;  // NORVANE_REAL_HOST_ENVIRONMENT, its folder filled in
};

#if defined(NORVANE_GANESHA_HOST_DIR) && defined(NORVANE_REAL_HOST_ENVIRONMENT) && \
    defined(NORVANE_FSAL_MODULE_PATH) && defined(NORVANE_TESTCLUSTER_PATH)
// The paths of the program that includes this, from its compile definitions.
inline SuitePrograms BuiltPrograms() {
  return {NORVANE_GANESHA_HOST_DIR, BesideProgram(NORVANE_FSAL_MODULE_PATH),
          BesideProgram(NORVANE_TESTCLUSTER_PATH),
          WithProgramFolder(NORVANE_REAL_HOST_ENVIRONMENT)};
}
#endif

// What a suite with one volume adds to its cluster and its host (or to each of its gateways).
struct OneVolumeSetup {
  std::string extra_config;    // added to the host's configuration
  std::string client_options;  // lines "option = value" added to the module's options file
  std::vector<std::string> export_items;  // added to the volume's export
  bool mem_export = false;  // a FSAL_MEM export "/mem" (export 1) beside it, as control
  // Added to norvane-testcluster's arguments ("--erasure-coding", "4+2@volume"; "--stripes", "4").
  std::vector<std::string> cluster_arguments;
  // With several gateways: what gateway `n` (1, 2, ...) changes of its host's options before it
  // starts (its own export items, a system bus); empty: nothing.
  std::function<void(int n, RealHostOptions* options)> gateway_options;
};

// Starts norvane-testcluster with the volume "tenant/volume" on `devices` storage devices and
// what `setup` adds; false with `*why` when it does not come up (what it made is in `*cluster`
// for the tear-down).
inline bool StartOneVolumeCluster(const SuitePrograms& programs, int devices,
                                  const OneVolumeSetup& setup, TestClusterProcess** cluster,
                                  std::string* why) {
  *cluster = new TestClusterProcess();
  std::vector<std::string> arguments = {"--volume", "tenant/volume", "--storage-devices",
                                        std::to_string(devices)};
  arguments.insert(arguments.end(), setup.cluster_arguments.begin(),
                   setup.cluster_arguments.end());
  return (*cluster)->Start(programs.cluster, arguments, static_cast<size_t>(devices), why);
}

// The options of a host in `run_dir` that exports "/volume" of `cluster` (export 2) with what
// `setup` adds, its module's options file holding `client_options` besides.
inline RealHostOptions OneVolumeHostOptions(const SuitePrograms& programs,
                                            const std::string& run_dir, bool private_namespace,
                                            const TestClusterProcess& cluster,
                                            const OneVolumeSetup& setup,
                                            const std::string& client_options = "") {
  RealHostOptions options = SuiteHostOptions(programs.host_dir, run_dir, private_namespace,
                                             HostEnvironmentEntries(programs.host_environment));
  std::ofstream(run_dir + "/nfs-adapter.cfg", std::ios::app) << setup.client_options
                                                              << client_options;
  if (setup.mem_export) {
    options.exports.push_back(RealHostExport{1, "/mem", "/mem", {"Name = MEM;"}});
  }
  std::vector<std::string> items = NorvaneExportItems(cluster.registry() + "/volume", run_dir);
  items.insert(items.end(), setup.export_items.begin(), setup.export_items.end());
  options.exports.push_back(RealHostExport{2, "/volume", "/volume", items});
  options.extra_config = setup.extra_config;
  return options;
}

// A suite's set-up with one volume: a run directory from `pattern`, norvane-testcluster with the
// volume "tenant/volume" on `devices` storage devices, and the real host exporting it as
// "/volume" (export 2), with what `setup` adds. False with `*why` when a step failed (what it
// made is in the outputs for the tear-down).
inline bool StartHostWithOneVolume(const std::string& pattern, const SuitePrograms& programs,
                                   int devices, bool private_namespace, std::string* run_dir,
                                   TestClusterProcess** cluster, RealHost** host, std::string* why,
                                   const OneVolumeSetup& setup = {}) {
  *run_dir = MakeRunDirectory(pattern, programs.host_dir, programs.module, why);
  if (run_dir->empty()) return false;
  if (!StartOneVolumeCluster(programs, devices, setup, cluster, why)) return false;
  *host = new RealHost(OneVolumeHostOptions(programs, *run_dir, private_namespace, **cluster,
                                            setup));
  if (!(*host)->Start(why)) return false;
  printf("run directory %s\n", run_dir->c_str());
  return true;
}

// One gateway of a suite with several: a host of its own (its own run directory, module
// instance, client UUID and ports) in front of the suite's one cluster, as the gateways of a
// high-availability deployment stand in front of theirs.
struct Gateway {
  std::string run_dir;
  std::string uuid;  // the client UUID its module's options file names
  std::unique_ptr<RealHost> host;
};

// A suite's set-up with `count` gateways on one volume: norvane-testcluster as for
// StartHostWithOneVolume, and `count` real hosts, each with a run directory from `pattern` and
// the client UUID "gateway<n>-<its run directory's suffix>" (gateways of one machine would
// otherwise derive the same one, which names the machine), exporting "/volume" with what `setup`
// adds. The hosts share the namespace and its rpcbind; NFSv4 clients reach each by its port.
// False with `*why` when a step failed (what it made is in the outputs for the tear-down).
inline bool StartGatewaysWithOneVolume(const std::string& pattern, const SuitePrograms& programs,
                                       int devices, int count, bool private_namespace,
                                       TestClusterProcess** cluster,
                                       std::vector<Gateway>* gateways, std::string* why,
                                       const OneVolumeSetup& setup = {}) {
  if (!StartOneVolumeCluster(programs, devices, setup, cluster, why)) return false;
  for (int n = 1; n <= count; ++n) {
    Gateway gateway;
    gateway.run_dir = MakeRunDirectory(pattern, programs.host_dir, programs.module, why);
    if (gateway.run_dir.empty()) return false;
    gateway.uuid = "gateway" + std::to_string(n) + "-" +
                   gateway.run_dir.substr(gateway.run_dir.find_last_of('.') + 1);
    RealHostOptions options = OneVolumeHostOptions(programs, gateway.run_dir, private_namespace,
                                                   **cluster, setup,
                                                   "uuid = " + gateway.uuid + "\n");
    if (setup.gateway_options) setup.gateway_options(n, &options);
    gateway.host = std::make_unique<RealHost>(std::move(options));
    const bool started = gateway.host->Start(why);
    printf("gateway %d: run directory %s\n", n, gateway.run_dir.c_str());
    gateways->push_back(std::move(gateway));
    if (!started) return false;
  }
  return true;
}

// The locks that the storage devices of `cluster` hold on the stripe files they have, as
// "<offset>+<length>", device by device.
inline std::vector<std::string> DeviceLocks(TestClusterProcess* cluster) {
  std::vector<std::string> locks;
  for (const std::string& device : cluster->devices()) {
    std::istringstream files(cluster->Command("files " + device));
    std::string file;
    files >> file;  // "ok"
    while (files >> file) {
      std::istringstream held(cluster->Command("locks " + device + " " + file));
      std::string range;
      held >> range;  // "ok"
      while (held >> range) locks.push_back(range);
    }
  }
  return locks;
}

// An NFSv4.`minor_version` client of `host` as root; null (a failure recorded) when it cannot
// connect.
inline std::unique_ptr<Nfs4Client> ConnectNfs41Client(const RealHost& host,
                                                      uint32_t minor_version = 1) {
  auto client = std::make_unique<Nfs4Client>(minor_version, 0, 0);
  const uint32_t status = client->Connect(host.nfs_port());
  EXPECT_EQ(status, Nfs4Client::kOk) << client->error();
  return status == Nfs4Client::kOk ? std::move(client) : nullptr;
}

// Stops `host` (each of its severe log lines fails the test, unless `expected_severe` says the
// suite causes it).
inline void StopAndCheckSevereLines(RealHost* host, bool (*expected_severe)(const std::string&)) {
  std::string why;
  EXPECT_TRUE(host->Stop(&why)) << why;
  for (const std::string& line : host->SevereLogLines()) {
    if (expected_severe == nullptr || !expected_severe(line)) ADD_FAILURE() << line;
  }
}

// A suite's tear-down: stops `*host` (StopAndCheckSevereLines), then deletes it and `*cluster`
// and clears both.
inline void StopHostAndCluster(RealHost** host, TestClusterProcess** cluster,
                               bool (*expected_severe)(const std::string&) = nullptr) {
  if (*host != nullptr) StopAndCheckSevereLines(*host, expected_severe);
  delete *host;
  *host = nullptr;
  delete *cluster;
  *cluster = nullptr;
}

// The tear-down of a suite with gateways: stops them in the reverse order of their starts (the
// first one started the rpcbind the others use) as StopHostAndCluster does, then ends `*cluster`.
inline void StopGatewaysAndCluster(std::vector<Gateway>* gateways, TestClusterProcess** cluster,
                                   bool (*expected_severe)(const std::string&) = nullptr) {
  for (auto gateway = gateways->rbegin(); gateway != gateways->rend(); ++gateway) {
    if (gateway->host != nullptr) StopAndCheckSevereLines(gateway->host.get(), expected_severe);
  }
  gateways->clear();
  delete *cluster;
  *cluster = nullptr;
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_REAL_HOST_HOST_TEST_MAIN_H_
