// File data and byte-range locks: read2, write2, commit2, fallocate and lock_op2. Each takes an
// open descriptor from the host's I/O start, makes one bridge call with its open file, converts
// the result and ends the I/O. Reads and writes complete through the host's callback, exactly
// once on every path, on the calling thread.
//
// The host hands a read or write in as many buffers as the request's data came in (one per RPC
// record fragment): one buffer goes to the bridge as it is; the data of several is gathered into
// one buffer of their total length for a write, and a read lands in one such buffer and is
// scattered over them.
//
// Offsets and lengths come from NFS clients: a write or allocation that would end beyond the
// largest file size (but within 64 bits) is answered FBIG; a range that the client library cannot
// address (an offset or end beyond the largest signed 64-bit offset), a read or write length that
// the 32-bit result cannot carry, and an empty allocation are answered with (22, 0); both before
// the bridge is called. What a client sent, and an error it is answered with, is no severe event
// of the gateway: such lines are debug lines, and a failure of the cluster to serve the request a
// warning limited in rate.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "fsal/FSAL_NORVANE/errno_to_string.h"
#include "fsal/FSAL_NORVANE/fsal_norvane_convert.h"
#include "fsal/FSAL_NORVANE/limited_log.h"
#include "fsal/FSAL_NORVANE/namespace_support.h"
#include "fsal/FSAL_NORVANE/object_ops.h"
#include "fsal/FSAL_NORVANE/precondition.h"

namespace {

// False when [offset, offset + length) does not fit in signed 64-bit offsets.
bool RangeFits(uint64_t offset, uint64_t length) {
  return offset <= static_cast<uint64_t>(INT64_MAX) &&
         length <= static_cast<uint64_t>(INT64_MAX) - offset;
}

// True when [offset, offset + length) ends beyond the largest size a file may reach.
bool BeyondMaxFileSize(uint64_t offset, uint64_t length) {
  const uint64_t max = fsal_max_file_size();
  return offset > max || length > max - offset;
}

// (the FSAL code of -`result`, 0) for a negated errno.
fsal_status_t BridgeStatus(int result) {
  if (result >= 0) return fsalstat(ERR_FSAL_NO_ERROR, 0);
  return fsalstat(norvane_posix2fsal_error(-result), 0);
}

// Starts I/O of `openflags` on the object's descriptor for `state`.
fsal_status_t StartIo(struct norvane_io* io, struct fsal_obj_handle* obj_hdl,
                      struct state_t* state, fsal_openflags_t openflags, bool open_for_locks,
                      bool bypass) {
  norvane_fsal_obj_handle* obj = get_private_handle(obj_hdl);
  return norvane_start_io(io, obj_hdl, &obj->fd, &obj->share, state, openflags, open_for_locks,
                          bypass);
}

void CompleteIo(struct norvane_io* io, struct fsal_obj_handle* obj_hdl) {
  norvane_complete_io(io, obj_hdl, &get_private_handle(obj_hdl)->share);
}

// The checks that read2 and write2 share; false after logging the failed one.
// `handler` names the operation in the log line.
#define NORVANE_IO_PRECONDITION_FAILED(condition_text) \
  LogCrit(COMPONENT_FSAL, "Precondition " condition_text " failed in %s", handler)

bool CheckIoArguments(struct fsal_obj_handle* obj_hdl, struct fsal_io_arg* arg, bool read,
                      const char* handler) {
  if (obj_hdl == nullptr) {
    NORVANE_IO_PRECONDITION_FAILED("obj_hdl != NULL");
    return false;
  }
  if (arg == nullptr) {
    if (read) {
      NORVANE_IO_PRECONDITION_FAILED("read_arg != NULL");
    } else {
      NORVANE_IO_PRECONDITION_FAILED("write_arg != NULL");
    }
    return false;
  }
  if (arg->iov_count < 0) {
    if (read) {
      NORVANE_IO_PRECONDITION_FAILED("read_arg->iov_count >= 0");
    } else {
      NORVANE_IO_PRECONDITION_FAILED("write_arg->iov_count >= 0");
    }
    return false;
  }
  // Interface 11 carries the vector in the argument itself, interface 13 behind a pointer.
  if (arg->iov_count > 0 && static_cast<const struct iovec*>(arg->iov) == nullptr) {
    if (read) {
      NORVANE_IO_PRECONDITION_FAILED("read_arg->iov != NULL");
    } else {
      NORVANE_IO_PRECONDITION_FAILED("write_arg->iov != NULL");
    }
    return false;
  }
  for (int i = 0; i < arg->iov_count; ++i) {
    if (arg->iov[i].iov_base == nullptr && arg->iov[i].iov_len != 0) {
      if (read) {
        NORVANE_IO_PRECONDITION_FAILED(
            "read_arg->iov[i].iov_base != NULL || read_arg->iov[i].iov_len == 0");
      } else {
        NORVANE_IO_PRECONDITION_FAILED(
            "write_arg->iov[i].iov_base != NULL || write_arg->iov[i].iov_len == 0");
      }
      return false;
    }
  }
  if (op_ctx == nullptr) {
    NORVANE_IO_PRECONDITION_FAILED("op_ctx != NULL");
    return false;
  }
  return true;
}

// The total length of the I/O's buffers; SIZE_MAX when it does not fit a size_t.
size_t IoLength(const struct fsal_io_arg* arg) {
  size_t total = 0;
  for (int i = 0; i < arg->iov_count; ++i) {
    if (arg->iov[i].iov_len > SIZE_MAX - total) return SIZE_MAX;
    total += arg->iov[i].iov_len;
  }
  return total;
}

// A read or write range the bridge can carry: addressable and at most INT_MAX bytes, since the
// count comes back in an int.
bool IoRangeFits(const struct fsal_io_arg* arg, size_t length) {
  if (length > static_cast<size_t>(INT_MAX) || !RangeFits(arg->offset, length)) {
    LogDebug(COMPONENT_FSAL, "I/O range out of bounds: offset %lu, length %lu",
             static_cast<unsigned long>(arg->offset), static_cast<unsigned long>(length));
    return false;
  }
  return true;
}

// The I/O's data as one buffer of `length` bytes: the host's own when it gave one, else a buffer
// of this object's that `Gather` fills from the host's buffers (for a write) and `Scatter` copies
// back into them (for a read).
class ContiguousIo {
 public:
  ContiguousIo(struct fsal_io_arg* arg, size_t length) : arg_(arg), length_(length) {
    if (arg->iov_count == 1) {
      data_ = static_cast<char*>(arg->iov[0].iov_base);
    } else if (length > 0) {
      owned_.reset(static_cast<char*>(malloc(length)));
      data_ = owned_.get();
    }
  }
  ContiguousIo(const ContiguousIo&) = delete;
  ContiguousIo& operator=(const ContiguousIo&) = delete;

  // False when the buffer of several could not be had.
  bool ok() const { return data_ != nullptr || length_ == 0; }
  char* data() const { return data_; }

  void Gather() const {
    if (owned_ == nullptr) return;
    size_t at = 0;
    for (int i = 0; i < arg_->iov_count; ++i) {
      if (arg_->iov[i].iov_len == 0) continue;
      memcpy(data_ + at, arg_->iov[i].iov_base, arg_->iov[i].iov_len);
      at += arg_->iov[i].iov_len;
    }
  }
  // Copies the first `count` bytes out over the host's buffers in order.
  void Scatter(size_t count) const {
    if (owned_ == nullptr) return;
    size_t at = 0;
    for (int i = 0; i < arg_->iov_count && at < count; ++i) {
      const size_t piece = arg_->iov[i].iov_len < count - at ? arg_->iov[i].iov_len : count - at;
      if (piece == 0) continue;
      memcpy(arg_->iov[i].iov_base, data_ + at, piece);
      at += piece;
    }
  }

 private:
  struct Free {
    void operator()(char* p) const { free(p); }
  };
  struct fsal_io_arg* arg_;
  size_t length_;
  char* data_ = nullptr;
  std::unique_ptr<char, Free> owned_;
};

void LogBridgeError(const char* prefix, int result) {
  char* text = errno_to_string(-result);
  // EAGAIN is the answer of a request that ran out of its time on the cluster: the client is
  // told to send it again, nothing failed. An I/O error (or one the host knows no code for) is
  // the cluster's failing to serve; any other error answers what the client asked.
  const fsal_errors_t code = norvane_posix2fsal_error(-result);
  if (result == -EAGAIN) {
    LogEvent(COMPONENT_FSAL, "%s%s", prefix, text);
  } else if (code == ERR_FSAL_IO || code == ERR_FSAL_SERVERFAULT) {
    NORVANE_LOG_WARN_LIMITED("%s%s", prefix, text);
  } else {
    LogDebug(COMPONENT_FSAL, "%s%s", prefix, text);
  }
  free(text);
}

}  // namespace

extern "C" {

void norvane_read2(struct fsal_obj_handle* obj_hdl, bool bypass, fsal_async_cb done_cb,
                   struct fsal_io_arg* read_arg, void* caller_arg) {
  if (!CheckIoArguments(obj_hdl, read_arg, true, __func__)) {
    done_cb(obj_hdl, fsalstat(ERR_FSAL_INVAL, 0), read_arg, caller_arg);
    return;
  }
  if (read_arg->info != nullptr) {
    done_cb(obj_hdl, fsalstat(ERR_FSAL_NOTSUPP, 0), read_arg, caller_arg);
    return;
  }
  const size_t length = IoLength(read_arg);
  if (length == 0) {
    read_arg->io_amount = 0;
    done_cb(obj_hdl, fsalstat(ERR_FSAL_NO_ERROR, 0), read_arg, caller_arg);
    return;
  }
  if (!IoRangeFits(read_arg, length)) {
    done_cb(obj_hdl, fsalstat(ERR_FSAL_INVAL, 0), read_arg, caller_arg);
    return;
  }
  const ContiguousIo buffer(read_arg, length);
  if (!buffer.ok()) {
    done_cb(obj_hdl, fsalstat(ERR_FSAL_NOMEM, 0), read_arg, caller_arg);
    return;
  }
  norvane_fsal_obj_handle* obj = get_private_handle(obj_hdl);
  norvane_io io;
  fsal_status_t status = StartIo(&io, obj_hdl, read_arg->state, FSAL_O_READ, false, bypass);
  if (FSAL_IS_ERROR(status)) {
    done_cb(obj_hdl, status, read_arg, caller_arg);
    return;
  }
  LogDebug(COMPONENT_FSAL, "norvane_read2 on %lu, offset: %lu, length: %lu",
           static_cast<unsigned long>(get_file_or_directory_id(obj)),
           static_cast<unsigned long>(read_arg->offset), static_cast<unsigned long>(length));
  fsal_request_context context;
  get_request_context(&context);
  const int result = fsal_op_read(&context, buffer.data(), length,
                                  static_cast<off_t>(read_arg->offset), norvane_io_file(&io));
  if (result < 0) {
    LogBridgeError("Read error: ", result);
    status = BridgeStatus(result);
  } else {
    buffer.Scatter(static_cast<size_t>(result));
    read_arg->io_amount = static_cast<size_t>(result);
    read_arg->end_of_file = static_cast<size_t>(result) < length;
    status = fsalstat(ERR_FSAL_NO_ERROR, 0);
  }
  CompleteIo(&io, obj_hdl);
  done_cb(obj_hdl, status, read_arg, caller_arg);
}

void norvane_write2(struct fsal_obj_handle* obj_hdl, bool bypass, fsal_async_cb done_cb,
                    struct fsal_io_arg* write_arg, void* caller_arg) {
  if (!CheckIoArguments(obj_hdl, write_arg, false, __func__)) {
    done_cb(obj_hdl, fsalstat(ERR_FSAL_INVAL, 0), write_arg, caller_arg);
    return;
  }
  if (write_arg->info != nullptr) {
    done_cb(obj_hdl, fsalstat(ERR_FSAL_NOTSUPP, 0), write_arg, caller_arg);
    return;
  }
  const size_t length = IoLength(write_arg);
  if (length <= UINT64_MAX - write_arg->offset && BeyondMaxFileSize(write_arg->offset, length)) {
    LogDebug(COMPONENT_FSAL, "Refusing a write beyond the largest file: offset %lu, length %zu",
             static_cast<unsigned long>(write_arg->offset), length);
    done_cb(obj_hdl, fsalstat(ERR_FSAL_FBIG, 0), write_arg, caller_arg);
    return;
  }
  if (!IoRangeFits(write_arg, length)) {
    done_cb(obj_hdl, fsalstat(ERR_FSAL_INVAL, 0), write_arg, caller_arg);
    return;
  }
  const ContiguousIo buffer(write_arg, length);
  if (!buffer.ok()) {
    done_cb(obj_hdl, fsalstat(ERR_FSAL_NOMEM, 0), write_arg, caller_arg);
    return;
  }
  buffer.Gather();
  norvane_fsal_obj_handle* obj = get_private_handle(obj_hdl);
  norvane_io io;
  fsal_status_t status = StartIo(&io, obj_hdl, write_arg->state, FSAL_O_WRITE, false, bypass);
  if (FSAL_IS_ERROR(status)) {
    done_cb(obj_hdl, status, write_arg, caller_arg);
    return;
  }
  LogDebug(COMPONENT_FSAL, "norvane_write2 on %lu, offset: %lu, length: %lu",
           static_cast<unsigned long>(get_file_or_directory_id(obj)),
           static_cast<unsigned long>(write_arg->offset), static_cast<unsigned long>(length));
  fsal_request_context context;
  get_request_context(&context);
  const ssize_t result = static_cast<ssize_t>(
      fsal_op_write(&context, buffer.data(), length, static_cast<off_t>(write_arg->offset),
                    norvane_io_file(&io), write_arg->fsal_stable));
  if (result < 0) {
    LogBridgeError("Write error: ", static_cast<int>(result));
    status = BridgeStatus(static_cast<int>(result));
  } else {
    write_arg->io_amount = static_cast<size_t>(result);
    status = fsalstat(ERR_FSAL_NO_ERROR, 0);
  }
  CompleteIo(&io, obj_hdl);
  done_cb(obj_hdl, status, write_arg, caller_arg);
}

fsal_status_t norvane_commit2(struct fsal_obj_handle* obj_hdl, off_t, size_t) {
  NORVANE_PRECONDITION(obj_hdl != NULL);
  NORVANE_PRECONDITION(op_ctx != NULL);
  norvane_fsal_obj_handle* obj = get_private_handle(obj_hdl);

  // A sync exposes no data: when the host must open the object's own descriptor for it, the
  // open runs as the superuser, so that a caller who may not open the file can still commit.
  struct user_cred saved;
  memset(&saved, 0, sizeof(saved));
  struct user_cred* creds = norvane_ctx_creds();
  saved = *creds;
  memset(creds, 0, sizeof(*creds));
  norvane_io io;
  fsal_status_t status = norvane_start_global_io(&io, obj_hdl, &obj->fd, &obj->share);
  *creds = saved;
  if (FSAL_IS_ERROR(status)) return status;

  // NFSv3 COMMIT makes data and metadata stable; other versions the data only. An NFSv3 client
  // hears of written data the gateway dropped only from its COMMIT failing: its write verifier is
  // the host's own, which the module cannot change (NFSv4's changes with each loss).
  const bool nfs3 = op_ctx->nfs_vers == 3;
  const int result = fsal_op_fsync(norvane_io_file(&io), !nfs3, nfs3);
  status = BridgeStatus(result);
  CompleteIo(&io, obj_hdl);
  return status;
}

fsal_status_t norvane_fallocate(struct fsal_obj_handle* obj_hdl, struct state_t* state,
                                uint64_t offset, uint64_t length, bool allocate) {
  NORVANE_PRECONDITION(obj_hdl != NULL);
  NORVANE_PRECONDITION(op_ctx != NULL);
  if (length == 0 || !RangeFits(offset, length)) {
    LogDebug(COMPONENT_FSAL, "fallocate range out of bounds: offset %lu, length %lu",
             static_cast<unsigned long>(offset), static_cast<unsigned long>(length));
    return fsalstat(ERR_FSAL_INVAL, 0);
  }
  if (allocate && BeyondMaxFileSize(offset, length)) return fsalstat(ERR_FSAL_FBIG, 0);
  norvane_io io;
  fsal_status_t status = StartIo(&io, obj_hdl, state, FSAL_O_WRITE, false, false);
  if (FSAL_IS_ERROR(status)) return status;
  const int result = fsal_op_fallocate(!allocate, offset, length, norvane_io_file(&io));
  status = norvane_posix2fsal_status(-result);
  CompleteIo(&io, obj_hdl);
  return status;
}

fsal_status_t norvane_lock_op2(struct fsal_obj_handle* obj_hdl, struct state_t* state,
                               void* owner, fsal_lock_op_t lock_op,
                               fsal_lock_param_t* request_lock,
                               fsal_lock_param_t* conflicting_lock) {
  NORVANE_PRECONDITION(obj_hdl != NULL);
  NORVANE_PRECONDITION(request_lock != NULL);
  NORVANE_PRECONDITION(op_ctx != NULL);
  norvane_fsal_obj_handle* obj = get_private_handle(obj_hdl);
  LogDebug(COMPONENT_FSAL, "lock op: file %lu, owner: %p, lockop: %d",
           static_cast<unsigned long>(get_file_or_directory_id(obj)), static_cast<void*>(owner),
           static_cast<int>(lock_op));
  if (owner == nullptr) {
    LogMajor(COMPONENT_FSAL, "Locking without owner is not supported.");
    return fsalstat(ERR_FSAL_NOTSUPP, 0);
  }
  if (request_lock->lock_start > static_cast<uint64_t>(INT64_MAX)) {
    LogMajor(COMPONENT_FSAL, "lock start out of bounds: %lu",
             static_cast<unsigned long>(request_lock->lock_start));
    return fsalstat(ERR_FSAL_INVAL, 0);
  }
  const uint64_t owner_value = norvane_lock_owner_value(owner);

  int command = 0;
  struct flock lock;
  memset(&lock, 0, sizeof(lock));
  fsal_openflags_t openflags = FSAL_O_RDWR;
  bool bypass = false;
  int result = fsal2posix_lockargs(lock_op, request_lock, &command, &lock, &openflags, &bypass);
  if (result != 0) return BridgeStatus(result);

  norvane_io io;
  fsal_status_t status = StartIo(&io, obj_hdl, state, openflags, true, bypass);
  if (FSAL_IS_ERROR(status)) {
    // The client is answered with it (a share that conflicts, an open the cluster refused).
    LogDebug(COMPONENT_FSAL, "fsal_start_io failed returning %s", msg_fsal_err(status.major));
    return status;
  }
  norvane_fd* fd = reinterpret_cast<norvane_fd*>(io.fd);
  result = fsal_op_lock(fd->internal_file_handle, command, &lock, owner_value);
  LogDebug(COMPONENT_FSAL, "op_lock returned %i", result);
  if (lock_op == FSAL_OP_UNLOCK && result == -EAGAIN) {
    // "Try again later" (the request's time ran out waiting for the cluster) means nothing to
    // the host for an unlock: it has already taken the range out of its lock state, and would
    // log the answer as a lock conflict and tell the client its unlock was denied. The client
    // library lets the range go whatever the cluster answered (it is no longer renewed, so it
    // lapses at the storage devices within their lock lifetime), and a write-back that failed
    // before the unlock stays recorded for the next COMMIT or CLOSE: the unlock has taken effect.
    LogWarn(COMPONENT_FSAL,
            "Unlock of file %lu took effect in the gateway; the cluster did not confirm it in time",
            static_cast<unsigned long>(get_file_or_directory_id(obj)));
    result = 0;
  }
  status = BridgeStatus(result);
  if (result == 0 && (command == F_SETLK || command == F_SETLKW)) {
    // The descriptor that carried the lock releases its owner's locks when it closes; other
    // descriptors, of other states and clients, keep theirs.
    __atomic_store_n(&fd->lock_owner, owner_value, __ATOMIC_RELAXED);
  }
  const bool tested_conflict = command == F_GETLK && result == 0 && lock.l_type != F_UNLCK;
  if (tested_conflict) {
    // The host takes a test's success for "no conflict", whatever the conflicting lock says:
    // a test that meets a lock answers as a refused lock does. Conflicts among the host's own
    // clients it finds itself; this one is held elsewhere (another gateway, another client of
    // the cluster), and the client must hear of it (NFS4ERR_DENIED).
    status = fsalstat(ERR_FSAL_DELAY, 0);
  }
  if (conflicting_lock != nullptr) {
    const bool conflict =
        tested_conflict || ((command == F_SETLK || command == F_SETLKW) && result == -EAGAIN);
    if (conflict) {
      norvane_posix2fsal_lockargs(&lock, conflicting_lock);
    } else {
      conflicting_lock->lock_start = 0;
      conflicting_lock->lock_length = 0;
      conflicting_lock->lock_type = FSAL_NO_LOCK;
    }
  }
  CompleteIo(&io, obj_hdl);
  return status;
}

}  // extern "C"
