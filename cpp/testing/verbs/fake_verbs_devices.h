// FakeVerbsDevices: extends the in-process verbs provider (mock_ibverbs.h) with devices described
// by the test, so that device enumeration, device and GID selection and VerbsContext::Initialize
// run against them: the device list, device open, close and query, port and GID queries of the
// described ports, PD release, and memory registration that is recorded and can be made to fail.
//
// One instance at a time; it installs itself as IbVerbs::Load()'s result for its lifetime
// (IbVerbs::SetLoaderForTest) and restores the real library when destroyed.
//
// Thread-safety: the recorded calls are guarded by one mutex; the description is fixed.

#ifndef NORVANE_TESTING_VERBS_FAKE_VERBS_DEVICES_H_
#define NORVANE_TESTING_VERBS_FAKE_VERBS_DEVICES_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/rpc/rdma/verbs/gid.h"
#include "client/rpc/rdma/verbs/ib_verbs.h"

namespace norvane::testing {

struct FakePort {
  bool active = true;
  // IBV_LINK_LAYER_INFINIBAND (1) or IBV_LINK_LAYER_ETHERNET (2).
  uint8_t link_layer = IBV_LINK_LAYER_INFINIBAND;
  uint16_t lid = 0;
  // An enum ibv_mtu value.
  int active_mtu = IBV_MTU_4096;
  // The GID table, by index.
  std::vector<GidBytes> gids;
  // Non-zero: ibv_query_port returns this error for the port.
  int query_error = 0;
};

struct FakeDevice {
  std::string name;
  std::vector<FakePort> ports;
  // ibv_open_device answers null.
  bool fails_to_open = false;
};

class FakeVerbsDevices {
 public:
  struct Registration {
    ibv_pd* pd;
    void* addr;
    size_t length;
    int access;
  };

  explicit FakeVerbsDevices(std::vector<FakeDevice> devices);
  ~FakeVerbsDevices();
  FakeVerbsDevices(const FakeVerbsDevices&) = delete;
  FakeVerbsDevices& operator=(const FakeVerbsDevices&) = delete;

  // A table with the provider's entries and those of the described devices.
  std::unique_ptr<IbVerbs> CreateTable() const;
  // Makes ibv_get_device_list answer null (no verbs devices at all).
  void SetNoDeviceList() { no_device_list_ = true; }
  // Makes ibv_alloc_pd answer null.
  void SetAllocPdFails() { alloc_pd_fails_ = true; }
  // Makes the next `count` ibv_reg_mr calls fail with `error` (set in errno).
  void FailRegistrations(int count, int error);

  std::vector<Registration> registrations() const;
  std::vector<ibv_mr*> deregistrations() const;
  int open_contexts() const;
  int outstanding_device_lists() const;
  int outstanding_pds() const;

  // The instance behind the table's functions.
  static FakeVerbsDevices* Current();

 private:
  friend struct FakeVerbsCalls;

  std::vector<FakeDevice> devices_;
  std::vector<std::unique_ptr<ibv_device>> device_records_;
  bool no_device_list_ = false;
  bool alloc_pd_fails_ = false;

  mutable std::mutex mutex_;
  int failing_registrations_ = 0;
  int registration_error_ = 0;
  uint32_t next_key_ = 1000;
  std::vector<Registration> registrations_;
  std::vector<ibv_mr*> deregistrations_;
  std::vector<std::unique_ptr<ibv_mr>> live_mrs_;
  std::vector<std::unique_ptr<ibv_context>> open_contexts_;
  int outstanding_device_lists_ = 0;
  int outstanding_pds_ = 0;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_VERBS_FAKE_VERBS_DEVICES_H_
