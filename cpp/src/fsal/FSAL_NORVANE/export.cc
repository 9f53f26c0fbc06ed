#include "fsal/FSAL_NORVANE/export.h"

#include <time.h>

#include <unordered_set>

#include "client/sync/mutex.h"

namespace norvane::fsal {
namespace {

ReaderWriterMutex live_exports_mutex;
std::unordered_set<const struct fsal_export*> live_exports GUARDED_BY(live_exports_mutex);

}  // namespace

void RegisterExport(norvane_fsal_export* exp) {
  WriterMutexLock lock(&live_exports_mutex);
  live_exports.insert(&exp->exp);
}

void UnregisterExport(norvane_fsal_export* exp) {
  WriterMutexLock lock(&live_exports_mutex);
  live_exports.erase(&exp->exp);
}

bool ExportBound(const struct fsal_export* exp, uint32_t* seconds, int64_t* removal_deadline_ms) {
  ReaderMutexLock lock(&live_exports_mutex);
  if (exp == nullptr || live_exports.count(exp) == 0) return false;
  const auto* own = reinterpret_cast<const norvane_fsal_export*>(exp);
  *seconds = own->max_request_wait_s;
  *removal_deadline_ms = __atomic_load_n(&own->removal_deadline_ms, __ATOMIC_ACQUIRE);
  return true;
}

int64_t MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

int64_t BeginRemoval(norvane_fsal_export* exp) {
  const int64_t deadline = MonotonicMs() + int64_t{exp->max_request_wait_s} * 1000;
  int64_t none = 0;
  if (__atomic_compare_exchange_n(&exp->removal_deadline_ms, &none, deadline, false,
                                  __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    return deadline;
  }
  return none;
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
