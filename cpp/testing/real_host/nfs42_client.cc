/*
 * Speaks NFSv4.2 over ONC RPC by building and reading the XDR by hand. The path operations encode
 * one operation and hand it to PathCall, which puts the session's SEQUENCE and the walk to the
 * file before it; Call wraps that in an RPC message, sends it and returns the compound's answer
 * without the RPC header. Connect has to succeed first, because it obtains the session id and sets
 * the sequence number that PathCall sends. A server's status is returned as it came, while
 * kTransportError stands for an answer that is missing or cannot be decoded.
 */
#include "testing/real_host/nfs42_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

namespace norvane::testing {

namespace {

constexpr uint32_t kNfsProgram = 100003;
constexpr uint32_t kCompound = 1;
constexpr uint32_t kMinorVersion = 2;
// Counted from the end of sending and shared by all reads of one reply, so an answer that trickles
// in gets no extra time.
constexpr int kCallTimeoutMs = 30000;
// Bigger answers are not ours to decode.
constexpr uint32_t kMaxReply = 4u << 20;

enum Op : uint32_t {
  kLookup = 15,
  kPutRootFh = 24,
  kReadLink = 27,
  kExchangeId = 42,
  kCreateSession = 43,
  kDestroySession = 44,
  kSequence = 53,
  kDestroyClientId = 57,
  kReclaimComplete = 58,
  kGetXattr = 72,
  kSetXattr = 73,
  kListXattrs = 74,
  kRemoveXattr = 75,
};

}  // namespace

// XDR encoding into a growing buffer.
class Nfs42Client::Encoder {
 public:
  void U32(uint32_t value) {
    const uint32_t net = htonl(value);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&net);
    data_.insert(data_.end(), bytes, bytes + 4);
  }
  void U64(uint64_t value) {
    U32(static_cast<uint32_t>(value >> 32));
    U32(static_cast<uint32_t>(value));
  }
  // Writes the bytes without a length, then zeros up to the next multiple of four, as XDR
  // requires. Five bytes get three zeros; eight get none, because the outer % 4 turns a padding of
  // four into zero.
  void Fixed(const void* bytes, size_t size) {
    const auto* begin = static_cast<const uint8_t*>(bytes);
    data_.insert(data_.end(), begin, begin + size);
    data_.resize(data_.size() + (4 - size % 4) % 4, 0);
  }
  void Opaque(const std::string& text) {
    U32(static_cast<uint32_t>(text.size()));
    Fixed(text.data(), text.size());
  }
  void Append(const std::vector<uint8_t>& more) { data_.insert(data_.end(), more.begin(), more.end()); }
  std::vector<uint8_t>& data() { return data_; }

 private:
  std::vector<uint8_t> data_;
};

// XDR decoding that turns every overrun into a failed state instead of a read past the end.
class Nfs42Client::Decoder {
 public:
  // Keeps a reference to the buffer, so the vector has to outlive the decoder and must not be
  // refilled while the decoder is still in use.
  Decoder(const std::vector<uint8_t>& data, size_t offset) : data_(data), offset_(offset) {}
  // Yields 0 once the decoder has failed, so a caller may read several fields in a row and ask
  // ok() once at the end.
  uint32_t U32() {
    if (!Has(4)) return 0;
    uint32_t net;
    memcpy(&net, data_.data() + offset_, 4);
    offset_ += 4;
    return ntohl(net);
  }
  uint64_t U64() {
    const uint64_t high = U32();
    return (high << 32) | U32();
  }
  void Fixed(void* out, size_t size) {
    if (!Has(size)) return;
    memcpy(out, data_.data() + offset_, size);
    offset_ += size + (4 - size % 4) % 4;
  }
  std::string Opaque() {
    const uint32_t size = U32();
    if (!Has(size)) return "";
    std::string text(reinterpret_cast<const char*>(data_.data() + offset_), size);
    offset_ += size + (4 - size % 4) % 4;
    return text;
  }
  void Skip(size_t size) {
    if (Has(size)) offset_ += size;
  }
  bool ok() const { return ok_; }
  size_t offset() const { return offset_; }

 private:
  // Compares by subtraction, since offset_ + size could wrap for a huge size; the test before it
  // keeps data_.size() - size from going below zero. With 12 bytes and offset 8, a size of 4
  // passes and 5 fails. A failure sticks: ok_ stays false for the reads that follow.
  bool Has(size_t size) {
    if (ok_ && size <= data_.size() && offset_ <= data_.size() - size) return true;
    ok_ = false;
    return false;
  }

  const std::vector<uint8_t>& data_;
  size_t offset_;
  bool ok_ = true;
};

Nfs42Client::~Nfs42Client() { Close(); }

std::string Nfs42Client::StatusName(uint32_t status) {
  static const std::map<uint32_t, std::string> kNames = {
      {0, "NFS4_OK"},
      {1, "NFS4ERR_PERM"},
      {2, "NFS4ERR_NOENT"},
      {5, "NFS4ERR_IO"},
      {13, "NFS4ERR_ACCESS"},
      {22, "NFS4ERR_INVAL"},
      {10004, "NFS4ERR_NOTSUPP"},
      {10044, "NFS4ERR_OP_ILLEGAL"},
      {10052, "NFS4ERR_BADSESSION"},
      {10063, "NFS4ERR_SEQ_MISORDERED"},
      {10095, "NFS4ERR_NOXATTR"},
      {10096, "NFS4ERR_XATTR2BIG"},
      {10097, "NFS4ERR_MINOR_VERS_MISMATCH"},
      {kTransportError, "no answer"},
  };
  const auto found = kNames.find(status);
  if (found != kNames.end()) return found->second;
  return "NFS4ERR_" + std::to_string(status);
}

uint32_t Nfs42Client::Connect(int port) {
  // Ends an earlier connection first, so Connect may be called again, and leaves have_session_
  // false until a new session exists.
  Close();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // Built before Close, whose close call may change errno.
    error_ = std::string("connect: ") + strerror(errno);
    Close();
    return kTransportError;
  }

  // EXCHANGE_ID: a client owner of our own, no state protection, no implementation id.
  Encoder exchange;
  exchange.U32(kExchangeId);
  // The clock value goes into both the verifier and the owner name, so a new Connect presents
  // itself as a new client and not as the restart of an earlier one, whose state the server would
  // then drop.
  const uint64_t verifier = static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count());
  exchange.Fixed(&verifier, 8);
  exchange.Opaque("norvane-session-" + std::to_string(getpid()) + "-" + std::to_string(verifier));
  exchange.U32(0x00010000);  // EXCHGID4_FLAG_USE_NON_PNFS
  exchange.U32(0);           // SP4_NONE
  exchange.U32(0);           // no implementation id
  std::vector<uint8_t> reply;
  // EXCHANGE_ID, and CREATE_SESSION below, go straight through Call: PathCall would put a SEQUENCE
  // before them, and there is no session yet.
  if (!Call(exchange.data(), 1, &reply)) return kTransportError;
  Decoder exchanged(reply, 0);
  exchanged.U32();  // compound status
  exchanged.Opaque();
  exchanged.U32();
  exchanged.U32();  // op
  // If the answer ends before this field, U32 yields 0, which equals kOk; the ok() test after the
  // last field is what catches that.
  uint32_t status = exchanged.U32();
  if (status != kOk) {
    error_ = "EXCHANGE_ID: " + StatusName(status);
    return status;
  }
  client_id_ = exchanged.U64();
  // Copied out before the next Call refills reply. CREATE_SESSION has to carry this number back,
  // or the server refuses it as out of order.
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
  for (int channel = 0; channel < 2; ++channel) {
    create.U32(0);          // header padding
    create.U32(1u << 20);   // largest request
    create.U32(1u << 20);   // largest answer
    create.U32(8192);       // largest cached answer
    create.U32(16);         // operations per compound
    create.U32(1);          // slots
    create.U32(0);          // no RDMA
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
  have_session_ = true;
  // The first SEQUENCE on a new slot carries 1; PathCall counts on from here.
  sequence_id_ = 1;

  Encoder reclaim;
  reclaim.U32(kReclaimComplete);
  reclaim.U32(0);  // the whole client, not one file system
  size_t offset = 0;
  status = PathCall("", reclaim.data(), &reply, &offset);
  if (status != kOk) error_ = "RECLAIM_COMPLETE: " + StatusName(status);
  return status;
}

void Nfs42Client::Close() {
  // DESTROY_SESSION goes first, since a server refuses to destroy a client id that still has a
  // session. The results of both calls are not looked at, and the socket is closed either way.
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

bool Nfs42Client::Call(const std::vector<uint8_t>& ops, uint32_t op_count,
                            std::vector<uint8_t>* reply) {
  if (fd_ < 0) {
    error_ = "not connected";
    return false;
  }
  // The process id is shifted into the upper half and the call count fills the lower: in process 5
  // the first call gets 0x00050001.
  const uint32_t xid = ++xid_ + (static_cast<uint32_t>(getpid()) << 16);
  Encoder call;
  call.U32(0);  // record mark, set below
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
  call.Opaque(std::string(credentials.data().begin(), credentials.data().end()));
  call.U32(0);  // verifier: AUTH_NONE
  call.U32(0);
  call.Opaque("");  // tag
  call.U32(kMinorVersion);
  call.U32(op_count);
  call.Append(ops);
  std::vector<uint8_t>& out = call.data();
  // The high bit marks the last fragment; the other 31 bits count what follows the mark itself,
  // hence the - 4. A buffer of 100 bytes gets 0x80000060.
  const uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(out.size() - 4));
  memcpy(out.data(), &mark, 4);
  // send may take only a part, so the loop goes on from there. MSG_NOSIGNAL turns a closed peer
  // into an error instead of a SIGPIPE.
  for (size_t sent = 0; sent < out.size();) {
    const ssize_t n = send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      error_ = std::string("send: ") + strerror(errno);
      return false;
    }
    sent += static_cast<size_t>(n);
  }

  // The reply's record fragments, each with its own mark, up to the last one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallTimeoutMs);
  auto receive = [&](void* buffer, size_t size) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (size_t got = 0; got < size;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd poll_fd = {fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) {
        error_ = "no answer within " + std::to_string(kCallTimeoutMs / 1000) + " s";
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
    // Tested on the total and before the resize, so neither one huge mark nor many fragments can
    // make record grow past kMaxReply.
    if (record.size() + size > kMaxReply) {
      error_ = "answer too large";
      return false;
    }
    const size_t start = record.size();
    record.resize(start + size);
    if (!receive(record.data() + start, size)) return false;
  }
  Decoder header(record, 0);
  const uint32_t reply_xid = header.U32();
  const uint32_t type = header.U32();
  const uint32_t reply_state = header.U32();
  header.U32();  // verifier flavour
  header.Opaque();
  const uint32_t accept_state = header.U32();
  // Type 1 is a reply, and both states are 0 when the server accepted and ran the call. A rejected
  // call has another layout after reply_state, but that state alone already refuses it. The xid
  // test turns away the answer to another call.
  if (!header.ok() || reply_xid != xid || type != 1 || reply_state != 0 || accept_state != 0) {
    error_ = "RPC call not accepted (reply " + std::to_string(reply_state) + ", accept " +
             std::to_string(accept_state) + ")";
    return false;
  }
  reply->assign(record.begin() + static_cast<ptrdiff_t>(header.offset()), record.end());
  return true;
}

uint32_t Nfs42Client::PathCall(const std::string& path, const std::vector<uint8_t>& op,
                                    std::vector<uint8_t>* reply, size_t* body_offset) {
  Encoder ops;
  ops.U32(kSequence);
  ops.Fixed(session_id_, sizeof(session_id_));
  ops.U32(sequence_id_);
  ops.U32(0);  // slot
  ops.U32(0);  // highest slot
  ops.U32(0);  // no answer caching
  uint32_t count = 1;
  if (!path.empty()) {
    ops.U32(kPutRootFh);
    ++count;
    // Empty components are passed over, so "/export//a" gives a LOOKUP of export and one of a, and
    // "/" gives PUTROOTFH alone.
    for (size_t start = 0; start < path.size();) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      if (end > start) {
        ops.U32(kLookup);
        ops.Opaque(path.substr(start, end - start));
        ++count;
      }
      start = end + 1;
    }
  }
  ops.Append(op);
  ++count;
  if (!Call(ops.data(), count, reply)) return kTransportError;
  Decoder results(*reply, 0);
  results.U32();  // compound status: the first failed operation's, read below
  results.Opaque();
  const uint32_t answered = results.U32();
  // A server stops at the first operation that fails and answers only up to there, so the walk
  // meets either that status or the last result. PUTROOTFH and LOOKUP have no result body, so the
  // next result follows their status at once.
  for (uint32_t i = 0; i < answered && i < count; ++i) {
    results.U32();  // operation
    const uint32_t status = results.U32();
    if (!results.ok()) {
      error_ = "short answer";
      return kTransportError;
    }
    // A SEQUENCE that succeeded has used up its number even when a later operation fails, so the
    // next call must carry the following one. Its body is the 16-byte session id and five 32-bit
    // words, 36 bytes to step over.
    if (i == 0 && status == kOk) {
      ++sequence_id_;
      results.Skip(16 + 5 * 4);
    }
    if (status != kOk) return status;
    if (i + 1 == count) {
      *body_offset = results.offset();
      return kOk;
    }
  }
  error_ = "answer without the last operation";
  return kTransportError;
}

uint32_t Nfs42Client::SetXattr(const std::string& path, const std::string& name,
                                    const std::string& value) {
  Encoder op;
  op.U32(kSetXattr);
  op.U32(0);  // SETXATTR4_EITHER
  op.Opaque(name);
  op.Opaque(value);
  std::vector<uint8_t> reply;
  size_t offset = 0;
  return PathCall(path, op.data(), &reply, &offset);
}

uint32_t Nfs42Client::GetXattr(const std::string& path, const std::string& name,
                                    std::string* value) {
  Encoder op;
  op.U32(kGetXattr);
  op.Opaque(name);
  std::vector<uint8_t> reply;
  size_t offset = 0;
  const uint32_t status = PathCall(path, op.data(), &reply, &offset);
  if (status != kOk) return status;
  Decoder body(reply, offset);
  *value = body.Opaque();
  if (!body.ok()) {
    error_ = "GETXATTR: short answer";
    return kTransportError;
  }
  return kOk;
}

// Appends each part as it arrives, so after an error names can hold the beginning of the list.
uint32_t Nfs42Client::ListXattrs(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  uint64_t cookie = 0;
  // Each call returns a part of the list; a bound on the calls keeps a server that never says
  // "end" from holding the session.
  for (int calls = 0; calls < 1000; ++calls) {
    Encoder op;
    op.U32(kListXattrs);
    // Zero asks for the start of the list; later rounds send back the cookie of the previous
    // answer to go on from there.
    op.U64(cookie);
    op.U32(65536);
    std::vector<uint8_t> reply;
    size_t offset = 0;
    const uint32_t status = PathCall(path, op.data(), &reply, &offset);
    if (status != kOk) return status;
    Decoder body(reply, offset);
    cookie = body.U64();
    const uint32_t count = body.U32();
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

uint32_t Nfs42Client::RemoveXattr(const std::string& path, const std::string& name) {
  Encoder op;
  op.U32(kRemoveXattr);
  op.Opaque(name);
  std::vector<uint8_t> reply;
  size_t offset = 0;
  return PathCall(path, op.data(), &reply, &offset);
}

uint32_t Nfs42Client::ReadLink(const std::string& path, std::string* text) {
  Encoder op;
  op.U32(kReadLink);
  std::vector<uint8_t> reply;
  size_t offset = 0;
  const uint32_t status = PathCall(path, op.data(), &reply, &offset);
  if (status != kOk) return status;
  // The result is the link's text alone. The LOOKUP of the last component stops at the link itself
  // and does not follow it.
  Decoder body(reply, offset);
  *text = body.Opaque();
  if (!body.ok()) {
    error_ = "READLINK: short answer";
    return kTransportError;
  }
  return kOk;
}

}  // namespace norvane::testing

