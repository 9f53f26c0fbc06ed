/*
 * Turns a volume's I/O policy, what the open asked for and some global options into the answers
 * the caches request. The constructor keeps its own copy of the policy; SetOnDiskFormat must
 * follow it to supply the checksum method and file mode. Direct I/O and synchronous writes share
 * one override rule, while caching granularity also depends on an option read at each call, so its
 * answer can change during a configuration's life. The health status conversions use none of this
 * state.
 */
#include "client/cache/settings/cache_configuration.h"

#include <cerrno>

#include "client/base/exceptions.h"
#include "client/cache/settings/cache_constants.h"
#include "client/log/logging.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace norvane {

namespace {

// A ModeOverride of the policy applied to what the caller asked for.
bool ApplyOverride(bool has_override, pbrpc::ModeOverride mode, bool requested) {
  // A present override of AS_REQUESTED still defers to the caller. Past this line DISABLE_ALWAYS
  // turns even a requested true into false.
  if (!has_override || mode == pbrpc::AS_REQUESTED) return requested;
  return mode == pbrpc::ENABLE_ALWAYS;
}

}  // namespace

int32_t GetBaseFileMode(const pbrpc::OnDiskFormat& format, bool is_file_encrypted) {
  switch (format.persistent_format()) {
    case pbrpc::V1_METADATA_FILE:
    case pbrpc::V2_METADATA_HEADER_4K:
      if (is_file_encrypted) {
        throw PosixErrorException("Encrypted file with on-disk format " +
                                      pbrpc::PersistentFormat_Name(format.persistent_format()) +
                                      ", which cannot hold encrypted data",
                                  EIO);
      }
      return format.persistent_format() == pbrpc::V1_METADATA_FILE ? 1 : 2;
    case pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH:
      // Encryption selects between the two V3 numbers, and is_file_encrypted() relies on 3
      // standing for the encrypted one.
      return is_file_encrypted ? 3 : 4;
  }
  // Parsing maps values outside the enumeration to the field's default.
  CHECK(false) << "persistent format " << static_cast<int>(format.persistent_format());
  return 0;
}

// Members are initialized in the order the class declares them, not the order listed here. The
// fast_reads_allowed_ initializer calls UseDirectIo, which dereferences io_policy_, so io_policy_
// must stay declared before it.
CacheConfiguration::CacheConfiguration(const pbrpc::IoPolicy& policy, bool direct_requested,
                                       int64_t fast_read_threshold, bool encrypted)
    : handle_concurrent_appends_(policy.handle_concurrent_appends()),
      enable_direct_writebacks_(policy.enable_direct_writebacks()),
      notify_dataservice_on_close_(policy.notify_dataservice_on_close()),
      direct_requested_(direct_requested),
      io_policy_(std::make_unique<const pbrpc::IoPolicy>(policy)),
      fast_read_threshold_(fast_read_threshold),
      rpc_priority_(GetIoPriority(policy)),
      encrypted_(encrypted),
      fast_reads_allowed_(UseDirectIo(direct_requested) ? false : !disableQuorumRead.Get()) {}

CacheConfiguration::~CacheConfiguration() = default;

void CacheConfiguration::SetOnDiskFormat(const pbrpc::OnDiskFormat& format) {
  // May throw, so it runs before either member is assigned; a rejected format then leaves both old
  // values in place.
  const int32_t mode = GetBaseFileMode(format, encrypted_);
  crc_method_ = format.crc_method();
  base_file_mode_ = mode;
}

bool CacheConfiguration::VerifyChecksumsAfterRead() const {
  // Before SetOnDiskFormat crc_method_ is 0, which is not NO_CRC, so until then the policy flag
  // alone decides.
  return io_policy_->enable_client_checksum_verification_after_read() &&
         crc_method_ != pbrpc::OnDiskFormat_CrcMethod_NO_CRC;
}

bool CacheConfiguration::ComputeChecksumsBeforeWrite() const {
  return io_policy_->enable_client_checksum_computation_before_write() &&
         crc_method_ != pbrpc::OnDiskFormat_CrcMethod_NO_CRC;
}

bool CacheConfiguration::UseDirectIo(bool requested) const {
  return ApplyOverride(io_policy_->has_direct_io(), io_policy_->direct_io(), requested);
}

bool CacheConfiguration::UseSyncWrites(bool requested) const {
  if (force_sync_writes_.load()) return true;
  return ApplyOverride(io_policy_->has_sync_writes(), io_policy_->sync_writes(), requested);
}

bool CacheConfiguration::is_pagecache_injection_enabled() {
  return enableExperimentalPagecacheInjection.Get();
}

bool CacheConfiguration::send_direct_flag() {
  return sendDirectFlag.Get();
}

bool CacheConfiguration::UseBlockLevelCaching(AccessPattern pattern, bool direct) const {
  if (forceBlockLevelCaching.Get() || direct) return true;
  // The presence test keeps an unset field from counting as prefetching switched off.
  if (io_policy_->has_enable_prefetching() && !io_policy_->enable_prefetching()) {
    return pattern != AccessPattern::Sequential;
  }
  return pattern == AccessPattern::Random;
}

int32_t CacheConfiguration::GetIoPriority(const pbrpc::IoPolicy& policy) {
  // The override is returned as it is, not limited to -1..1: an override of 0 wins over
  // HIGH_PRIORITY, and 7 gives 7.
  if (policy.has_io_priority_override()) return policy.io_priority_override();
  if (!policy.has_io_priority()) return 0;
  switch (policy.io_priority()) {
    case pbrpc::IoPolicy_IoPriority_LOW_PRIORITY:
      return -1;
    case pbrpc::IoPolicy_IoPriority_HIGH_PRIORITY:
      return 1;
    default:
      return 0;
  }
}

HealthStatus HealthStatusFromString(const std::string& name) {
  if (name == "OK") return HealthStatus::OK;
  if (name == "DEGRADED") return HealthStatus::DEGRADED;
  if (name == "UNAVAILABLE") return HealthStatus::UNAVAILABLE;
  if (name == "ERROR") return HealthStatus::ERROR;
  throw NorvaneException("No such status " + name);
}

std::string HealthStatusToString(HealthStatus status) {
  switch (status) {
    case HealthStatus::OK:
      return "OK";
    case HealthStatus::DEGRADED:
      return "DEGRADED";
    case HealthStatus::UNAVAILABLE:
      return "UNAVAILABLE";
    case HealthStatus::ERROR:
      return "ERROR";
  }
  // Reached by an integer cast to the enum, such as 4; HealthStatusFromString would reject the
  // resulting text.
  return "UNREACHABLE_CODE";
}

}  // namespace norvane
