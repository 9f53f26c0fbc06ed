/*
 * Backs an ibverbs function table with devices a test describes, so device enumeration, port and
 * GID queries and memory registration run without hardware. The constructor turns each description
 * into a device record and installs a loader that builds the table; the destructor removes the
 * loader again. Table entries are plain function pointers, so they reach the installed instance
 * through one file-wide pointer. From there they answer from the fixed descriptions, or record the
 * call and update counters under the instance's mutex, which tests read back through the
 * accessors.
 */
#include "testing/verbs/fake_verbs_devices.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "client/log/logging.h"
#include "testing/verbs/mock_ibverbs.h"

namespace norvane::testing {
namespace {

// Set at the end of the constructor and cleared by the destructor. No mutex guards it, so table
// functions must not run while an instance is being created or destroyed.
FakeVerbsDevices* current = nullptr;

}  // namespace

// The table's functions for the described devices; friends of FakeVerbsDevices.
struct FakeVerbsCalls {
  static FakeVerbsDevices& Self() {
    CHECK(current != nullptr) << "No FakeVerbsDevices installed";
    return *current;
  }

  // Finds the description by position: device_records_[i] is made from devices_[i], so both
  // vectors must keep the same order and length.
  static const FakeDevice& DeviceOf(ibv_context* context) {
    FakeVerbsDevices& self = Self();
    for (size_t i = 0; i < self.device_records_.size(); ++i) {
      if (self.device_records_[i].get() == context->device) return self.devices_[i];
    }
    LOG(FATAL) << "Context of an unknown fake device";
    return self.devices_[0];
  }

  static ibv_device** GetDeviceList(int* num_devices) {
    FakeVerbsDevices& self = Self();
    if (self.no_device_list_) {
      errno = ENOSYS;
      return nullptr;
    }
    // One slot more than there are devices, for the terminating null: two devices give a list of
    // three entries.
    auto** list = new ibv_device*[self.device_records_.size() + 1];
    for (size_t i = 0; i < self.device_records_.size(); ++i) {
      list[i] = self.device_records_[i].get();
    }
    list[self.device_records_.size()] = nullptr;
    if (num_devices != nullptr) *num_devices = static_cast<int>(self.device_records_.size());
    std::lock_guard<std::mutex> lock(self.mutex_);
    ++self.outstanding_device_lists_;
    return list;
  }

  static void FreeDeviceList(ibv_device** list) {
    FakeVerbsDevices& self = Self();
    delete[] list;
    std::lock_guard<std::mutex> lock(self.mutex_);
    --self.outstanding_device_lists_;
  }

  static const char* GetDeviceName(ibv_device* device) { return device->name; }

  static ibv_context* OpenDevice(ibv_device* device) {
    FakeVerbsDevices& self = Self();
    for (size_t i = 0; i < self.device_records_.size(); ++i) {
      if (self.device_records_[i].get() != device) continue;
      // Answers before a context is made, so a failed open leaves open_contexts() unchanged.
      if (self.devices_[i].fails_to_open) return nullptr;
      auto context = std::make_unique<ibv_context>();
      // Zeroing leaves the context's operation pointers null until something else fills them in.
      std::memset(static_cast<void*>(context.get()), 0, sizeof(ibv_context));
      context->device = device;
      ibv_context* const result = context.get();
      std::lock_guard<std::mutex> lock(self.mutex_);
      self.open_contexts_.push_back(std::move(context));
      return result;
    }
    LOG(FATAL) << "Unknown fake device";
    return nullptr;
  }

  static int CloseDevice(ibv_context* context) {
    FakeVerbsDevices& self = Self();
    std::lock_guard<std::mutex> lock(self.mutex_);
    auto it = std::find_if(self.open_contexts_.begin(), self.open_contexts_.end(),
                           [context](const auto& c) { return c.get() == context; });
    CHECK(it != self.open_contexts_.end()) << "Closing a fake device that is not open";
    // Erasing the owner frees the context, so the caller's pointer is dead from here on. A second
    // close of it fails the check above.
    self.open_contexts_.erase(it);
    return 0;
  }

  static int QueryDevice(ibv_context* context, ibv_device_attr* attr) {
    const FakeDevice& device = DeviceOf(context);
    std::memset(attr, 0, sizeof(*attr));
    attr->phys_port_cnt = static_cast<uint8_t>(device.ports.size());
    attr->max_qp = 1024;
    attr->max_qp_wr = 4096;
    attr->max_cq = 1024;
    attr->max_cqe = 65536;
    attr->max_mr = 4096;
    attr->max_mr_size = 1ULL << 40;
    return 0;
  }

  static int QueryPort(ibv_context* context, uint8_t port_num, ibv_port_attr* attr) {
    const FakeDevice& device = DeviceOf(context);
    // Verbs ports count from 1. With two ports, port 1 reads ports[0] and port 2 reads ports[1],
    // while 0 and 3 give EINVAL.
    if (port_num < 1 || port_num > device.ports.size()) return EINVAL;
    const FakePort& port = device.ports[port_num - 1];
    // The configured error is returned before attr is touched, so the caller's struct keeps its
    // old contents.
    if (port.query_error != 0) return port.query_error;
    std::memset(attr, 0, sizeof(*attr));
    attr->state = port.active ? IBV_PORT_ACTIVE : IBV_PORT_DOWN;
    attr->link_layer = port.link_layer;
    attr->lid = port.lid;
    // This length is the bound QueryGid holds its index to: three GIDs allow indexes 0 to 2.
    attr->gid_tbl_len = static_cast<int>(port.gids.size());
    attr->active_mtu = static_cast<ibv_mtu>(port.active_mtu);
    return 0;
  }

  static int QueryGid(ibv_context* context, uint8_t port_num, int index, ibv_gid* gid) {
    const FakeDevice& device = DeviceOf(context);
    // Unlike QueryPort, a port or index out of range fails a check here instead of returning an
    // error code.
    CHECK(port_num >= 1 && port_num <= device.ports.size()) << static_cast<int>(port_num);
    const FakePort& port = device.ports[port_num - 1];
    CHECK(index >= 0 && index < static_cast<int>(port.gids.size())) << index;
    std::memcpy(gid->raw, port.gids[index].data(), sizeof(gid->raw));
    return 0;
  }

  static ibv_pd* AllocPd(ibv_context* context) {
    FakeVerbsDevices& self = Self();
    if (self.alloc_pd_fails_) return nullptr;
    ibv_pd* const pd = DoAllocPd(context);
    std::lock_guard<std::mutex> lock(self.mutex_);
    ++self.outstanding_pds_;
    return pd;
  }

  static int DeallocPd(ibv_pd* pd) {
    FakeVerbsDevices& self = Self();
    {
      // The lock covers just the counter and is released before the provider's function runs.
      std::lock_guard<std::mutex> lock(self.mutex_);
      --self.outstanding_pds_;
    }
    return DoDeallocPd(pd);
  }

  static ibv_mr* RegMr(ibv_pd* pd, void* addr, size_t length, int access) {
    FakeVerbsDevices& self = Self();
    std::lock_guard<std::mutex> lock(self.mutex_);
    // Recorded before the failure test, so refused attempts show up in registrations() too. After
    // FailRegistrations(2, ENOMEM), three calls leave three records but one live region.
    self.registrations_.push_back({pd, addr, length, access});
    if (self.failing_registrations_ > 0) {
      --self.failing_registrations_;
      errno = self.registration_error_;
      return nullptr;
    }
    auto mr = std::make_unique<ibv_mr>();
    std::memset(static_cast<void*>(mr.get()), 0, sizeof(ibv_mr));
    mr->context = pd->context;
    mr->pd = pd;
    mr->addr = addr;
    mr->length = length;
    // Both keys come from one counter, so no two are equal: the first region gets 1000 and 1001,
    // the second 1002 and 1003.
    mr->lkey = self.next_key_++;
    mr->rkey = self.next_key_++;
    ibv_mr* const result = mr.get();
    self.live_mrs_.push_back(std::move(mr));
    return result;
  }

  static int DeregMr(ibv_mr* mr) {
    FakeVerbsDevices& self = Self();
    std::lock_guard<std::mutex> lock(self.mutex_);
    // The pointer stays in this list after its region is freed below. Tests may compare it but not
    // dereference it.
    self.deregistrations_.push_back(mr);
    auto it = std::find_if(self.live_mrs_.begin(), self.live_mrs_.end(),
                           [mr](const auto& m) { return m.get() == mr; });
    CHECK(it != self.live_mrs_.end()) << "Deregistering an unknown fake memory region";
    self.live_mrs_.erase(it);
    return 0;
  }
};

FakeVerbsDevices::FakeVerbsDevices(std::vector<FakeDevice> devices) : devices_(std::move(devices)) {
  CHECK(current == nullptr) << "One FakeVerbsDevices at a time";
  for (const FakeDevice& device : devices_) {
    auto record = std::make_unique<ibv_device>();
    std::memset(static_cast<void*>(record.get()), 0, sizeof(ibv_device));
    // The record was zeroed and the last byte is never written, so the name stays terminated even
    // when a longer one is cut off.
    std::strncpy(record->name, device.name.c_str(), sizeof(record->name) - 1);
    device_records_.push_back(std::move(record));
  }
  current = this;
  // The loader captures this, so it must be taken out before the instance goes away; the
  // destructor does that first.
  IbVerbs::SetLoaderForTest([this] { return CreateTable(); });
}

FakeVerbsDevices::~FakeVerbsDevices() {
  IbVerbs::SetLoaderForTest(nullptr);
  current = nullptr;
}

std::unique_ptr<IbVerbs> FakeVerbsDevices::CreateTable() const {
  auto verbs = std::make_unique<IbVerbs>();
  // The provider fills the table first and the entries below are set afterwards, so the described
  // devices' functions are the ones that stay.
  FillMockIbVerbs(verbs.get());
  verbs->ibv_get_device_list = FakeVerbsCalls::GetDeviceList;
  verbs->ibv_free_device_list = FakeVerbsCalls::FreeDeviceList;
  verbs->ibv_get_device_name = FakeVerbsCalls::GetDeviceName;
  verbs->ibv_open_device = FakeVerbsCalls::OpenDevice;
  verbs->ibv_close_device = FakeVerbsCalls::CloseDevice;
  verbs->ibv_query_device = FakeVerbsCalls::QueryDevice;
  verbs->ibv_query_port = FakeVerbsCalls::QueryPort;
  verbs->ibv_query_gid = FakeVerbsCalls::QueryGid;
  verbs->ibv_alloc_pd = FakeVerbsCalls::AllocPd;
  verbs->ibv_dealloc_pd = FakeVerbsCalls::DeallocPd;
  verbs->ibv_reg_mr = FakeVerbsCalls::RegMr;
  verbs->ibv_dereg_mr = FakeVerbsCalls::DeregMr;
  return verbs;
}

void FakeVerbsDevices::FailRegistrations(int count, int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces what was left of an earlier count instead of adding to it; a count of 0 ends the
  // failures.
  failing_registrations_ = count;
  registration_error_ = error;
}

std::vector<FakeVerbsDevices::Registration> FakeVerbsDevices::registrations() const {
  // The accessors return copies made under the lock, so a test can go through the result while
  // other threads keep registering.
  std::lock_guard<std::mutex> lock(mutex_);
  return registrations_;
}

std::vector<ibv_mr*> FakeVerbsDevices::deregistrations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deregistrations_;
}

int FakeVerbsDevices::open_contexts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(open_contexts_.size());
}

int FakeVerbsDevices::outstanding_device_lists() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outstanding_device_lists_;
}

int FakeVerbsDevices::outstanding_pds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outstanding_pds_;
}

FakeVerbsDevices* FakeVerbsDevices::Current() {
  return current;
}

}  // namespace norvane::testing
