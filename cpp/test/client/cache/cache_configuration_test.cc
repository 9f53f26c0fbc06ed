/*
 * Checks how CacheConfiguration combines its inputs: the I/O policy, what the open requested, the
 * global constants and, once SetOnDiskFormat has run, the format of the file. Most tests build a
 * configuration from a small policy and compare its answers with a table of cases. Constants are
 * replaced through ScopedValue for the length of a scope, since they are shared by the whole
 * process. The last tests cover the names of HealthStatus and the registered defaults of the cache
 * constants.
 */
#include "client/cache/settings/cache_configuration.h"

#include <cerrno>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/base/format.h"
#include "client/base/global_constant.h"
#include "client/cache/settings/cache_constants.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "test/client/cache/cache_test_util.h"

namespace norvane {
namespace {

using pbrpc::IoPolicy;
using pbrpc::OnDiskFormat;

OnDiskFormat Format(pbrpc::PersistentFormat persistent, OnDiskFormat::CrcMethod crc) {
  OnDiskFormat format;
  format.set_persistent_format(persistent);
  format.set_crc_method(crc);
  return format;
}

// Asks for checksums in both directions, so that in the tests using it the CRC method of the
// format decides whether they are on.
IoPolicy ChecksumPolicy() {
  IoPolicy policy;
  policy.set_enable_client_checksum_verification_after_read(true);
  policy.set_enable_client_checksum_computation_before_write(true);
  return policy;
}

TEST(CacheConfigurationTest, DirectIoAndSyncWritesFollowThePolicyOverride) {
  struct Case {
    std::optional<pbrpc::ModeOverride> mode;
    bool requested;
    bool expected;
  };
  // An unset mode must act like AS_REQUESTED, while the other two modes are paired with the
  // opposite request to show that the policy wins.
  const Case cases[] = {
      {std::nullopt, true, true},          {std::nullopt, false, false},
      {pbrpc::AS_REQUESTED, true, true},   {pbrpc::AS_REQUESTED, false, false},
      {pbrpc::ENABLE_ALWAYS, false, true}, {pbrpc::DISABLE_ALWAYS, true, false},
  };
  for (const Case& c : cases) {
    IoPolicy policy;
    if (c.mode) {
      policy.set_direct_io(*c.mode);
      policy.set_sync_writes(*c.mode);
    }
    // The arguments are the policy, whether the open requested direct I/O, the fast read threshold
    // and whether the file is encrypted.
    CacheConfiguration config(policy, c.requested, 0, false);
    EXPECT_EQ(config.UseDirectIo(c.requested), c.expected) << policy.ShortDebugString();
    EXPECT_EQ(config.UseSyncWrites(c.requested), c.expected) << policy.ShortDebugString();
    EXPECT_EQ(config.IsDirectIoInEffect(), c.expected);
    // Periodic cleanup depends on the effective mode and not on the request: with DISABLE_ALWAYS
    // and a direct open it is active.
    EXPECT_EQ(config.IsPeriodicCleanupActive(), !c.expected);
    // The migration detection looks at the open's request only.
    EXPECT_EQ(config.IsMigrationSyncDetectionActive(), c.requested);
  }
}

TEST(CacheConfigurationTest, FastReadsFollowDirectIoAndTheQuorumConstant) {
  IoPolicy disable;
  disable.set_direct_io(pbrpc::DISABLE_ALWAYS);
  EXPECT_TRUE(CacheConfiguration(disable, true, 0, false).fast_reads_allowed());
  {
    // The inner scope ends the override before the cases below, which need fast reads to be
    // allowed again.
    ScopedValue<bool> no_quorum(&disableQuorumRead, true);
    EXPECT_FALSE(CacheConfiguration(disable, true, 0, false).fast_reads_allowed());
  }
  IoPolicy enable;
  enable.set_direct_io(pbrpc::ENABLE_ALWAYS);
  // The open did not request direct I/O, but the policy forces it, and that alone rules out fast
  // reads.
  CacheConfiguration direct(enable, false, 0, false);
  EXPECT_FALSE(direct.fast_reads_allowed());
  EXPECT_FALSE(direct.IsPeriodicCleanupActive());

  CacheConfiguration config(IoPolicy(), false, 4096, false);
  EXPECT_EQ(config.fast_read_threshold(), 4096);
  // The call returns whether fast reads were allowed before it, so just the first caller to switch
  // them off sees true.
  EXPECT_TRUE(config.DisableFastReads());
  EXPECT_FALSE(config.DisableFastReads());
  EXPECT_FALSE(config.fast_reads_allowed());
}

TEST(CacheConfigurationTest, ForcedSyncWritesWinOverThePolicy) {
  IoPolicy policy;
  policy.set_sync_writes(pbrpc::DISABLE_ALWAYS);
  CacheConfiguration config(policy, false, 0, false);
  EXPECT_FALSE(config.UseSyncWrites(true));
  // Setting and clearing both return the previous state of the flag: false on the first set, true
  // on the second and true on the clear.
  EXPECT_FALSE(config.SetForceSyncWrites());
  EXPECT_TRUE(config.SetForceSyncWrites());
  EXPECT_TRUE(config.UseSyncWrites(false));
  EXPECT_TRUE(config.ClearForceSyncWrites());
  EXPECT_FALSE(config.force_sync_writes());
  // Clearing the flag hands the decision back to the policy, which still says DISABLE_ALWAYS.
  EXPECT_FALSE(config.UseSyncWrites(true));
}

TEST(CacheConfigurationTest, RunTimeFlagsStartAsThePolicySays) {
  IoPolicy policy;
  policy.set_handle_concurrent_appends(true);
  policy.set_enable_direct_writebacks(true);
  policy.set_notify_dataservice_on_close(true);
  CacheConfiguration config(policy, true, 0, false);
  EXPECT_TRUE(config.handle_concurrent_appends());
  EXPECT_TRUE(config.enable_direct_writebacks());
  EXPECT_TRUE(config.notify_dataservice_on_close());
  EXPECT_TRUE(config.direct_requested());
  EXPECT_TRUE(config.async_writeback_allowed());
  EXPECT_EQ(config.small_first_io_threshold(), 0);
  // The CRC method and the base file mode stay 0 until SetOnDiskFormat is called.
  EXPECT_EQ(config.crc_method(), 0);
  EXPECT_EQ(config.base_file_mode(), 0);

  config.set_handle_concurrent_appends(false);
  config.set_async_writeback_allowed(false);
  config.set_small_first_io_threshold(131072);
  EXPECT_FALSE(config.handle_concurrent_appends());
  EXPECT_FALSE(config.async_writeback_allowed());
  EXPECT_EQ(config.small_first_io_threshold(), 131072);
  // The setters change the configuration's own flags; the policy it was built from keeps its
  // value.
  EXPECT_TRUE(config.io_policy().handle_concurrent_appends());
}

TEST(CacheConfigurationTest, RequestPriority) {
  struct Case {
    std::optional<IoPolicy::IoPriority> priority;
    std::optional<int32_t> override_value;
    int32_t expected;
  };
  // The numeric override replaces the named priority and is not clamped to the range -1 to 1:
  // HIGH_PRIORITY with an override of 7 gives 7.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0},
      {IoPolicy::LOW_PRIORITY, std::nullopt, -1},
      {IoPolicy::NORMAL_PRIORITY, std::nullopt, 0},
      {IoPolicy::HIGH_PRIORITY, std::nullopt, 1},
      {IoPolicy::HIGH_PRIORITY, 7, 7},
      {std::nullopt, -3, -3},
  };
  for (const Case& c : cases) {
    IoPolicy policy;
    if (c.priority) policy.set_io_priority(*c.priority);
    if (c.override_value) policy.set_io_priority_override(*c.override_value);
    EXPECT_EQ(CacheConfiguration::GetIoPriority(policy), c.expected) << policy.ShortDebugString();
    EXPECT_EQ(CacheConfiguration(policy, false, 0, false).rpc_priority(), c.expected);
  }
}

TEST(CacheConfigurationTest, OnDiskFormatGivesBaseModeAndChecksums) {
  struct Case {
    pbrpc::PersistentFormat persistent;
    bool encrypted;
    int32_t mode;
  };
  // The format alone fixes modes 1 and 2, but the V3 format splits by encryption: 3 for an
  // encrypted file and 4 for a plain one.
  const Case cases[] = {
      {pbrpc::V1_METADATA_FILE, false, 1},
      {pbrpc::V2_METADATA_HEADER_4K, false, 2},
      {pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH, true, 3},
      {pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH, false, 4},
  };
  for (const Case& c : cases) {
    CacheConfiguration config(ChecksumPolicy(), false, 0, c.encrypted);
    config.SetOnDiskFormat(Format(c.persistent, OnDiskFormat::CRC_32_ISCSI));
    EXPECT_EQ(config.base_file_mode(), c.mode);
    EXPECT_EQ(config.is_file_encrypted(), c.mode == 3);
    EXPECT_EQ(config.persistent_block_length(), c.mode >= 3);
    EXPECT_EQ(config.crc_method(), OnDiskFormat::CRC_32_ISCSI);
    EXPECT_TRUE(config.VerifyChecksumsAfterRead());
    EXPECT_TRUE(config.ComputeChecksumsBeforeWrite());
  }

  // Checksums need both the policy and a CRC method. This case has the policy without a method,
  // the next one a method without the policy.
  CacheConfiguration no_crc(ChecksumPolicy(), false, 0, false);
  no_crc.SetOnDiskFormat(Format(pbrpc::V2_METADATA_HEADER_4K, OnDiskFormat::NO_CRC));
  EXPECT_FALSE(no_crc.VerifyChecksumsAfterRead());
  EXPECT_FALSE(no_crc.ComputeChecksumsBeforeWrite());

  CacheConfiguration no_policy(IoPolicy(), false, 0, false);
  no_policy.SetOnDiskFormat(Format(pbrpc::V2_METADATA_HEADER_4K, OnDiskFormat::CRC_32C));
  EXPECT_FALSE(no_policy.VerifyChecksumsAfterRead());
  EXPECT_FALSE(no_policy.ComputeChecksumsBeforeWrite());
}

// Formats V1 and V2 have no encrypted mode, so the call must throw. It must also leave the
// configuration as it was, with mode and CRC method still 0, rather than half updated.
TEST(CacheConfigurationTest, EncryptedFileOnAnOldFormatIsAnIoError) {
  for (const pbrpc::PersistentFormat persistent :
       {pbrpc::V1_METADATA_FILE, pbrpc::V2_METADATA_HEADER_4K}) {
    CacheConfiguration config(IoPolicy(), false, 0, true);
    try {
      config.SetOnDiskFormat(Format(persistent, OnDiskFormat::CRC_32C));
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EIO);
    }
    EXPECT_EQ(config.base_file_mode(), 0);
    EXPECT_EQ(config.crc_method(), 0);
  }
}

// Random access uses block-level caching and Sequential does not, unless the second argument is
// true. The patterns in between depend on the policy: they use it just when prefetching is
// disabled, and a policy that leaves prefetching unset counts as enabled.
TEST(CacheConfigurationTest, BlockLevelCaching) {
  IoPolicy no_prefetching;
  no_prefetching.set_enable_prefetching(false);
  const CacheConfiguration with_default(IoPolicy(), false, 0, false);
  const CacheConfiguration without_prefetch(no_prefetching, false, 0, false);
  for (const CacheConfiguration* config : {&with_default, &without_prefetch}) {
    EXPECT_TRUE(config->UseBlockLevelCaching(AccessPattern::Random, false));
    EXPECT_FALSE(config->UseBlockLevelCaching(AccessPattern::Sequential, false));
    EXPECT_TRUE(config->UseBlockLevelCaching(AccessPattern::Sequential, true));
  }
  EXPECT_FALSE(with_default.UseBlockLevelCaching(AccessPattern::ExpectingSequential, false));
  EXPECT_FALSE(with_default.UseBlockLevelCaching(AccessPattern::Undecided, false));
  EXPECT_TRUE(without_prefetch.UseBlockLevelCaching(AccessPattern::ExpectingSequential, false));
  EXPECT_TRUE(without_prefetch.UseBlockLevelCaching(AccessPattern::Undecided, false));

  // The configuration already exists when the constant changes, so the constant has to be read on
  // the call itself. It wins even over Sequential.
  ScopedValue<bool> forced(&forceBlockLevelCaching, true);
  EXPECT_TRUE(with_default.UseBlockLevelCaching(AccessPattern::Sequential, false));
}

TEST(CacheConfigurationTest, AccessPatternTexts) {
  std::ostringstream text;
  // The value 7 matches no enumerator, so printing has to fall back to a fixed text.
  text << static_cast<AccessPattern>(7) << "," << AccessPattern::ExpectingSequential;
  EXPECT_EQ(text.str(), "Invalid AccessPattern,ExpectingSequential");
}

TEST(CacheConfigurationTest, StaticSwitchesReadTheirConstants) {
  EXPECT_FALSE(CacheConfiguration::is_pagecache_injection_enabled());
  EXPECT_TRUE(CacheConfiguration::send_direct_flag());
  // Both switches were read above with their defaults, so a value cached on first use would fail
  // the checks that follow.
  ScopedValue<bool> injection(&enableExperimentalPagecacheInjection, true);
  ScopedValue<bool> direct_flag(&sendDirectFlag, false);
  EXPECT_TRUE(CacheConfiguration::is_pagecache_injection_enabled());
  EXPECT_FALSE(CacheConfiguration::send_direct_flag());
}

TEST(HealthStatusTest, NamesRoundTrip) {
  EXPECT_EQ(HealthStatusFromString("DEGRADED"), HealthStatus::DEGRADED);
  // Casting the numbers 0 to 3 covers the statuses without naming them; a status added with a
  // higher number needs a larger bound here.
  for (int s = 0; s <= 3; ++s) {
    const auto status = static_cast<HealthStatus>(s);
    EXPECT_EQ(HealthStatusFromString(HealthStatusToString(status)), status);
  }
  EXPECT_EQ(HealthStatusToString(static_cast<HealthStatus>(5)), "UNREACHABLE_CODE");
}

// Names must match exactly, including case and trailing spaces. A bad name raises an exception the
// caller can handle, and the message repeats the name as given.
TEST(HealthStatusTest, UnknownNameIsRefusedNotFatal) {
  for (const char* name : {"OKAY", "", "ok", "DEGRADED "}) {
    try {
      HealthStatusFromString(name);
      ADD_FAILURE() << '"' << name << "\" was accepted";
    } catch (const NorvaneException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("No such status ") + name);
    }
  }
}

// Pins names and defaults, since a renamed constant would no longer be found under its old name.
// The default is compared and not the current value, so a setting changed elsewhere in the process
// does not matter. Booleans appear as 0 and 1.
TEST(CacheConstantsTest, RegisteredWithTheirDefaults) {
  struct Case {
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"disable-quorum-read", "0"},
      {"send-direct-flag", "1"},
      {"enable-experimental-pagecache-injection", "0"},
      {"force-block-level-caching", "0"},
      {"slow_io_warn_threshold_s", "60"},
      {"threads.pagecache", "4"},
      {"force-block-caching-up-to-bytes", "131072"},
      {"cache-cleanup-interval-s", "5"},
      {"cache-cleanup-dirty-data-timeout-s", "5"},
      {"cache-cleanup-bypass-switcher-timeout-s", "5"},
      {"cache-max-writeback-delay-ms", "1000"},
      {"cache-max-dirty-objects", "600"},
      {"pagecache-injection-threshold-bytes", "6553600"},
      {"enable-unaligned-direct-io", "1"},
      {"quorum-read-file-size-limit", "2097152"},
      {"threads.prefetch", "192"},
  };
  for (const Case& c : cases) {
    // Tells a constant that is not registered apart from one with a different default.
    bool found = false;
    for (const GlobalConstantInterface* constant : *GetGlobalConstants()) {
      if (constant->GetName() != c.name) continue;
      found = true;
      EXPECT_EQ(constant->GetDefaultAsString(), c.value) << c.name;
    }
    EXPECT_TRUE(found) << c.name;
  }
}

}  // namespace
}  // namespace norvane
