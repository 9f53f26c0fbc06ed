#include "fsal/FSAL_NORVANE/main.h"

extern "C" {

struct fsal_module NORVANE;

}  // extern "C"
