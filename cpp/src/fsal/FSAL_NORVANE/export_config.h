// The items of an export's FSAL block and the record they are read into.
//
// The table is the host's configuration-item table, built by the host's C macros, so it is defined
// in C (export_config.c); export creation presets the record and loads the block into it.

#ifndef NORVANE_FSAL_FSAL_NORVANE_EXPORT_CONFIG_H_
#define NORVANE_FSAL_FSAL_NORVANE_EXPORT_CONFIG_H_

#include <stdbool.h>
#include <stdint.h>

#include "fsal/ganesha/host.h"

#ifdef __cplusplus
extern "C" {
#endif

// The destination record of an export's FSAL block, in the order of its items.
struct norvane_export_params {
  char* volume_url;
  char* volume_uuid;
  char* volume_path;
  char* log_level;
  char* log_file;
  char* cfg;
  bool multi_tenant;
  char* ha_virtual_ip;
  char* ha_interface;
  uint32_t ha_subnet_mask;
  uint32_t ha_lease_period_ms;
  uint32_t ha_lease_renew_period_ms;
  char* ha_ip_activated_command;
  uint32_t max_request_wait_s;
};

// The default of `max_request_wait_s`: well within the minute after which NFS clients on TCP
// retransmit a request and report the server as not responding.
#define NORVANE_DEFAULT_MAX_REQUEST_WAIT_S 30

// The block "FSAL" of an export that names the module: items, limits and defaults.
extern struct config_block norvane_export_param_block;

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NORVANE_FSAL_FSAL_NORVANE_EXPORT_CONFIG_H_
