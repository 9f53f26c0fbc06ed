// Extended attributes: NFS clients name them without a namespace; every name is placed in the
// file system's "user." namespace before it reaches the bridge.

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/xattr.h>

#include "client/log/logging.h"
#include "fsal/FSAL_NORVANE/fsal_norvane_convert.h"
#include "fsal/FSAL_NORVANE/object_ops.h"
#include "fsal/FSAL_NORVANE/precondition.h"

namespace {

// The namespace ends in its dot, so the prefix and a client's name join without a separator. The
// array's size counts the closing NUL as well, which length arithmetic must subtract.
constexpr char kUserPrefix[] = "user.";

// A name an NFS client sent names no attribute when it is empty or holds a NUL byte: that is
// the client's error, answered with INVAL and logged at debug level only. The host terminates
// every name it decoded at its stated length; a name it did not is a fault of the host.
#define NORVANE_XATTR_NAME_PRECONDITIONS(xa_name)                                            \
  NORVANE_PRECONDITION((xa_name) != NULL);                                                  \
  do {                                                                                      \
    if (xa_name->utf8string_len == 0 || xa_name->utf8string_val == NULL) {                  \
      LogDebug(COMPONENT_FSAL, "Refusing an empty extended attribute name in %s", __func__); \
      return fsalstat(ERR_FSAL_INVAL, 0);                                                   \
    }                                                                                       \
  } while (0);                                                                              \
  NORVANE_PRECONDITION(xa_name->utf8string_val[xa_name->utf8string_len] == 0);              \
  do {                                                                                      \
    if (strlen(xa_name->utf8string_val) != xa_name->utf8string_len) {                       \
      LogDebug(COMPONENT_FSAL, "Refusing an extended attribute name with a NUL byte in %s", \
               __func__);                                                                   \
      return fsalstat(ERR_FSAL_INVAL, 0);                                                   \
    }                                                                                       \
  } while (0)

// What a bridge call needs to find a file and act as the caller. The context's group list belongs
// to the host's request, so a record must not outlive the request it was built in.
struct ObjectAddress {
  fsal_request_context ctx;
  fsal_uint128_t volume;
  uint64_t file_id;
};

// Does not test obj_hdl: every handler here checks it for null before this runs, directly or
// through get_xattr_list.
ObjectAddress AddressOf(struct fsal_obj_handle* obj_hdl) {
  ObjectAddress address;
  get_request_context(&address.ctx);
  const norvane_fsal_obj_handle* obj = get_const_private_handle(obj_hdl);
  address.volume = get_volume_uuid(obj);
  address.file_id = get_file_or_directory_id(obj);
  return address;
}

}  // namespace

extern "C" {

// Returns a heap string that the caller must free. The name must already have passed the name
// checks, as its length and text are used unchecked. A 4-byte name "mime" takes 4 + 5 + 1 = 10
// bytes and becomes "user.mime", with the NUL at index 9.
char* copy_xattr_name_with_user_prefix(const xattrkey4* name) {
  const size_t prefix_length = sizeof(kUserPrefix) - 1;
  const size_t nullbyte_length = 1;
  const size_t original_length = name->utf8string_len;
  // The subtraction stands on the constant side, so the comparison itself cannot wrap, and the sum
  // passed to malloc below stays within UINT_MAX.
  CHECK(original_length <= UINT_MAX - prefix_length - nullbyte_length)
      << "original_length <= UINT_MAX - prefix_length - nullbyte_length";
  auto* prefixed = static_cast<char*>(malloc(original_length + prefix_length + nullbyte_length));
  if (prefixed == nullptr) abort();
  memcpy(prefixed, kUserPrefix, prefix_length);
  memcpy(prefixed + prefix_length, name->utf8string_val, original_length);
  prefixed[prefix_length + original_length] = '\0';
  return prefixed;
}

// Takes a positive errno, so callers negate the bridge's result first. ERANGE and ENODATA get
// codes specific to attributes; the rest take the module's general conversion. Set and remove also
// send their 0 for success through the default branch, so a change there affects more than
// failures.
fsal_status_t xattr_posix2fsal_status(int error_number) {
  switch (error_number) {
    case ERANGE:
      return fsalstat(ERR_FSAL_XATTR2BIG, 0);
    case ENODATA:
      return fsalstat(ERR_FSAL_NOXATTR, 0);
    default:
      return fsalstat(norvane_posix2fsal_error(error_number), 0);
  }
}

// The value's length field works both ways: on entry it is the room in the caller's buffer, on
// success the length the bridge reported. On failure it keeps its entry value.
fsal_status_t norvane_getxattrs(struct fsal_obj_handle* obj_hdl, xattrkey4* xa_name,
                                xattrvalue4* xa_value) {
  NORVANE_PRECONDITION(obj_hdl != NULL);
  NORVANE_XATTR_NAME_PRECONDITIONS(xa_name);
  NORVANE_PRECONDITION(xa_value != NULL);
  ObjectAddress address = AddressOf(obj_hdl);
  char* name = copy_xattr_name_with_user_prefix(xa_name);
  // Saved now because the length field is overwritten before the terminator check, which still
  // needs the original room. With room for 64 bytes, a 10-byte value gets its NUL at index 10.
  const size_t capacity = xa_value->utf8string_len;
  // Without a usable buffer the bridge gets a null pointer and size 0, which in the getxattr
  // convention asks only for the value's length.
  const bool has_buffer = capacity != 0 && xa_value->utf8string_val != nullptr;
  const int result = fsal_op_getxattr(&address.ctx, address.volume, address.file_id, name,
                                      has_buffer ? xa_value->utf8string_val : nullptr,
                                      has_buffer ? capacity : 0);
  free(name);
  if (result < 0) return xattr_posix2fsal_status(-result);
  xa_value->utf8string_len = static_cast<uint32_t>(result);
  // The value as text, terminated inside the buffer the host gave: a value that fills the
  // buffer has no room for a terminator and gets none.
  if (has_buffer && static_cast<size_t>(result) < capacity) {
    xa_value->utf8string_val[result] = '\0';
  }
  return fsalstat(ERR_FSAL_NO_ERROR, 0);
}

fsal_status_t norvane_setxattrs(struct fsal_obj_handle* obj_hdl, setxattr_option4 option, xattrkey4* xa_name,
                                xattrvalue4* xa_value) {
  NORVANE_PRECONDITION(obj_hdl != NULL);
  NORVANE_XATTR_NAME_PRECONDITIONS(xa_name);
  NORVANE_PRECONDITION(xa_value != NULL);
  int flags = 0;
  // Settled before the name is copied, so the refusal of an unknown option has nothing to free. In
  // the setxattr convention, XATTR_CREATE fails if the attribute exists and XATTR_REPLACE fails if
  // it does not.
  switch (option) {
    case 0: flags = 0; break;
    case 1: flags = XATTR_CREATE; break;
    case 2: flags = XATTR_REPLACE; break;
    default:
      LogWarn(COMPONENT_FSAL, "Unsupported setxattrs flags: %d", option);
      return fsalstat(ERR_FSAL_NOTSUPP, 0);
  }
  ObjectAddress address = AddressOf(obj_hdl);
  char* name = copy_xattr_name_with_user_prefix(xa_name);
  const int result = fsal_op_setxattr(&address.ctx, address.volume, address.file_id, name,
                                      xa_value->utf8string_val, xa_value->utf8string_len, flags);
  // Unlike a read, a set has no byte count to return; a positive result would be negated below
  // into a meaningless errno.
  CHECK(result <= 0) << "result <= 0";
  free(name);
  return xattr_posix2fsal_status(-result);
}

// Follows the set path without value or flags. An attribute that the bridge reports missing with
// -ENODATA is answered with ERR_FSAL_NOXATTR.
fsal_status_t norvane_removexattrs(struct fsal_obj_handle* obj_hdl, xattrkey4* xa_name) {
  NORVANE_PRECONDITION(obj_hdl != NULL);
  NORVANE_XATTR_NAME_PRECONDITIONS(xa_name);
  ObjectAddress address = AddressOf(obj_hdl);
  char* name = copy_xattr_name_with_user_prefix(xa_name);
  const int result = fsal_op_removexattr(&address.ctx, address.volume, address.file_id, name);
  CHECK(result <= 0) << "result <= 0";
  free(name);
  return xattr_posix2fsal_status(-result);
}

// Asks for the list's size, allocates that much, then fetches the list. On success the caller owns
// *list and must free it; on failure neither output is written. Repeats without a limit for as
// long as the fetch reports -ERANGE.
fsal_status_t get_xattr_list(struct fsal_obj_handle* obj_hdl, char** list, size_t* list_length) {
  ObjectAddress address = AddressOf(obj_hdl);
  for (;;) {
    const int size =
        fsal_op_listxattr(&address.ctx, address.volume, address.file_id, nullptr, 0);
    if (size < 0) return xattr_posix2fsal_status(-size);
    // One byte at least, so that an empty list is a valid allocation too.
    auto* buffer = static_cast<char*>(malloc(size > 0 ? static_cast<size_t>(size) : 1));
    if (buffer == nullptr) abort();
    const int result = fsal_op_listxattr(&address.ctx, address.volume, address.file_id, buffer,
                                         static_cast<size_t>(size));
    // The length handed out comes from this second call, not from the size query, since the list
    // may have shrunk in between: sized at 40 bytes and fetched as 25, it is reported as 25.
    if (result >= 0) {
      *list = buffer;
      *list_length = static_cast<size_t>(result);
      return fsalstat(ERR_FSAL_NO_ERROR, 0);
    }
    // Released before the result is examined, so neither a retry nor an error return leaks the
    // buffer.
    free(buffer);
    // The list grew between the two calls: ask for its size again.
    if (result != -ERANGE) return xattr_posix2fsal_status(-result);
  }
}

// Fetches the whole list on each call, whatever maxcount and cookie say; selecting the entries to
// return is left to the host's helper.
fsal_status_t norvane_listxattrs(struct fsal_obj_handle* obj_hdl, uint32_t maxcount,
                                 uint64_t* cookie, bool_t* eof, xattrlist4* names) {
  NORVANE_PRECONDITION(obj_hdl != NULL);
  char* list = nullptr;
  size_t list_length = 0;
  const fsal_status_t status = get_xattr_list(obj_hdl, &list, &list_length);
  // Nothing to free here: a failed fetch leaves list null.
  if (FSAL_IS_ERROR(status)) return status;
  const fsal_status_t listed =
      fsal_listxattr_helper(list, list_length, maxcount, cookie, eof, names);
  // The helper's status is held until the list is freed, so its failure path releases the buffer
  // too.
  free(list);
  return listed;
}

}  // extern "C"
