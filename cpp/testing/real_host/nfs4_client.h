// Nfs4Client: a small NFSv4.1/4.2 client for end-to-end sessions against a real NFS server, for
// what Debian 12's libnfs cannot send: libnfs speaks NFSv4.0 only (no sessions), fails NFSv4
// writes of 4 KiB and more, sends a stale open sequence id after a LOCK, reads past its own buffer
// on an NFSv4 READLINK and has none of the NFSv4.2 xattr operations.
//
// It speaks ONC RPC over one TCP connection with AUTH_SYS credentials: EXCHANGE_ID,
// CREATE_SESSION and RECLAIM_COMPLETE at Connect, then one SEQUENCE compound per call on slot 0,
// DESTROY_SESSION and DESTROY_CLIENTID at Close. Files are opened (OPEN with GETFH) and then
// reached by their handle; byte-range locks belong to one lock owner per client unless a call
// names another. Every call has a time-out; an answer it cannot decode is an error, never a crash.
//
// As an NFSv4.0 client (minor version 0), for what libnfs cannot choose (the lock owners, when
// the lease is renewed), it sends SETCLIENTID and SETCLIENTID_CONFIRM at Connect (with a callback
// address nothing listens on: the server grants no delegations then), compounds without
// SEQUENCE, the sequence id of each open and lock owner (OPEN_CONFIRM for a new open owner), and
// RENEW when asked: a 4.0 client's lease lapses unless it calls.
//
// Thread-safety: one thread at a time.

#ifndef NORVANE_TESTING_REAL_HOST_NFS4_CLIENT_H_
#define NORVANE_TESTING_REAL_HOST_NFS4_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace norvane::testing {

class Nfs4Client {
 public:
  // NFSv4 status codes the sessions name.
  static constexpr uint32_t kOk = 0;
  static constexpr uint32_t kIo = 5;                    // NFS4ERR_IO
  static constexpr uint32_t kInvalid = 22;              // NFS4ERR_INVAL
  static constexpr uint32_t kSame = 10009;              // NFS4ERR_SAME
  static constexpr uint32_t kNotSame = 10027;           // NFS4ERR_NOT_SAME
  static constexpr uint32_t kAttrNotSupported = 10032;  // NFS4ERR_ATTRNOTSUPP
  static constexpr uint32_t kNoEntry = 2;               // NFS4ERR_NOENT
  static constexpr uint32_t kExists = 17;               // NFS4ERR_EXIST
  static constexpr uint32_t kNotEmpty = 66;             // NFS4ERR_NOTEMPTY
  static constexpr uint32_t kNotSupported = 10004;      // NFS4ERR_NOTSUPP
  static constexpr uint32_t kDelay = 10008;             // NFS4ERR_DELAY
  static constexpr uint32_t kGrace = 10013;             // NFS4ERR_GRACE
  static constexpr uint32_t kNoGrace = 10033;           // NFS4ERR_NO_GRACE
  static constexpr uint32_t kDenied = 10010;            // NFS4ERR_DENIED
  static constexpr uint32_t kLockNotSupported = 10043;  // NFS4ERR_LOCK_NOTSUPP
  static constexpr uint32_t kNoXattr = 10095;           // NFS4ERR_NOXATTR
  static constexpr uint32_t kOpenMode = 10038;          // NFS4ERR_OPENMODE
  // Not an NFS status: the call did not get an answer that could be decoded.
  static constexpr uint32_t kTransportError = 0xffffffff;

  // An open file: its handle, its open state and, while it holds a lock, the lock's state.
  struct File {
    std::string handle;
    std::string open_stateid;
    std::string lock_stateid;
    // The owners of the open and of the lock (NFSv4.0 counts sequence ids per owner).
    std::string open_owner;
    std::string lock_owner;
  };

  // A set of attributes: the bitmap of their numbers and their XDR values in number order, as
  // GETATTR answers them and VERIFY, NVERIFY and SETATTR take them.
  struct Attributes {
    std::vector<uint32_t> mask;
    std::string values;
    bool Has(uint32_t attribute) const {
      return attribute / 32 < mask.size() && (mask[attribute / 32] >> (attribute % 32) & 1) != 0;
    }
    // The big-endian number of `size` bytes (at most 8) at byte `at` of the values, 0 for the
    // bytes past their end.
    uint64_t Number(size_t at, size_t size = 8) const {
      uint64_t value = 0;
      for (size_t i = 0; i < size; ++i) {
        value = value << 8 | (at + i < values.size() ? static_cast<uint8_t>(values[at + i]) : 0);
      }
      return value;
    }
  };
  // A bitmap of the attribute numbers `attributes`.
  static std::vector<uint32_t> Mask(const std::vector<uint32_t>& attributes);
  // One entry of a READDIR with attributes.
  struct DirEntry {
    std::string name;
    Attributes attributes;
  };
  // The anonymous stateid (all zeros), which needs no open.
  static std::string AnonymousStateid() { return std::string(16, '\0'); }

  // `minor_version`: 0, 1 or 2 (the xattr operations need 2).
  Nfs4Client(uint32_t minor_version, uint32_t uid, uint32_t gid)
      : minor_version_(minor_version), uid_(uid), gid_(gid) {}
  // Close.
  ~Nfs4Client();
  Nfs4Client(const Nfs4Client&) = delete;
  Nfs4Client& operator=(const Nfs4Client&) = delete;

  // Connects to 127.0.0.1:`port` and opens a session, then tells the server with
  // RECLAIM_COMPLETE that this client reclaims nothing (unless `reclaim`: a client that comes
  // back to a restarted server reclaims its opens and locks first, then calls ReclaimComplete).
  // The NFS status of the first operation that failed, kOk on success; `error()` says more.
  uint32_t Connect(int port, bool reclaim = false) { return Connect("127.0.0.1", port, reclaim); }
  // The same to `address` (IPv4, such as a gateway's virtual IP): false with error() set when it
  // is not one.
  uint32_t Connect(const std::string& address, int port, bool reclaim = false);
  uint32_t ReclaimComplete();
  // The client owner and verifier that every later Connect sends: a client that connects again
  // with them is the same client instance, whose state a restarted server lets it reclaim (by
  // default each Connect is a client of its own).
  void set_owner(const std::string& owner, uint64_t verifier) {
    owner_ = owner;
    verifier_ = verifier;
  }

  // Every `path` names components below the server's root ("/export/dir/file"); every call
  // returns the NFS status of the first operation that failed.

  // How an OPEN asks for its file.
  struct OpenHow {
    // OPEN4_SHARE_ACCESS_READ (1), _WRITE (2) or _BOTH (3).
    uint32_t access = 3;
    // OPEN4_SHARE_DENY_NONE (0), _READ (1), _WRITE (2) or _BOTH (3).
    uint32_t deny = 0;
    // Appended to this client's open owner: opens with different suffixes have owners of their
    // own.
    std::string owner_suffix;
    // OPEN4_CREATE with UNCHECKED4 (`guarded` false) or GUARDED4, its attributes `mode` and,
    // when `size` is not negative, that size.
    bool create = false;
    bool guarded = false;
    int64_t size = -1;
    uint32_t mode = 0644;
  };
  // OPEN for reading and writing (creating the file, mode 0644, when `create`), then GETFH.
  uint32_t Open(const std::string& path, bool create, File* file);
  uint32_t Open(const std::string& path, const OpenHow& how, File* file);
  // One compound: OPEN of `path` as `first` and then as `second` (SAVEFH and RESTOREFH of the
  // directory between), each with GETFH; the status of the first that failed.
  uint32_t OpenTwice(const std::string& path, const OpenHow& first, const OpenHow& second,
                     File* first_file, File* second_file);
  // WRITE of `data` at `offset`, UNSTABLE (with `file_sync`, FILE_SYNC); `written` is what the
  // server took, and `verifier` (when given) receives the write verifier it answered.
  uint32_t Write(const File& file, uint64_t offset, const std::string& data, uint32_t* written,
                 bool file_sync = false, uint64_t* verifier = nullptr);
  // COMMIT of the whole file; `verifier` (when given) receives the write verifier it answered.
  uint32_t Commit(const File& file, uint64_t* verifier = nullptr);
  uint32_t Read(const File& file, uint64_t offset, uint32_t count, std::string* data, bool* eof);
  // The open of `file`'s handle that this client held before the server restarted (OPEN with
  // CLAIM_PREVIOUS, during the server's grace period); its new open state goes to `file`.
  uint32_t ReclaimOpen(File* file);
  // A write lock (with `write` false, a read lock) on [offset, offset + length) (with `reclaim`,
  // one held before the server restarted), LOCKT of this client's owner on it, and LOCKU.
  uint32_t Lock(File* file, uint64_t offset, uint64_t length, bool reclaim = false,
                bool write = true);
  // How a LOCK asks: a blocking lock (READW_LT/WRITEW_LT, which the server may queue when it
  // answers NFS4ERR_DENIED) or a plain one, of which mode, and the lock owner: this client's own
  // with `owner_suffix` appended (a new lock owner from the open state unless `file` holds a lock
  // of that owner).
  struct LockHow {
    bool blocking = false;
    std::string owner_suffix;
    bool reclaim = false;
    bool write = true;
  };
  uint32_t Lock(File* file, uint64_t offset, uint64_t length, const LockHow& how);
  // LOCK by the lock owner of `file`'s lock state (which must exist): an upgrade, downgrade or
  // extension of its locks.
  uint32_t ChangeLock(File* file, uint64_t offset, uint64_t length, bool write);
  uint32_t TestLock(const File& file, uint64_t offset, uint64_t length, bool write = true);
  uint32_t Unlock(File* file, uint64_t offset, uint64_t length);
  // ALLOCATE (or with `deallocate`, DEALLOCATE) of [offset, offset + length) under the open
  // state of `file`; NFSv4.2.
  uint32_t Allocate(const File& file, uint64_t offset, uint64_t length, bool deallocate);
  uint32_t CloseFile(File* file);

  // CREATE of a directory (mode 0755) or, with `link_text`, of a symbolic link.
  uint32_t Create(const std::string& path, const std::string* link_text);
  uint32_t Remove(const std::string& path);
  // RENAME of `from` to `to` in the directory `dir`.
  uint32_t Rename(const std::string& dir, const std::string& from, const std::string& to) {
    return Rename(dir, from, dir, to);
  }
  // RENAME of `from` in the directory `from_dir` to `to` in the directory `to_dir`.
  uint32_t Rename(const std::string& from_dir, const std::string& from, const std::string& to_dir,
                  const std::string& to);
  // LINK: `path` becomes another name of `existing`.
  uint32_t Link(const std::string& existing, const std::string& path);
  // READDIR up to the end of the listing, in as many calls (`calls`) as the server needs.
  uint32_t ReadDir(const std::string& path, std::vector<std::string>* names, int* calls);

  // `name` without a namespace prefix, as NFS clients send it.
  uint32_t SetXattr(const std::string& path, const std::string& name, const std::string& value);
  uint32_t GetXattr(const std::string& path, const std::string& name, std::string* value);
  uint32_t ListXattrs(const std::string& path, std::vector<std::string>* names);
  uint32_t RemoveXattr(const std::string& path, const std::string& name);
  uint32_t ReadLink(const std::string& path, std::string* text);

  // ---- Attributes and raw operations by file handle.

  // The file handle of `path` (PUTROOTFH, LOOKUPs, GETFH).
  uint32_t LookupHandle(const std::string& path, std::string* handle);
  // GETATTR of the attributes in `mask`; `out` holds what the server answered.
  uint32_t GetAttrs(const std::string& handle, const std::vector<uint32_t>& mask, Attributes* out);
  // VERIFY (or with `negate` NVERIFY) of `attributes`: NFS4_OK when they match (NVERIFY:
  // when they differ), else NFS4ERR_NOT_SAME (NVERIFY: NFS4ERR_SAME) or another error.
  uint32_t Verify(const std::string& handle, const Attributes& attributes, bool negate);
  // SETATTR of `attributes` under `stateid` (16 bytes).
  uint32_t SetAttrs(const std::string& handle, const std::string& stateid,
                    const Attributes& attributes);
  // One READDIR call from cookie 0 asking for the attributes in `mask`, with the given limits;
  // the entries of that one answer.
  uint32_t ReadDirAttrs(const std::string& path, const std::vector<uint32_t>& mask,
                        uint32_t dircount, uint32_t maxcount, std::vector<DirEntry>* entries);
  // CREATE of a special file: `type` 3 block device, 4 character device (with `major` and
  // `minor`), 6 socket, 7 FIFO; mode 0644.
  uint32_t CreateNode(const std::string& path, uint32_t type, uint32_t major, uint32_t minor);
  // One compound: WRITE of `data` at `offset`, UNSTABLE, under `stateid`, then two GETATTR of the
  // size, whose answers go to `sizes`.
  uint32_t WriteThenSizes(const std::string& handle, const std::string& stateid, uint64_t offset,
                          const std::string& data, uint32_t* written, uint64_t sizes[2]);
  // READ by handle under `stateid`.
  uint32_t ReadHandle(const std::string& handle, const std::string& stateid, uint64_t offset,
                      uint32_t count, std::string* data, bool* eof);

  // RENEW of this client's lease (NFSv4.0).
  uint32_t Renew();

  void Close();
  // Ends the connection without ending the session or the client id, as a client that went away
  // does: its state stays until its lease expires.
  void Abandon();
  // The client id the server gave at Connect.
  uint64_t client_id() const { return client_id_; }

  const std::string& error() const { return error_; }

  // How long a call waits for its answer (DefaultCallTimeoutMs() unless set); a call without one
  // is a transport error and leaves the connection unusable (a late answer may still arrive on it).
  void set_call_timeout_ms(int timeout_ms) { call_timeout_ms_ = timeout_ms; }
  // A minute; four in a program built with a sanitizer, whose host runs the sanitized module too
  // (there a READDIR that makes the host read a directory of 2,000 entries took more than 30 s on
  // a loaded 2-core machine).
  static int DefaultCallTimeoutMs();
  // Sends every call as RPC record fragments of at most `bytes` each (0: one fragment), as some
  // clients do; a server receives each fragment into a buffer of its own.
  void set_record_fragment_bytes(size_t bytes) { fragment_bytes_ = bytes; }
  // How long the answer to the last call took to arrive once the socket had taken the call's
  // last byte, in milliseconds; -1 when no answer came. For a call of many MiB this leaves out
  // its way to the server, after which the server's bounds begin.
  int64_t last_answer_after_send_ms() const { return last_answer_after_send_ms_; }

  // "NFS4_OK", "NFS4ERR_NOENT", ... ("NFS4ERR_<number>" for the rarer ones).
  static std::string StatusName(uint32_t status);

 private:
  class Encoder;
  class Decoder;

  // Sends one COMPOUND and returns its reply's body (after the RPC header). False with error_ set
  // when there is no decodable reply.
  bool Call(const std::vector<uint8_t>& compound, uint32_t op_count, std::vector<uint8_t>* reply);
  // SEQUENCE, then PUTROOTFH and a LOOKUP per component of `path` (nothing for ""), or PUTFH of
  // `handle` when `path` is null, then the `op_count` operations of `ops`. Returns the status of
  // the first failed operation; on success `body_offset` is where the first of `ops` results'
  // bodies begins in `reply` (each later one is preceded by its operation and status).
  uint32_t Compound(const std::string* path, const std::string& handle,
                    const std::vector<uint8_t>& ops, uint32_t op_count, std::vector<uint8_t>* reply,
                    size_t* body_offset);
  // PUTROOTFH and a LOOKUP per component of `path`; returns how many operations it added.
  static uint32_t EncodePath(const std::string& path, Encoder* ops);
  uint32_t PathCall(const std::string& path, const std::vector<uint8_t>& op,
                    std::vector<uint8_t>* reply, size_t* body_offset) {
    return Compound(&path, "", op, 1, reply, body_offset);
  }
  // The same, for an operation whose result has no body the caller reads.
  uint32_t PathCall(const std::string& path, const std::vector<uint8_t>& op) {
    std::vector<uint8_t> reply;
    size_t body_offset = 0;
    return PathCall(path, op, &reply, &body_offset);
  }
  uint32_t HandleCall(const std::string& handle, const std::vector<uint8_t>& op) {
    std::vector<uint8_t> reply;
    size_t body_offset = 0;
    return HandleCall(handle, op, &reply, &body_offset);
  }
  uint32_t HandleCall(const std::string& handle, const std::vector<uint8_t>& op,
                      std::vector<uint8_t>* reply, size_t* body_offset) {
    return Compound(nullptr, handle, op, 1, reply, body_offset);
  }
  // PathCall of `op`, whose result is one opaque value (`name` names the operation in errors).
  uint32_t OpaqueCall(const std::string& path, const std::vector<uint8_t>& op, const char* name,
                      std::string* result);
  // Compound of the one operation `op` (by `path`, or by `handle` when `path` is null), whose
  // result's body `decode` reads; an answer too short for it is a transport error (`name` names
  // the operation in the error).
  uint32_t DecodedCall(const std::string* path, const std::string& handle,
                       const std::vector<uint8_t>& op, const char* name,
                       const std::function<void(Decoder*)>& decode);
  // HandleCall of `op`, whose result begins with a stateid, which goes to `stateid` (`name` names
  // the operation in errors).
  uint32_t StateidCall(const std::string& handle, const std::vector<uint8_t>& op, const char* name,
                       std::string* stateid);
  // OPEN's arguments up to its open type: access read and write, no delegation, deny nothing,
  // this client's owner.
  void EncodeOpenHead(Encoder* ops) const { EncodeOpenHead(OpenHow(), ops); }
  // The same with the access and owner of `how`.
  void EncodeOpenHead(const OpenHow& how, Encoder* ops) const;
  // OPEN of `name` in the current directory as `how` says, then GETFH.
  void EncodeOpen(const OpenHow& how, const std::string& name, Encoder* ops) const;
  // The results of EncodeOpen, from after OPEN's status: the open state and handle go to `file`.
  uint32_t DecodeOpen(Decoder* body, File* file);
  // The owner of this client's opens and locks: the same for every instance of one client owner
  // (set_owner), so that a reclaim names the owner that held the state.
  std::string Owner() const;
  // The verifier and the client owner that EXCHANGE_ID and SETCLIENTID send (set_owner's, or a
  // name of this client alone).
  void EncodeClientOwner(Encoder* ops) const;
  // NFSv4.0: SETCLIENTID and SETCLIENTID_CONFIRM on the connected socket.
  uint32_t SetClientId();
  // NFSv4.0: OPEN_CONFIRM of the open of a new open owner.
  uint32_t OpenConfirm(File* file);
  // The sequence id the next call of `owner` sends (always 0 in sessions, which keep order), and
  // its advance after a call answered `status` (a server takes no sequence id from calls it
  // refused for their state or their encoding).
  uint32_t Seqid(const std::string& owner) const;
  void Advance(const std::string& owner, uint32_t status);
  // The key of a lock owner among the counts (an open owner of the same name is another owner).
  static std::string LockKey(const std::string& lock_owner) { return "lock " + lock_owner; }

  uint32_t minor_version_;
  uint32_t uid_;
  uint32_t gid_;
  int fd_ = -1;
  uint32_t xid_ = 0;
  uint64_t client_id_ = 0;
  std::string owner_;
  uint64_t verifier_ = 0;
  uint8_t session_id_[16] = {};
  bool have_session_ = false;
  uint32_t sequence_id_ = 1;
  std::map<std::string, uint32_t> seqids_;
  // Whether the last OPEN's answer asked for an OPEN_CONFIRM (NFSv4.0).
  bool open_needs_confirm_ = false;
  int call_timeout_ms_ = DefaultCallTimeoutMs();
  size_t fragment_bytes_ = 0;
  int64_t last_answer_after_send_ms_ = -1;
  std::string error_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_REAL_HOST_NFS4_CLIENT_H_
