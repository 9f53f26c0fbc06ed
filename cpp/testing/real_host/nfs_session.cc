#include "testing/real_host/nfs_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

// The raw headers build on the declarations of the main one.
#include <nfsc/libnfs.h>

#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <nfsc/libnfs-raw.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "testing/real_host/nfs4_client.h"

namespace norvane::testing {

namespace {

constexpr size_t kMiB = 1 << 20;
// The result lines spell this size out as "8 MiB", so the texts in BigFile have to change with it.
// It must also stay above the 3 MiB that Version3 truncates up to, or that step would find no old
// bytes to expose.
constexpr size_t kBigFile = 8 * kMiB;
// Debian 12's libnfs fails NFSv4 writes of 4 KiB and more inside the client ("Failed to encode
// COMPOUND4args"); reads of any size work.
constexpr size_t kV4WritePiece = 2 * 1024;
// Version4 prints "32 KiB pieces" as literal text beside this value.
constexpr size_t kV4ReadPiece = 32 * 1024;
// Has to stay a multiple of the 256 KiB piece in Version41, whose write loop sends only full
// pieces. Version4 also expects exactly this size from GETATTR.
constexpr size_t kV4File = 1 * kMiB;
// Version3 looks for the literal name "entry-1999" as the last entry, so the two change together.
// The count must also be large enough that one READDIR answer cannot hold the listing, since a
// check there wants more than one call.
constexpr int kDirectoryEntries = 2000;

// The bytes of the pattern `seed` at [offset, offset + size): a xorshift stream keyed by the
// 8-byte word's index, so that any range can be made on its own. Byte b of a word is bits
// [8b, 8b + 8) of its value. Each word is worked out once for its eight bytes: the session makes
// and compares about a hundred megabytes of it, which byte by byte took seconds of CPU in the
// unoptimised sanitizer build.
void Pattern(uint32_t seed, size_t offset, size_t size, uint8_t* out) {
  // Counts the bytes written to `out`; the position in the stream is `offset + i`.
  size_t i = 0;
  while (i < size) {
    // Byte 13 of the stream, for example, lies in word 1 at byte 5.
    const size_t word = (offset + i) / 8;
    // The + 1 keeps word 0 from starting at the bare seed: xorshift maps 0 to 0, so seed 0 would
    // begin with eight zero bytes, which look like a hole in a file.
    uint64_t x = (word + 1) * 0x9e3779b97f4a7c15ull ^ seed;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Only the first pass can start inside a word, and only the last can stop inside one. For
    // offset 13 and size 6, word 1 gives its bytes 5 to 7, then word 2 gives its bytes 0 to 2.
    for (size_t b = (offset + i) % 8; b < 8 && i < size; ++b, ++i) {
      // Shifting instead of copying the word gives the same bytes on hosts of either byte order.
      out[i] = static_cast<uint8_t>(x >> (8 * b));
    }
  }
}

// Takes the positive errno, so callers negate libnfs results first. A value without a case here
// still prints as its number, such as "errno 5000" for 5000.
std::string ErrnoName(int error) {
  switch (error) {
    case 0:
      return "ok";
    case ENOENT:
      return "ENOENT";
    case EEXIST:
      return "EEXIST";
    case ENOTEMPTY:
      return "ENOTEMPTY";
    case EACCES:
      return "EACCES";
    case EPERM:
      return "EPERM";
    case EIO:
      return "EIO";
    case EINVAL:
      return "EINVAL";
    case ENOTSUP:
      return "ENOTSUP";
    case EAGAIN:
      return "EAGAIN";
    case ENOLCK:
      return "ENOLCK";
    case ENOTDIR:
      return "ENOTDIR";
    case EISDIR:
      return "EISDIR";
    case ETIMEDOUT:
      return "ETIMEDOUT";
    default:
      return "errno " + std::to_string(error);
  }
}

// Lets a Context end the mount and its connection on every return path. Whatever borrows the raw
// pointer has to be declared after the Context, so that it is destroyed first.
struct ContextDeleter {
  void operator()(nfs_context* context) const { nfs_destroy_context(context); }
};
using Context = std::unique_ptr<nfs_context, ContextDeleter>;

// One session's printer and counts.
class Session {
 public:
  // Both arguments are kept by reference and must outlive the session.
  Session(const NfsSessionTarget& target, std::ostream& out) : target_(target), out_(out) {}

  // An operation that must succeed (`result` >= 0).
  bool Ok(const std::string& protocol, const std::string& op, const std::string& what, int result,
          nfs_context* context) {
    // libnfs answers reads and writes with a byte count and other calls with 0, so zero and above
    // are success. A short read therefore passes here; Compare is what reports it.
    if (result >= 0) {
      Line(protocol, op, what, "ok");
      ++result_.passed;
      return true;
    }
    // The failed call has already run in the caller's argument list, so the context still holds
    // its error text when Why reads it. A result of -2 prints as "unexpected ENOENT" followed by
    // that text.
    Line(protocol, op, what, "unexpected " + ErrnoName(-result) + Why(context));
    ++result_.failed;
    return false;
  }
  // An operation that must fail with `expected`.
  void Fails(const std::string& protocol, const std::string& op, const std::string& what,
             int result, int expected, nfs_context* context) {
    // `expected` is a positive errno and `result` a negative one: EEXIST (17) matches only -17.
    // Failing with some other error counts as a failure too, just as success does.
    if (result == -expected) {
      Line(protocol, op, what, ErrnoName(expected) + " (expected)");
      ++result_.passed;
    } else {
      Line(protocol, op, what,
           "unexpected " + (result >= 0 ? std::string("success") : ErrnoName(-result)) +
               Why(context) + ", expected " + ErrnoName(expected));
      ++result_.failed;
    }
  }
  // A check of what an operation returned.
  bool Check(const std::string& protocol, const std::string& op, const std::string& what, bool good,
             const std::string& detail) {
    // Callers build `detail` whether or not it is needed; it is printed only for a bad result.
    Line(protocol, op, what, good ? "ok" : "unexpected " + detail);
    // The conditional picks one of the two counters itself, not a copy of its value, so the
    // increment lands in `result_`.
    ++(good ? result_.passed : result_.failed);
    return good;
  }
  // What the control export does not provide: counted apart; a failure on other exports.
  void Unsupported(const std::string& protocol, const std::string& op, const std::string& what,
                   const std::string& detail) {
    // The same shortfall is tolerated on the control export and fails the session on any other, so
    // callers report it here without asking which export they have.
    if (target_.control) {
      Line(protocol, op, what, "not supported by this export (" + detail + ")");
      ++result_.unsupported;
    } else {
      Line(protocol, op, what, "unexpected " + detail);
      ++result_.failed;
    }
  }

  // Returns a mounted context, or an empty one after a failed mount, which is already printed and
  // counted: callers only need to stop.
  Context Connect(int version, uint32_t uid, uint32_t gid) {
    Context context(nfs_init_context());
    if (!context) return context;
    // Every NFS call of the session ends within the bound its NFSv4.1 calls have.
    nfs_set_timeout(context.get(), Nfs4Client::DefaultCallTimeoutMs());
    // With reconnecting off, a dropped connection shows up as a failed call instead of being
    // hidden by a retry.
    nfs_set_autoreconnect(context.get(), 0);
    nfs_set_uid(context.get(), static_cast<int>(uid));
    nfs_set_gid(context.get(), static_cast<int>(gid));
    // Every call goes to the server: the session checks what the server answers.
    nfs_set_dircache(context.get(), 0);
    if (version == 4) {
      // Every context is a client of its own: one name shared by two would make the second
      // connection end the first one's state.
      static std::atomic<int> contexts{0};
      // The process id separates programs running side by side, the counter the contexts within
      // one: process 4321 names its first NFSv4 context "norvane-session-4321-1".
      const std::string name =
          "norvane-session-" + std::to_string(getpid()) + "-" + std::to_string(++contexts);
      nfs4_set_client_name(context.get(), name.c_str());
    }
    const std::string url =
        "nfs://127.0.0.1" + target_.pseudo + "?nfsport=" + std::to_string(target_.nfs_port) +
        "&mountport=" + std::to_string(target_.mount_port) + (version == 4 ? "&version=4" : "");
    // Parsing also applies the ports and the version of the query to the context, so it has to
    // come before nfs_mount. The _dir form takes the whole path as the directory to mount, with no
    // file name split off.
    nfs_url* parsed = nfs_parse_url_dir(context.get(), url.c_str());
    // Stays as the result when the URL cannot be parsed.
    int result = -EINVAL;
    if (parsed != nullptr) {
      // `server` and `path` belong to `parsed`, which is why it is destroyed only after the mount.
      result = nfs_mount(context.get(), parsed->server, parsed->path);
      nfs_destroy_url(parsed);
    }
    const std::string protocol = version == 4 ? "NFSv4.0" : "NFSv3";
    if (!Ok(protocol, version == 4 ? "PUTROOTFH/LOOKUP" : "MOUNT",
            target_.pseudo + " as uid " + std::to_string(uid), result, context.get())) {
      // Comes after Ok, which still reads the error text from the context.
      context.reset();
    }
    return context;
  }

  const NfsSessionTarget& target() const { return target_; }
  const NfsSessionResult& result() const { return result_; }

 private:
  void Line(const std::string& protocol, const std::string& op, const std::string& what,
            const std::string& status) {
    // std::endl flushes each line, so the output shows how far the session got even if a later
    // call hangs or the program dies.
    out_ << target_.name << " " << protocol << " " << op << " " << what << ": " << status
         << std::endl;
  }
  // Gives "" for a null context or an empty text, so that the result can be appended without a
  // test.
  static std::string Why(nfs_context* context) {
    const char* text = context != nullptr ? nfs_get_error(context) : nullptr;
    return text != nullptr && *text != '\0' ? std::string(" (") + text + ")" : "";
  }

  const NfsSessionTarget& target_;
  std::ostream& out_;
  NfsSessionResult result_;
};

// NFSv3 calls by file handle. A call by path looks up every directory of the path again (and
// CREATE the new entry after it), so filling or emptying a directory of thousands of entries by
// path costs several calls per entry; by handle it costs one.
class Nfs3ByHandle {
 public:
  // REQUIRES: `context` is mounted over NFSv3 and outlives this object.
  explicit Nfs3ByHandle(nfs_context* context) : rpc_(nfs_get_rpc_context(context)) {}

  // Takes the handle of `path` (below the export `pseudo`): MOUNT on `mount_port`, then one
  // LOOKUP per component. 0 or a negative errno.
  int Open(int mount_port, const std::string& pseudo, const std::string& path) {
    // MountRoot leaves the export's root in `handle_`, and each Lookup replaces it with the child
    // it found, so the loop walks down the path. After an error `handle_` still names an earlier
    // directory or nothing, so Create and Remove may follow only a result of 0.
    int result = MountRoot(mount_port, pseudo);
    size_t start = 0;
    while (result == 0 && start < path.size()) {
      // For "/a/many" the first piece is empty and is skipped, then "a" and "many" are looked up.
      // Doubled and trailing slashes are passed over in the same way.
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      if (end > start) result = Lookup(path.substr(start, end - start));
      start = end + 1;
    }
    return result;
  }

  // CREATE of `name` (mode 0644, unchecked) in the opened directory. 0 or a negative errno.
  int Create(const std::string& name) {
    // The value-initialisation leaves the set_it flags of the other attributes at 0, so only the
    // mode is sent.
    CREATE3args args{};
    args.where.dir = Handle();
    // The generated struct wants a char* although the name is only read. libnfs encodes the
    // arguments during the async call, so they need not outlive this method.
    args.where.name = const_cast<char*>(name.c_str());
    // With UNCHECKED an existing file of that name is no error.
    args.how.mode = UNCHECKED;
    args.how.createhow3_u.obj_attributes.mode.set_it = 1;
    args.how.createhow3_u.obj_attributes.mode.set_mode3_u.mode = 0644;
    // Lives on the heap because the callback may still write to it after Wait has given up.
    auto call = std::make_unique<Call>();
    // A nonzero return means that nothing was queued and no callback will come, so `call` can be
    // freed on the way out.
    if (rpc_nfs3_create_async(rpc_, &Status<CREATE3res>, &args, call.get()) != 0) return -EIO;
    return Wait(rpc_, std::move(call)).first;
  }

  // REMOVE of `name` in the opened directory. 0 or a negative errno.
  int Remove(const std::string& name) {
    REMOVE3args args{};
    args.object.dir = Handle();
    args.object.name = const_cast<char*>(name.c_str());
    auto call = std::make_unique<Call>();
    if (rpc_nfs3_remove_async(rpc_, &Status<REMOVE3res>, &args, call.get()) != 0) return -EIO;
    return Wait(rpc_, std::move(call)).first;
  }

 private:
  // What a callback and Wait share: the callback fills it in through its private_data pointer, and
  // Wait watches `done`. The -EIO default is what remains when a call ends without a usable
  // answer.
  struct Call {
    bool done = false;
    int result = -EIO;
    std::string handle;  // LOOKUP and MOUNT: the handle found
  };

  // The answer's status as 0 or a negative errno; a call without an answer is EIO.
  template <typename Answer>
  static void Status(rpc_context*, int status, void* data, void* private_data) {
    // Works for the NFSv3 answers whose status field is named `status`; mountres3 names its own
    // differently and so has MountDone.
    auto* call = static_cast<Call*>(private_data);
    call->done = true;
    // Without success `data` is not an `Answer`, so it must not be read; `result` keeps -EIO.
    if (status != RPC_STATUS_SUCCESS) return;
    const auto* answer = static_cast<const Answer*>(data);
    // nfsstat3_to_errno already gives a negative errno, the form Session expects.
    call->result = answer->status == NFS3_OK ? 0 : nfsstat3_to_errno(answer->status);
  }

  static void LookupDone(rpc_context* rpc, int status, void* data, void* private_data) {
    Status<LOOKUP3res>(rpc, status, data, private_data);
    auto* call = static_cast<Call*>(private_data);
    // The resok arm of the answer's union holds a handle only when the status is NFS3_OK.
    if (status != RPC_STATUS_SUCCESS || call->result != 0) return;
    const nfs_fh3& found = static_cast<const LOOKUP3res*>(data)->LOOKUP3res_u.resok.object;
    // Copied because libnfs frees the decoded answer once the callback returns. A handle is binary
    // and may contain zero bytes, hence the explicit length.
    call->handle.assign(found.data.data_val, found.data.data_len);
  }

  static void MountDone(rpc_context*, int status, void* data, void* private_data) {
    auto* call = static_cast<Call*>(private_data);
    call->done = true;
    if (status != RPC_STATUS_SUCCESS) return;
    const auto* answer = static_cast<const mountres3*>(data);
    // Every refusal by the mount service becomes EACCES, whatever its status was; a path that does
    // not exist reads the same as a forbidden one.
    if (answer->fhs_status != MNT3_OK) {
      call->result = -EACCES;
      return;
    }
    const fhandle3& found = answer->mountres3_u.mountinfo.fhandle;
    call->handle.assign(found.fhandle3_val, found.fhandle3_len);
    call->result = 0;
  }

  static void Connected(rpc_context*, int status, void*, void* private_data) {
    auto* call = static_cast<Call*>(private_data);
    call->done = true;
    // Replaces the -EIO default, so that a failed connect can be told from a failed call.
    call->result = status == RPC_STATUS_SUCCESS ? 0 : -ECONNREFUSED;
  }

  // Serves `rpc` until `call` is answered: the call's result and the handle it found. The
  // session's call bound ends the wait; a call still unanswered then is left to the context, which
  // may answer it later, and so is not freed.
  static std::pair<int, std::string> Wait(rpc_context* rpc, std::unique_ptr<Call> call) {
    // The steady clock keeps the bound right when the wall clock is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(Nfs4Client::DefaultCallTimeoutMs());
    int failed = 0;
    while (!call->done && failed == 0) {
      // Asked again on each pass, because the events libnfs waits for change as it goes from
      // sending a request to reading the answer.
      pollfd descriptor{rpc_get_fd(rpc), static_cast<short>(rpc_which_events(rpc)), 0};
      // poll sleeps at most 100 ms at a time, so the deadline is noticed at most about that long
      // after it has passed.
      if (std::chrono::steady_clock::now() > deadline) {
        failed = -ETIMEDOUT;
      } else if (poll(&descriptor, 1, 100) < 0 && errno != EINTR) {
        failed = -errno;
      } else if (rpc_service(rpc, descriptor.revents) < 0) {
        failed = -EIO;
      }
    }
    // `done` outranks `failed`: if rpc_service fails after it has run the callback, the call's own
    // result is returned and the call is freed as usual.
    if (!call->done) {
      call.release();
      return {failed, std::string()};
    }
    return {call->result, std::move(call->handle)};
  }

  // The export's root handle through a MOUNT call of a connection of its own.
  int MountRoot(int mount_port, const std::string& pseudo) {
    struct Closer {
      void operator()(rpc_context* rpc) const { rpc_destroy_context(rpc); }
    };
    // Used for the MOUNT protocol only and destroyed on return; the handle found stays valid on
    // the NFS connection in `rpc_`. Destroying it can still run the callbacks of unanswered calls,
    // which is one more reason why Wait does not free those.
    const std::unique_ptr<rpc_context, Closer> rpc(rpc_init_context());
    if (!rpc) return -ENOMEM;
    auto connect = std::make_unique<Call>();
    if (rpc_connect_port_async(rpc.get(), "127.0.0.1", mount_port, MOUNT_PROGRAM, MOUNT_V3,
                               &Connected, connect.get()) != 0) {
      return -ECONNREFUSED;
    }
    // The MOUNT call can be sent only once the connection is up, so this is waited for first.
    const int connected = Wait(rpc.get(), std::move(connect)).first;
    if (connected != 0) return connected;
    auto mount = std::make_unique<Call>();
    if (rpc_mount3_mnt_async(rpc.get(), &MountDone, const_cast<char*>(pseudo.c_str()),
                             mount.get()) != 0) {
      return -EIO;
    }
    auto [result, handle] = Wait(rpc.get(), std::move(mount));
    // Taken over only on success, as in Lookup, so a failure leaves the previous handle unchanged.
    if (result == 0) handle_ = std::move(handle);
    return result;
  }

  int Lookup(const std::string& name) {
    // `handle_` is both input and output: it names the directory searched and, after a success,
    // the entry found.
    LOOKUP3args args{};
    args.what.dir = Handle();
    args.what.name = const_cast<char*>(name.c_str());
    auto call = std::make_unique<Call>();
    if (rpc_nfs3_lookup_async(rpc_, &LookupDone, &args, call.get()) != 0) return -EIO;
    auto [result, handle] = Wait(rpc_, std::move(call));
    if (result == 0) handle_ = std::move(handle);
    return result;
  }

  // The result points into `handle_` and copies nothing, so it must not be used after `handle_`
  // has been assigned again.
  nfs_fh3 Handle() {
    nfs_fh3 handle{};
    handle.data.data_len = static_cast<u_int>(handle_.size());
    handle.data.data_val = handle_.data();
    return handle;
  }

  // Borrowed from the context and never destroyed here. It is the same connection the nfs_* calls
  // use, so those and this object's calls have to take turns.
  rpc_context* const rpc_;
  std::string handle_;
};

// Writes `size` bytes of pattern `seed` in pieces of `piece` bytes; the first error or the size.
int WritePattern(nfs_context* context, nfsfh* file, size_t size, size_t piece, uint32_t seed) {
  std::vector<uint8_t> buffer(piece);
  for (size_t offset = 0; offset < size; offset += piece) {
    // The last piece may be shorter: 5000 bytes in pieces of 4096 go out as 4096 and 904.
    const size_t count = std::min(piece, size - offset);
    Pattern(seed, offset, count, buffer.data());
    // A server may take less than it was offered. If it takes 1000 of 4096 bytes, the next call
    // sends the other 3096 from 1000 bytes further on.
    for (size_t done = 0; done < count;) {
      const int written =
          nfs_pwrite(context, file, offset + done, count - done, buffer.data() + done);
      if (written < 0) return written;
      // A write that makes no progress would otherwise be repeated forever.
      if (written == 0) return -EIO;
      done += static_cast<size_t>(written);
    }
  }
  return static_cast<int>(size);
}

// Reads [0, size) in pieces of `piece` bytes into `data`; the first error or the bytes read.
int ReadAll(nfs_context* context, nfsfh* file, size_t size, size_t piece,
            std::vector<uint8_t>* data) {
  data->assign(size, 0);
  size_t offset = 0;
  while (offset < size) {
    const int got =
        nfs_pread(context, file, offset, std::min(piece, size - offset), data->data() + offset);
    if (got < 0) return got;
    // Zero bytes means the end of the file. That is no error here: `data` is cut to what was read,
    // and the caller judges the length.
    if (got == 0) break;
    offset += static_cast<size_t>(got);
  }
  data->resize(offset);
  return static_cast<int>(offset);
}

// "" when `data` holds pattern `seed` from offset 0 over its first `compared` bytes; else where
// it first differs.
std::string Compare(const std::vector<uint8_t>& data, size_t compared, uint32_t seed) {
  // Made no longer than `data`, so a short read does not cost the whole pattern.
  std::vector<uint8_t> expected(std::min(compared, data.size()));
  Pattern(seed, 0, expected.size(), expected.data());
  // Has to come before std::mismatch, which trusts that `data` is at least as long as `expected`.
  if (data.size() < compared) return "short read: " + std::to_string(data.size()) + " bytes";
  // Bytes of `data` past `compared` are not looked at, and with `compared` 0 everything matches.
  const auto mismatch = std::mismatch(expected.begin(), expected.end(), data.begin());
  if (mismatch.first == expected.end()) return "";
  return "differs at byte " + std::to_string(mismatch.first - expected.begin());
}

// The write, commit and read-back of one big file in pieces of `piece` bytes.
void BigFile(Session* s, nfs_context* c, const std::string& path, size_t piece, uint32_t seed) {
  // 4096 becomes "4 KiB" and 1048576 becomes "1 MiB"; the division drops any remainder, so `piece`
  // should be a whole number of either.
  const std::string pieces =
      piece >= kMiB ? std::to_string(piece / kMiB) + " MiB" : std::to_string(piece / 1024) + " KiB";
  nfsfh* file = nullptr;
  if (!s->Ok("NFSv3", "CREATE", path, nfs_creat(c, path.c_str(), 0644, &file), c)) return;
  s->Ok("NFSv3", "WRITE", path + " 8 MiB in " + pieces + " pieces",
        WritePattern(c, file, kBigFile, piece, seed), c);
  // Sent before the read-back, so what is compared are committed bytes.
  s->Ok("NFSv3", "COMMIT", path, nfs_fsync(c, file), c);
  std::vector<uint8_t> data;
  // Read in 1 MiB pieces whatever `piece` was, so data written in 4 KiB pieces is also checked
  // across the borders of its writes.
  const int read = ReadAll(c, file, kBigFile, kMiB, &data);
  if (s->Ok("NFSv3", "READ", path + " 8 MiB", read, c)) {
    // An export may keep only the start of a file. With `kept_bytes` at 1 MiB the first 1048576
    // bytes are compared, and the rest is reported through Unsupported, which is a failure unless
    // this is the control export.
    const size_t kept = std::min(kBigFile, s->target().kept_bytes);
    const std::string difference = Compare(data, kept, seed);
    s->Check("NFSv3", "READ",
             path + " byte-identical" +
                 (kept < kBigFile ? " in the first " + std::to_string(kept) + " bytes" : ""),
             difference.empty(), difference);
    if (kept < kBigFile) {
      s->Unsupported("NFSv3", "READ", path + " bytes past " + std::to_string(kept),
                     "the export keeps no more of a file");
    }
  }
  nfs_close(c, file);
}

// The steps build on each other: the file big-1m written first is later truncated, given new
// attributes, linked and renamed, and the clean-up removes the names left by then. If the mount
// fails nothing else runs, but the failure is counted.
void Version3(Session* s) {
  Context owner = s->Connect(3, 0, 0);
  if (!owner) return;
  nfs_context* c = owner.get();
  // The process id keeps runs apart, so that the first MKDIR does not meet a directory of a
  // session running beside this one.
  const std::string dir = "/session-v3-" + std::to_string(getpid());
  s->Ok("NFSv3", "MKDIR", dir, nfs_mkdir(c, dir.c_str()), c);
  s->Fails("NFSv3", "MKDIR", dir + " again", nfs_mkdir(c, dir.c_str()), EEXIST, c);
  s->Fails(
      "NFSv3", "LOOKUP", dir + "/missing",
      [&] {
        nfs_stat_64 st;
        return nfs_stat64(c, (dir + "/missing").c_str(), &st);
      }(),
      ENOENT, c);

  const std::string big = dir + "/big-1m";
  // Leaves seed 1 in the file; the check after the truncation relies on that. The second file has
  // another seed, so data mixed up between the two would show.
  BigFile(s, c, big, kMiB, 1);
  BigFile(s, c, dir + "/big-4k", 4096, 2);

  // Truncate down, then up again: the bytes between read as zeros.
  constexpr size_t kDown = kMiB + 123;
  // Below the 8 MiB written, so everything from `kDown` to here once held pattern bytes, and a
  // server that only moves the size shows them again. The odd 123 bytes in `kDown` put the cut
  // inside a block, whose tail must be cleared as well.
  constexpr size_t kUp = 3 * kMiB;
  nfsfh* file = nullptr;
  if (s->Ok("NFSv3", "LOOKUP", big, nfs_open(c, big.c_str(), O_RDWR, &file), c)) {
    s->Ok("NFSv3", "SETATTR", big + " size " + std::to_string(kDown), nfs_ftruncate(c, file, kDown),
          c);
    nfs_stat_64 st{};
    if (s->Ok("NFSv3", "GETATTR", big, nfs_fstat64(c, file, &st), c)) {
      s->Check("NFSv3", "GETATTR", big + " size after truncate down", st.nfs_size == kDown,
               "size " + std::to_string(st.nfs_size));
    }
    s->Ok("NFSv3", "SETATTR", big + " size " + std::to_string(kUp), nfs_ftruncate(c, file, kUp), c);
    std::vector<uint8_t> data;
    if (s->Ok("NFSv3", "READ", big + " after truncate up", ReadAll(c, file, kUp, kMiB, &data), c)) {
      const bool size_ok = data.size() == kUp;
      // Seed 1 is the one BigFile used for this file. The range is cut to what the export keeps,
      // as in BigFile.
      const std::string kept = Compare(data, std::min(kDown, s->target().kept_bytes), 1);
      s->Check("NFSv3", "READ", big + " keeps its first " + std::to_string(kDown) + " bytes",
               size_ok && kept.empty(), size_ok ? kept : "size " + std::to_string(data.size()));
      // The test of `size_ok` comes first because `data.begin() + kDown` is only valid when that
      // many bytes were read.
      const bool zeros = size_ok && std::all_of(data.begin() + kDown, data.end(),
                                                [](uint8_t b) { return b == 0; });
      // Goes through Unsupported and not Check, so the control export may show old bytes here
      // while any other export fails.
      if (zeros) {
        s->Check("NFSv3", "READ", big + " zeros after truncate up", true, "");
      } else {
        s->Unsupported("NFSv3", "READ", big + " zeros after truncate up",
                       "old or fill bytes past the truncated size");
      }
    }
    nfs_close(c, file);
  }

  // Attributes.
  s->Ok("NFSv3", "SETATTR", big + " mode 0640", nfs_chmod(c, big.c_str(), 0640), c);
  const uint32_t uid = s->target().owner_uid;
  const uint32_t gid = s->target().owner_gid;
  s->Ok("NFSv3", "SETATTR", big + " owner " + std::to_string(uid) + ":" + std::to_string(gid),
        nfs_chown(c, big.c_str(), static_cast<int>(uid), static_cast<int>(gid)), c);
  // Access time first, then modification time. The two differ so that a server that swaps them is
  // caught, and the microseconds are 0 because only whole seconds are compared.
  timeval times[2] = {{1600000000, 0}, {1700000000, 0}};
  s->Ok("NFSv3", "SETATTR", big + " atime and mtime", nfs_utimes(c, big.c_str(), times), c);
  nfs_stat_64 st{};
  // Read before the LINK and RENAME steps below, so only the SETATTR calls above can have shaped
  // these values.
  if (s->Ok("NFSv3", "GETATTR", big, nfs_stat64(c, big.c_str(), &st), c)) {
    s->Check("NFSv3", "GETATTR", big + " mode, owner and times",
             (st.nfs_mode & 07777) == 0640 && S_ISREG(st.nfs_mode) && st.nfs_uid == uid &&
                 st.nfs_gid == gid && st.nfs_atime == 1600000000 && st.nfs_mtime == 1700000000,
             "mode " + std::to_string(st.nfs_mode) + " uid " + std::to_string(st.nfs_uid) +
                 " gid " + std::to_string(st.nfs_gid) + " atime " + std::to_string(st.nfs_atime) +
                 " mtime " + std::to_string(st.nfs_mtime));
  }

  // Links and renames.
  const std::string link = dir + "/symlink";
  s->Ok("NFSv3", "SYMLINK", link + " -> big-1m", nfs_symlink(c, "big-1m", link.c_str()), c);
  // Zero-filled and offered one byte short of its size, so the text always ends in a zero.
  char target[256] = {};
  if (s->Ok("NFSv3", "READLINK", link, nfs_readlink(c, link.c_str(), target, sizeof(target) - 1),
            c)) {
    s->Check("NFSv3", "READLINK", link + " text", std::string(target) == "big-1m",
             "\"" + std::string(target) + "\"");
  }
  const std::string hard = dir + "/hardlink";
  s->Ok("NFSv3", "LINK", hard, nfs_link(c, big.c_str(), hard.c_str()), c);
  if (s->Ok("NFSv3", "GETATTR", big, nfs_stat64(c, big.c_str(), &st), c)) {
    // The two names are big-1m and hardlink; the symlink does not count.
    s->Check("NFSv3", "GETATTR", big + " two links", st.nfs_nlink == 2,
             "nlink " + std::to_string(st.nfs_nlink));
  }
  const std::string renamed = dir + "/hardlink-renamed";
  s->Ok("NFSv3", "RENAME", hard + " -> " + renamed, nfs_rename(c, hard.c_str(), renamed.c_str()),
        c);
  // With libnfs's directory cache off, this asks the server and not a remembered entry.
  s->Fails("NFSv3", "LOOKUP", hard + " after rename", nfs_stat64(c, hard.c_str(), &st), ENOENT, c);
  const std::string sub = dir + "/sub";
  const std::string sub_renamed = dir + "/sub-renamed";
  s->Ok("NFSv3", "MKDIR", sub, nfs_mkdir(c, sub.c_str()), c);
  s->Ok("NFSv3", "RENAME", sub + " -> " + sub_renamed,
        nfs_rename(c, sub.c_str(), sub_renamed.c_str()), c);
  if (s->Ok("NFSv3", "GETATTR", sub_renamed, nfs_stat64(c, sub_renamed.c_str(), &st), c)) {
    s->Check("NFSv3", "GETATTR", sub_renamed + " is a directory", S_ISDIR(st.nfs_mode),
             "mode " + std::to_string(st.nfs_mode));
  }

  // A directory of 2,000 entries, listed over several READDIRPLUS calls.
  const std::string many = dir + "/many";
  s->Ok("NFSv3", "MKDIR", many, nfs_mkdir(c, many.c_str()), c);
  // Shares the connection of `c`, so it has to end before `owner` does; the order of declaration
  // sees to that.
  Nfs3ByHandle entries(c);
  int created = 0;
  // An error in Open keeps the loop below from starting, so one variable covers both steps.
  int create_error = entries.Open(s->target().mount_port, s->target().pseudo, many);
  for (int i = 0; i < kDirectoryEntries && create_error == 0; ++i) {
    create_error = entries.Create("entry-" + std::to_string(i));
    // Names are made from 0 upwards until the first error, so `created` tells the clean-up exactly
    // which ones exist.
    if (create_error == 0) ++created;
  }
  // One result line stands for all 2,000 calls and carries the first error.
  s->Ok("NFSv3", "CREATE", many + "/entry-0 .. entry-" + std::to_string(kDirectoryEntries - 1),
        create_error, c);
  nfsdir* listing = nullptr;
  if (s->Ok("NFSv3", "READDIRPLUS", many, nfs_opendir(c, many.c_str(), &listing), c)) {
    std::set<std::string> names;
    while (nfsdirent* entry = nfs_readdir(c, listing)) {
      // Copied because the entry belongs to the listing, which nfs_closedir frees.
      const std::string name = entry->name;
      if (name != "." && name != "..") names.insert(name);
    }
    nfs_closedir(c, listing);
    s->Check("NFSv3", "READDIRPLUS",
             many + " lists " + std::to_string(kDirectoryEntries) + " entries",
             static_cast<int>(names.size()) == kDirectoryEntries && names.count("entry-0") == 1 &&
                 names.count("entry-1999") == 1,
             std::to_string(names.size()) + " entries");
  }
  {
    // Lists the same directory through NFSv4.1 because Nfs4Client reports how many calls it took:
    // more than one shows that the server resumed the listing where the previous answer ended.
    Nfs4Client lister(1, 0, 0);
    std::vector<std::string> names;
    int calls = 0;
    // Keeps the status of Connect when that fails, so the check below reports the real cause and
    // not an empty listing.
    uint32_t listed = lister.Connect(s->target().nfs_port);
    if (listed == Nfs4Client::kOk)
      listed = lister.ReadDir(s->target().pseudo + many, &names, &calls);
    s->Check("NFSv4.1", "READDIR",
             many + " lists " + std::to_string(kDirectoryEntries) + " entries over several calls",
             listed == Nfs4Client::kOk && static_cast<int>(names.size()) == kDirectoryEntries &&
                 calls > 1,
             Nfs4Client::StatusName(listed) + " " + lister.error() + ", " +
                 std::to_string(names.size()) + " entries in " + std::to_string(calls) + " calls");
  }
  s->Fails("NFSv3", "RMDIR", many + " (not empty)", nfs_rmdir(c, many.c_str()), ENOTEMPTY, c);

  // `struct` is needed because statvfs is also the name of a function.
  struct statvfs fs {};
  if (s->Ok("NFSv3", "FSSTAT", dir, nfs_statvfs(c, dir.c_str(), &fs), c)) {
    const std::string sizes =
        "blocks " + std::to_string(fs.f_blocks) + " free " + std::to_string(fs.f_bfree);
    // No blocks at all is taken as an export that gives no sizes; only otherwise are the numbers
    // compared.
    if (fs.f_blocks == 0) {
      s->Unsupported("NFSv3", "FSSTAT", dir + " sizes", sizes);
    } else {
      s->Check("NFSv3", "FSSTAT", dir + " sizes", fs.f_bfree <= fs.f_blocks, sizes);
    }
  }

  // Another AUTH_SYS user is refused in a directory only root may write to.
  const std::string closed = dir + "/root-only";
  s->Ok("NFSv3", "MKDIR", closed, nfs_mkdir2(c, closed.c_str(), 0700), c);
  // Sets the mode outright, so the refusal below does not depend on what MKDIR made of the mode it
  // was given.
  s->Ok("NFSv3", "SETATTR", closed + " mode 0700", nfs_chmod(c, closed.c_str(), 0700), c);
  if (Context other = s->Connect(3, s->target().other_uid, s->target().other_gid)) {
    nfsfh* refused = nullptr;
    const int result = nfs_creat(other.get(), (closed + "/file").c_str(), 0644, &refused);
    // An unexpected success is closed before it is reported. The file stays behind, so the RMDIR
    // of this directory then fails too.
    if (result >= 0) nfs_close(other.get(), refused);
    s->Fails("NFSv3", "CREATE", closed + "/file as uid " + std::to_string(s->target().other_uid),
             result, EACCES, other.get());
  }

  // Clean up: REMOVE and RMDIR.
  int remove_error = 0;
  // Has to finish before the RMDIR of `many`, which the server refuses while entries are left.
  for (int i = 0; i < created && remove_error == 0; ++i) {
    remove_error = entries.Remove("entry-" + std::to_string(i));
  }
  s->Ok("NFSv3", "REMOVE", many + "/entry-*", remove_error, c);
  for (const std::string& name : {big, dir + "/big-4k", link, renamed}) {
    s->Ok("NFSv3", "REMOVE", name, nfs_unlink(c, name.c_str()), c);
  }
  // `dir` comes last because the other three are inside it.
  for (const std::string& name : {many, sub_renamed, closed, dir}) {
    s->Ok("NFSv3", "RMDIR", name, nfs_rmdir(c, name.c_str()), c);
  }
  s->Fails("NFSv3", "LOOKUP", dir + " after RMDIR", nfs_stat64(c, dir.c_str(), &st), ENOENT, c);
}

// The NFSv4.1 namespace operations in a directory of their own below `dir`, with `file` as the
// target of a LINK.
void Namespace41(Session* s, Nfs4Client* client, const std::string& dir, const std::string& file) {
  const std::string v41 = "NFSv4.1";
  // Calls take paths from the server's root, so `root` goes in front of them, while the printed
  // texts keep the shorter path below the export. `client` must already be connected, and `file`
  // must exist.
  const std::string& root = s->target().pseudo;
  auto status = [&](uint32_t code) {
    return Nfs4Client::StatusName(code) + (client->error().empty() ? "" : " " + client->error());
  };
  auto ok = [&](const std::string& op, const std::string& what, uint32_t code) {
    return s->Check(v41, op, what, code == Nfs4Client::kOk, status(code));
  };
  auto fails = [&](const std::string& op, const std::string& what, uint32_t code,
                   uint32_t expected) {
    // The expected status is part of the text, so a good line ends in "NFS4ERR_EXIST: ok".
    s->Check(v41, op, what + ": " + Nfs4Client::StatusName(expected), code == expected,
             status(code));
  };
  const std::string sub = dir + "/ns-v41";
  ok("CREATE", sub + " (directory)", client->Create(root + sub, nullptr));
  fails("CREATE", sub + " again", client->Create(root + sub, nullptr), Nfs4Client::kExists);
  // Points from the new directory to its neighbour file-v41, but only the text is compared; no
  // step here follows the link.
  const std::string link_text = "../file-v41";
  ok("CREATE", sub + "/symlink -> " + link_text,
     client->Create(root + sub + "/symlink", &link_text));
  std::string text;
  const uint32_t read = client->ReadLink(root + sub + "/symlink", &text);
  s->Check(v41, "READLINK", sub + "/symlink", read == Nfs4Client::kOk && text == link_text,
           status(read) + " \"" + text + "\"");
  ok("LINK", sub + "/hardlink", client->Link(root + file, root + sub + "/hardlink"));
  ok("RENAME", sub + "/hardlink -> hardlink-renamed",
     client->Rename(root + sub, "hardlink", "hardlink-renamed"));
  ok("CREATE", sub + "/dir (directory)", client->Create(root + sub + "/dir", nullptr));
  ok("RENAME", sub + "/dir -> dir-renamed", client->Rename(root + sub, "dir", "dir-renamed"));
  std::vector<std::string> names;
  int calls = 0;
  const uint32_t listed = client->ReadDir(root + sub, &names, &calls);
  // A server may list entries in any order, so both sides are compared sorted; `expected` has to
  // be written in that order.
  std::sort(names.begin(), names.end());
  // Also proves both renames: a leftover "dir" or "hardlink" would make the lists differ.
  const std::vector<std::string> expected = {"dir-renamed", "hardlink-renamed", "symlink"};
  s->Check(v41, "READDIR", sub, listed == Nfs4Client::kOk && names == expected,
           status(listed) + ", " + std::to_string(names.size()) + " entries");
  fails("REMOVE", sub + " (not empty)", client->Remove(root + sub), Nfs4Client::kNotEmpty);
  // NFSv4 has a single REMOVE for files, links and directories, so the renamed directory can share
  // this loop.
  for (const std::string& name : {"symlink", "hardlink-renamed", "dir-renamed"}) {
    ok("REMOVE", sub + "/" + name, client->Remove(root + sub + "/" + name));
  }
  ok("REMOVE", sub + " (directory)", client->Remove(root + sub));
  fails("REMOVE", sub + " after REMOVE", client->Remove(root + sub), Nfs4Client::kNoEntry);
}

// NFSv4.1 with a client of our own: OPEN (create), WRITE in 256 KiB pieces, COMMIT, CLOSE, OPEN,
// READ back, and a byte-range lock held by one client and seen by a second one.
void Version41(Session* s, const std::string& path) {
  const std::string v41 = "NFSv4.1";
  const std::string on = s->target().pseudo + path;
  // The file goes out in four writes, at 0, 256, 512 and 768 KiB.
  constexpr size_t kPiece = 256 * 1024;
  // Neither client is given an owner, so the server sees two separate clients; the lock test needs
  // that, as a client's own lock would not be denied to it.
  Nfs4Client holder(1, 0, 0);
  Nfs4Client tester(1, 0, 0);
  for (Nfs4Client* client : {&holder, &tester}) {
    const uint32_t connected = client->Connect(s->target().nfs_port);
    if (!s->Check(v41, "EXCHANGE_ID/CREATE_SESSION", "port " + std::to_string(s->target().nfs_port),
                  connected == Nfs4Client::kOk,
                  Nfs4Client::StatusName(connected) + " " + client->error())) {
      return;
    }
  }
  auto status = [&](uint32_t code, const Nfs4Client& client) {
    return Nfs4Client::StatusName(code) + (client.error().empty() ? "" : " " + client.error());
  };
  Nfs4Client::File file;
  uint32_t result = holder.Open(on, true, &file);
  if (!s->Check(v41, "OPEN", path + " (create)", result == Nfs4Client::kOk,
                status(result, holder))) {
    return;
  }
  std::string piece(kPiece, '\0');
  result = Nfs4Client::kOk;
  for (size_t offset = 0; offset < kV4File && result == Nfs4Client::kOk; offset += kPiece) {
    // Seed 4, while Version4 uses 3 for its own file in the same directory, so a mix-up of the two
    // would show as a difference.
    Pattern(4, offset, kPiece, reinterpret_cast<uint8_t*>(piece.data()));
    uint32_t written = 0;
    result = holder.Write(file, offset, piece, &written);
    // Unlike WritePattern, this does not resume a short write but ends the loop with an error.
    if (result == Nfs4Client::kOk && written != kPiece) result = Nfs4Client::kTransportError;
  }
  s->Check(v41, "WRITE", path + " 1 MiB in 256 KiB pieces", result == Nfs4Client::kOk,
           status(result, holder));
  // Write sends UNSTABLE data by default, which the server need not have on stable storage before
  // this COMMIT.
  result = holder.Commit(file);
  s->Check(v41, "COMMIT", path, result == Nfs4Client::kOk, status(result, holder));
  result = holder.CloseFile(&file);
  s->Check(v41, "CLOSE", path, result == Nfs4Client::kOk, status(result, holder));

  // Opened anew without creating, so the read-back uses a fresh open state and fails if the file
  // is gone.
  result = holder.Open(on, false, &file);
  if (!s->Check(v41, "OPEN", path, result == Nfs4Client::kOk, status(result, holder))) return;
  std::vector<uint8_t> data;
  result = Nfs4Client::kOk;
  bool eof = false;
  // The bytes collected so far are also the next offset. An early end of file stops the loop
  // without an error, and Compare then reports the short read.
  while (data.size() < kV4File && !eof && result == Nfs4Client::kOk) {
    std::string got;
    result = holder.Read(file, data.size(), kPiece, &got, &eof);
    data.insert(data.end(), got.begin(), got.end());
    // An empty answer that does not claim the end of the file would be asked for again forever.
    if (got.empty() && !eof) result = Nfs4Client::kTransportError;
  }
  if (s->Check(v41, "READ", path + " 1 MiB in 256 KiB pieces", result == Nfs4Client::kOk,
               status(result, holder))) {
    const std::string difference = Compare(data, std::min(kV4File, s->target().kept_bytes), 4);
    s->Check(v41, "READ", path + " byte-identical", difference.empty(), difference);
  }

  result = holder.Lock(&file, 0, 4096);
  // These two statuses say that the export has no locks, and the steps that need one are then
  // skipped. Any other error is a plain failure of LOCK.
  if (result == Nfs4Client::kLockNotSupported || result == Nfs4Client::kNotSupported) {
    s->Unsupported(v41, "LOCK", path + " [0, 4096)", Nfs4Client::StatusName(result));
  } else if (s->Check(v41, "LOCK", path + " [0, 4096)", result == Nfs4Client::kOk,
                      status(result, holder))) {
    Nfs4Client::File seen;
    result = tester.Open(on, false, &seen);
    if (s->Check(v41, "OPEN", path + " by a second client", result == Nfs4Client::kOk,
                 status(result, tester))) {
      // Asked while the first client holds the range, so only NFS4ERR_DENIED is right; the second
      // LOCKT, after LOCKU, must find it free.
      result = tester.TestLock(seen, 0, 4096);
      s->Check(v41, "LOCKT", path + " [0, 4096) by the second client: NFS4ERR_DENIED",
               result == Nfs4Client::kDenied, status(result, tester));
      result = holder.Unlock(&file, 0, 4096);
      s->Check(v41, "LOCKU", path + " [0, 4096)", result == Nfs4Client::kOk,
               status(result, holder));
      result = tester.TestLock(seen, 0, 4096);
      s->Check(v41, "LOCKT", path + " [0, 4096) by the second client after LOCKU",
               result == Nfs4Client::kOk, status(result, tester));
      result = tester.CloseFile(&seen);
      s->Check(v41, "CLOSE", path + " by the second client", result == Nfs4Client::kOk,
               status(result, tester));
    }
  }
  result = holder.CloseFile(&file);
  s->Check(v41, "CLOSE", path, result == Nfs4Client::kOk, status(result, holder));
  // Cuts off the last component: "/session-v4-42/file-v41" gives "/session-v4-42". The file is
  // closed but still exists, as the LINK test needs it.
  Namespace41(s, &holder, path.substr(0, path.rfind('/')), path);
}

// Mixes three clients in one directory: libnfs for NFSv4.0, and Nfs4Client for 4.1 and 4.2. The
// listing and the clean-up at the end count on the names that all of them leave.
void Version4(Session* s) {
  Context first = s->Connect(4, 0, 0);
  if (!first) return;
  nfs_context* c = first.get();
  const std::string v4 = "NFSv4.0";
  const std::string dir = "/session-v4-" + std::to_string(getpid());
  s->Ok(v4, "CREATE", dir + " (directory)", nfs_mkdir(c, dir.c_str()), c);
  s->Fails(v4, "CREATE", dir + " again", nfs_mkdir(c, dir.c_str()), EEXIST, c);
  nfs_stat_64 st{};
  s->Fails(v4, "LOOKUP", dir + "/missing", nfs_stat64(c, (dir + "/missing").c_str(), &st), ENOENT,
           c);

  const std::string path = dir + "/file";
  nfsfh* file = nullptr;
  if (s->Ok(v4, "OPEN", path + " (create)",
            nfs_open2(c, path.c_str(), O_CREAT | O_RDWR, 0644, &file), c)) {
    s->Ok(v4, "WRITE", path + " 1 MiB in 2 KiB pieces",
          WritePattern(c, file, kV4File, kV4WritePiece, 3), c);
    s->Ok(v4, "CLOSE", path, nfs_close(c, file), c);
  }
  // Closing and opening again makes the server look the file up anew before the read-back.
  if (s->Ok(v4, "OPEN", path, nfs_open(c, path.c_str(), O_RDWR, &file), c)) {
    std::vector<uint8_t> data;
    if (s->Ok(v4, "READ", path + " 1 MiB in 32 KiB pieces",
              ReadAll(c, file, kV4File, kV4ReadPiece, &data), c)) {
      const std::string difference = Compare(data, std::min(kV4File, s->target().kept_bytes), 3);
      s->Check(v4, "READ", path + " byte-identical", difference.empty(), difference);
    }

    s->Ok(v4, "CLOSE", path, nfs_close(c, file), c);
  }
  const std::string path41 = dir + "/file-v41";
  // Leaves file-v41 behind, which the listing and the clean-up below expect; its subdirectory
  // ns-v41 must be gone again by then.
  Version41(s, path41);

  // Namespace operations.
  s->Ok(v4, "SETATTR", path + " mode 0600", nfs_chmod(c, path.c_str(), 0600), c);
  if (s->Ok(v4, "GETATTR", path, nfs_stat64(c, path.c_str(), &st), c)) {
    s->Check(v4, "GETATTR", path + " size and mode",
             st.nfs_size == kV4File && (st.nfs_mode & 07777) == 0600,
             "size " + std::to_string(st.nfs_size) + " mode " + std::to_string(st.nfs_mode));
  }
  const std::string link = dir + "/symlink";
  s->Ok(v4, "CREATE", link + " -> file (symlink)", nfs_symlink(c, "file", link.c_str()), c);
  // libnfs reads past its own buffer on an NFSv4 READLINK: our own client reads the link.
  {
    Nfs4Client reader(1, 0, 0);
    std::string text;
    uint32_t status = reader.Connect(s->target().nfs_port);
    if (status == Nfs4Client::kOk) status = reader.ReadLink(s->target().pseudo + link, &text);
    s->Check("NFSv4.1", "READLINK", link, status == Nfs4Client::kOk && text == "file",
             Nfs4Client::StatusName(status) + " \"" + text + "\" " + reader.error());
  }
  const std::string hard = dir + "/hardlink";
  s->Ok(v4, "LINK", hard, nfs_link(c, path.c_str(), hard.c_str()), c);
  const std::string renamed = dir + "/renamed";
  s->Ok(v4, "RENAME", hard + " -> " + renamed, nfs_rename(c, hard.c_str(), renamed.c_str()), c);
  const std::string sub = dir + "/sub";
  s->Ok(v4, "CREATE", sub + " (directory)", nfs_mkdir(c, sub.c_str()), c);
  s->Ok(v4, "RENAME", sub + " -> " + sub + "-renamed",
        nfs_rename(c, sub.c_str(), (sub + "-renamed").c_str()), c);
  nfsdir* listing = nullptr;
  if (s->Ok(v4, "READDIR", dir, nfs_opendir(c, dir.c_str(), &listing), c)) {
    std::set<std::string> names;
    while (nfsdirent* entry = nfs_readdir(c, listing)) names.insert(entry->name);
    nfs_closedir(c, listing);
    // Erased if present, so a listing with or without the dot entries passes.
    names.erase(".");
    names.erase("..");
    // The whole listing must match, so a step that adds or renames something above has to be
    // entered here. The old names "hardlink" and "sub" must not appear.
    const std::set<std::string> expected = {"file", "file-v41", "symlink", "renamed",
                                            "sub-renamed"};
    s->Check(v4, "READDIR", dir + " entries", names == expected,
             std::to_string(names.size()) + " entries");
  }
  s->Fails(v4, "REMOVE", dir + " (not empty)", nfs_rmdir(c, dir.c_str()), ENOTEMPTY, c);

  // Extended attributes: NFSv4.2 operations of a client of our own.
  Nfs4Client xattrs(2, 0, 0);
  const std::string v42 = "NFSv4.2";
  const std::string on = s->target().pseudo + path;
  const uint32_t connected = xattrs.Connect(s->target().nfs_port);
  if (s->Check(v42, "EXCHANGE_ID/CREATE_SESSION", "port " + std::to_string(s->target().nfs_port),
               connected == Nfs4Client::kOk,
               Nfs4Client::StatusName(connected) + " " + xattrs.error())) {
    // The first call also finds out whether the export has extended attributes; when it answers
    // that it does not, the steps that depend on one are skipped.
    const uint32_t set = xattrs.SetXattr(on, "norvane-test", "value 1");
    if (set == Nfs4Client::kNotSupported) {
      s->Unsupported(v42, "SETXATTR", path + " norvane-test", Nfs4Client::StatusName(set));
    } else if (s->Check(v42, "SETXATTR", path + " norvane-test", set == Nfs4Client::kOk,
                        Nfs4Client::StatusName(set) + " " + xattrs.error())) {
      std::string value;
      const uint32_t got = xattrs.GetXattr(on, "norvane-test", &value);
      s->Check(v42, "GETXATTR", path + " norvane-test",
               got == Nfs4Client::kOk && value == "value 1",
               Nfs4Client::StatusName(got) + " \"" + value + "\"");
      std::vector<std::string> names;
      const uint32_t listed = xattrs.ListXattrs(on, &names);
      s->Check(
          v42, "LISTXATTRS", path,
          listed == Nfs4Client::kOk && std::count(names.begin(), names.end(), "norvane-test") == 1,
          Nfs4Client::StatusName(listed) + ", " + std::to_string(names.size()) + " names");
      const uint32_t removed = xattrs.RemoveXattr(on, "norvane-test");
      s->Check(v42, "REMOVEXATTR", path + " norvane-test", removed == Nfs4Client::kOk,
               Nfs4Client::StatusName(removed));
      const uint32_t gone = xattrs.GetXattr(on, "norvane-test", &value);
      s->Check(v42, "GETXATTR", path + " norvane-test after REMOVEXATTR: NFS4ERR_NOXATTR",
               gone == Nfs4Client::kNoXattr, Nfs4Client::StatusName(gone));
    }
    // Ends the session before the files are removed; the destructor would do so only when the
    // function returns.
    xattrs.Close();
  }

  // Clean up.
  for (const std::string& name : {renamed, link, path, path41}) {
    s->Ok(v4, "REMOVE", name, nfs_unlink(c, name.c_str()), c);
  }
  // The subdirectory goes first, and the last call succeeds only if nothing else is left in `dir`.
  for (const std::string& name : {sub + "-renamed", dir}) {
    s->Ok(v4, "REMOVE", name + " (directory)", nfs_rmdir(c, name.c_str()), c);
  }
}

}  // namespace

// Version4 runs even when Version3 could not mount, so one result covers both protocols.
NfsSessionResult RunNfsSession(const NfsSessionTarget& target, std::ostream& out) {
  Session session(target, out);
  Version3(&session);
  Version4(&session);
  return session.result();
}

// `path` lies below the export and begins with a slash. The same `bytes` and `seed` given to
// VerifyPatternFile check the file later, with nothing else passed between the two calls; `bytes`
// has to fit an int.
NfsSessionResult WritePatternFile(const NfsSessionTarget& target, const std::string& path,
                                  size_t bytes, uint32_t seed, std::ostream& out) {
  Session s(target, out);
  if (Context context = s.Connect(3, 0, 0)) {
    nfs_context* c = context.get();
    nfsfh* file = nullptr;
    if (s.Ok("NFSv3", "CREATE", path, nfs_creat(c, path.c_str(), 0644, &file), c)) {
      s.Ok("NFSv3", "WRITE", path + " " + std::to_string(bytes) + " bytes",
           WritePattern(c, file, bytes, kMiB, seed), c);
      s.Ok("NFSv3", "COMMIT", path, nfs_fsync(c, file), c);
      s.Ok("NFSv3", "CLOSE", path, nfs_close(c, file), c);
    }
  }
  return s.result();
}

// Compares all of `bytes` without regard to the target's `kept_bytes`, so an export that keeps
// less fails. Only the first `bytes` are read: a longer file with the right start passes.
NfsSessionResult VerifyPatternFile(const NfsSessionTarget& target, const std::string& path,
                                   size_t bytes, uint32_t seed, std::ostream& out) {
  Session s(target, out);
  if (Context context = s.Connect(3, 0, 0)) {
    nfs_context* c = context.get();
    nfsfh* file = nullptr;
    if (s.Ok("NFSv3", "LOOKUP", path, nfs_open(c, path.c_str(), O_RDONLY, &file), c)) {
      std::vector<uint8_t> data;
      if (s.Ok("NFSv3", "READ", path + " " + std::to_string(bytes) + " bytes",
               ReadAll(c, file, bytes, kMiB, &data), c)) {
        // Also catches a file that is too short, which the READ check above lets through.
        const std::string difference = Compare(data, bytes, seed);
        s.Check("NFSv3", "READ", path + " byte-identical", difference.empty(), difference);
      }
      nfs_close(c, file);
    }
  }
  return s.result();
}

}  // namespace norvane::testing
