/*
 * Talks NFSv4 to a server over one TCP connection, with XDR and RPC written out by hand. An
 * operation encodes its arguments with an Encoder; Compound() puts SEQUENCE and the file handle in
 * front, Call() wraps that in an RPC message, sends it and collects the answer, and a Decoder
 * reads the results from the offset Compound() found. Connect() has to come first: it sets the
 * client id, and for minor versions above 0 the session and its sequence id, which later calls
 * use. NFSv4.0 instead counts a sequence id per open or lock owner. Calls run one at a time, and
 * failures leave a text in error_.
 */
#include "testing/real_host/nfs4_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

namespace norvane::testing {

namespace {

constexpr uint32_t kNfsProgram = 100003;
constexpr uint32_t kCompound = 1;
// Bigger answers are not ours to decode.
constexpr uint32_t kMaxReply = 4u << 20;

// Operation numbers as they stand on the wire. A result in the answer repeats the number of its
// operation, which is what NextResult() compares.
enum Op : uint32_t {
  kClose = 4,
  kCommit = 5,
  kCreate = 6,
  kGetAttr = 9,
  kGetFh = 10,
  kLink = 11,
  kLock = 12,
  kLockT = 13,
  kLockU = 14,
  kLookup = 15,
  kNVerify = 17,
  kOpen = 18,
  kOpenConfirm = 20,
  kPutFh = 22,
  kRead = 25,
  kReadDir = 26,
  kWrite = 38,
  kPutRootFh = 24,
  kReadLink = 27,
  kRemove = 28,
  kRename = 29,
  kRenew = 30,
  kRestoreFh = 31,
  kSaveFh = 32,
  kSetAttr = 34,
  kSetClientId = 35,
  kSetClientIdConfirm = 36,
  kVerify = 37,
  kExchangeId = 42,
  kCreateSession = 43,
  kDestroySession = 44,
  kSequence = 53,
  kDestroyClientId = 57,
  kReclaimComplete = 58,
  kAllocate = 59,
  kDeallocate = 62,
  kGetXattr = 72,
  kSetXattr = 73,
  kListXattrs = 74,
  kRemoveXattr = 75,
};

}  // namespace

// XDR encoding into a growing buffer.
class Nfs4Client::Encoder {
 public:
  // XDR is big-endian, so the value is swapped to network order before its bytes are appended.
  void U32(uint32_t value) {
    const uint32_t net = htonl(value);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&net);
    data_.insert(data_.end(), bytes, bytes + 4);
  }
  // XDR sends the high half first: 0x0000000100000002 goes out as the words 1 and 2.
  void U64(uint64_t value) {
    U32(static_cast<uint32_t>(value >> 32));
    U32(static_cast<uint32_t>(value));
  }
  // Adds bytes without a length and pads with zeros to the next multiple of 4, as XDR demands. For
  // 5 bytes the padding is (4 - 1) % 4 = 3; for 8 it is (4 - 0) % 4 = 0, which is why the second
  // modulo is there.
  void Fixed(const void* bytes, size_t size) {
    const auto* begin = static_cast<const uint8_t*>(bytes);
    data_.insert(data_.end(), begin, begin + size);
    data_.resize(data_.size() + (4 - size % 4) % 4, 0);
  }
  void Opaque(const std::string& text) {
    U32(static_cast<uint32_t>(text.size()));
    Fixed(text.data(), text.size());
  }
  // Adds bytes that are XDR already, so there is neither a length nor padding.
  void Append(const std::vector<uint8_t>& more) {
    data_.insert(data_.end(), more.begin(), more.end());
  }
  std::vector<uint8_t>& data() { return data_; }

 private:
  std::vector<uint8_t> data_;
};

// XDR decoding that turns every overrun into a failed state instead of a read past the end.
class Nfs4Client::Decoder {
 public:
  // Starts at `offset`, so that a caller can go straight to the result body that Compound()
  // located in the reply.
  Decoder(const std::vector<uint8_t>& data, size_t offset) : data_(data), offset_(offset) {}
  // Gives 0 after an overrun. Since 0 also reads as NFS4_OK, "false" or "end of list", callers
  // have to look at ok() before they believe a value.
  uint32_t U32() {
    if (!Has(4)) return 0;
    uint32_t net;
    memcpy(&net, data_.data() + offset_, 4);
    offset_ += 4;
    return ntohl(net);
  }
  uint64_t U64() {
    // The high half is read in a statement of its own: within one expression C++ leaves open which
    // operand of | is evaluated first, and the halves could be swapped.
    const uint64_t high = U32();
    return (high << 32) | U32();
  }
  // Leaves `out` untouched on an overrun. The padding is stepped over without a check; if it is
  // missing, the offset lies past the end and the next read fails in Has().
  void Fixed(void* out, size_t size) {
    if (!Has(size)) return;
    memcpy(out, data_.data() + offset_, size);
    offset_ += size + (4 - size % 4) % 4;
  }
  std::string Opaque() {
    const uint32_t size = U32();
    // The length comes from the server and can claim up to 4 GiB, so it is compared with the bytes
    // at hand before a string of that size is made.
    if (!Has(size)) return "";
    std::string text(reinterpret_cast<const char*>(data_.data() + offset_), size);
    offset_ += size + (4 - size % 4) % 4;
    return text;
  }
  // Moves by exactly `size` bytes and adds no padding, unlike Fixed() and Opaque(); callers pass
  // multiples of 4.
  void Skip(size_t size) {
    if (Has(size)) offset_ += size;
  }
  bool ok() const { return ok_; }
  size_t offset() const { return offset_; }

 private:
  bool Has(size_t size) {
    // Written with a subtraction because offset_ + size could wrap around; the test before it
    // keeps data_.size() - size from going below zero. One failure sticks: ok_ is not set back, so
    // a single ok() after a run of reads covers them all.
    if (ok_ && size <= data_.size() && offset_ <= data_.size() - size) return true;
    ok_ = false;
    return false;
  }

  // A reference, not a copy: the buffer has to outlive the decoder, so a temporary vector must not
  // be passed in.
  const std::vector<uint8_t>& data_;
  size_t offset_;
  bool ok_ = true;
};

// This also ends the client on the server when a session is open, and may wait for two answers.
// After Abandon() there is nothing left to end.
Nfs4Client::~Nfs4Client() {
  Close();
}

// Gives a status the name printed in results. A code that is not in the table keeps its number:
// 10036 becomes "NFS4ERR_10036".
std::string Nfs4Client::StatusName(uint32_t status) {
  static const std::map<uint32_t, std::string> kNames = {
      {0, "NFS4_OK"},
      {1, "NFS4ERR_PERM"},
      {2, "NFS4ERR_NOENT"},
      {5, "NFS4ERR_IO"},
      {13, "NFS4ERR_ACCESS"},
      {17, "NFS4ERR_EXIST"},
      {20, "NFS4ERR_NOTDIR"},
      {22, "NFS4ERR_INVAL"},
      {28, "NFS4ERR_NOSPC"},
      {70, "NFS4ERR_STALE"},
      {10001, "NFS4ERR_BADHANDLE"},
      {10008, "NFS4ERR_DELAY"},
      {10009, "NFS4ERR_SAME"},
      {10027, "NFS4ERR_NOT_SAME"},
      {10032, "NFS4ERR_ATTRNOTSUPP"},
      {66, "NFS4ERR_NOTEMPTY"},
      {10004, "NFS4ERR_NOTSUPP"},
      {10010, "NFS4ERR_DENIED"},
      {10011, "NFS4ERR_EXPIRED"},
      {10013, "NFS4ERR_GRACE"},
      {10017, "NFS4ERR_CLID_INUSE"},
      {10022, "NFS4ERR_STALE_CLIENTID"},
      {10023, "NFS4ERR_STALE_STATEID"},
      {10024, "NFS4ERR_OLD_STATEID"},
      {10025, "NFS4ERR_BAD_STATEID"},
      {10026, "NFS4ERR_BAD_SEQID"},
      {10033, "NFS4ERR_NO_GRACE"},
      {10043, "NFS4ERR_LOCK_NOTSUPP"},
      {10044, "NFS4ERR_OP_ILLEGAL"},
      {10052, "NFS4ERR_BADSESSION"},
      {10063, "NFS4ERR_SEQ_MISORDERED"},
      {10078, "NFS4ERR_DEADSESSION"},
      {10087, "NFS4ERR_DELEG_REVOKED"},
      {10095, "NFS4ERR_NOXATTR"},
      {10096, "NFS4ERR_XATTR2BIG"},
      {10097, "NFS4ERR_MINOR_VERS_MISMATCH"},
      {kTransportError, "no answer"},
  };
  const auto found = kNames.find(status);
  if (found != kNames.end()) return found->second;
  return "NFS4ERR_" + std::to_string(status);
}

// Sanitizer builds run much slower and get four times the wait. GCC announces them with macros,
// Clang through __has_feature. The latter is tested in a nested #if, because a preprocessor
// without __has_feature could not parse its use in the same condition as the defined() test.
int Nfs4Client::DefaultCallTimeoutMs() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 240000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return 240000;
#else
  return 60000;
#endif
#else
  return 60000;
#endif
}

uint32_t Nfs4Client::Connect(const std::string& server, int port, bool reclaim) {
  // An earlier connection is ended first; otherwise its descriptor would be lost when fd_ is
  // overwritten, and its session would stay on the server.
  Close();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, server.c_str(), &address.sin_addr) != 1) {
    error_ = "connect: \"" + server + "\" is not an IPv4 address";
    return kTransportError;
  }
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // The text is made from errno before Close(), whose own system calls may change errno. Close()
    // sends nothing here, as have_session_ is still false, so it does not overwrite error_ either.
    error_ = std::string("connect: ") + strerror(errno);
    Close();
    return kTransportError;
  }
  // A call goes out in several sends (one per record fragment): with Nagle's algorithm each send
  // after the first waited for the server's delayed acknowledgement of the one before, about
  // 40 ms per call in fragments.
  const int no_delay = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof(no_delay));
  // Minor version 0 knows no sessions: the client id comes from SETCLIENTID, and have_session_
  // stays false.
  if (minor_version_ == 0) return SetClientId();

  // EXCHANGE_ID: a client owner of our own, no state protection, no implementation id.
  Encoder exchange;
  exchange.U32(kExchangeId);
  EncodeClientOwner(&exchange);
  exchange.U32(0x00010000);  // EXCHGID4_FLAG_USE_NON_PNFS
  exchange.U32(0);           // SP4_NONE
  exchange.U32(0);           // no implementation id
  std::vector<uint8_t> reply;
  // EXCHANGE_ID and CREATE_SESSION travel alone in their compounds, because there is no session
  // yet that a SEQUENCE could name. That is why they use Call() and not Compound(), and step over
  // the compound's header (status, tag, number of results) themselves.
  if (!Call(exchange.data(), 1, &reply)) return kTransportError;
  Decoder exchanged(reply, 0);
  exchanged.U32();  // compound status
  exchanged.Opaque();
  exchanged.U32();
  exchanged.U32();  // op
  // An answer that ends before this word reads as 0 and passes for success here; the ok() check
  // below catches it.
  uint32_t status = exchanged.U32();
  if (status != kOk) {
    error_ = "EXCHANGE_ID: " + StatusName(status);
    return status;
  }
  client_id_ = exchanged.U64();
  // CREATE_SESSION has to carry this number, which the server uses to tell a new request from a
  // repeated one.
  const uint32_t create_sequence = exchanged.U32();
  if (!exchanged.ok()) {
    error_ = "EXCHANGE_ID: short answer";
    return kTransportError;
  }

  // CREATE_SESSION: one slot, no back channel.
  Encoder create;
  create.U32(kCreateSession);
  create.U64(client_id_);
  create.U32(create_sequence);
  create.U32(0);  // flags
  // The same limits are asked for twice, first for the fore channel and then for the back channel.
  // Sixteen operations bound the depth of paths: an Open() needs SEQUENCE, PUTROOTFH, OPEN and
  // GETFH, which leaves 12 LOOKUPs for the parent directory.
  for (int channel = 0; channel < 2; ++channel) {
    create.U32(0);         // header padding
    create.U32(2u << 20);  // largest request (a WRITE of 1 MiB with its header)
    create.U32(2u << 20);  // largest answer
    create.U32(8192);      // largest cached answer
    create.U32(16);        // operations per compound
    create.U32(1);         // slots
    create.U32(0);         // no RDMA
  }
  create.U32(0x40000000);  // callback program
  create.U32(1);           // one callback security flavour:
  create.U32(0);           // AUTH_NONE
  if (!Call(create.data(), 1, &reply)) return kTransportError;
  Decoder created(reply, 0);
  created.U32();
  created.Opaque();
  created.U32();
  created.U32();
  status = created.U32();
  if (status != kOk) {
    error_ = "CREATE_SESSION: " + StatusName(status);
    return status;
  }
  created.Fixed(session_id_, sizeof(session_id_));
  if (!created.ok()) {
    error_ = "CREATE_SESSION: short answer";
    return kTransportError;
  }
  // From here on Close() has a session to destroy. This and the first sequence id of the slot, 1,
  // must be set before ReclaimComplete(), which is already a call within the session.
  have_session_ = true;
  sequence_id_ = 1;
  // With `reclaim` the caller gets its old opens and locks back first and calls ReclaimComplete()
  // afterwards; once that was sent, the server refuses further reclaims.
  return reclaim ? kOk : ReclaimComplete();
}

// Tells the server that this client has nothing more to reclaim. NFSv4.1 expects it from new
// clients too: before it, an ordinary OPEN may be answered with NFS4ERR_GRACE.
uint32_t Nfs4Client::ReclaimComplete() {
  Encoder reclaim;
  reclaim.U32(kReclaimComplete);
  reclaim.U32(0);  // the whole client, not one file system
  std::vector<uint8_t> reply;
  size_t offset = 0;
  const uint32_t status = PathCall("", reclaim.data(), &reply, &offset);
  if (status != kOk) error_ = "RECLAIM_COMPLETE: " + StatusName(status);
  return status;
}

// Drops the connection without a word to the server, as a crashed client would: opens and locks
// stay there until the lease runs out. Clearing have_session_ keeps a later Close() from
// destroying the session.
void Nfs4Client::Abandon() {
  have_session_ = false;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void Nfs4Client::Close() {
  // The session goes before the client id, since a server refuses to destroy a client id that
  // still has sessions. The outcomes are ignored, because the connection is closed either way.
  // Without a session, as in NFSv4.0, just the socket is closed and the server keeps its state
  // until the lease ends.
  if (fd_ >= 0 && have_session_) {
    std::vector<uint8_t> reply;
    Encoder destroy_session;
    destroy_session.U32(kDestroySession);
    destroy_session.Fixed(session_id_, sizeof(session_id_));
    Call(destroy_session.data(), 1, &reply);
    Encoder destroy_client;
    destroy_client.U32(kDestroyClientId);
    destroy_client.U64(client_id_);
    Call(destroy_client.data(), 1, &reply);
  }
  have_session_ = false;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Sends one compound of `op_count` operations and waits for its answer. On success `reply` begins
// with the compound's status, the RPC header being cut off. False means there is no usable answer,
// with the reason in error_; the status of the compound itself is not looked at here.
bool Nfs4Client::Call(const std::vector<uint8_t>& ops, uint32_t op_count,
                      std::vector<uint8_t>* reply) {
  if (fd_ < 0) {
    error_ = "not connected";
    return false;
  }
  // Stays at -1 when the call fails, so that the time of an earlier call is not taken for this
  // one's.
  last_answer_after_send_ms_ = -1;
  const uint32_t xid = ++xid_ + (static_cast<uint32_t>(getpid()) << 16);
  Encoder call;
  call.U32(0);  // in place of the record marks, which go with the fragments below
  call.U32(xid);
  call.U32(0);  // CALL
  call.U32(2);  // RPC version
  call.U32(kNfsProgram);
  call.U32(4);
  call.U32(kCompound);
  Encoder credentials;
  credentials.U32(0);  // stamp
  credentials.Opaque("norvane-session");
  credentials.U32(uid_);
  credentials.U32(gid_);
  credentials.U32(0);  // no further groups
  call.U32(1);         // AUTH_SYS
  // The credentials are an opaque of their own inside the call, with their own length, so they are
  // encoded separately first.
  call.Opaque(std::string(credentials.data().begin(), credentials.data().end()));
  call.U32(0);  // verifier: AUTH_NONE
  call.U32(0);
  call.Opaque("");  // tag
  call.U32(minor_version_);
  call.U32(op_count);
  call.Append(ops);
  // The call as record fragments of at most fragment_bytes_ each (one without a limit), each
  // sent on its own.
  const std::vector<uint8_t>& body = call.data();
  // The four placeholder bytes do not count as part of the message. With fragment_bytes_ = 40 and
  // a message of 100 bytes the loop sends 40, 40 and 20 bytes under the marks 0x28, 0x28 and
  // 0x80000014: the high bit marks the last fragment, the other 31 bits are its size.
  const size_t fragment = fragment_bytes_ > 0 ? fragment_bytes_ : body.size() - 4;
  for (size_t start = 4; start < body.size();) {
    const size_t size = std::min(fragment, body.size() - start);
    const bool last = start + size == body.size();
    std::vector<uint8_t> out(4 + size);
    const uint32_t mark = htonl((last ? 0x80000000u : 0) | static_cast<uint32_t>(size));
    memcpy(out.data(), &mark, 4);
    memcpy(out.data() + 4, body.data() + start, size);
    for (size_t sent = 0; sent < out.size();) {
      // send() may take just a part of the buffer, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the server into an error return instead of a SIGPIPE that would end the process.
      const ssize_t n = send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        error_ = std::string("send: ") + strerror(errno);
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    start += size;
  }
  const auto sent_at = std::chrono::steady_clock::now();

  // The reply's record fragments, each with its own mark, up to the last one.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(call_timeout_ms_);
  // Fills `buffer` completely or fails. The deadline is shared by all fragments of the answer, so
  // a server that sends in small pieces cannot stretch the wait.
  auto receive = [&](void* buffer, size_t size) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (size_t got = 0; got < size;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd poll_fd = {fd_, POLLIN, 0};
      // The remaining time is tested before poll(), because a negative timeout would make poll()
      // wait without limit.
      if (left.count() <= 0 || poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) {
        error_ = "no answer within " + std::to_string(call_timeout_ms_ / 1000) + " s";
        return false;
      }
      const ssize_t n = recv(fd_, bytes + got, size - got, 0);
      if (n <= 0) {
        error_ = "connection closed";
        return false;
      }
      got += static_cast<size_t>(n);
    }
    return true;
  };
  std::vector<uint8_t> record;
  for (bool last = false; !last;) {
    uint32_t fragment_mark;
    if (!receive(&fragment_mark, 4)) return false;
    fragment_mark = ntohl(fragment_mark);
    last = (fragment_mark & 0x80000000u) != 0;
    const uint32_t size = fragment_mark & 0x7fffffffu;
    // Checked before the buffer grows: a mark can announce almost 2 GiB, and the sum covers all
    // fragments so far, so many small ones cannot pass the 4 MiB either.
    if (record.size() + size > kMaxReply) {
      error_ = "answer too large";
      return false;
    }
    const size_t start = record.size();
    record.resize(start + size);
    if (!receive(record.data() + start, size)) return false;
  }
  last_answer_after_send_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - sent_at)
                                   .count();
  Decoder header(record, 0);
  const uint32_t reply_xid = header.U32();
  const uint32_t type = header.U32();
  const uint32_t reply_state = header.U32();
  header.U32();  // verifier flavour
  header.Opaque();
  const uint32_t accept_state = header.U32();
  // Accepted means: the xid of this call, message type 1 (REPLY), reply state 0 (accepted) and
  // accept state 0 (success). A late answer to another call fails on its xid.
  if (!header.ok() || reply_xid != xid || type != 1 || reply_state != 0 || accept_state != 0) {
    error_ = "RPC call not accepted (reply " + std::to_string(reply_state) + ", accept " +
             std::to_string(accept_state) + ")";
    return false;
  }
  reply->assign(record.begin() + static_cast<ptrdiff_t>(header.offset()), record.end());
  return true;
}

// Appends the operations that walk from the server's root to `path` and returns how many there
// are, which the caller adds to its operation count. Empty components are passed over: "/a//b"
// gives PUTROOTFH, LOOKUP a and LOOKUP b, so 3, and "/" gives PUTROOTFH alone.
uint32_t Nfs4Client::EncodePath(const std::string& path, Encoder* ops) {
  ops->U32(kPutRootFh);
  uint32_t count = 1;
  for (size_t start = 0; start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      ops->U32(kLookup);
      ops->Opaque(path.substr(start, end - start));
      ++count;
    }
    start = end + 1;
  }
  return count;
}

// Runs `ops` on the object named by `path` or, when that is null, by `handle`. If an operation
// before `ops` or the first of `ops` fails, its status is returned and *body_offset stays as it
// was. Otherwise *body_offset is where the first one's result body begins, and the return value is
// the status of the whole compound, which may be the failure of a later operation.
uint32_t Nfs4Client::Compound(const std::string* path, const std::string& handle,
                              const std::vector<uint8_t>& ops, uint32_t op_count,
                              std::vector<uint8_t>* reply, size_t* body_offset) {
  Encoder all;
  // NFSv4.0 has no sessions.
  const bool sequence = minor_version_ > 0;
  uint32_t count = 0;
  if (sequence) {
    all.U32(kSequence);
    all.Fixed(session_id_, sizeof(session_id_));
    all.U32(sequence_id_);
    all.U32(0);  // slot
    all.U32(0);  // highest slot
    all.U32(0);  // no answer caching
    count = 1;
  }
  if (path == nullptr) {
    all.U32(kPutFh);
    all.Opaque(handle);
    ++count;
  } else if (!path->empty()) {
    // An empty path puts no file-handle operation in front, which suits operations on the client
    // itself such as SETCLIENTID and RENEW. The root directory is named by "/".
    count += EncodePath(*path, &all);
  }
  // The index of the caller's first operation. In a session with the path "a/b" the operations
  // before it are SEQUENCE, PUTROOTFH and two LOOKUPs, so it is 4.
  const uint32_t first_op = count;
  all.Append(ops);
  count += op_count;
  if (!Call(all.data(), count, reply)) return kTransportError;
  Decoder results(*reply, 0);
  const uint32_t compound_status = results.U32();
  results.Opaque();
  const uint32_t answered = results.U32();
  // The results before the first of `ops` have no body but SEQUENCE's; the compound's status is
  // that of its last result.
  for (uint32_t i = 0; i < answered && i <= first_op; ++i) {
    results.U32();  // operation
    const uint32_t status = results.U32();
    if (!results.ok()) {
      error_ = "short answer";
      return kTransportError;
    }
    if (sequence && i == 0 && status == kOk) {
      // The slot's number moves on when SEQUENCE itself succeeded, whatever happens to the
      // operations after it. If SEQUENCE was refused, the server has not used the number up, and
      // the next call must send it again.
      ++sequence_id_;
      // The body of SEQUENCE is the session id (16 bytes) and five words.
      results.Skip(16 + 5 * 4);
    }
    if (status != kOk) return status;
    if (i == first_op) {
      *body_offset = results.offset();
      return compound_status;
    }
  }
  error_ = "answer without the requested operations";
  return kTransportError;
}

// The name under which opens and locks are held. With a configured owner_ it stays the same over
// reconnects and server restarts; otherwise it follows the client id, so two clients do not share
// an owner.
std::string Nfs4Client::Owner() const {
  if (!owner_.empty()) return owner_ + "-owner";
  return "norvane-owner-" + std::to_string(client_id_);
}

namespace {

// Skips to the next result of a compound: checks its operation and returns its status.
uint32_t NextResult(uint32_t op, uint32_t status_if_short, auto* decoder) {
  const uint32_t answered_op = decoder->U32();
  const uint32_t status = decoder->U32();
  if (!decoder->ok() || answered_op != op) return status_if_short;
  return status;
}

}  // namespace

// The part of OPEN that creating, plain and reclaiming opens have in common, up to the open owner.
// The bit 0x0400 is combined with the access: reading and writing (3) goes out as 0x0403 in a
// session and as 3 in NFSv4.0.
void Nfs4Client::EncodeOpenHead(const OpenHow& how, Encoder* ops) const {
  ops->U32(kOpen);
  ops->U32(Seqid(Owner() + how.owner_suffix));
  // No delegation wanted (NFSv4.1 says so; a 4.0 server without a callback path grants none).
  ops->U32(how.access | (minor_version_ > 0 ? 0x0400 : 0));
  ops->U32(how.deny);
  ops->U64(client_id_);
  ops->Opaque(Owner() + how.owner_suffix);
}

// Appends two operations, OPEN and GETFH, which callers have to count. GETFH fetches the handle of
// the opened file, as OPEN's own result does not contain it.
void Nfs4Client::EncodeOpen(const OpenHow& how, const std::string& name, Encoder* ops) const {
  EncodeOpenHead(how, ops);
  if (how.create) {
    ops->U32(1);                     // OPEN4_CREATE
    // GUARDED4 fails with NFS4ERR_EXIST when the name is there already; UNCHECKED4 opens the
    // existing file.
    ops->U32(how.guarded ? 1 : 0);   // GUARDED4 or UNCHECKED4
    Encoder values;
    // Attributes in number order: size (4), mode (33).
    if (how.size >= 0) values.U64(static_cast<uint64_t>(how.size));
    values.U32(how.mode);
    // The mask has two words. With a size it is {0x10, 0x2} and the values take 8 + 4 bytes; with
    // a negative size, meaning none given, it is {0, 0x2} and 4 bytes.
    ops->U32(2);
    ops->U32(how.size >= 0 ? 1u << 4 : 0);
    ops->U32(1u << 1);
    ops->Opaque(std::string(values.data().begin(), values.data().end()));
  } else {
    ops->U32(0);  // OPEN4_NOCREATE
  }
  ops->U32(0);  // CLAIM_NULL
  ops->Opaque(name);
  ops->U32(kGetFh);
}

uint32_t Nfs4Client::Open(const std::string& path, bool create, File* file) {
  OpenHow how;
  how.create = create;
  return Open(path, how, file);
}

// Splits the path at its last slash, since OPEN takes a name within the current directory: "d/e/f"
// walks to "d/e" and opens "f".
uint32_t Nfs4Client::Open(const std::string& path, const OpenHow& how, File* file) {
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  Encoder ops;
  EncodeOpen(how, name, &ops);
  std::vector<uint8_t> reply;
  size_t offset = 0;
  const uint32_t status = Compound(&parent, "", ops.data(), 2, &reply, &offset);
  // (A LOOKUP of the path that failed is counted as the owner's call too.)
  Advance(Owner() + how.owner_suffix, status);
  // A failed OPEN ends the compound; after a good one its result comes first, then GETFH's.
  if (status == kTransportError || offset == 0) return status;
  // A non-zero offset means that OPEN succeeded, even if `status` is an error; that error is then
  // GETFH's, and DecodeOpen() returns it.
  Decoder body(reply, offset);
  const uint32_t decoded = DecodeOpen(&body, file);
  if (decoded != kOk) return decoded;
  // Set before OpenConfirm(), which looks up the owner's sequence id under this name.
  file->open_owner = Owner() + how.owner_suffix;
  if (minor_version_ == 0 && open_needs_confirm_) return OpenConfirm(file);
  return status;
}

// Opens one name two times within a single compound. OPEN makes the file the current object, so
// the directory is saved first and restored before the second OPEN. That makes six operations:
// SAVEFH, OPEN, GETFH, RESTOREFH, OPEN, GETFH. The first failure is returned; by then `first_file`
// may already be filled.
uint32_t Nfs4Client::OpenTwice(const std::string& path, const OpenHow& first,
                               const OpenHow& second, File* first_file, File* second_file) {
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  Encoder ops;
  ops.U32(kSaveFh);
  EncodeOpen(first, name, &ops);
  ops.U32(kRestoreFh);
  EncodeOpen(second, name, &ops);
  std::vector<uint8_t> reply;
  size_t offset = 0;
  const uint32_t status = Compound(&parent, "", ops.data(), 6, &reply, &offset);
  if (status == kTransportError || offset == 0) return status;
  // SAVEFH's result has no body; the first OPEN's follows it.
  Decoder body(reply, offset);
  uint32_t result = NextResult(kOpen, kTransportError, &body);
  if (result == kOk) result = DecodeOpen(&body, first_file);
  if (result == kOk) result = NextResult(kRestoreFh, kTransportError, &body);
  if (result == kOk) result = NextResult(kOpen, kTransportError, &body);
  if (result == kOk) result = DecodeOpen(&body, second_file);
  if (result == kTransportError && !body.ok()) error_ = "OPEN twice: short answer";
  return result;
}

// Reads an OPEN result from just behind its status, and the GETFH result after it. `file` is
// written before the final check, so it counts only when kOk comes back.
uint32_t Nfs4Client::DecodeOpen(Decoder* body_pointer, File* file) {
  Decoder& body = *body_pointer;
  std::string stateid(16, '\0');
  body.Fixed(stateid.data(), 16);
  body.Skip(4 + 8 + 8);  // change information
  open_needs_confirm_ = (body.U32() & 2) != 0;  // OPEN4_RESULT_CONFIRM
  const uint32_t words = body.U32();
  body.Skip(static_cast<size_t>(words) * 4);
  const uint32_t delegation = body.U32();
  // Type 3 (OPEN_DELEGATE_NONE_EXT) says why there is no delegation. Reasons 1 (contention) and 2
  // (resource) are followed by one more word, which must be read or the GETFH result would be
  // looked for 4 bytes too early.
  if (delegation == 3) {
    const uint32_t why = body.U32();
    if (why == 1 || why == 2) body.U32();
  } else if (delegation != 0) {
    error_ = "OPEN: a delegation was granted although none was wanted";
    return kTransportError;
  }
  const uint32_t getfh = NextResult(kGetFh, kTransportError, &body);
  if (getfh != kOk) return getfh;
  file->handle = body.Opaque();
  file->open_stateid = stateid;
  // A fresh open holds no locks; an old lock state would make Lock() go on with it in NFSv4.0.
  file->lock_stateid.clear();
  if (!body.ok()) {
    error_ = "OPEN: short answer";
    return kTransportError;
  }
  return kOk;
}

// The server may take fewer bytes than offered, so callers compare *written with the size of
// `data`.
uint32_t Nfs4Client::Write(const File& file, uint64_t offset, const std::string& data,
                           uint32_t* written, bool file_sync, uint64_t* verifier) {
  Encoder op;
  op.U32(kWrite);
  // Sixteen bytes are read from the string whatever its length, so `file` has to come from a
  // successful open.
  op.Fixed(file.open_stateid.data(), 16);
  op.U64(offset);
  op.U32(file_sync ? 2 : 0);  // FILE_SYNC4 or UNSTABLE4
  op.Opaque(data);
  std::vector<uint8_t> reply;
  size_t body_offset = 0;
  const uint32_t status = HandleCall(file.handle, op.data(), &reply, &body_offset);
  if (status != kOk) return status;
  Decoder body(reply, body_offset);
  *written = body.U32();
  body.U32();  // how stable the data is
  uint64_t answered = 0;
  // The verifier is copied as raw bytes and is good for comparing only. If it differs between an
  // unstable WRITE and the COMMIT, the server has restarted in between and the data may be lost.
  body.Fixed(&answered, sizeof(answered));
  if (verifier != nullptr) *verifier = answered;
  return body.ok() ? kOk : kTransportError;
}

// Offset 0 with count 0 covers the whole file, so COMMIT needs no range from the caller.
uint32_t Nfs4Client::Commit(const File& file, uint64_t* verifier) {
  Encoder op;
  op.U32(kCommit);
  op.U64(0);
  op.U32(0);  // to the end of the file
  std::vector<uint8_t> reply;
  size_t body_offset = 0;
  const uint32_t status = HandleCall(file.handle, op.data(), &reply, &body_offset);
  if (status != kOk) return status;
  Decoder body(reply, body_offset);
  uint64_t answered = 0;
  body.Fixed(&answered, sizeof(answered));
  if (verifier != nullptr) *verifier = answered;
  return body.ok() ? kOk : kTransportError;
}

// Fewer bytes than `count` may come back, also before the end of the file; *eof tells whether the
// end was reached.
uint32_t Nfs4Client::Read(const File& file, uint64_t offset, uint32_t count, std::string* data,
                          bool* eof) {
  Encoder op;
  op.U32(kRead);
  op.Fixed(file.open_stateid.data(), 16);
  op.U64(offset);
  op.U32(count);
  std::vector<uint8_t> reply;
  size_t body_offset = 0;
  const uint32_t status = HandleCall(file.handle, op.data(), &reply, &body_offset);
  if (status != kOk) return status;
  Decoder body(reply, body_offset);
  *eof = body.U32() != 0;
  *data = body.Opaque();
  return body.ok() ? kOk : kTransportError;
}

// Gets an open back after a server restart, during the grace period. The file is named by its
// handle alone, as CLAIM_PREVIOUS takes no name.
uint32_t Nfs4Client::ReclaimOpen(File* file) {
  Encoder op;
  EncodeOpenHead(&op);
  op.U32(0);  // OPEN4_NOCREATE
  op.U32(1);  // CLAIM_PREVIOUS of the current file handle,
  op.U32(0);  // which had no delegation
  const uint32_t status = StateidCall(file->handle, op.data(), "OPEN", &file->open_stateid);
  // Locks are reclaimed one by one after the open; with the old lock state gone, Lock() starts
  // from the new open state.
  if (status == kOk) file->lock_stateid.clear();
  return status;
}

// For operations whose result begins with a state id; what follows it is not read. The answer goes
// to a local string first, so that *stateid keeps its old value when the call fails.
uint32_t Nfs4Client::StateidCall(const std::string& handle, const std::vector<uint8_t>& op,
                                 const char* name, std::string* stateid) {
  std::string answered(16, '\0');
  const uint32_t status = DecodedCall(nullptr, handle, op, name,
                                      [&](Decoder* body) { body->Fixed(answered.data(), 16); });
  if (status == kOk) *stateid = answered;
  return status;
}

// Runs one operation and hands its result body to `decode`, which need not check for overruns:
// that is done here afterwards. On a short answer, whatever `decode` stored is not valid.
uint32_t Nfs4Client::DecodedCall(const std::string* path, const std::string& handle,
                                 const std::vector<uint8_t>& op, const char* name,
                                 const std::function<void(Decoder*)>& decode) {
  std::vector<uint8_t> reply;
  size_t offset = 0;
  const uint32_t status = Compound(path, handle, op, 1, &reply, &offset);
  if (status != kOk) return status;
  Decoder body(reply, offset);
  decode(&body);
  if (!body.ok()) {
    error_ = std::string(name) + ": short answer";
    return kTransportError;
  }
  return kOk;
}

uint32_t Nfs4Client::Lock(File* file, uint64_t offset, uint64_t length, bool reclaim,
                          bool write) {
  LockHow how;
  how.reclaim = reclaim;
  how.write = write;
  return Lock(file, offset, length, how);
}

// Takes a byte-range lock, in NFSv4.0 with two sequence ids. After an OPEN (1) and an OPEN_CONFIRM
// (2), the first LOCK sends 3 for the open owner and 1 for the lock owner. Once it is granted, a
// second LOCK by the same owner sends the lock state and 2. A refused lock leaves the lock state
// in `file` as it was.
uint32_t Nfs4Client::Lock(File* file, uint64_t offset, uint64_t length, const LockHow& how) {
  const std::string lock_owner = Owner() + how.owner_suffix;
  // (In a session every LOCK names its owner anew, which the server matches to the lock it has.)
  const bool new_owner = minor_version_ > 0 || file->lock_stateid.size() != 16 ||
                         file->lock_owner != lock_owner;
  Encoder op;
  op.U32(kLock);
  // READ_LT 1, WRITE_LT 2, READW_LT 3, WRITEW_LT 4
  op.U32((how.write ? 2 : 1) + (how.blocking ? 2 : 0));
  op.U32(how.reclaim ? 1 : 0);
  op.U64(offset);
  op.U64(length);
  if (new_owner) {
    op.U32(1);  // a new lock owner, from the open state:
    op.U32(Seqid(file->open_owner));
    op.Fixed(file->open_stateid.data(), 16);
    op.U32(Seqid(LockKey(lock_owner)));
    op.U64(client_id_);
    op.Opaque(lock_owner);
  } else {
    op.U32(0);  // the owner of the lock `file` holds
    op.Fixed(file->lock_stateid.data(), 16);
    op.U32(Seqid(LockKey(lock_owner)));
  }
  std::string stateid;
  const uint32_t status = StateidCall(file->handle, op.data(), "LOCK", &stateid);
  // A new lock owner's call counts for its open owner; the lock owner's own count begins with
  // the lock it was granted.
  if (new_owner) {
    Advance(file->open_owner, status);
    if (status == kOk) Advance(LockKey(lock_owner), status);
  } else {
    Advance(LockKey(lock_owner), status);
  }
  if (status == kOk) {
    file->lock_stateid = stateid;
    file->lock_owner = lock_owner;
  }
  return status;
}

// Locks through the lock state that `file` already has, a form Lock() does not use within a
// session. The sequence id sent is 0, the same value Seqid() gives in a session.
uint32_t Nfs4Client::ChangeLock(File* file, uint64_t offset, uint64_t length, bool write) {
  if (file->lock_stateid.size() != 16) {
    error_ = "LOCK of an existing lock owner without a lock state";
    return kTransportError;
  }
  Encoder op;
  op.U32(kLock);
  op.U32(write ? 2 : 1);  // WRITE_LT, READ_LT
  op.U32(0);
  op.U64(offset);
  op.U64(length);
  op.U32(0);  // the existing lock owner of the lock state:
  op.Fixed(file->lock_stateid.data(), 16);
  op.U32(0);
  return StateidCall(file->handle, op.data(), "LOCK", &file->lock_stateid);
}

// LOCKT asks whether a lock would be granted, without taking it: NFS4ERR_DENIED reports a
// conflict. It names the owner without a suffix, so locks taken with an owner_suffix count as
// someone else's.
uint32_t Nfs4Client::TestLock(const File& file, uint64_t offset, uint64_t length, bool write) {
  Encoder op;
  op.U32(kLockT);
  op.U32(write ? 2 : 1);  // WRITE_LT, READ_LT
  op.U64(offset);
  op.U64(length);
  op.U64(client_id_);
  op.Opaque(Owner());
  return HandleCall(file.handle, op.data());
}

uint32_t Nfs4Client::Unlock(File* file, uint64_t offset, uint64_t length) {
  if (file->lock_stateid.size() != 16) {
    error_ = "LOCKU without a lock";
    return kTransportError;
  }
  Encoder op;
  op.U32(kLockU);
  // The protocol lets LOCKU name either lock type, so this releases read locks as well.
  op.U32(2);  // WRITE_LT
  op.U32(Seqid(LockKey(file->lock_owner)));
  op.Fixed(file->lock_stateid.data(), 16);
  op.U64(offset);
  op.U64(length);
  std::vector<uint8_t> reply;
  size_t body_offset = 0;
  const uint32_t status = HandleCall(file->handle, op.data(), &reply, &body_offset);
  Advance(LockKey(file->lock_owner), status);
  if (status == kOk) {
    Decoder body(reply, body_offset);
    // The state id changes with every successful LOCKU, and the next LOCK or LOCKU has to present
    // the new one. It stays valid even when no range is locked any more.
    body.Fixed(file->lock_stateid.data(), 16);
  }
  return status;
}

// ALLOCATE and DEALLOCATE take the same arguments, so the operation number alone decides between
// reserving space and punching a hole.
uint32_t Nfs4Client::Allocate(const File& file, uint64_t offset, uint64_t length, bool deallocate) {
  Encoder op;
  op.U32(deallocate ? kDeallocate : kAllocate);
  op.Fixed(file.open_stateid.data(), 16);
  op.U64(offset);
  op.U64(length);
  return HandleCall(file.handle, op.data());
}

// `file` keeps its handle and state ids after the close, but the server no longer accepts the open
// state. The new state id in the answer is not read, as it has no further use.
uint32_t Nfs4Client::CloseFile(File* file) {
  Encoder op;
  op.U32(kClose);
  op.U32(Seqid(file->open_owner));
  op.Fixed(file->open_stateid.data(), 16);
  const uint32_t status = HandleCall(file->handle, op.data());
  Advance(file->open_owner, status);
  return status;
}

// Writes the verifier and the name by which the server knows this client. The same name with the
// same verifier is the same client returning; the same name with another verifier is a client that
// restarted, whose old state the server drops. A configured owner_ therefore sends verifier_,
// while an unnamed client gets a fresh name and the clock.
void Nfs4Client::EncodeClientOwner(Encoder* ops) const {
  const uint64_t verifier =
      owner_.empty()
          ? static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())
          : verifier_;
  ops->Fixed(&verifier, 8);
  if (owner_.empty()) {
    // The owner names this client alone, also among clients that several threads of the session
    // connect at once (the clock alone could give two of them one verifier).
    static std::atomic<uint64_t> clients{0};
    ops->Opaque("norvane-session-" + std::to_string(getpid()) + "-" + std::to_string(verifier) +
                "-" + std::to_string(++clients));
  } else {
    ops->Opaque(owner_);
  }
}

// The NFSv4.0 way to a client id, in two steps: SETCLIENTID returns the id and a verifier, and the
// id is usable once SETCLIENTID_CONFIRM has sent that verifier back.
uint32_t Nfs4Client::SetClientId() {
  Encoder set;
  set.U32(kSetClientId);
  EncodeClientOwner(&set);
  set.U32(0x40000000);         // callback program
  set.Opaque("tcp");           // its network id
  set.Opaque("127.0.0.1.0.0");  // and address: port 0, where nothing listens
  set.U32(1);                  // callback ident
  // Compounds of NFSv4.0 need no session.
  const std::string none;
  std::vector<uint8_t> reply;
  size_t body = 0;
  const uint32_t status = Compound(&none, "", set.data(), 1, &reply, &body);
  if (status != kOk) {
    if (status != kTransportError) error_ = "SETCLIENTID: " + StatusName(status);
    return status;
  }
  Decoder answer(reply, body);
  client_id_ = answer.U64();
  uint8_t confirm_verifier[8];
  answer.Fixed(confirm_verifier, sizeof(confirm_verifier));
  if (!answer.ok()) {
    error_ = "SETCLIENTID: short answer";
    return kTransportError;
  }
  Encoder confirm;
  confirm.U32(kSetClientIdConfirm);
  confirm.U64(client_id_);
  confirm.Fixed(confirm_verifier, sizeof(confirm_verifier));
  std::vector<uint8_t> confirmed;
  size_t offset = 0;
  const uint32_t confirm_status = Compound(&none, "", confirm.data(), 1, &confirmed, &offset);
  if (confirm_status != kOk) error_ = "SETCLIENTID_CONFIRM: " + StatusName(confirm_status);
  // The counts belong to owners under the previous client id; under the new one their sequence ids
  // begin at 1 again.
  seqids_.clear();
  return confirm_status;
}

// An NFSv4.0 server asks for this when it sees an open owner for the first time; until then the
// open state cannot be used. The confirmation returns a new state id, which replaces the one from
// OPEN, and uses up a sequence id of its own.
uint32_t Nfs4Client::OpenConfirm(File* file) {
  Encoder op;
  op.U32(kOpenConfirm);
  op.Fixed(file->open_stateid.data(), 16);
  op.U32(Seqid(file->open_owner));
  const uint32_t status = StateidCall(file->handle, op.data(), "OPEN_CONFIRM", &file->open_stateid);
  Advance(file->open_owner, status);
  if (status != kOk && error_.empty()) error_ = "OPEN_CONFIRM: " + StatusName(status);
  return status;
}

// Keeps the lease alive in NFSv4.0. In a session SEQUENCE does that with each compound, and
// NFSv4.1 has no RENEW.
uint32_t Nfs4Client::Renew() {
  Encoder op;
  op.U32(kRenew);
  op.U64(client_id_);
  const std::string none;
  std::vector<uint8_t> reply;
  size_t offset = 0;
  return Compound(&none, "", op.data(), 1, &reply, &offset);
}

// The number the owner's next call must carry: 1 for an owner not seen yet, and 0 in a session,
// where the server ignores the field.
uint32_t Nfs4Client::Seqid(const std::string& owner) const {
  if (minor_version_ > 0) return 0;
  const auto found = seqids_.find(owner);
  return found == seqids_.end() ? 1 : found->second;
}

// To be called once after each operation that carried Seqid(owner). Errors count as well, since
// the server moves on for them too; a missed or extra step makes the next call fail with
// NFS4ERR_BAD_SEQID.
void Nfs4Client::Advance(const std::string& owner, uint32_t status) {
  // NFS4ERR_STALE_CLIENTID, _STALE_STATEID, _BAD_STATEID, _BAD_SEQID, _BADXDR, _RESOURCE and
  // _NOFILEHANDLE leave the sequence id as it was; so does a call that got no answer.
  static constexpr uint32_t kKept[] = {10022, 10023, 10025, 10026, 10036, 10018, 10020};
  if (minor_version_ > 0 || status == kTransportError ||
      std::find(std::begin(kKept), std::end(kKept), status) != std::end(kKept)) {
    return;
  }
  // An unknown owner is entered with 1, the number just sent, and raised to 2 at once.
  seqids_.emplace(owner, 1).first->second++;
}

uint32_t Nfs4Client::SetXattr(const std::string& path, const std::string& name,
                              const std::string& value) {
  Encoder op;
  op.U32(kSetXattr);
  // Creates the attribute or replaces its value, whichever applies.
  op.U32(0);  // SETXATTR4_EITHER
  op.Opaque(name);
  op.Opaque(value);
  return PathCall(path, op.data());
}

uint32_t Nfs4Client::GetXattr(const std::string& path, const std::string& name,
                              std::string* value) {
  Encoder op;
  op.U32(kGetXattr);
  op.Opaque(name);
  return OpaqueCall(path, op.data(), "GETXATTR", value);
}

// For operations whose whole result is one opaque: a file handle, a link's text or an attribute's
// value.
uint32_t Nfs4Client::OpaqueCall(const std::string& path, const std::vector<uint8_t>& op,
                                const char* name, std::string* result) {
  return DecodedCall(&path, "", op, name, [&](Decoder* body) { *result = body->Opaque(); });
}

uint32_t Nfs4Client::ListXattrs(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  uint64_t cookie = 0;
  // Each call returns a part of the list; a bound on the calls keeps a server that never says
  // "end" from holding the session.
  for (int calls = 0; calls < 1000; ++calls) {
    Encoder op;
    op.U32(kListXattrs);
    op.U64(cookie);
    op.U32(65536);
    std::vector<uint8_t> reply;
    size_t offset = 0;
    const uint32_t status = PathCall(path, op.data(), &reply, &offset);
    if (status != kOk) return status;
    Decoder body(reply, offset);
    // The cookie tells the next call where to go on; 0 started the list.
    cookie = body.U64();
    const uint32_t count = body.U32();
    // The count comes from the server, so the loop also stops at the first overrun instead of
    // running up to four billion times.
    for (uint32_t i = 0; i < count && body.ok(); ++i) names->push_back(body.Opaque());
    const bool end = body.U32() != 0;
    if (!body.ok()) {
      error_ = "LISTXATTRS: short answer";
      return kTransportError;
    }
    if (end) return kOk;
  }
  error_ = "LISTXATTRS: no end of the list after 1000 calls";
  return kTransportError;
}

uint32_t Nfs4Client::RemoveXattr(const std::string& path, const std::string& name) {
  Encoder op;
  op.U32(kRemoveXattr);
  op.Opaque(name);
  return PathCall(path, op.data());
}

uint32_t Nfs4Client::ReadLink(const std::string& path, std::string* text) {
  Encoder op;
  op.U32(kReadLink);
  return OpaqueCall(path, op.data(), "READLINK", text);
}

namespace {

// A split "<dir>/<name>": the directory's path and the name in it.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// Makes a symbolic link when `link_text` is given, otherwise a directory. The text belongs to the
// type and so comes before the name.
uint32_t Nfs4Client::Create(const std::string& path, const std::string* link_text) {
  const auto [dir, name] = SplitPath(path);
  Encoder op;
  op.U32(kCreate);
  if (link_text != nullptr) {
    op.U32(5);  // NF4LNK
    op.Opaque(*link_text);
  } else {
    op.U32(2);  // NF4DIR
  }
  op.Opaque(name);
  op.U32(2);  // attributes: mode (attribute 33)
  op.U32(0);
  op.U32(1u << 1);
  Encoder mode;
  mode.U32(0755);
  op.Opaque(std::string(mode.data().begin(), mode.data().end()));
  return PathCall(dir, op.data());
}

uint32_t Nfs4Client::Remove(const std::string& path) {
  const auto [dir, name] = SplitPath(path);
  Encoder op;
  op.U32(kRemove);
  op.Opaque(name);
  return PathCall(dir, op.data());
}

// RENAME takes the source directory from the saved file handle and the target directory from the
// current one, hence SAVEFH before the walk to `to_dir`. For "d/e" the walk is 3 operations, so 5
// are counted with SAVEFH and RENAME. Once SAVEFH succeeded, Compound() returns the status of the
// last result, which is RENAME's if the walk got through.
uint32_t Nfs4Client::Rename(const std::string& from_dir, const std::string& from,
                            const std::string& to_dir, const std::string& to) {
  Encoder ops;
  ops.U32(kSaveFh);
  const uint32_t lookups = EncodePath(to_dir, &ops);
  ops.U32(kRename);
  ops.Opaque(from);
  ops.Opaque(to);
  std::vector<uint8_t> reply;
  size_t offset = 0;
  return Compound(&from_dir, "", ops.data(), 2 + lookups, &reply, &offset);
}

// LINK works like RENAME here: the existing file is the saved handle, and the directory of the new
// name the current one.
uint32_t Nfs4Client::Link(const std::string& existing, const std::string& path) {
  const auto [dir, name] = SplitPath(path);
  Encoder ops;
  ops.U32(kSaveFh);
  const uint32_t lookups = EncodePath(dir, &ops);
  ops.U32(kLink);
  ops.Opaque(name);
  std::vector<uint8_t> reply;
  size_t offset = 0;
  return Compound(&existing, "", ops.data(), 2 + lookups, &reply, &offset);
}

// Lists a directory over as many calls as the server needs and reports their number in *calls.
// Each call passes on the last entry's cookie and the verifier of the answer before; both are zero
// at the start. After an error `names` holds what had been read so far.
uint32_t Nfs4Client::ReadDir(const std::string& path, std::vector<std::string>* names, int* calls) {
  names->clear();
  *calls = 0;
  uint64_t cookie = 0;
  std::string verifier(8, '\0');
  // A bound on the calls keeps a server that never says "end" from holding the session.
  while (*calls < 100000) {
    Encoder op;
    op.U32(kReadDir);
    op.U64(cookie);
    op.Fixed(verifier.data(), 8);
    op.U32(8192);   // bytes of names and cookies
    op.U32(32768);  // bytes of the whole answer
    op.U32(0);      // no attributes
    std::vector<uint8_t> reply;
    size_t offset = 0;
    uint32_t status = PathCall(path, op.data(), &reply, &offset);
    // NFS4ERR_DELAY: the server could not list within the time it may hold a request (a large
    // directory on a loaded machine); a client sends the call again, a few times here.
    for (int again = 0; status == kDelay && again < 4; ++again) {
      reply.clear();
      offset = 0;
      status = PathCall(path, op.data(), &reply, &offset);
    }
    if (status != kOk) return status;
    ++*calls;
    Decoder body(reply, offset);
    body.Fixed(verifier.data(), 8);
    // Entries come as a chain: a word 1 before each one and a 0 after the last, followed by the
    // end flag. An overrun reads as 0 and ends the loop too, so ok() is checked below.
    while (body.ok() && body.U32() != 0) {
      cookie = body.U64();
      names->push_back(body.Opaque());
      const uint32_t words = body.U32();
      body.Skip(static_cast<size_t>(words) * 4);
      body.Opaque();
    }
    const bool end = body.U32() != 0;
    if (!body.ok()) {
      error_ = "READDIR: short answer";
      return kTransportError;
    }
    if (end) return kOk;
  }
  error_ = "READDIR: no end of the listing";
  return kTransportError;
}

// Attribute n is bit n % 32 of word n / 32: {4, 33} gives {0x10, 0x2}. The order of the numbers
// does not matter, and an empty list gives an empty mask.
std::vector<uint32_t> Nfs4Client::Mask(const std::vector<uint32_t>& attributes) {
  std::vector<uint32_t> mask;
  for (const uint32_t attribute : attributes) {
    if (mask.size() <= attribute / 32) mask.resize(attribute / 32 + 1, 0);
    mask[attribute / 32] |= 1u << (attribute % 32);
  }
  return mask;
}

namespace {

// A bitmap4 and an opaque attribute list: a fattr4.
template <typename Encoder>
void EncodeAttributes(const Nfs4Client::Attributes& attributes, Encoder* out) {
  out->U32(static_cast<uint32_t>(attributes.mask.size()));
  for (const uint32_t word : attributes.mask) out->U32(word);
  out->Opaque(attributes.values);
}

template <typename Decoder>
void DecodeAttributes(Decoder* in, Nfs4Client::Attributes* attributes) {
  const uint32_t words = in->U32();
  attributes->mask.clear();
  // Words beyond any attribute number are read past, not kept.
  for (uint32_t i = 0; i < words && in->ok(); ++i) {
    const uint32_t word = in->U32();
    if (i < 8) attributes->mask.push_back(word);
  }
  attributes->values = in->Opaque();
}

}  // namespace

uint32_t Nfs4Client::LookupHandle(const std::string& path, std::string* handle) {
  Encoder op;
  op.U32(kGetFh);
  return OpaqueCall(path, op.data(), "GETFH", handle);
}

// A server leaves out attributes it does not support, so the mask in `out` may have fewer bits
// than the one asked for and has to be used to read the values.
uint32_t Nfs4Client::GetAttrs(const std::string& handle, const std::vector<uint32_t>& mask,
                              Attributes* out) {
  Encoder op;
  op.U32(kGetAttr);
  op.U32(static_cast<uint32_t>(mask.size()));
  for (const uint32_t word : mask) op.U32(word);
  std::vector<uint8_t> reply;
  size_t body_offset = 0;
  const uint32_t status = HandleCall(handle, op.data(), &reply, &body_offset);
  if (status != kOk) return status;
  Decoder body(reply, body_offset);
  DecodeAttributes(&body, out);
  if (!body.ok()) {
    error_ = "GETATTR: short answer";
    return kTransportError;
  }
  return kOk;
}

// VERIFY succeeds when the attributes match and otherwise gives NFS4ERR_NOT_SAME. With `negate`,
// NVERIFY succeeds when they differ and gives NFS4ERR_SAME when they match.
uint32_t Nfs4Client::Verify(const std::string& handle, const Attributes& attributes,
                            bool negate) {
  Encoder op;
  op.U32(negate ? kNVerify : kVerify);
  EncodeAttributes(attributes, &op);
  return HandleCall(handle, op.data());
}

// `stateid` must hold at least 16 bytes. It matters when the size is set, as the server then
// treats the call like a write under that state.
uint32_t Nfs4Client::SetAttrs(const std::string& handle, const std::string& stateid,
                              const Attributes& attributes) {
  Encoder op;
  op.U32(kSetAttr);
  op.Fixed(stateid.data(), 16);
  EncodeAttributes(attributes, &op);
  return HandleCall(handle, op.data());
}

// Makes one READDIR from the start of the directory, with the caller's limits. Entries that do not
// fit into `maxcount` are not fetched, and kOk does not mean the listing is complete.
uint32_t Nfs4Client::ReadDirAttrs(const std::string& path, const std::vector<uint32_t>& mask,
                                  uint32_t dircount, uint32_t maxcount,
                                  std::vector<DirEntry>* entries) {
  entries->clear();
  Encoder op;
  op.U32(kReadDir);
  op.U64(0);
  const std::string verifier(8, '\0');
  op.Fixed(verifier.data(), 8);
  op.U32(dircount);
  op.U32(maxcount);
  op.U32(static_cast<uint32_t>(mask.size()));
  for (const uint32_t word : mask) op.U32(word);
  std::vector<uint8_t> reply;
  size_t offset = 0;
  const uint32_t status = PathCall(path, op.data(), &reply, &offset);
  if (status != kOk) return status;
  Decoder body(reply, offset);
  body.Skip(8);
  while (body.ok() && body.U32() != 0) {
    DirEntry entry;
    body.U64();  // cookie
    entry.name = body.Opaque();
    DecodeAttributes(&body, &entry.attributes);
    // An entry cut off by the end of the answer is not kept.
    if (body.ok()) entries->push_back(std::move(entry));
  }
  body.U32();  // end of the listing
  if (!body.ok()) {
    error_ = "READDIR: short answer";
    return kTransportError;
  }
  return kOk;
}

uint32_t Nfs4Client::CreateNode(const std::string& path, uint32_t type, uint32_t major,
                                uint32_t minor) {
  const auto [dir, name] = SplitPath(path);
  Encoder op;
  op.U32(kCreate);
  op.U32(type);
  // Block (3) and character (4) devices carry their device numbers; for other types the name
  // follows directly, and extra words would be read as part of it.
  if (type == 3 || type == 4) {
    op.U32(major);
    op.U32(minor);
  }
  op.Opaque(name);
  op.U32(2);  // attributes: mode (attribute 33)
  op.U32(0);
  op.U32(1u << 1);
  Encoder mode;
  mode.U32(0644);
  op.Opaque(std::string(mode.data().begin(), mode.data().end()));
  return PathCall(dir, op.data());
}

// Writes and asks for the size twice in one compound, so the sizes are what the server reports
// right after the WRITE, within the same request. If a GETATTR fails, its status is returned
// although the data may have been written.
uint32_t Nfs4Client::WriteThenSizes(const std::string& handle, const std::string& stateid,
                                    uint64_t offset, const std::string& data, uint32_t* written,
                                    uint64_t sizes[2]) {
  Encoder ops;
  ops.U32(kWrite);
  ops.Fixed(stateid.data(), 16);
  ops.U64(offset);
  ops.U32(0);  // UNSTABLE4
  ops.Opaque(data);
  for (int i = 0; i < 2; ++i) {
    ops.U32(kGetAttr);
    ops.U32(1);
    ops.U32(1u << 4);  // size
  }
  std::vector<uint8_t> reply;
  size_t body_offset = 0;
  const uint32_t status = Compound(nullptr, handle, ops.data(), 3, &reply, &body_offset);
  if (status != kOk) return status;
  Decoder body(reply, body_offset);
  *written = body.U32();
  body.U32();  // stability
  body.Skip(8);  // verifier
  for (int i = 0; i < 2; ++i) {
    const uint32_t getattr = NextResult(kGetAttr, kTransportError, &body);
    if (getattr != kOk) return getattr;
    Attributes size;
    DecodeAttributes(&body, &size);
    // The decoder refers to its buffer, so the values are copied into a named vector that lives as
    // long as it does.
    const std::vector<uint8_t> bytes(size.values.begin(), size.values.end());
    Decoder value(bytes, 0);
    // UINT64_MAX stands for an answer without the size attribute.
    sizes[i] = size.Has(4) ? value.U64() : UINT64_MAX;
  }
  if (!body.ok()) {
    error_ = "WRITE: short answer";
    return kTransportError;
  }
  return kOk;
}

// Reads with a handle and a state id that need not come from the same File, by putting both into a
// temporary one.
uint32_t Nfs4Client::ReadHandle(const std::string& handle, const std::string& stateid,
                                uint64_t offset, uint32_t count, std::string* data, bool* eof) {
  File file;
  file.handle = handle;
  file.open_stateid = stateid;
  return Read(file, offset, count, data, eof);
}

}  // namespace norvane::testing
