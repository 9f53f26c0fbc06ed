/*
 * Holds the module's one registration record and fills in the limits and abilities it advertises;
 * the library's load-time constructor runs the fill before it registers the record with the host.
 */
#include "fsal/FSAL_NORVANE/main.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "bridge/fsal_operations.h"
#include "fsal/FSAL_NORVANE/fsal_norvane_convert.h"

extern "C" {

struct norvane_fsal_module NORVANE;

void norvane_fill_fs_info(struct fsal_staticfsinfo_t* info) {
  // Any field not assigned below reads as zero.
  memset(info, 0, sizeof(*info));
  // The same bound that write2 and fallocate check, so a write ending beyond the advertised size
  // gets FBIG.
  info->maxfilesize = fsal_max_file_size();
  info->maxlink = UINT32_MAX;
  info->maxnamelen = NAME_MAX;
  info->maxpathlen = PATH_MAX;
  info->no_trunc = true;
  info->chown_restricted = true;
  info->case_insensitive = false;
  info->case_preserving = true;
  info->link_support = true;
  info->symlink_support = true;
  info->lock_support = true;
  info->lock_support_async_block = false;
  info->named_attr = false;
  info->unique_handles = true;
  info->acl_support = FSAL_ACLSUPPORT_ALLOW | FSAL_ACLSUPPORT_DENY;
  info->cansettime = true;
  info->homogenous = true;
  info->supported_attrs = NORVANE_SUPPORTED_ATTRIBUTES;
  info->maxread = FSAL_MAXIOSIZE;
  info->maxwrite = FSAL_MAXIOSIZE;
  info->umask = 0;
  info->readdir_plus = true;
  info->expire_time_parent = -1;
}

}  // extern "C"
