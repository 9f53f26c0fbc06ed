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

// What a suite with one volume adds to its host.
struct OneVolumeSetup {
  std::string extra_config;    // added to the host's configuration
  std::string client_options;  // lines "option = value" added to the module's options file
  std::vector<std::string> export_items;  // added to the volume's export
  bool mem_export = false;  // a FSAL_MEM export "/mem" (export 1) beside it, as control
  // Added to norvane-testcluster's arguments ("--erasure-coding", "4+2@volume").
  std::vector<std::string> cluster_arguments;
};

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
  *cluster = new TestClusterProcess();
  std::vector<std::string> arguments = {"--volume", "tenant/volume"};
  arguments.insert(arguments.end(), setup.cluster_arguments.begin(), setup.cluster_arguments.end());
  if (!(*cluster)->Start(programs.cluster, arguments, devices, why)) {
    return false;
  }
  RealHostOptions options = SuiteHostOptions(programs.host_dir, *run_dir, private_namespace,
                                             HostEnvironmentEntries(programs.host_environment));
  std::ofstream(*run_dir + "/nfs-adapter.cfg", std::ios::app) << setup.client_options;
  if (setup.mem_export) {
    options.exports.push_back(RealHostExport{1, "/mem", "/mem", {"Name = MEM;"}});
  }
  std::vector<std::string> items = NorvaneExportItems((*cluster)->registry() + "/volume", *run_dir);
  items.insert(items.end(), setup.export_items.begin(), setup.export_items.end());
  options.exports.push_back(RealHostExport{2, "/volume", "/volume", items});
  options.extra_config = setup.extra_config;
  *host = new RealHost(options);
  if (!(*host)->Start(why)) return false;
  printf("run directory %s\n", run_dir->c_str());
  return true;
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

// A suite's tear-down: stops `*host` (each of its severe log lines fails the test, unless
// `expected_severe` says the suite causes it), then deletes it and `*cluster` and clears both.
inline void StopHostAndCluster(RealHost** host, TestClusterProcess** cluster,
                               bool (*expected_severe)(const std::string&) = nullptr) {
  if (*host != nullptr) {
    std::string why;
    EXPECT_TRUE((*host)->Stop(&why)) << why;
    for (const std::string& line : (*host)->SevereLogLines()) {
      if (expected_severe == nullptr || !expected_severe(line)) ADD_FAILURE() << line;
    }
  }
  delete *host;
  *host = nullptr;
  delete *cluster;
  *cluster = nullptr;
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_REAL_HOST_HOST_TEST_MAIN_H_
