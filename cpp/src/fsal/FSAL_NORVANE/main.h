// The module's registration record: the file system "Norvane" with its module operations and the
// object-handle operation table that every object record points to.

#ifndef NORVANE_FSAL_FSAL_NORVANE_MAIN_H_
#define NORVANE_FSAL_FSAL_NORVANE_MAIN_H_

#include "ganesha/fsal_api.h"

extern "C" {

extern struct fsal_module NORVANE;

}  // extern "C"

#endif  // NORVANE_FSAL_FSAL_NORVANE_MAIN_H_
