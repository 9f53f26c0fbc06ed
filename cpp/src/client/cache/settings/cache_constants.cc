/*
 * Defines the tunable options of the object cache, each with its option name, default and
 * description; the numeric ones also pass a lowest and a highest value. Units differ between
 * entries and are carried by the name suffixes, so a default has to be read together with its
 * suffix.
 */
#include "client/cache/settings/cache_constants.h"

namespace norvane {

// CacheConfiguration reads this in its constructor to set fast_reads_allowed_, so a change reaches
// configurations made afterwards, not those already in use.
GlobalConstant<bool> disableQuorumRead("disable-quorum-read", false, "Disable quorum read");
GlobalConstant<bool> sendDirectFlag("send-direct-flag", true, "Send direct flag with IO");
GlobalConstant<bool> enableExperimentalPagecacheInjection(
    "enable-experimental-pagecache-injection", false, "Enable injecting data into the pagecache.");
// Read on each UseBlockLevelCaching call, so unlike disableQuorumRead a change also affects
// existing configurations.
GlobalConstant<bool> forceBlockLevelCaching("force-block-level-caching", false,
                                            "Force block level caching.");
GlobalConstant<int> slowIoWarnThresholdS(
    "slow_io_warn_threshold_s", 60,
    "Warn if IO on a file takes longer than this. Does not include RPC retries.", 0, kConstantDayS);
GlobalConstant<int> threadsPagecache(
    "threads.pagecache", 4,
    "Number of worker threads that synchronously push data into the pagecache.", 1,
    kConstantMostThreads);
// The default is 128 KiB (128 * 1024).
GlobalConstant<int> forceBlockCachingUpToBytes(
    "force-block-caching-up-to-bytes", 131072,
    "Do block level caching if first IO is smaller than this", 0, kConstantLargestInt);
GlobalConstant<int> cacheCleanupIntervalS("cache-cleanup-interval-s", 5,
                                          "Interval to cleanup object cache", 0,
                                          kConstantLongestTimerS);
GlobalConstant<int> cacheCleanupDirtyDataTimeoutS(
    "cache-cleanup-dirty-data-timeout-s", 5,
    "Time after which dirty cached data is written back automatically", 0, kConstantDayS);
GlobalConstant<int> cacheCleanupBypassSwitcherTimeoutS(
    "cache-cleanup-bypass-switcher-timeout-s", 5,
    "Time after witch unused bypass switchers are removed", 0, kConstantDayS);
// In milliseconds, unlike the cleanup options above, which are in seconds: 1000 here is one
// second, against five for the dirty data timeout.
GlobalConstant<long> cacheMaxWritebackDelayMs(
    "cache-max-writeback-delay-ms", 1000,
    "Maximum time that a writeback may be delayed after the last access of the object before "
    "creating backpressure and synchronously writing it back.",
    0, kConstantDayMs);
GlobalConstant<long> cacheMaxDirtyObjects(
    "cache-max-dirty-objects", 600, "Maximum number of dirty objects that the cache can hold.", 1,
    kConstantLargestInt);
// The default is 6.25 MiB, 50 times the 131072 of forceBlockCachingUpToBytes.
GlobalConstant<int> pagecacheInjectionThresholdBytes(
    "pagecache-injection-threshold-bytes", 6553600,
    "Do not inject the fastread object if it is smaller than this.", 0, kConstantLargestInt);
GlobalConstant<bool> enableUnalignedDirectIo(
    "enable-unaligned-direct-io", true,
    "Offloads read-modify-write cycles for unaligned write to data service");
// The default is 2 MiB (2 * 1024 * 1024).
GlobalConstant<long> quorumReadFileSizeLimit("quorum-read-file-size-limit", 2097152,
                                             "Maximum file size to read data with quorum reads", 0,
                                             std::numeric_limits<long>::max());
// The lowest value is 1, as for threadsPagecache, so neither pool can be configured with zero
// threads.
GlobalConstant<int> threadsPrefetch("threads.prefetch", 192,
                                    "Number of threads for the prefetch executor", 1,
                                    kConstantMostThreads);

}  // namespace norvane
