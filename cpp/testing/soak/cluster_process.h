// norvane-testcluster as a child process of a soak (testing/process/cluster_process.h) with the
// soak's volumes and storage devices, and the end checks that compare what the doubles hold with what the soak's clients were
// acknowledged: the bytes on the storage devices and the volumes' namespaces.
//
// Thread-safety: Command may be called from many threads (one command at a time goes out).

#ifndef NORVANE_TESTING_SOAK_CLUSTER_PROCESS_H_
#define NORVANE_TESTING_SOAK_CLUSTER_PROCESS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/process/cluster_process.h"

namespace norvane::testing::soak {

class ClusterProcess {
 public:
  // `on_refusal` gets the text of every command the cluster refused ("error ..." answers).
  explicit ClusterProcess(std::function<void(const std::string&)> on_refusal)
      : on_refusal_(std::move(on_refusal)) {}
  // Ends the cluster (end of its input) and waits for it.
  ~ClusterProcess() { process_.Wait(); }
  ClusterProcess(const ClusterProcess&) = delete;
  ClusterProcess& operator=(const ClusterProcess&) = delete;

  // Starts `path` with --control, the soak's volumes and storage devices (fault_schedule.h), and
  // `environment` ("NAME=value") added to ours; waits, with a bound, for its registry and devices.
  bool Start(const std::string& path, const std::vector<std::string>& environment = {});

  const std::string& registry() const { return process_.registry(); }

  // Sends one command; the answer's lines up to "ok", "end" or "error ..." go to `lines`. False
  // when the cluster refused it or did not answer in time.
  bool Command(const std::string& command, std::vector<std::string>* lines = nullptr);

 private:
  const std::function<void(const std::string&)> on_refusal_;
  TestClusterProcess process_;
};

// Compares what the storage device holds of file `file_id` of `volume` (not what the gateway may
// still cache) with `acknowledged`, every acknowledged byte. Returns "" when they are equal, else
// what differs (`where` names the file).
std::string CompareStoredData(ClusterProcess* cluster, const std::string& volume, uint64_t file_id,
                              const std::string& acknowledged, const std::string& where);

// What a soak expects of one path of a volume's namespace: "<file id> <mode in octal> <size>";
// a directory's size is whatever the double keeps for directories ("?" matches any).
using NamespaceModel = std::map<std::string, std::string>;

// Compares the volume's namespace in the metadata double with `expected`; one text per
// difference.
std::vector<std::string> CompareNamespace(ClusterProcess* cluster, const std::string& volume,
                                          const NamespaceModel& expected);

}  // namespace norvane::testing::soak

#endif  // NORVANE_TESTING_SOAK_CLUSTER_PROCESS_H_
