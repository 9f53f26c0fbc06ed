#include "fsal/FSAL_NORVANE/export_config.h"

static struct config_item export_params_items[] = {
    CONF_ITEM_NOOP("name"),
    CONF_ITEM_STR("volume_url", 1, 4096, NULL, norvane_export_params, volume_url),
    CONF_ITEM_STR("volume_uuid", 1, 4096, NULL, norvane_export_params, volume_uuid),
    CONF_ITEM_STR("volume_path", 1, 4096, NULL, norvane_export_params, volume_path),
    CONF_ITEM_PATH("log_level", 1, 10, "INFO", norvane_export_params, log_level),
    CONF_ITEM_PATH("log_file", 1, 4096, NULL, norvane_export_params, log_file),
    CONF_ITEM_PATH("cfg", 1, 4096, "/etc/norvane/nfs-adapter.cfg", norvane_export_params, cfg),
    CONF_ITEM_BOOL("multi_tenant", false, norvane_export_params, multi_tenant),
    CONF_ITEM_STR("ha_virtual_ip", 1, 46, NULL, norvane_export_params, ha_virtual_ip),
    CONF_ITEM_STR("ha_interface", 1, 4096, NULL, norvane_export_params, ha_interface),
    CONF_ITEM_UI32("ha_subnet_mask", 0, 128, 24, norvane_export_params, ha_subnet_mask),
    CONF_ITEM_UI32("ha_lease_period_ms", 0, 600000, 20000, norvane_export_params,
                   ha_lease_period_ms),
    CONF_ITEM_UI32("ha_lease_renew_period_ms", 0, 600000, 5000, norvane_export_params,
                   ha_lease_renew_period_ms),
    CONF_ITEM_STR("ha_ip_activated_command", 1, 65536, NULL, norvane_export_params,
                  ha_ip_activated_command),
    CONF_ITEM_UI32("max_request_wait_s", 2, 600, NORVANE_DEFAULT_MAX_REQUEST_WAIT_S,
                   norvane_export_params, max_request_wait_s),
    CONFIG_EOL};

struct config_block norvane_export_param_block = {
    .dbus_interface_name = "org.ganesha.nfsd.config.fsal.norvane-export%d",
    .blk_desc.name = "FSAL",
    .blk_desc.type = CONFIG_BLOCK,
    .blk_desc.u.blk.init = noop_conf_init,
    .blk_desc.u.blk.params = export_params_items,
    .blk_desc.u.blk.commit = noop_conf_commit};
