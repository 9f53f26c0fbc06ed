// The module's object record behind every host object handle, its life cycle, and the export
// and object operations that produce handles and turn them into wire handles and cache keys.
//
// The host's worker threads call these concurrently on different objects. An object record is
// written only while it is created (before the host sees it) and by set_file_or_directory_id
// during a setattr, which the host serialises per object; the module keeps no lock for it.

#ifndef NORVANE_FSAL_FSAL_NORVANE_HANDLE_H_
#define NORVANE_FSAL_FSAL_NORVANE_HANDLE_H_

#include <stdint.h>
#include <sys/stat.h>

#include "bridge/fsal_operations.h"
#include "fsal/FSAL_NORVANE/descriptor.h"
#include "fsal/FSAL_NORVANE/wire_handle.h"
#include "fsal/ganesha/host.h"

extern "C" {

struct norvane_fsal_obj_handle {
  struct fsal_obj_handle handle;           // the host's public handle; first
  struct norvane_wire_handle wire_handle;  // always starts with the magic byte; the cache key
  struct norvane_fd fd;                    // the object's own descriptor, for stateless I/O
  struct fsal_share share;                 // share-reservation counters
};

// A new object record for file `file_id` of volume (`uuid_high`, `uuid_low`), with a copy of
// `wire` when given (else a new current wire handle). Notifies the client library of one more
// handle of the file. REQUIRES: `st` and `public_export`. Aborts when out of memory. The
// attribute time-out is not used.
struct norvane_fsal_obj_handle* new_norvane_fsal_obj_handle(const struct norvane_wire_handle* wire,
                                                            uint64_t uuid_high, uint64_t uuid_low,
                                                            uint64_t file_id, int attr_timeout,
                                                            const struct stat* st,
                                                            struct fsal_export* public_export);

struct norvane_fsal_obj_handle* get_private_handle(struct fsal_obj_handle* obj);
const struct norvane_fsal_obj_handle* get_const_private_handle(const struct fsal_obj_handle* obj);

// The embedded wire handle and its fields. A record whose wire handle lacks the magic byte is
// logged at fatal level ("Invalid or unconverted v1 handle %s"); the bytes found are used.
const struct norvane_wire_handle* get_wire_handle(const struct norvane_fsal_obj_handle* obj);
fsal_uint128_t get_volume_uuid(const struct norvane_fsal_obj_handle* obj);
int64_t get_snapshot_version(const struct norvane_fsal_obj_handle* obj);
uint64_t get_file_or_directory_id(const struct norvane_fsal_obj_handle* obj);
uint64_t set_file_or_directory_id(struct norvane_fsal_obj_handle* obj, uint64_t id);
// The embedded wire handle without the magic check.
const struct norvane_wire_handle* get_const_v2_file_handle(const struct norvane_fsal_obj_handle* obj);

// Object operations.
fsal_status_t norvane_handle_to_wire(const struct fsal_obj_handle* obj_hdl,
                                     fsal_digesttype_t output_type, struct gsh_buffdesc* fh_desc);
void norvane_handle_to_key(struct fsal_obj_handle* obj_hdl, struct gsh_buffdesc* fh_desc);
void norvane_release(struct fsal_obj_handle* obj_hdl);

// Export operations.
fsal_status_t norvane_wire_to_host(struct fsal_export* exp_hdl, fsal_digesttype_t in_type,
                                   struct gsh_buffdesc* fh_desc, int flags);
fsal_status_t norvane_create_handle(struct fsal_export* exp_hdl, struct gsh_buffdesc* hdl_desc,
                                    struct fsal_obj_handle** handle,
                                    struct fsal_attrlist* attrs_out);
fsal_status_t norvane_lookup_path(struct fsal_export* exp_hdl, const char* path,
                                  struct fsal_obj_handle** handle,
                                  struct fsal_attrlist* attrs_out);

// Fills the host's object-operation table: the host's defaults, then the module's handlers.
// The object whose own descriptor `fd` is (the host closes descriptors of its LRU through it).
void norvane_get_fsal_obj_hdl(struct fsal_export* exp_hdl, struct fsal_fd* fd,
                              struct fsal_obj_handle** handle);

void handle_ops_init(struct fsal_obj_ops* ops);

}  // extern "C"

#endif  // NORVANE_FSAL_FSAL_NORVANE_HANDLE_H_
