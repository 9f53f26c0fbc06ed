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

}  // namespace norvane::fsal
