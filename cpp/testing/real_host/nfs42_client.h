// Nfs42Client: the smallest NFSv4.2 client that sets, reads, lists and removes a file's
// extended attributes (the xattr operations that NFSv4.2 added) and reads symbolic links, for
// end-to-end sessions against a real NFS server. Debian 12's libnfs speaks NFSv4.0 only, has
// none of the xattr operations, and reads past its own buffer on an NFSv4 READLINK.
//
// It speaks ONC RPC over one TCP connection with AUTH_SYS credentials: EXCHANGE_ID,
// CREATE_SESSION and RECLAIM_COMPLETE at Connect, then one SEQUENCE compound per call on slot 0,
// DESTROY_SESSION and DESTROY_CLIENTID at Close. Every call has a time-out; an answer it cannot
// decode is an error, never a crash.
//
// Thread-safety: one thread at a time.

#ifndef NORVANE_TESTING_REAL_HOST_NFS42_CLIENT_H_
#define NORVANE_TESTING_REAL_HOST_NFS42_CLIENT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace norvane::testing {

class Nfs42Client {
 public:
  // NFSv4 status codes the sessions name.
  static constexpr uint32_t kOk = 0;
  static constexpr uint32_t kNotSupported = 10004;  // NFS4ERR_NOTSUPP
  static constexpr uint32_t kNoXattr = 10095;       // NFS4ERR_NOXATTR
  // Not an NFS status: the call did not get an answer that could be decoded.
  static constexpr uint32_t kTransportError = 0xffffffff;

  Nfs42Client(uint32_t uid, uint32_t gid) : uid_(uid), gid_(gid) {}
  // Close.
  ~Nfs42Client();
  Nfs42Client(const Nfs42Client&) = delete;
  Nfs42Client& operator=(const Nfs42Client&) = delete;

  // Connects to 127.0.0.1:`port` and opens a session. The NFS status of the first operation that
  // failed, kOk on success; `error()` says more.
  uint32_t Connect(int port);

  // `path`: components below the server's root ("/export/dir/file"). `name` without a namespace
  // prefix, as NFS clients send it.
  uint32_t SetXattr(const std::string& path, const std::string& name, const std::string& value);
  uint32_t GetXattr(const std::string& path, const std::string& name, std::string* value);
  uint32_t ListXattrs(const std::string& path, std::vector<std::string>* names);
  uint32_t RemoveXattr(const std::string& path, const std::string& name);
  uint32_t ReadLink(const std::string& path, std::string* text);

  void Close();

  const std::string& error() const { return error_; }

  // "NFS4_OK", "NFS4ERR_NOENT", ... ("NFS4ERR_<number>" for the rarer ones).
  static std::string StatusName(uint32_t status);

 private:
  class Encoder;
  class Decoder;

  // Sends one COMPOUND of minor version 2 and returns its reply's body (after the RPC header).
  // False with error_ set when there is no decodable reply.
  bool Call(const std::vector<uint8_t>& compound, uint32_t op_count, std::vector<uint8_t>* reply);
  // SEQUENCE, PUTROOTFH and a LOOKUP per component of `path` (none for ""), then `op`; the
  // status of the first failed operation, and on success where the result of `op` begins in
  // `reply`.
  uint32_t PathCall(const std::string& path, const std::vector<uint8_t>& op,
                    std::vector<uint8_t>* reply, size_t* body_offset);

  uint32_t uid_;
  uint32_t gid_;
  int fd_ = -1;
  uint32_t xid_ = 0;
  uint64_t client_id_ = 0;
  uint8_t session_id_[16] = {};
  bool have_session_ = false;
  uint32_t sequence_id_ = 1;
  std::string error_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_REAL_HOST_NFS42_CLIENT_H_
