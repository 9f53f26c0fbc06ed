// CacheConfiguration: the object-cache settings of one open file. The file layer makes one from
// the volume's I/O policy when the file is opened or reconfigured; the file's stripe caches and
// their cached objects share it (they do not own it) and read it on every operation. It carries
// the policy's decisions per request (direct I/O, synchronous writes, checksums, write-back flags,
// request priority), the base file mode of the file's on-disk format, the small-first-IO
// threshold and a few flags that the file layer and the write-back switch at run time.
//
// Thread-safety: the run-time flags (force_sync_writes, async_writeback_allowed,
// small_first_io_threshold, handle_concurrent_appends, fast_reads_allowed) are single atomics that
// any thread may change and read at any time; no two are changed together. Everything else is
// written by the constructor and SetOnDiskFormat before a stripe cache uses the configuration and
// is read-only afterwards. No operation takes a lock.

#ifndef NORVANE_CACHE_SETTINGS_CACHE_CONFIGURATION_H_
#define NORVANE_CACHE_SETTINGS_CACHE_CONFIGURATION_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "client/base/format.h"

namespace norvane::pbrpc {
class IoPolicy;
class OnDiskFormat;
}  // namespace norvane::pbrpc

namespace norvane {

// The base file mode of a file: how its on-disk format stores blocks.
// 1: V1_METADATA_FILE, 2: V2_METADATA_HEADER_4K, 3: V3 (stores block lengths) of an encrypted
// file, 4: V3 of a plain file.
//
// Throws PosixErrorException (EIO) for an on-disk format of version 1 or 2 together with an
// encryption context: the layout comes from the metadata service and cannot hold encrypted data.
int32_t GetBaseFileMode(const pbrpc::OnDiskFormat& format, bool is_file_encrypted);

class CacheConfiguration {
 public:
  CacheConfiguration(const pbrpc::IoPolicy& policy, bool direct_requested,
                     int64_t fast_read_threshold, bool encrypted);
  virtual ~CacheConfiguration();
  CacheConfiguration(const CacheConfiguration&) = delete;
  CacheConfiguration& operator=(const CacheConfiguration&) = delete;

  // OnDiskFormat.CrcMethod of the file (CRC_32C 1, NO_CRC 2, CRC_32_ISCSI 3); 0 until
  // SetOnDiskFormat.
  virtual int32_t crc_method() const { return crc_method_; }
  // Priority of the stripe's storage requests.
  virtual int32_t rpc_priority() const { return rpc_priority_; }

  // The volume's effective I/O policy for the file.
  const pbrpc::IoPolicy& io_policy() const { return *io_policy_; }

  // Takes the CRC method and base file mode from the file's on-disk format. Called by the file
  // layer whenever it applies the file's layout, before the stripe caches use the configuration.
  // Throws as GetBaseFileMode; the configuration is then unchanged.
  void SetOnDiskFormat(const pbrpc::OnDiskFormat& format);
  int32_t base_file_mode() const { return base_file_mode_; }
  bool is_file_encrypted() const { return base_file_mode_ == 3; }
  // The on-disk format stores the length of each block (the V3 formats).
  bool persistent_block_length() const { return base_file_mode_ == 3 || base_file_mode_ == 4; }

  // The policy asks for client checksums and the format has a CRC method.
  bool VerifyChecksumsAfterRead() const;
  bool ComputeChecksumsBeforeWrite() const;

  // The policy's direct_io (sync_writes) override applied to what the open (the write) asked
  // for: ENABLE_ALWAYS gives true, DISABLE_ALWAYS false, AS_REQUESTED or no setting `requested`.
  bool UseDirectIo(bool requested) const;
  // True while force_sync_writes is set, whatever the policy says.
  bool UseSyncWrites(bool requested) const;
  bool IsDirectIoInEffect() const { return UseDirectIo(direct_requested_); }
  bool IsPeriodicCleanupActive() const { return !UseDirectIo(direct_requested_); }
  // The open itself asked for direct I/O (without the policy's override): a sync of a stripe
  // that was not written since open is then taken as a live migration.
  bool IsMigrationSyncDetectionActive() const { return direct_requested_; }

  bool enable_direct_writebacks() const { return enable_direct_writebacks_; }
  bool notify_dataservice_on_close() const { return notify_dataservice_on_close_; }
  bool direct_requested() const { return direct_requested_; }
  // The file size of the open result; quorum reads compare their read length with it.
  int64_t fast_read_threshold() const { return fast_read_threshold_; }

  // Whether the first size fetch of a small file may use a quorum read.
  bool fast_reads_allowed() const { return fast_reads_allowed_.load(); }
  // Clears the flag; returns the previous value.
  bool DisableFastReads() { return fast_reads_allowed_.exchange(false); }

  // Writes of the file are synchronous while set. Both return the previous value.
  bool SetForceSyncWrites() { return force_sync_writes_.exchange(true); }
  bool ClearForceSyncWrites() { return force_sync_writes_.exchange(false); }
  bool force_sync_writes() const { return force_sync_writes_.load(); }

  void set_async_writeback_allowed(bool allowed) { async_writeback_allowed_.store(allowed); }
  bool async_writeback_allowed() const { return async_writeback_allowed_.load(); }

  void set_small_first_io_threshold(int32_t threshold) {
    small_first_io_threshold_.exchange(threshold);
  }
  int32_t small_first_io_threshold() const { return small_first_io_threshold_.load(); }

  bool handle_concurrent_appends() const { return handle_concurrent_appends_.load(); }
  void set_handle_concurrent_appends(bool handle) { handle_concurrent_appends_.exchange(handle); }

  // "enable-experimental-pagecache-injection" and "send-direct-flag".
  static bool is_pagecache_injection_enabled();
  static bool send_direct_flag();

  // Whether an object is to be cached per block (true) or as one whole-object buffer: always
  // with "force-block-level-caching" or for direct I/O; with prefetching switched off by the
  // policy for every pattern but Sequential; otherwise for Random only.
  bool UseBlockLevelCaching(AccessPattern pattern, bool direct) const;

  // The request priority of `policy`: io_priority_override when present, else -1 for
  // LOW_PRIORITY, 1 for HIGH_PRIORITY and 0 for any other or no io_priority.
  static int32_t GetIoPriority(const pbrpc::IoPolicy& policy);

 private:
  std::atomic<bool> force_sync_writes_{false};
  std::atomic<bool> async_writeback_allowed_{true};
  std::atomic<int32_t> small_first_io_threshold_{0};
  std::atomic<bool> handle_concurrent_appends_;
  int32_t crc_method_ = 0;
  bool enable_direct_writebacks_;
  bool notify_dataservice_on_close_;
  const bool direct_requested_;
  const std::unique_ptr<const pbrpc::IoPolicy> io_policy_;
  const int64_t fast_read_threshold_;
  const int32_t rpc_priority_;
  int32_t base_file_mode_ = 0;
  const bool encrypted_;
  std::atomic<bool> fast_reads_allowed_;
};

// Whether an open file's writes are followed by syncs, as its access-pattern detector reports
// it. The file layer forces synchronous writes (SetForceSyncWrites) while it is interleaved.
using WriteSyncInterleavePattern = int32_t;
constexpr WriteSyncInterleavePattern kWriteSyncUndecided = 0;
constexpr WriteSyncInterleavePattern kWriteSyncUnsynced = 1;
constexpr WriteSyncInterleavePattern kWriteSyncInterleaved = 2;

// The health of an erasure-coded file or segment.
enum class HealthStatus : int32_t {
  OK = 0,
  DEGRADED = 1,
  UNAVAILABLE = 2,
  ERROR = 3,
};

// The status named exactly `name` ("OK", "DEGRADED", "UNAVAILABLE", "ERROR"). Names come from
// outside (what storage services report): any other text throws NorvaneException
// "No such status <name>".
HealthStatus HealthStatusFromString(const std::string& name);
// The name of `status`; "UNREACHABLE_CODE" for a value outside the four.
std::string HealthStatusToString(HealthStatus status);

}  // namespace norvane

#endif  // NORVANE_CACHE_SETTINGS_CACHE_CONFIGURATION_H_
