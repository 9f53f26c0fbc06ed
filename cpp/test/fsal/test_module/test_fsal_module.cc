// A minimal file system module for the stand-in host's own tests: it registers "TestFsal" when
// it is loaded and unregisters when it is unloaded, as a module does.

#include "ganesha/fsal_api.h"

extern "C" {

struct fsal_module TEST_FSAL;

__attribute__((constructor)) static void test_fsal_init(void) {
  if (register_fsal(&TEST_FSAL, "TestFsal", 12, 0, 0) != 0) {
    LogCrit(COMPONENT_FSAL, "TestFsal module failed to register");
  }
}

__attribute__((destructor)) static void test_fsal_finish(void) {
  if (unregister_fsal(&TEST_FSAL) != 0) {
    LogCrit(COMPONENT_FSAL, "TestFsal module failed to unregister");
  }
}

}  // extern "C"
