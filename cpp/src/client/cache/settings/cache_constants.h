// The configuration constants of the object cache, defined once here for every unit that reads
// them. Each is also an option of the same name (see client/base/global_constant.h); readers call
// Get() on every use, so a changed value takes effect at the next read.

#ifndef NORVANE_CACHE_SETTINGS_CACHE_CONSTANTS_H_
#define NORVANE_CACHE_SETTINGS_CACHE_CONSTANTS_H_

#include "client/base/global_constant.h"

namespace norvane {

// "disable-quorum-read"
extern GlobalConstant<bool> disableQuorumRead;
// "send-direct-flag"
extern GlobalConstant<bool> sendDirectFlag;
// "enable-experimental-pagecache-injection"
extern GlobalConstant<bool> enableExperimentalPagecacheInjection;
// "force-block-level-caching"
extern GlobalConstant<bool> forceBlockLevelCaching;
// "slow_io_warn_threshold_s"
extern GlobalConstant<int> slowIoWarnThresholdS;
// "threads.pagecache"
extern GlobalConstant<int> threadsPagecache;
// "force-block-caching-up-to-bytes"
extern GlobalConstant<int> forceBlockCachingUpToBytes;
// "cache-cleanup-interval-s"
extern GlobalConstant<int> cacheCleanupIntervalS;
// "cache-cleanup-dirty-data-timeout-s"
extern GlobalConstant<int> cacheCleanupDirtyDataTimeoutS;
// "cache-cleanup-bypass-switcher-timeout-s"
extern GlobalConstant<int> cacheCleanupBypassSwitcherTimeoutS;
// "cache-max-writeback-delay-ms"
extern GlobalConstant<long> cacheMaxWritebackDelayMs;
// "cache-max-dirty-objects"
extern GlobalConstant<long> cacheMaxDirtyObjects;
// "pagecache-injection-threshold-bytes"
extern GlobalConstant<int> pagecacheInjectionThresholdBytes;
// "enable-unaligned-direct-io"
extern GlobalConstant<bool> enableUnalignedDirectIo;
// "quorum-read-file-size-limit"
extern GlobalConstant<long> quorumReadFileSizeLimit;
// "threads.prefetch"
extern GlobalConstant<int> threadsPrefetch;

}  // namespace norvane

#endif  // NORVANE_CACHE_SETTINGS_CACHE_CONSTANTS_H_
