/*
 * Gives the four cache constants their single definition, with the option name and default of
 * each. By default both caches are in use, '#' addresses file versions, and improved interhost
 * consistency is on.
 */
#include "client/mdcache/metadata_cache_constants.h"

namespace norvane {

GlobalConstant<bool> disableLookupCache("disable-lookup-cache", false, "Disables the lookup cache");
GlobalConstant<bool> disableDentryCache("disable-dentry-cache", false, "Disables the dentry cache");
GlobalConstant<char> fileVersionDelimiter("file-version-delimiter", '#',
                                          "Delimiter to address file versions");
GlobalConstant<bool> improvedInterhostConsistency(
    "improved-interhost-consistency", true,
    "Enable improved consistency for multiple hosts accessing the same set of files");

}  // namespace norvane
