#include "fsal/FSAL_NORVANE/export.h"

#include <atomic>
#include <mutex>

namespace norvane::fsal {
namespace {

struct BoundSlot {
  std::atomic<const struct fsal_export*> exp{nullptr};
  std::atomic<uint32_t> seconds{0};
};
BoundSlot bound_slots[kMaxBoundedExports];
// Serialises the writers; readers take no lock.
std::mutex bound_slots_mutex;

}  // namespace

void KeepRequestBound(const struct fsal_export* exp, uint32_t seconds) {
  std::lock_guard<std::mutex> lock(bound_slots_mutex);
  for (BoundSlot& slot : bound_slots) {
    if (slot.exp.load() != nullptr) continue;
    // The bound is in place before the slot names the export.
    slot.seconds.store(seconds);
    slot.exp.store(exp);
    return;
  }
}

void ForgetRequestBound(const struct fsal_export* exp) {
  std::lock_guard<std::mutex> lock(bound_slots_mutex);
  for (BoundSlot& slot : bound_slots) {
    if (slot.exp.load() == exp) slot.exp.store(nullptr);
  }
}

uint32_t RequestBoundOf(const struct fsal_export* exp) {
  if (exp == nullptr) return 0;
  for (const BoundSlot& slot : bound_slots) {
    if (slot.exp.load() == exp) return slot.seconds.load();
  }
  return 0;
}

void RememberRootVolume(norvane_fsal_export* exp, fsal_uint128_t volume) {
  __atomic_store_n(&exp->root_volume.high, volume.high, __ATOMIC_RELAXED);
  __atomic_store_n(&exp->root_volume.low, volume.low, __ATOMIC_RELAXED);
  __atomic_store_n(&exp->root_volume_known, true, __ATOMIC_RELEASE);
}

bool KnownRootVolume(const norvane_fsal_export* exp, fsal_uint128_t* volume) {
  if (!__atomic_load_n(&exp->root_volume_known, __ATOMIC_ACQUIRE)) return false;
  volume->high = __atomic_load_n(&exp->root_volume.high, __ATOMIC_RELAXED);
  volume->low = __atomic_load_n(&exp->root_volume.low, __ATOMIC_RELAXED);
  return true;
}

void FillDynamicInfo(const struct statvfs& st, fsal_dynamicfsinfo_t* info) {
  info->total_bytes = static_cast<uint64_t>(st.f_blocks) * st.f_bsize;
  info->free_bytes = static_cast<uint64_t>(st.f_bfree) * st.f_bsize;
  info->avail_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_bsize;
  info->total_files = st.f_files;
  info->free_files = st.f_ffree;
  info->avail_files = st.f_favail;
  info->time_delta.tv_sec = 1;
  info->time_delta.tv_nsec = 0;
}

}  // namespace norvane::fsal
