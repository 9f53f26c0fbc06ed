#include "fsal/FSAL_NORVANE/module.h"

#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "assembly/fsal_adapter_instance.h"
#include "assembly/nfs_ha_services.h"
#include "bridge/fsal_operations.h"
#include "client/base/exceptions.h"
#include "fsal/FSAL_NORVANE/export.h"
#include "fsal/FSAL_NORVANE/export_config.h"
#include "fsal/FSAL_NORVANE/fsal_norvane_convert.h"
#include "fsal/FSAL_NORVANE/handle.h"
#include "fsal/FSAL_NORVANE/main.h"
#include "fsal/FSAL_NORVANE/object_ops.h"
#include "fsal/systemd_notify.h"

extern "C" {

const char kEtcNorvaneHostCfg[] = "/etc/norvane/host.cfg";
const char kRegistryLine[] = "registry=";
const char* norvane_host_cfg_path = kEtcNorvaneHostCfg;

}  // extern "C"

namespace {

// The size of the registry value and of one line of the registry location file.
constexpr size_t kRegistryBufferSize = 1024;

// A heap text formatted like printf; null when it cannot be allocated.
__attribute__((format(printf, 1, 2))) char* Format(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char* text = nullptr;
  const int length = vasprintf(&text, format, arguments);
  va_end(arguments);
  return length < 0 ? nullptr : text;
}

// Undoes the attach of a failed export: the host forgets it and its record goes.
fsal_status_t FailExport(struct fsal_module* module, norvane_fsal_export* exp,
                         fsal_status_t status) {
  norvane::fsal::UnregisterExport(exp);
  fsal_detach_export(module, &exp->exp.exports);
  free_export_ops(&exp->exp);
  free(exp->mount_path);
  free(exp);
  return status;
}

// The client-library command line of an export: its argument vector, in which each item of the
// block is one argument whatever it holds (a blank in a path, or a value that reads like another
// option, adds no argument of its own), and the command line's text, for the log only.
struct AdapterCommandLine {
  std::vector<std::string> arguments;
  std::string text;
};

// Makes the export's `command_line` and `exp->mount_path`; false (logged, with the failure's
// status in `*status`) when they cannot be made. Every value goes into the argument of its
// option after "=", so that none is taken for an option or a positional argument.
bool BuildCommandLine(const norvane_export_params& params, norvane_fsal_export* exp,
                      AdapterCommandLine* command_line, fsal_status_t* status) {
  const std::string log_level = params.log_level != nullptr ? params.log_level : "INFO";
  std::vector<std::string>& arguments = command_line->arguments;
  std::string& text = command_line->text;
  arguments = {"fsal_norvane", "--log-level=" + log_level};
  text = "fsal_norvane -d " + log_level;
  // Without a log file the client library logs to its default place.
  if (params.log_file != nullptr) {
    arguments.push_back("--log-file-path=" + std::string(params.log_file));
    text += " -l " + std::string(params.log_file);
  }
  if (params.volume_url != nullptr) {
    const char* slash = strchr(params.volume_url, '/');
    if (slash == nullptr) {
      LogCrit(COMPONENT_FSAL, "Volume URL (%s) does not contain a slash", params.volume_url);
      *status = fsalstat(ERR_FSAL_INVAL, 0);
      return false;
    }
    exp->mount_path = strdup(slash);
    if (exp->mount_path == nullptr) {
      LogFatal(COMPONENT_FSAL, "Failed to allocate memory for path string");
      *status = fsalstat(ERR_FSAL_NOMEM, 0);
      return false;
    }
    LogEvent(COMPONENT_FSAL,
             "Configuring Norvane export from volume url %s for volume and directory %s",
             params.volume_url, exp->mount_path);
    // The volume URL is the adapter's first positional argument; given by its name, it cannot
    // be read as an option.
    arguments.push_back("--volume_url=" + std::string(params.volume_url));
    text += " " + std::string(params.volume_url) + " " + exp->mount_path;
  } else {
    const char* volume_uuid = params.volume_uuid != nullptr ? params.volume_uuid : "";
    if (params.volume_uuid == nullptr) {
      if (params.volume_path != nullptr) {
        LogCrit(COMPONENT_FSAL, "Can't use option \"volume_path\" without \"volume_uuid\"");
        *status = fsalstat(ERR_FSAL_INVAL, 0);
        return false;
      }
      exp->mount_path = strdup("/");
    }
    const char* volume_path = params.volume_path != nullptr ? params.volume_path : "";
    LogEvent(COMPONENT_FSAL, "Configuring Norvane export for volume uuid %s and path %s",
             volume_uuid, volume_path);
    if (exp->mount_path == nullptr && params.volume_uuid != nullptr) {
      exp->mount_path = Format("/%s/%s", volume_uuid, volume_path);
    }
    if (exp->mount_path == nullptr) {
      LogFatal(COMPONENT_FSAL, "Failed to allocate memory for path string");
      *status = fsalstat(ERR_FSAL_NOMEM, 0);
      return false;
    }
    char registry[kRegistryBufferSize];
    read_registry_from_host_cfg(registry, sizeof(registry));
    if (registry[0] == '\0') {
      LogCrit(COMPONENT_FSAL, "Could not find registry= in %s", norvane_host_cfg_path);
      *status = fsalstat(ERR_FSAL_INVAL, 0);
      return false;
    }
    LogEvent(COMPONENT_FSAL, "Using registry %s from %s", registry, norvane_host_cfg_path);
    arguments.push_back("--registry=" + std::string(registry));
    text += " --registry=" + std::string(registry) + " --mount_point=" + exp->mount_path;
  }
  arguments.push_back("--mount_point=" + std::string(exp->mount_path));
  if (params.cfg != nullptr && params.cfg[0] != '\0') {
    arguments.push_back("--cfg=" + std::string(params.cfg));
    text += " --cfg=" + std::string(params.cfg);
  }
  return true;
}

// Creates or joins the client-library instance for the export's `command_line`. 0, or a negated
// errno: -22 for a refused configuration, -14 for any other failure (both logged).
int StartAdapter(const AdapterCommandLine& command_line, const char* ha_virtual_ip,
                 bool multi_tenant, bool ha_configured) {
  try {
    return norvane::CreateAdapterInstanceFromArguments(command_line.arguments, ha_virtual_ip,
                                                       multi_tenant, ha_configured);
  } catch (const norvane::NorvaneException& e) {
    LogCrit(COMPONENT_FSAL, "Failed to start NFS adapter: %s\n", e.what());
    LogCrit(COMPONENT_FSAL, "Arguments were: %s\n", command_line.text.c_str());
    return -EINVAL;
  } catch (...) {
    LogCrit(COMPONENT_FSAL, "Failed to start NFS adapter\n");
    LogCrit(COMPONENT_FSAL, "Arguments were: %s\n", command_line.text.c_str());
    return -EFAULT;
  }
}

}  // namespace

extern "C" {

void read_registry_from_host_cfg(char* output, size_t capacity) {
  if (capacity == 0) return;
  output[0] = '\0';
  FILE* file = fopen(norvane_host_cfg_path, "r");
  if (file == nullptr) return;
  char line[kRegistryBufferSize];
  const size_t prefix_length = strlen(kRegistryLine);
  while (fgets(line, sizeof(line), file) != nullptr) {
    if (strncmp(line, kRegistryLine, prefix_length) != 0) continue;
    snprintf(output, capacity, "%s", line + prefix_length);
    const size_t length = strlen(output);
    if (length > 0 && output[length - 1] == '\n') output[length - 1] = '\0';
    break;
  }
  fclose(file);
}

fsal_status_t norvane_create_export(struct fsal_module* module, void* parse_node,
                                    struct config_error_type* err_type,
                                    const struct fsal_up_vector* up_ops) {
  setenv("LC_ALL", "C", 0);
  auto* exp = static_cast<norvane_fsal_export*>(calloc(1, sizeof(norvane_fsal_export)));
  if (exp == nullptr) abort();

  norvane_export_params params;
  memset(&params, 0, sizeof(params));
  params.ha_subnet_mask = 24;
  params.ha_lease_period_ms = 20000;
  params.ha_lease_renew_period_ms = 5000;
  params.max_request_wait_s = NORVANE_DEFAULT_MAX_REQUEST_WAIT_S;
  if (load_config_from_node(parse_node, &norvane_export_param_block, &params, true, err_type) != 0) {
    LogCrit(COMPONENT_FSAL, "Incorrect or missing parameters for export %s", norvane_ctx_fullpath());
    free(exp);
    return fsalstat(ERR_FSAL_INVAL, 0);
  }

  exp->max_request_wait_s = params.max_request_wait_s;
  fsal_export_init(&exp->exp);
  exp->host_write_verifier = exp->exp.exp_ops.get_write_verifier;
  export_ops_init(&exp->exp.exp_ops);
  exp->exp.up_ops = up_ops;
  const int attached = fsal_attach_export(module, &exp->exp.exports);
  if (attached != 0) {
    LogCrit(COMPONENT_FSAL, "Norvane create_export: cannot attach export.");
    free_export_ops(&exp->exp);
    free(exp);
    return fsalstat(norvane_posix2fsal_error(attached), 0);
  }
  exp->exp.fsal = module;
  norvane::fsal::RegisterExport(exp);

  fsal_status_t status = fsalstat(ERR_FSAL_NO_ERROR, 0);
  AdapterCommandLine command_line;
  bool built = false;
  try {
    built = BuildCommandLine(params, exp, &command_line, &status);
  } catch (const std::bad_alloc&) {
    LogFatal(COMPONENT_FSAL, "Failed to allocate memory for options string");
    status = fsalstat(ERR_FSAL_NOMEM, 0);
  }
  if (!built) return FailExport(module, exp, status);
  LogEvent(COMPONENT_FSAL, "Starting Norvane adapter %s", command_line.text.c_str());

  const bool ha_configured = params.ha_virtual_ip != nullptr && params.ha_interface != nullptr;
  const int result = StartAdapter(command_line, ha_configured ? params.ha_virtual_ip : nullptr,
                                  params.multi_tenant, ha_configured);
  if (result != 0) {
    // Critical, not fatal: the cause is usually the export's configuration or the cluster, and
    // the host's fatal level would end the NFS server with all its other exports.
    LogCrit(COMPONENT_FSAL, "Error initializing Norvane export %s: %s", norvane_ctx_fullpath(),
            strerror(-result));
    return FailExport(module, exp, fsalstat(norvane_posix2fsal_error(-result), 0));
  }

  if (op_ctx != nullptr) op_ctx->fsal_export = &exp->exp;
  LogEvent(COMPONENT_FSAL, "Successfully created export %s", norvane_ctx_fullpath());
  norvane::NotifySystemd("READY=1");

  if (ha_configured &&
      norvane::StartNfsHa(params.ha_virtual_ip, params.ha_interface, params.ha_subnet_mask,
                          params.ha_lease_period_ms, params.ha_lease_renew_period_ms,
                          params.ha_ip_activated_command)) {
    LogEvent(COMPONENT_FSAL, "NFS HA lease service started for ip %s, interface: %s",
             params.ha_virtual_ip, params.ha_interface);
  }
  if (norvane::StartVipManager()) LogEvent(COMPONENT_FSAL, "Virtual ip management service started");
  return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

void export_ops_init(struct export_ops* ops) {
  ops->prepare_unexport = norvane_prepare_unexport;
  ops->release = norvane_release_export;
  ops->lookup_path = norvane_lookup_path;
  ops->wire_to_host = norvane_wire_to_host;
  ops->create_handle = norvane_create_handle;
  ops->get_fs_dynamic_info = norvane_get_dynamic_info;
  ops->get_quota = norvane_get_quota;
  ops->set_quota = norvane_set_quota;
  ops->get_write_verifier = norvane_get_write_verifier;
  norvane_fd_export_ops_init(ops);
}

void norvane_prepare_unexport(struct fsal_export* exp_hdl) {
  auto* exp = reinterpret_cast<norvane_fsal_export*>(exp_hdl);
  norvane::fsal::BeginRemoval(exp);
  LogDebug(COMPONENT_FSAL, "Removal of export %s begins; it ends within %u s",
           norvane_ctx_fullpath(), exp->max_request_wait_s);
  // The host releases the export's states next, one lock and one open at a time: when every
  // file goes (the host stops, or no other export shares them), their write-backs and unlocks go
  // out together first, and the client's stop begins.
  fsal_op_begin_removal(admin_shutdown);
}

void norvane_release_export(struct fsal_export* exp_hdl) {
  LogDebug(COMPONENT_FSAL, "norvane_release_export called");
  auto* exp = reinterpret_cast<norvane_fsal_export*>(exp_hdl);
  // A release without a removal before it (a failed creation) has the whole bound.
  const int64_t deadline_ms = norvane::fsal::BeginRemoval(exp);
  norvane::StopNfsHa();
  norvane::ReleaseVipManager();
  norvane::release_adapter_instance(static_cast<uint32_t>(
      std::max<int64_t>(deadline_ms - norvane::fsal::MonotonicMs(), 0)));
  norvane::fsal::UnregisterExport(exp);
  fsal_detach_export(exp_hdl->fsal, &exp_hdl->exports);
  free_export_ops(exp_hdl);
  free(exp->mount_path);
  free(exp);
}

void norvane_get_write_verifier(struct fsal_export* exp_hdl, struct gsh_buffdesc* verf_desc) {
  const auto* exp = reinterpret_cast<const norvane_fsal_export*>(exp_hdl);
  if (exp->host_write_verifier != nullptr) {
    exp->host_write_verifier(exp_hdl, verf_desc);
  } else {
    memset(verf_desc->addr, 0, verf_desc->len);
  }
  // The host's verifier is its start time in seconds (unless a server id is configured), which
  // fills the low half: the count goes into the high half, so that a later start of the host,
  // whose count begins at 0 again, does not give a verifier that an earlier run gave after its
  // losses.
  const uint64_t losses = fsal_op_lost_writes();
  uint64_t verifier = 0;
  const size_t size = verf_desc->len < sizeof(verifier) ? verf_desc->len : sizeof(verifier);
  memcpy(&verifier, verf_desc->addr, size);
  verifier ^= losses << 32 | losses >> 32;
  memcpy(verf_desc->addr, &verifier, size);
}

fsal_status_t norvane_get_dynamic_info(struct fsal_export* /*exp*/, struct fsal_obj_handle* obj,
                                       fsal_dynamicfsinfo_t* info) {
  if (info == nullptr) return fsalstat(ERR_FSAL_FAULT, 0);
  fsal_request_context ctx;
  get_request_context(&ctx);
  const norvane_fsal_obj_handle* handle = get_const_private_handle(obj);
  struct statvfs st;
  const int result = fsal_op_statvfs(&ctx, get_volume_uuid(handle),
                                     get_file_or_directory_id(handle), &st);
  if (result == 0) norvane::fsal::FillDynamicInfo(st, info);
  return fsalstat(norvane_posix2fsal_error(-result), 0);
}

fsal_status_t norvane_get_quota(struct fsal_export*, const char*, int, int, fsal_quota_t*) {
  return fsalstat(ERR_FSAL_NOTSUPP, 0);
}

fsal_status_t norvane_set_quota(struct fsal_export*, const char*, int, int, fsal_quota_t*,
                                fsal_quota_t*) {
  return fsalstat(ERR_FSAL_NOTSUPP, 0);
}

// Registers the module when the library is loaded.
__attribute__((constructor)) static void init(void) {
  norvane_fill_fs_info(&NORVANE.fsal.fs_info);
  if (register_fsal(&NORVANE.fsal, "Norvane", FSAL_MAJOR_VERSION, FSAL_MINOR_VERSION,
                    FSAL_ID_NO_PNFS) != 0) {
    LogCrit(COMPONENT_FSAL, "Norvane module failed to register");
    return;
  }
  NORVANE.fsal.m_ops.create_export = norvane_create_export;
  handle_ops_init(&NORVANE.handle_ops);
}

__attribute__((destructor)) static void finish(void) {
  if (unregister_fsal(&NORVANE.fsal) != 0) {
    LogCrit(COMPONENT_FSAL, "Norvane module failed to unregister");
  }
}

}  // extern "C"
