// The module's registration record: the host's module record of the file system "Norvane" with
// its static file-system information, and the object-handle operation table that every object
// record points to.

#ifndef NORVANE_FSAL_FSAL_NORVANE_MAIN_H_
#define NORVANE_FSAL_FSAL_NORVANE_MAIN_H_

#include "fsal/ganesha/host.h"

extern "C" {

struct norvane_fsal_module {
  struct fsal_module fsal;         // the host's module record; first
  struct fsal_obj_ops handle_ops;  // the operations of every object of the module
};

extern struct norvane_fsal_module NORVANE;

// Fills the static file-system information the host reads for every export of the module: the
// attributes the module fills (and extended-attribute support), links, symbolic links and
// byte-range locks, ACLs, name and path limits and the largest read and write the module serves.
void norvane_fill_fs_info(struct fsal_staticfsinfo_t* info);

}  // extern "C"

#endif  // NORVANE_FSAL_FSAL_NORVANE_MAIN_H_
