#include "fsal/FSAL_NORVANE/export.h"

namespace norvane::fsal {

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
