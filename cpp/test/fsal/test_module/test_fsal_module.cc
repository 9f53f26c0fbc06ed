// A minimal file system module for the stand-in host's own tests: it registers "TestFsal" when
// it is loaded and unregisters when it is unloaded, and creates exports from a block with one
// item ("label", 1 to 16 characters), as a module does.

#include <stddef.h>
#include <stdlib.h>

#include "ganesha/fsal_api.h"

namespace {

struct TestParams {
  char* label;
};

struct config_item test_items[] = {
    {"name", CONFIG_NOOP, 0, 0, nullptr, 0, 0},
    {"label", CONFIG_STRING, 1, 16, "none", 0, offsetof(TestParams, label)},
    {nullptr, CONFIG_NOOP, 0, 0, nullptr, 0, 0},
};

struct config_block test_block = {"org.example.testfsal", "FSAL", test_items, noop_conf_init,
                                  noop_conf_commit};

void test_release_export(struct fsal_export* exp) {
  fsal_detach_export(exp->fsal, exp);
  free_export_ops(exp);
  free(exp);
}

fsal_status_t test_create_export(struct fsal_module* module, void* parse_node,
                                 struct config_error_type* err_type,
                                 const struct fsal_up_vector* up_ops) {
  TestParams params = {nullptr};
  if (load_config_from_node(parse_node, &test_block, &params, true, err_type) != 0) {
    return fsalstat(ERR_FSAL_INVAL, 0);
  }
  auto* exp = static_cast<struct fsal_export*>(calloc(1, sizeof(struct fsal_export)));
  fsal_export_init(exp);
  exp->exp_ops.release = test_release_export;
  exp->up_ops = up_ops;
  const int result = fsal_attach_export(module, exp);
  if (result != 0) {
    free(exp);
    return fsalstat(ERR_FSAL_SERVERFAULT, result);
  }
  exp->fsal = module;
  op_ctx->fsal_export = exp;
  LogEvent(COMPONENT_FSAL, "TestFsal export %s labelled %s", op_ctx->ctx_export->fullpath,
           params.label);
  return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

}  // namespace

extern "C" {

struct fsal_module TEST_FSAL;

__attribute__((constructor)) static void test_fsal_init(void) {
  if (register_fsal(&TEST_FSAL, "TestFsal", 12, 0, 0) != 0) {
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

}  // extern "C"
