// Tests of the loopback RPC server through a plain blocking socket. Requests are framed with the
// client library's record marker and checksum records, so that the server's own framing is
// checked against the library's.

#include "testing/loopback_rpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/checksum.h"
#include "client/rpc/wire/record_marker.h"
#include "pbrpc/RPC.pb.h"
#include "client/pbrpc/checksum_record.h"
#include "client/pbrpc/request_signature.h"
#include "client/pbrpc/siphash.h"

namespace norvane::testing {
namespace {

// A blocking TCP client of the server.
class RawClient {
 public:
  // A failed connect is kept in connected_ and not asserted here, because the restart test needs a
  // refused connect as an expected result.
  explicit RawClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    // The timeout is set after the connect, so it bounds receives and not the connect itself. A
    // recv that sees no byte for 10 s fails, which turns a silent server into a failed check and
    // not a hung test.
    timeval timeout = {10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~RawClient() { close(fd_); }

  bool connected() const { return connected_; }

  // Returns void because gtest's ASSERT macros need it. A failed assertion leaves Send alone; the
  // calling test goes on. MSG_NOSIGNAL makes a send to a closed peer fail with an error where
  // SIGPIPE would end the test process.
  void Send(const std::string& bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Reads exactly `size` bytes; returns fewer at end of stream or error (errno kept).
  std::string Receive(size_t size) {
    std::string bytes(size, '\0');
    size_t done = 0;
    while (done < size) {
      // One recv may return just part of what was asked, so the loop goes on from done. Zero is
      // end of stream and a negative result is an error or the timeout; both end the loop, and
      // callers tell them from success by the shorter size.
      const ssize_t got = recv(fd_, bytes.data() + done, size - done, 0);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    return bytes;
  }

  // One answer as it came off the wire. Both segments still have their checksum record in front,
  // so that SegmentVerifies can check them; data has no such record. The parsed header keeps its
  // default values when the header segment holds no more than its record.
  struct Frame {
    RecordMarker marker;
    std::string header_segment;
    std::string message_segment;
    std::string data;
    pbrpc::RPCHeader header;
  };

  // Reads in wire order: the marker, then as many header, message and data bytes as it announces.
  // The server must therefore have sent truthful lengths and a header that parses; answers that
  // break this are read by hand with Receive. A marker cut short fails a check and gives a default
  // Frame, since its lengths could not be read.
  Frame ReceiveFrame() {
    Frame frame;
    const std::string marker = Receive(RecordMarker::get_size());
    EXPECT_EQ(marker.size(), RecordMarker::get_size());
    if (marker.size() != RecordMarker::get_size()) return frame;
    frame.marker.Deserialize(marker.data());
    frame.header_segment = Receive(frame.marker.header_len());
    frame.message_segment = Receive(frame.marker.message_len());
    frame.data = Receive(frame.marker.data_len());
    if (frame.header_segment.size() > rpc::kChecksumRecordSize) {
      // The header message starts after the 6 bytes of the checksum record, the same step that the
      // tests take with message_segment.substr(6).
      EXPECT_TRUE(frame.header.ParseFromString(frame.header_segment.substr(6)));
    }
    return frame;
  }

  int fd() const { return fd_; }

 private:
  int fd_;
  bool connected_ = false;
};

// Puts the checksum record of the payload in front of it. An empty payload still gets a record, so
// a segment is never empty: "" gives 6 bytes and "reply" gives 11.
std::string Segment(const std::string& payload) {
  uint8_t record[rpc::kChecksumRecordSize];
  EXPECT_TRUE(rpc::WriteChecksumRecord(Crc32c(payload.data(), payload.size()), record));
  return std::string(reinterpret_cast<char*>(record), sizeof(record)) + payload;
}

// The lengths in the marker count the checksum records too, while data goes in bare. For the
// message "request message" (15 bytes) and the data "bulk", the marker says 21 and 4.
std::string RequestFrame(const pbrpc::RPCHeader& header, const std::string& message,
                         const std::string& data = "") {
  const std::string header_segment = Segment(header.SerializeAsString());
  const std::string message_segment = Segment(message);
  char marker[12];
  RecordMarker(header_segment.size(), message_segment.size(), data.size()).Serialize(marker);
  return std::string(marker, sizeof(marker)) + header_segment + message_segment + data;
}

// Sets just the fields that name the call, so a test can add others, or a signature, before
// RequestFrame serializes the header. Changes made after that would not reach the frame or its
// checksum.
pbrpc::RPCHeader RequestHeader(uint32_t call_id, uint32_t interface_id, uint32_t proc_id) {
  pbrpc::RPCHeader header;
  header.set_call_id(call_id);
  header.set_message_type(pbrpc::RPC_REQUEST);
  header.mutable_request_header()->set_interface_id(interface_id);
  header.mutable_request_header()->set_proc_id(proc_id);
  return header;
}

// False both for a record that does not read as valid and for a checksum that differs from the
// payload's. The && keeps crc from being compared unless the record was read.
bool SegmentVerifies(const std::string& segment) {
  uint32_t crc = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(segment.data());
  return rpc::ReadChecksumRecord(bytes, segment.size(), &crc) ==
             rpc::ChecksumRecordStatus::kValid &&
         crc == rpc::SegmentPayloadChecksum(bytes, segment.size());
}

// Fixed vectors come first, then a comparison with the client library over several sizes. The
// vectors catch an error that both implementations might share, which the comparison alone would
// pass.
TEST(LoopbackWireChecks, AgreeWithTheLibraryAndTheReferenceVectors) {
  const std::string check = "123456789";
  EXPECT_EQ(LoopbackCrc32c(check.data(), check.size()), 0xE3069283u);
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
  std::string message;
  for (int i = 0; i < 15; ++i) message.push_back(static_cast<char>(i));
  // The 64-bit output for the 15-byte message of the SipHash paper's test vectors.
  EXPECT_EQ(LoopbackSipHash24(message.data(), message.size(), key), 0xa129ca6149be45e5ull);
  // The sizes surround SipHash's 8-byte words: nothing at all, a tail alone (1 and 7), one whole
  // word (8), a word and one byte (9), seven words with the longest tail (63), and 125 words with
  // no tail (1000).
  for (size_t size : {0u, 1u, 7u, 8u, 9u, 63u, 1000u}) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 37 + 11);
    EXPECT_EQ(LoopbackCrc32c(bytes.data(), size), Crc32c(bytes.data(), size)) << size;
    uint8_t library[8];
    siphash(bytes.data(), size, key, library, sizeof(library));
    uint64_t library_value = 0;
    // The library writes the hash as bytes, lowest first. Starting from byte 7 and shifting left
    // puts byte 0 in the lowest place, whatever the byte order of the host.
    for (int i = 7; i >= 0; --i) library_value = (library_value << 8) | library[i];
    EXPECT_EQ(LoopbackSipHash24(bytes.data(), size, key), library_value) << size;
  }
}

TEST(LoopbackRpcServer, RecordsTheRequestAndAnswersWithAVerifiableFrame) {
  LoopbackRpcServer server;
  server.Start();
  pbrpc::RPCHeader request_header = RequestHeader(77, 20001, 5);
  auto* fields = request_header.mutable_request_header();
  fields->set_request_id(123456789012);
  fields->set_priority(2);
  fields->set_rpc_target("mrc-1");
  fields->set_estimated_response_data_size_bytes(4096);
  fields->mutable_delegation_credentials()->set_username("alice");
  // Attempt 0 stands for any attempt that has no rule of its own: this rule answers the request
  // that is recorded below as attempt 1.
  server.AddRule(20001, 5, 0, Response::Success("reply", std::string(5000, 'd')));

  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  client.Send(RequestFrame(request_header, "request message", "bulk"));
  RawClient::Frame frame = client.ReceiveFrame();

  EXPECT_EQ(frame.marker.version(), 0);
  EXPECT_TRUE(SegmentVerifies(frame.header_segment));
  EXPECT_TRUE(SegmentVerifies(frame.message_segment));
  EXPECT_EQ(frame.header.call_id(), 77u);
  EXPECT_EQ(frame.header.message_type(), pbrpc::RPC_RESPONSE_SUCCESS);
  EXPECT_EQ(frame.message_segment.substr(6), "reply");
  EXPECT_EQ(frame.data, std::string(5000, 'd'));

  ASSERT_TRUE(server.WaitForRequests(1));
  const RecordedRequest request = server.requests()[0];
  EXPECT_EQ(request.connection, 1u);
  EXPECT_EQ(request.attempt, 1);
  EXPECT_EQ(request.call_id, 77u);
  EXPECT_EQ(request.interface_id, 20001u);
  EXPECT_EQ(request.proc_id, 5u);
  EXPECT_EQ(request.request_id, 123456789012);
  EXPECT_EQ(request.priority, 2);
  EXPECT_EQ(request.target, "mrc-1");
  EXPECT_EQ(request.expected_response_size, 4096);
  EXPECT_TRUE(request.has_credentials);
  EXPECT_EQ(request.credentials.username(), "alice");
  EXPECT_EQ(request.message, "request message");
  EXPECT_EQ(request.data, "bulk");
  EXPECT_TRUE(request.header_checksum_ok);
  EXPECT_TRUE(request.message_checksum_ok);
  // The header never went through SignRpcHeader, so there is no signature to judge, which is a
  // result apart from an invalid one.
  EXPECT_EQ(request.signature, SignatureCheck::kUnsigned);
  EXPECT_EQ(server.checksum_errors(), 0);
}

// Data sections of one connection, longer and shorter than the one before, each reach the
// handler exactly as sent: the server reads them into one buffer it keeps between frames. A
// handler that takes a section keeps it as it was while later frames arrive, and the requests the
// server records hold their data whether the handler took it or not.
TEST(LoopbackRpcServer, DataSectionsOfOneConnectionReachTheHandlerIntactTakenOrNot) {
  struct Frame {
    size_t length;
    bool take;
  };
  // The order matters: sections shrink, grow and vanish between neighbours, and taken ones are
  // followed by longer and shorter ones, so stale bytes or a buffer lost to a taker would show.
  // The index of an entry is also the call id of its request.
  const Frame frames[] = {
      {1 << 20, false}, {4096, false},    {300 << 10, true}, {1 << 20, false},
      {0, false},       {5, true},        {128 << 10, true}, {(1 << 20) + 7, true},
      {100, false},     {2 << 20, false},
  };
  const auto pattern = [](size_t length, int seed) {
    std::string bytes(length, '\0');
    // Bytes run from 1 to 253 and are never 0, so a zeroed buffer cannot pass for data. The seed
    // shifts the pattern, so bytes left from another frame differ at the same offset: offset 0
    // holds 15 for call 2 and 22 for call 3.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 31 + seed * 7) % 253 + 1);
    return bytes;
  };
  // Guards seen and taken, which the handler fills while the test's own thread runs. All three are
  // declared before the server, so they are destroyed after it and the handler's references
  // outlast it.
  std::mutex mutex;
  std::vector<std::string> seen;   // what the handler saw, frame by frame
  std::vector<std::string> taken;  // the sections the handler took, kept by it
  LoopbackRpcServer server;
  server.SetTakingHandler([&](RecordedRequest* request) {
    std::lock_guard<std::mutex> lock(mutex);
    // The copy must come before the move below, which leaves request->data without its bytes.
    seen.push_back(request->data);
    if (frames[request->call_id].take) taken.push_back(std::move(request->data));
    return Response::Success("ok");
  });
  server.Start();
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  std::vector<std::string> sent;
  for (uint32_t call = 0; call < std::size(frames); ++call) {
    sent.push_back(pattern(frames[call].length, static_cast<int>(call)));
    client.Send(RequestFrame(RequestHeader(call, 20001, 5), "write", sent.back()));
    // Waiting for the answer before sending the next request keeps one call in flight, so seen and
    // taken fill in call order and can be compared by index.
    const RawClient::Frame answer = client.ReceiveFrame();
    ASSERT_EQ(answer.header.call_id(), call);
    ASSERT_EQ(answer.header.message_type(), pbrpc::RPC_RESPONSE_SUCCESS);
  }

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(seen.size(), std::size(frames));
  std::vector<std::string> expected_taken;
  for (size_t call = 0; call < std::size(frames); ++call) {
    SCOPED_TRACE(call);
    // Comparing inside EXPECT_TRUE keeps a failure from printing sections of up to 2 MiB, as
    // EXPECT_EQ would; the size is printed in their place.
    EXPECT_TRUE(seen[call] == sent[call]) << seen[call].size() << " bytes seen";
    if (frames[call].take) expected_taken.push_back(sent[call]);
  }
  ASSERT_EQ(taken.size(), expected_taken.size());
  for (size_t i = 0; i < taken.size(); ++i) {
    EXPECT_TRUE(taken[i] == expected_taken[i]) << "taken section " << i;
  }
  const std::vector<RecordedRequest> recorded = server.requests();
  ASSERT_EQ(recorded.size(), std::size(frames));
  for (size_t call = 0; call < std::size(frames); ++call) {
    EXPECT_TRUE(recorded[call].data == sent[call]) << "recorded request " << call;
  }
}

TEST(LoopbackRpcServer, ReportsChecksumMismatches) {
  LoopbackRpcServer server;
  server.Start();
  RawClient client(server.port());
  std::string frame = RequestFrame(RequestHeader(1, 1, 1), "message");
  // With no data section the last byte of the frame is the last of the message, and the flip turns
  // its 'e' into 'E'. The marker and the header stay intact, so the server can still find the
  // segments and blames the message alone.
  frame.back() ^= 0x20;  // a message byte, behind its checksum record
  client.Send(frame);
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_TRUE(server.requests()[0].header_checksum_ok);
  EXPECT_FALSE(server.requests()[0].message_checksum_ok);
  EXPECT_EQ(server.checksum_errors(), 1);
}

TEST(LoopbackRpcServer, VerifiesRequestSignaturesAgainstItsKeyTable) {
  const std::string secret = "0123456789abcdef";
  LoopbackRpcServer server;
  server.SetAccessKeys({{"key-1", secret}, {"key-2", "fedcba9876543210"}});
  server.Start();
  RawClient client(server.port());

  struct Case {
    std::string key_id;
    std::string signing_secret;
    SignatureCheck expected;
  };
  // All three are signed with the secret of key-1. Under key-2 the key is found but its secret
  // gives another signature; key-3 is not in the table, so there is nothing to compare with.
  const std::vector<Case> cases = {
      {"key-1", secret, SignatureCheck::kValid},
      {"key-2", secret, SignatureCheck::kInvalid},
      {"key-3", secret, SignatureCheck::kUnknownKey},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    pbrpc::RPCHeader header = RequestHeader(static_cast<uint32_t>(i + 1), 1, 1);
    rpc::SignRpcHeader(&header, cases[i].key_id, cases[i].signing_secret, 1700000000);
    client.Send(RequestFrame(header, ""));
    // The answer is read just to keep the requests in step, so that requests[i] below belongs to
    // cases[i]; its content is not checked.
    client.ReceiveFrame();
  }
  ASSERT_TRUE(server.WaitForRequests(cases.size()));
  const auto requests = server.requests();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(requests[i].signature, cases[i].expected) << cases[i].key_id;
    // The key id is recorded as the request gave it, even when the table has no such key.
    EXPECT_EQ(requests[i].access_key_id, cases[i].key_id);
    EXPECT_EQ(requests[i].timestamp_s, 1700000000);
  }
}

TEST(LoopbackRpcServer, RulesByAttemptErrorsAndInterimResponses) {
  LoopbackRpcServer server;
  // Attempts are counted per interface and procedure, not per call id: calls 10, 11 and 12 below
  // are attempts 1, 2 and 3. The third has no rule of its own and falls to the one for attempt 0.
  server.AddRule(30004, 1, 1, Response::Error(pbrpc::RETRY, "busy"));
  server.AddRule(30004, 1, 2, Response::Redirect("osd-2"));
  Response streamed = Response::Success("last");
  streamed.interim = {{"one", ""}, {"two", "2"}};
  server.AddRule(30004, 1, 0, streamed);
  server.Start();
  RawClient client(server.port());

  client.Send(RequestFrame(RequestHeader(10, 30004, 1), ""));
  RawClient::Frame retry = client.ReceiveFrame();
  EXPECT_EQ(retry.header.message_type(), pbrpc::RPC_RESPONSE_ERROR);
  EXPECT_EQ(retry.header.error_response().error_type(), pbrpc::RETRY);
  EXPECT_EQ(retry.header.error_response().error_message(), "busy");

  client.Send(RequestFrame(RequestHeader(11, 30004, 1), ""));
  RawClient::Frame redirect = client.ReceiveFrame();
  // A redirect travels as an error response whose type is REDIRECT, with the new target in a field
  // of its own.
  EXPECT_EQ(redirect.header.error_response().error_type(), pbrpc::REDIRECT);
  EXPECT_EQ(redirect.header.error_response().redirect_target(), "osd-2");

  client.Send(RequestFrame(RequestHeader(12, 30004, 1), ""));
  // One request brings three frames with the same call id. The interim flag is what tells the
  // client that more will follow; the final answer comes last, without it.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"one", true}, {"two", true}, {"last", false}};
  for (const auto& [message, interim] : expected) {
    RawClient::Frame frame = client.ReceiveFrame();
    EXPECT_EQ(frame.header.call_id(), 12u);
    EXPECT_EQ(frame.message_segment.substr(6), message);
    EXPECT_EQ(frame.header.interim_response(), interim) << message;
  }
}

TEST(LoopbackRpcServer, FaultsAreWrittenAsAsked) {
  const auto marker_of = [](const std::string& bytes) { return RecordMarker(bytes.data()); };
  LoopbackRpcServer server;
  server.Start();
  RawClient client(server.port());
  uint32_t call_id = 1;
  // Replaces the answer for the same call each time, then sends a request. All faults share one
  // connection, so each case must read its answer to the last byte; any rest would be taken for
  // the start of the next one.
  const auto answer_with = [&](ResponseFault fault) {
    server.AddRule(1, 1, 0, Response::Fault(fault));
    client.Send(RequestFrame(RequestHeader(call_id++, 1, 1), ""));
  };

  answer_with(ResponseFault::kHttp400);
  EXPECT_EQ(client.Receive(24), "HTTP/1.1 400 Bad Request");
  // Drains the rest of the HTTP answer. The connection stays open in spite of its Connection:
  // close header, and the next case goes on with it.
  client.Receive(std::string("\r\nContent-Length: 0\r\nConnection: close\r\n\r\n").size());

  answer_with(ResponseFault::kOversizedMarker);
  // The marker is read alone because nothing follows it: the lengths it claims are the largest
  // that its 24-bit header field and 32-bit message and data fields can hold.
  const RecordMarker oversized = marker_of(client.Receive(12));
  EXPECT_EQ(oversized.header_len(), 0xffffffu);
  EXPECT_EQ(oversized.message_len(), 0xffffffffu);
  EXPECT_EQ(oversized.data_len(), 0xffffffffu);

  answer_with(ResponseFault::kShortSegments);
  const RecordMarker short_marker = marker_of(client.Receive(12));
  EXPECT_EQ(short_marker.ToString(), "(v0,3,2,0)");
  // The marker announces 3 header bytes, 2 message bytes and no data, each segment being shorter
  // than a checksum record. These 5 bytes must be drained before the next case.
  client.Receive(5);

  answer_with(ResponseFault::kMarkerVersion);
  RawClient::Frame versioned = client.ReceiveFrame();
  EXPECT_EQ(versioned.marker.version(), 1);

  answer_with(ResponseFault::kBadHeaderChecksum);
  RawClient::Frame bad_header = client.ReceiveFrame();
  EXPECT_FALSE(SegmentVerifies(bad_header.header_segment));
  EXPECT_TRUE(SegmentVerifies(bad_header.message_segment));

  answer_with(ResponseFault::kBadMessageChecksum);
  RawClient::Frame bad_message = client.ReceiveFrame();
  EXPECT_TRUE(SegmentVerifies(bad_message.header_segment));
  EXPECT_FALSE(SegmentVerifies(bad_message.message_segment));

  answer_with(ResponseFault::kUnknownCallId);
  RawClient::Frame unknown = client.ReceiveFrame();
  // answer_with has already moved call_id on, so call_id - 1 is the id just sent. This is the
  // seventh request, so the answer carries 0x40000007.
  EXPECT_EQ(unknown.header.call_id(), (call_id - 1) ^ 0x40000000u);

  // Read by hand, since ReceiveFrame expects a header that parses. The checksum must still verify
  // here, so that parsing is the one step that fails.
  answer_with(ResponseFault::kUnparsableHeader);
  const RecordMarker unparsable_marker = marker_of(client.Receive(12));
  const std::string unparsable = client.Receive(unparsable_marker.header_len());
  EXPECT_TRUE(SegmentVerifies(unparsable));
  EXPECT_FALSE(pbrpc::RPCHeader().ParseFromString(unparsable.substr(6)));
  client.Receive(unparsable_marker.message_len());
}

TEST(LoopbackRpcServer, HeldResponsesAreReleasedInReverseOrder) {
  LoopbackRpcServer server;
  Response held = Response::Success();
  held.hold = true;
  server.AddRule(1, 1, 0, held);
  server.Start();
  RawClient client(server.port());
  // The three requests go out without waiting for answers, which would never come while the server
  // holds them.
  for (uint32_t id = 1; id <= 3; ++id) client.Send(RequestFrame(RequestHeader(id, 1, 1), ""));
  // A request is recorded before its answer is chosen and held.
  ASSERT_TRUE(server.WaitForHeld(3));
  EXPECT_EQ(server.held_count(), 3u);
  server.ReleaseHeld();
  for (uint32_t id : {3u, 2u, 1u}) EXPECT_EQ(client.ReceiveFrame().header.call_id(), id);
}

// A paced answer comes whole and no sooner than its size at the pace allows: its last 50-ms
// piece of 50,000 bytes is due 200 ms after the first.
TEST(LoopbackRpcServer, APacedAnswerComesWholeAtItsPace) {
  LoopbackRpcServer server;
  // At 1,000,000 bytes a second a 50-ms piece is 50,000 bytes. The data alone fills four, due at
  // 0, 50, 100 and 150 ms; the marker and the two segments push the frame over 200,000 bytes, and
  // that makes the fifth piece at 200 ms.
  Response paced = Response::Success("paced", std::string(200000, 'p'));
  paced.pace_bytes_per_s = 1000000;
  server.AddRule(1, 1, 0, paced);
  server.Start();
  RawClient client(server.port());
  // Taken before the request is sent, so delays on the way can only lengthen the measured time and
  // cannot make the lower bound fail.
  const auto start = std::chrono::steady_clock::now();
  client.Send(RequestFrame(RequestHeader(7, 1, 1), ""));
  const RawClient::Frame frame = client.ReceiveFrame();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(frame.header.call_id(), 7u);
  EXPECT_TRUE(SegmentVerifies(frame.header_segment));
  EXPECT_TRUE(SegmentVerifies(frame.message_segment));
  EXPECT_EQ(frame.message_segment.substr(6), "paced");
  EXPECT_EQ(frame.data, std::string(200000, 'p'));
  EXPECT_GE(took, std::chrono::milliseconds(200));
}

// Closing the connection ends a paced answer where it stands: the server's thread does not write
// out the rest of a frame that would take 10 s.
TEST(LoopbackRpcServer, ClosingTheConnectionEndsAPacedAnswerMidway) {
  LoopbackRpcServer server;
  Response paced = Response::Success("", std::string(1000000, 'p'));
  paced.pace_bytes_per_s = 100000;
  server.AddRule(1, 1, 0, paced);
  server.Start();
  RawClient client(server.port());
  client.Send(RequestFrame(RequestHeader(8, 1, 1), ""));
  // Receiving the marker proves that the answer is under way, so the close below falls in the
  // middle of it.
  ASSERT_EQ(client.Receive(RecordMarker::get_size()).size(), RecordMarker::get_size());
  const auto closed = std::chrono::steady_clock::now();
  server.CloseConnections(CloseMode::kEof);
  // More than 1,000,000 bytes were still due after the marker, as the segments precede the data. A
  // full read would thus mean that the answer was not cut off.
  EXPECT_LT(client.Receive(1000000).size(), 1000000u);
  // Half of the 10 s that the whole answer would take, and also below the client's 10 s receive
  // timeout, so neither a finished answer nor a silent connection can pass.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(5));
}

TEST(LoopbackRpcServer, SendsKeepAlivesAsEmptyFrames) {
  LoopbackRpcServerOptions options;
  options.keep_alive_interval_ms = 10;
  LoopbackRpcServer server(options);
  server.Start();
  RawClient client(server.port());
  // The client has sent nothing, so these frames are the server's own. Twelve zero bytes are a
  // marker of version 0 with all three lengths zero, and no segments follow.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Receive(12), std::string(12, '\0'));
}

TEST(LoopbackRpcServer, ClosesWithEofOrReset) {
  for (CloseMode mode : {CloseMode::kEof, CloseMode::kReset}) {
    LoopbackRpcServer server;
    server.AddRule(1, 1, 0, Response::CloseConnection(mode));
    server.Start();
    RawClient client(server.port());
    client.Send(RequestFrame(RequestHeader(1, 1, 1), ""));
    char byte;
    errno = 0;
    // Calls recv directly because Receive gives an empty string for both endings. An orderly close
    // returns 0, a reset returns -1 with ECONNRESET; errno is cleared first so that an older value
    // cannot match.
    const ssize_t got = recv(client.fd(), &byte, 1, 0);
    if (mode == CloseMode::kEof) {
      EXPECT_EQ(got, 0);
    } else {
      EXPECT_EQ(got, -1);
      EXPECT_EQ(errno, ECONNRESET);
    }
  }
}

TEST(LoopbackRpcServer, RestartsOnTheSamePortAndCountsConnectionsOn) {
  LoopbackRpcServer server;
  server.Start();
  const uint16_t port = server.port();
  {
    RawClient first(port);
    // Waits until the server has counted the first connection, since a finished connect does not
    // prove that it was accepted. Stopping earlier could leave it uncounted, and the second one
    // would not be number 2.
    ASSERT_TRUE(server.WaitForConnections(1));
  }
  server.Stop();
  // While the server is stopped its port must refuse connects. This attempt does not count as a
  // connection: the next accepted one is still the second.
  EXPECT_FALSE(RawClient(port).connected());
  server.Start();
  EXPECT_EQ(server.port(), port);
  RawClient second(port);
  ASSERT_TRUE(second.connected());
  second.Send(RequestFrame(RequestHeader(5, 1, 1), ""));
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_EQ(server.requests()[0].connection, 2u);
}

TEST(LoopbackRpcServer, NeverAcceptingKeepsConnectsWaiting) {
  LoopbackRpcServerOptions options;
  options.accept_mode = AcceptMode::kNeverAccept;
  LoopbackRpcServer server(options);
  server.Start();
  // Non-blocking, so that connect returns at once with EINPROGRESS; a blocking one would stall the
  // test in the very wait it checks.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), -1);
  EXPECT_EQ(errno, EINPROGRESS);
  pollfd p = {fd, POLLOUT, 0};
  // POLLOUT would be reported once the connect finished, and a refusal would also wake poll. A
  // result of 0 after 300 ms means that neither happened and the connect is still pending.
  EXPECT_EQ(poll(&p, 1, 300), 0);
  close(fd);
}

}  // namespace
}  // namespace norvane::testing
