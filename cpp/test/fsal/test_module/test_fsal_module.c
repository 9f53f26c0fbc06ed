// A minimal file system module for the stand-in host's own tests: it registers "TestFsal" when
// it is loaded and unregisters when it is unloaded, and creates exports from a block with one
// item ("label", 1 to 16 characters), as a module does. C, as the host's configuration macros are.

#include <stddef.h>
#include <stdlib.h>

#include "fsal/ganesha/host.h"

struct test_params {
  char* label;
};

static struct config_item test_items[] = {
    CONF_ITEM_NOOP("name"),
    CONF_ITEM_STR("label", 1, 16, "none", test_params, label),
    CONFIG_EOL};

static struct config_block test_block = {
    .dbus_interface_name = "org.example.testfsal",
    .blk_desc.name = "FSAL",
    .blk_desc.type = CONFIG_BLOCK,
    .blk_desc.u.blk.init = noop_conf_init,
    .blk_desc.u.blk.params = test_items,
    .blk_desc.u.blk.commit = noop_conf_commit};

static void test_release_export(struct fsal_export* exp) {
  fsal_detach_export(exp->fsal, &exp->exports);
  free_export_ops(exp);
  free(exp);
}

static fsal_status_t test_create_export(struct fsal_module* module, void* parse_node,
                                        struct config_error_type* err_type,
                                        const struct fsal_up_vector* up_ops) {
  struct test_params params = {NULL};
  if (load_config_from_node(parse_node, &test_block, &params, true, err_type) != 0) {
    return fsalstat(ERR_FSAL_INVAL, 0);
  }
  struct fsal_export* exp = calloc(1, sizeof(struct fsal_export));
  fsal_export_init(exp);
  exp->exp_ops.release = test_release_export;
  exp->up_ops = up_ops;
  const int result = fsal_attach_export(module, &exp->exports);
  if (result != 0) {
    free(exp);
    return fsalstat(ERR_FSAL_SERVERFAULT, result);
  }
  exp->fsal = module;
  op_ctx->fsal_export = exp;
  LogEvent(COMPONENT_FSAL, "TestFsal export %s labelled %s", norvane_ctx_fullpath(),
           params.label);
  return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

struct fsal_module TEST_FSAL;

__attribute__((constructor)) static void test_fsal_init(void) {
  if (register_fsal(&TEST_FSAL, "TestFsal", FSAL_MAJOR_VERSION, FSAL_MINOR_VERSION,
                    FSAL_ID_NO_PNFS) != 0) {
    LogCrit(COMPONENT_FSAL, "TestFsal module failed to register");
    return;
  }
  TEST_FSAL.m_ops.create_export = test_create_export;
}

__attribute__((destructor)) static void test_fsal_finish(void) {
  if (unregister_fsal(&TEST_FSAL) != 0) {
    LogCrit(COMPONENT_FSAL, "TestFsal module failed to unregister");
  }
}
