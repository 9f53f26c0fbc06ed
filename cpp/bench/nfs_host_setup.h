// What the benchmarks through the real NFS-Ganesha host share: the namespaces, a run directory
// with the host's modules linked into it, norvane-testcluster (a child process) with the
// benchmark's volumes, ganesha.nfsd exporting each volume through the module (and any other
// export the benchmark adds, such as FSAL_MEM), and one libnfs NFSv3 mount with one file open.
//
// Thread-safety: an NfsHostSetup is used by the benchmark's main thread; an NfsMount by one
// thread at a time.

#ifndef NORVANE_BENCH_NFS_HOST_SETUP_H_
#define NORVANE_BENCH_NFS_HOST_SETUP_H_

#include <stdlib.h>

#include <nfsc/libnfs.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/main/beside_program.h"
#include "testing/process/cluster_process.h"
#include "testing/real_host/real_host.h"

namespace norvane::bench {

// One NFSv3 mount of an export with one file open; closed and unmounted when it goes.
class NfsMount {
 public:
  NfsMount() = default;
  ~NfsMount() {
    if (file_ != nullptr) nfs_close(nfs_, file_);
    if (nfs_ != nullptr) nfs_destroy_context(nfs_);
  }
  NfsMount(const NfsMount&) = delete;
  NfsMount& operator=(const NfsMount&) = delete;

  // Mounts the export of `url` and opens `path` in it, created when missing; `truncate` empties
  // a file that exists. False with the reason in `why`.
  bool Open(const std::string& url, const std::string& path, bool truncate, std::string* why) {
    nfs_ = nfs_init_context();
    if (nfs_ == nullptr) {
      *why = "nfs_init_context failed";
      return false;
    }
    nfs_set_timeout(nfs_, 60000);
    nfs_set_autoreconnect(nfs_, 0);
    nfs_url* parsed = nfs_parse_url_dir(nfs_, url.c_str());
    if (parsed == nullptr) {
      *why = "bad URL " + url + ": " + nfs_get_error(nfs_);
      return false;
    }
    const int mounted = nfs_mount(nfs_, parsed->server, parsed->path);
    nfs_destroy_url(parsed);
    const int opened = mounted != 0 ? -1
                       : truncate   ? nfs_creat(nfs_, path.c_str(), 0644, &file_)
                                    : nfs_open2(nfs_, path.c_str(), O_RDWR | O_CREAT, 0644, &file_);
    if (opened != 0) {
      *why = "mount or open on " + url + ": " + nfs_get_error(nfs_);
      return false;
    }
    return true;
  }

  nfs_context* nfs() const { return nfs_; }
  nfsfh* file() const { return file_; }

 private:
  nfs_context* nfs_ = nullptr;
  nfsfh* file_ = nullptr;
};

struct NfsHostSetupOptions {
  // The benchmark's name, for messages and its run directory.
  std::string program;
  // The FSAL module the host loads.
  std::string module;
  // The norvane-testcluster program (empty: the one built with the benchmark), its arguments and
  // how many storage devices it starts.
  std::string testcluster;
  std::vector<std::string> cluster_arguments;
  int storage_devices = 0;
  // The cluster's volumes, each exported as "/<name>" through the module, with export ids from
  // `first_volume_export_id` on.
  std::vector<std::string> volumes;
  int first_volume_export_id = 2;
  // Exports besides the volumes (FSAL_MEM as the baseline), and the host's extra configuration.
  std::vector<testing::RealHostExport> other_exports;
  std::string extra_config;
  // Lines added to the module's own configuration file (one option each, "name = value"), to
  // compare module settings on the same doubles and client.
  std::vector<std::string> module_options;
  // Run the host in private namespaces; Start sets it false when they cannot be entered.
  bool private_namespace = true;
};

class NfsHostSetup {
 public:
  NfsHostSetup() = default;
  NfsHostSetup(const NfsHostSetup&) = delete;
  NfsHostSetup& operator=(const NfsHostSetup&) = delete;

  // Enters the namespaces (or says on stdout that the machine's are used), then starts the
  // cluster and the host. False with the reason in `why`.
  bool Start(NfsHostSetupOptions* options, std::string* why) {
    if (options->private_namespace) {
      std::string namespace_why;
      options->private_namespace = testing::EnterPrivateNamespaces(&namespace_why);
      if (!options->private_namespace) {
        std::printf("namespaces: the machine's (%s), free loopback ports\n",
                    namespace_why.c_str());
      }
    }
    std::string pattern = "/tmp/norvane-" + options->program + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      *why = "mkdtemp failed";
      return false;
    }
    run_dir_ = pattern;
    const std::string host_dir = NORVANE_GANESHA_HOST_DIR;
    if (!testing::LinkHostModules(host_dir, options->module, run_dir_ + "/plugins", why)) {
      return false;
    }
    const std::string testcluster = options->testcluster.empty()
                                        ? testing::BesideProgram(NORVANE_TESTCLUSTER_PATH)
                                        : options->testcluster;
    if (!cluster_.Start(testcluster, options->cluster_arguments, options->storage_devices, why)) {
      return false;
    }
    testing::RealHostOptions host_options;
    host_options.host_dir = host_dir;
    host_options.run_dir = run_dir_;
    host_options.plugins_dir = run_dir_ + "/plugins";
    host_options.private_namespace = options->private_namespace;
    host_options.extra_config = options->extra_config;
    host_options.exports = options->other_exports;
    {
      std::ofstream module_config(run_dir_ + "/nfs-adapter.cfg");
      module_config << "no-statuspage-server\nno-timesync\n";
      for (const std::string& line : options->module_options) module_config << line << "\n";
    }
    int export_id = options->first_volume_export_id;
    for (const std::string& name : options->volumes) {
      host_options.exports.push_back(testing::RealHostExport{
          export_id++,
          "/" + name,
          "/" + name,
          {"Name = Norvane;", "volume_url = \"" + cluster_.registry() + "/" + name + "\";",
           "log_file = \"" + run_dir_ + "/norvane.log\";", "log_level = WARN;",
           "cfg = \"" + run_dir_ + "/nfs-adapter.cfg\";"}});
    }
    host_ = std::make_unique<testing::RealHost>(host_options);
    return host_->Start(why);
  }

  // Stops the host, then the cluster; false (the reason printed) when the host did not stop
  // cleanly. REQUIRES: every mount of the host has gone (closing a file waits for its answer).
  bool Stop() {
    bool stopped = true;
    if (host_ != nullptr) {
      std::string why;
      stopped = host_->Stop(&why);
      if (!stopped) std::printf("ganesha.nfsd stop: %s\n", why.c_str());
    }
    cluster_.Stop();
    return stopped;
  }

  testing::RealHost& host() { return *host_; }
  testing::TestClusterProcess& cluster() { return cluster_; }
  const std::string& run_dir() const { return run_dir_; }

 private:
  std::string run_dir_;
  testing::TestClusterProcess cluster_;
  std::unique_ptr<testing::RealHost> host_;
};

}  // namespace norvane::bench

#endif  // NORVANE_BENCH_NFS_HOST_SETUP_H_
