// The configuration constants of the per-volume metadata cache, defined once here for the cache
// and its entries. Each is also an option of the same name (see client/base/global_constant.h).

#ifndef NORVANE_MDCACHE_METADATA_CACHE_CONSTANTS_H_
#define NORVANE_MDCACHE_METADATA_CACHE_CONSTANTS_H_

#include "client/base/global_constant.h"

namespace norvane {

// "disable-lookup-cache": the cache never answers a lookup.
extern GlobalConstant<bool> disableLookupCache;
// "disable-dentry-cache": directory reads are never answered from the cache.
extern GlobalConstant<bool> disableDentryCache;
// "file-version-delimiter": the character that addresses file versions in a name.
extern GlobalConstant<char> fileVersionDelimiter;
// "improved-interhost-consistency": an entry whose ctime was changed recently by another host is
// not served.
extern GlobalConstant<bool> improvedInterhostConsistency;

}  // namespace norvane

#endif  // NORVANE_MDCACHE_METADATA_CACHE_CONSTANTS_H_
