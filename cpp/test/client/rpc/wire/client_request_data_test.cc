/*
 * Exercises how an RPC request becomes bytes and how a response is checked. A request header and
 * message are serialised into one frame: a 12-byte marker, then the header and the message, each
 * behind a 6-byte checksum record. Data buffers follow the frame as separate views.
 * ClientRequestData keeps the frame until it is dropped, so the tests follow the order of target,
 * signature, serialising and copying. The response tests go the other way: they cut header and
 * message segments, damage them in turn and expect a given error code, text and counter change.
 */
#include "client/rpc/wire/client_request_data.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/checksum.h"
#include "client/base/clock.h"
#include "client/base/scope_guard.h"
#include "client/buffer/buffer_view.h"
#include "client/rpc/wire/rpc_client_metrics.h"
#include "client/rpc/wire/record_marker.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "client/pbrpc/siphash.h"

namespace norvane::rpc {
namespace {

using pbrpc::RPCHeader;
using pbrpc::UserCredentials;

// The response check quotes this name in its error texts, and the expected strings below spell it
// out, so both must change together.
constexpr char kPeer[] = "mrc@10.0.0.1:32123";
// A 16-byte secret digest as the access-key repository keeps it.
const std::string kDigest("0123456789abcdef", 16);

// There is no range check here: offset and length must lie inside the view. The length is explicit
// because the bytes are binary and may hold zeros.
std::string ViewBytes(const BufferView& view, int64_t offset, int64_t length) {
  return std::string(view.data() + offset, static_cast<size_t>(length));
}

// Returns a copy, so the result outlives the view and its buffer.
std::string ViewBytes(const BufferView& view) {
  return ViewBytes(view, 0, view.size());
}

// The 6-byte checksum record of `crc`: tag of field 666 as fixed32, then the CRC little endian.
std::string ChecksumRecord(uint32_t crc) {
  // The tag is 666 * 8 + 5 = 5333, where 5 is the fixed32 wire type. As a varint that is 0xD5 (the
  // low seven bits, 0x55, with the continuation bit) and then 41 = 0x29.
  std::string record = "\xD5\x29";
  // Shifting makes the byte order independent of the host: for 0x11223344 the loop appends 44, 33,
  // 22, 11.
  for (int i = 0; i < 4; ++i) record += static_cast<char>((crc >> (8 * i)) & 0xff);
  return record;
}

// An empty string gives a view of size 0 and skips the copy. The view has its own buffer, so
// changes to the string do not reach it.
BufferView ViewOf(const std::string& bytes) {
  BufferView view = BufferView::AllocateUnpooled(static_cast<int64_t>(bytes.size()));
  if (!bytes.empty()) view.CopyIn(Range(0, static_cast<int64_t>(bytes.size())), bytes.data());
  return view;
}

// Sets an access key id from the start, so the signing test can tell a replaced id from one that
// was merely added.
UserCredentials Alice() {
  UserCredentials credentials;
  credentials.set_username("alice");
  credentials.add_groups("staff");
  credentials.set_access_key_id("@project");
  return credentials;
}

// Gives each test its own buffer pool for as long as the test runs.
class ClientRequestDataTest : public ::testing::Test {
 protected:
  // As a fixture member the pool exists before the test body starts and goes after the body's
  // locals, so buffers made in a test are released while it is still there.
  ScopedGlobalBufferPool scoped_pool_{ScopedGlobalBufferPool::kMallocAllocator};
};

// With an empty message the frame is 12 + 6 + h + 6 + 0 = 24 + h bytes, where h is the size of the
// serialised header.
TEST_F(ClientRequestDataTest, EmptyMessageWithoutDataIsOneBufferOf24PlusHBytes) {
  const UserCredentials empty_message;
  // The leading numbers are interface id 10001, procedure id 1, call id 77 and request id 0. The
  // two pointers are the credentials, absent here, and the message.
  ClientRequestData data(10001, 1, 77, 0, nullptr, &empty_message, {}, 0, false, 0);
  ASSERT_TRUE(data.SerializeToInternalBuffer());

  const std::vector<BufferView> buffers = data.CopyBuffers();
  ASSERT_EQ(buffers.size(), 1u);
  const BufferView& frame = buffers[0];
  const std::string header_bytes = data.header().SerializeAsString();
  const int64_t h = static_cast<int64_t>(header_bytes.size());
  // This has to be an assertion that ends the test, because the reads below use offsets computed
  // from h.
  ASSERT_EQ(frame.size(), 24 + h);

  const RecordMarker marker(frame.data());
  EXPECT_EQ(marker.version(), 0);
  // Both segment lengths in the marker count the 6-byte checksum record, so an empty message still
  // has length 6.
  EXPECT_EQ(marker.header_len(), h + 6);
  EXPECT_EQ(marker.message_len(), 6u);
  EXPECT_EQ(marker.data_len(), 0u);
  EXPECT_EQ(ViewBytes(frame, 12, 2), "\xD5\x29");
  // The CRC covers the header bytes alone, not its own record or the marker.
  EXPECT_EQ(ViewBytes(frame, 12, 6), ChecksumRecord(Crc32c(header_bytes.data(), h)));
  EXPECT_EQ(ViewBytes(frame, 18, h), header_bytes);
  // The CRC-32C of no bytes is 0. The length 6 is passed because the literal contains zeros, at
  // which a plain C string would end.
  EXPECT_EQ(ViewBytes(frame, 18 + h, 6), std::string("\xD5\x29\0\0\0\0", 6));

  // The header segment parses as the header, with its checksum in crc_iscsi.
  RPCHeader parsed;
  // Protobuf takes fields in any order, so the checksum record in front of the header is read as
  // one more field of the same message.
  ASSERT_TRUE(parsed.ParseFromString(ViewBytes(frame, 12, h + 6)));
  EXPECT_EQ(parsed.crc_iscsi(), Crc32c(header_bytes.data(), h));
  // The CRC was taken before the checksum field existed, so clearing that field must give back
  // exactly the covered bytes.
  parsed.clear_crc_iscsi();
  EXPECT_EQ(parsed.SerializeAsString(), header_bytes);
}

// Pins presence as well as values: request id and priority are set even when they are 0, while
// credentials, trace flag and size hint are left out when not given.
TEST_F(ClientRequestDataTest, HeaderCarriesWhatTheCallGives) {
  const UserCredentials message;
  const UserCredentials credentials = Alice();
  struct Case {
    const char* name;
    const UserCredentials* credentials;
    int64_t request_id;
    int32_t priority;
    bool trace;
    uint32_t size_hint;
  };
  // The second row uses a negative request id and a size hint above 2147483647, so a conversion
  // through a signed 32-bit integer would show up as a wrong value.
  const Case cases[] = {
      {"zeros", nullptr, 0, 0, false, 0},
      {"everything", &credentials, -5, 3, true, 4000000000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Call id 4294967295 is the largest uint32; treated as signed it would be printed as -1 in the
    // description.
    ClientRequestData data(20001, 7, 4294967295u, c.request_id, c.credentials, &message, {},
                           c.priority, c.trace, c.size_hint);
    const RPCHeader& header = data.header();
    EXPECT_EQ(header.call_id(), 4294967295u);
    EXPECT_EQ(header.message_type(), pbrpc::RPC_REQUEST);
    const RPCHeader::RequestHeader& request = header.request_header();
    EXPECT_EQ(request.interface_id(), 20001u);
    EXPECT_EQ(request.proc_id(), 7u);
    EXPECT_TRUE(request.has_request_id());
    EXPECT_EQ(request.request_id(), c.request_id);
    EXPECT_TRUE(request.has_priority());
    EXPECT_EQ(request.priority(), c.priority);
    EXPECT_EQ(request.has_delegation_credentials(), c.credentials != nullptr);
    if (c.credentials != nullptr) {
      EXPECT_EQ(request.delegation_credentials().SerializeAsString(),
                c.credentials->SerializeAsString());
    }
    // A false trace flag must leave the field absent, not present with the value false.
    EXPECT_EQ(request.has_trace_call(), c.trace);
    EXPECT_EQ(request.has_estimated_response_data_size_bytes(), c.size_hint != 0);
    // This holds for both rows because the absent field reads as 0.
    EXPECT_EQ(request.estimated_response_data_size_bytes(), static_cast<int64_t>(c.size_hint));
    EXPECT_FALSE(request.has_shard_id());
    EXPECT_FALSE(request.has_rpc_target());
    // The checksum is not part of the header object: it is computed when the frame is written. A
    // signature appears after SignWithAccessKey.
    EXPECT_FALSE(header.has_crc_iscsi());
    EXPECT_FALSE(header.has_request_header_signature());

    EXPECT_EQ(data.call_id(), 4294967295u);
    EXPECT_EQ(data.interface_id(), 20001u);
    EXPECT_EQ(data.proc_id(), 7u);
    // The same address comes back, so the message is held by pointer and has to outlive its use by
    // the request data.
    EXPECT_EQ(data.request_message(), &message);
    EXPECT_EQ(data.Describe(), "20001/7 (call_id=4294967295)");
  }
}

// Data blocks are shared by reference count, not copied into the frame, and the count must return
// to its start once all holders let go.
TEST_F(ClientRequestDataTest, MessageAndDataViewsTravelUncopied) {
  const UserCredentials message = Alice();
  const std::string message_bytes = message.SerializeAsString();
  BufferView first = ViewOf("first block of data");
  BufferView second = ViewOf("second");
  // Taken before the request data exists, so the later counts are relative and do not depend on
  // how many references a fresh view starts with.
  const int32_t references_before = first.buffer()->references();

  ClientRequestData data(30004, 2, 9, 1, nullptr, &message, {first, second}, 0, false, 0);
  EXPECT_EQ(data.data_size(), first.size() + second.size());
  ASSERT_TRUE(data.SerializeToInternalBuffer());

  std::vector<BufferView> buffers = data.CopyBuffers();
  ASSERT_EQ(buffers.size(), 3u);
  // Equal addresses, not just equal contents, show that the copy refers to the caller's memory.
  EXPECT_EQ(buffers[1].data(), first.data());
  EXPECT_EQ(buffers[2].data(), second.data());
  EXPECT_EQ(buffers[1].size(), first.size());
  // The request data and the copy each hold one more reference; no byte was copied.
  EXPECT_EQ(first.buffer()->references(), references_before + 2);

  const BufferView& frame = buffers[0];
  const RecordMarker marker(frame.data());
  // The marker's header length includes the checksum record, so 6 is taken off to get the bare
  // header size.
  const int64_t h = static_cast<int64_t>(marker.header_len()) - 6;
  const int64_t m = static_cast<int64_t>(message_bytes.size());
  EXPECT_EQ(marker.message_len(), m + 6);
  // The blocks have 19 and 6 bytes, so the marker says 25. They are counted here and not in the
  // message length.
  EXPECT_EQ(marker.data_len(), static_cast<uint32_t>(first.size() + second.size()));
  // The frame buffer ends with the message; the 25 data bytes are not in it.
  ASSERT_EQ(frame.size(), 24 + h + m);
  EXPECT_EQ(ViewBytes(frame, 18 + h, 6), ChecksumRecord(Crc32c(message_bytes.data(), m)));
  EXPECT_EQ(ViewBytes(frame, 24 + h, m), message_bytes);

  // Releasing gives up the data views and the serialised frame together.
  data.ReleaseBuffers();
  EXPECT_EQ(first.buffer()->references(), references_before + 1);  // the copy still holds it
  // The first slot, reserved for the frame, remains in the list even when nothing is serialised,
  // but it has no buffer.
  EXPECT_EQ(data.CopyBuffers().size(), 1u);
  EXPECT_FALSE(data.CopyBuffers()[0].HasBuffer());
  // The copy was the last extra holder, so the count falls back to the starting value.
  buffers.clear();
  EXPECT_EQ(first.buffer()->references(), references_before);
}

// A frame that already exists is kept by a further serialise call. Changes to the header reach the
// wire after the frame has been dropped.
TEST_F(ClientRequestDataTest, SerializingAgainKeepsTheBytesUntilDropped) {
  const UserCredentials message;
  ClientRequestData data(10001, 1, 5, 0, nullptr, &message, {}, 0, false, 0);
  data.SetRpcTarget("first-target");
  ASSERT_TRUE(data.SerializeToInternalBuffer());
  // The bytes are copied out, so they stay comparable after the frame is replaced.
  const std::string first_bytes = ViewBytes(data.CopyBuffers()[0]);

  // Setting the target changes the header object but leaves the existing frame alone.
  data.SetRpcTarget("second-target");
  ASSERT_TRUE(data.SerializeToInternalBuffer());
  // Serialising succeeded without doing the work again: the frame still carries the first target
  // although rpc_target() gives the second.
  EXPECT_EQ(ViewBytes(data.CopyBuffers()[0]), first_bytes);
  EXPECT_EQ(data.rpc_target(), "second-target");

  data.DropSerializedHeader();
  EXPECT_FALSE(data.CopyBuffers()[0].HasBuffer());
  ASSERT_TRUE(data.SerializeToInternalBuffer());
  // Protobuf stores a string field as its plain bytes, so a search in the raw frame finds the
  // target.
  EXPECT_NE(ViewBytes(data.CopyBuffers()[0]).find("second-target"), std::string::npos);

  // A new call id drops the serialised header as well.
  data.SetCallId(6);
  EXPECT_FALSE(data.CopyBuffers()[0].HasBuffer());
  ASSERT_TRUE(data.SerializeToInternalBuffer());
  EXPECT_EQ(data.call_id(), 6u);
  // Reads the id back out of the new frame, since the getter alone would not show that the frame
  // was rebuilt.
  EXPECT_NE(GetRPCHeaderAsString(data.CopyBuffers()).find("call_id: 6"), std::string::npos);
}

// The signature is SipHash-2-4 keyed with the digest over exactly the header that is sent, less
// its signature; a receiver checks it the same way.
bool SignatureVerifies(const RPCHeader& sent, const std::string& digest) {
  // Works on a copy, so the caller's header keeps its signature and can be checked again.
  RPCHeader unsigned_header = sent;
  unsigned_header.clear_request_header_signature();
  // A header parsed from a frame carries the checksum field, which was not there at signing.
  // Without this line the check on the received header would fail.
  unsigned_header.clear_crc_iscsi();
  // The check needs the same bytes that were signed; a single field set afterwards would change
  // them and the result.
  const std::string bytes = unsigned_header.SerializeAsString();
  // The 8-byte size selects the 64-bit output of SipHash, which matches the signature size
  // expected below.
  uint8_t expected[8];
  siphash(bytes.data(), bytes.size(), digest.data(), expected, sizeof(expected));
  return sent.request_header_signature().signature() ==
         std::string(reinterpret_cast<const char*>(expected), sizeof(expected));
}

// Signs, signs again five seconds later, then serialises, checking the signature at each stage
// against the header as it is then.
TEST_F(ClientRequestDataTest, SigningCoversTheHeaderThatIsSent) {
  // A fake clock where the real one stands: timers on the process's timer wheel see no jump.
  const int64_t now_ms = GetClock()->GetSteadyCoarseTimeMs();
  UseFakeClock();
  // Restores the clock on every way out, including an ASSERT that returns early, so later tests do
  // not run on frozen time.
  const ScopeGuard real_clock_again([] { UseRealClock(); });
  SetFakeTimeMs(now_ms);
  const UserCredentials message;
  const UserCredentials credentials = Alice();
  ClientRequestData data(20001, 3, 11, 42, &credentials, &message, {}, 1, false, 0);
  // The target has to be set before signing, because the signature covers it.
  data.SetRpcTarget("volume-uuid");
  data.SignWithAccessKey("AKIDabcdefghij012345", kDigest);

  // A reference, not a copy: the checks after the second signing see the updated header through
  // it.
  const RPCHeader& header = data.header();
  // The id given at signing takes the place of "@project", while the user name from the same
  // credentials stays.
  EXPECT_EQ(header.request_header().delegation_credentials().access_key_id(),
            "AKIDabcdefghij012345");
  EXPECT_EQ(header.request_header().delegation_credentials().username(), "alice");
  // The timestamp is in whole seconds, so the milliseconds are cut off: 12345 ms gives 12.
  EXPECT_EQ(header.request_header().timestamp_s(), now_ms / 1000);
  EXPECT_EQ(header.request_header_signature().signature_type(),
            pbrpc::MessageSignature::SIPHASH_16);
  EXPECT_EQ(header.request_header_signature().signature().size(), 8u);
  EXPECT_TRUE(SignatureVerifies(header, kDigest));
  // A wrong key of the right length must fail, which shows that the helper really depends on the
  // key.
  EXPECT_FALSE(SignatureVerifies(header, std::string(16, 'x')));

  // Signing again (a later attempt) replaces id, timestamp and signature; the old signature is
  // not part of what is signed.
  SetFakeTimeMs(now_ms + 5000);
  data.SignWithAccessKey("ZZZZZZZZZZ9999999999", kDigest);
  EXPECT_EQ(header.request_header().delegation_credentials().access_key_id(),
            "ZZZZZZZZZZ9999999999");
  EXPECT_EQ(header.request_header().timestamp_s(), (now_ms + 5000) / 1000);
  EXPECT_TRUE(SignatureVerifies(header, kDigest));

  // What goes on the wire is the signed header.
  ASSERT_TRUE(data.SerializeToInternalBuffer());
  const BufferView frame = data.CopyBuffers()[0];
  const RecordMarker marker(frame.data());
  RPCHeader sent;
  // The header segment starts after the 12-byte marker, and its length includes the checksum
  // record, so the parsed header has the checksum field set.
  ASSERT_TRUE(sent.ParseFromString(ViewBytes(frame, 12, marker.header_len())));
  EXPECT_TRUE(SignatureVerifies(sent, kDigest));
}

// The text form serves logs, so it has to stay on one line and must also cope with frames that
// cannot be parsed.
TEST_F(ClientRequestDataTest, HeaderTextForLogs) {
  const UserCredentials message;
  ClientRequestData data(10001, 1, 123, 0, nullptr, &message, {}, 0, false, 0);
  ASSERT_TRUE(data.SerializeToInternalBuffer());
  const std::string text = GetRPCHeaderAsString(data.CopyBuffers());
  // A position of 0 means that the text starts with these words; a plain match further in would
  // not do.
  EXPECT_EQ(text.find("call_id: 123 message_type: RPC_REQUEST request_header {"), 0u) << text;
  // The header segment's checksum record is part of the parsed header; no blank at the end.
  EXPECT_NE(text.find("} crc_iscsi: "), std::string::npos) << text;
  EXPECT_NE(text.back(), ' ');

  // A frame whose header does not parse is shown by its marker and a dump.
  const std::string garbage = std::string("\0\0\0\x08\0\0\0\x06\0\0\0\0", 12) + "\xff\xff\xff\xff";
  const std::string bad = GetRPCHeaderAsString({ViewOf(garbage)});
  EXPECT_EQ(bad.find("ClientRequest::GetRPCHeaderAsString() can't parse header from (v0,8,6,0) "),
            0u)
      << bad;
  // A marker that claims more than the buffer holds is not read beyond it.
  const std::string truncated = std::string("\0\0\x10\0\0\0\0\x06\0\0\0\0", 12) + "\x08\x01";
  // Comparing with the length of the prefix requires the message to follow directly after the
  // function name.
  EXPECT_EQ(GetRPCHeaderAsString({ViewOf(truncated)}).find("can't parse header from (v0,4096,6,0)"),
            std::string("ClientRequest::GetRPCHeaderAsString() ").size());
}

TEST_F(ClientRequestDataTest, SerializeRpcMessageToBufferReplacesTheOutput) {
  RPCHeader header;
  header.set_call_id(1);
  header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
  const UserCredentials message = Alice();
  BufferView output = ViewOf("old contents");
  // Kept for comparing addresses and never dereferenced, because the output may have let go of
  // this buffer by then.
  Buffer* const old_buffer = output.buffer();
  // The 5 is the data length written to the marker; the function takes just the number and no
  // data.
  ASSERT_TRUE(ClientRequestData::SerializeRpcMessageToBuffer(header, &message, 5, &output));
  EXPECT_NE(output.buffer(), old_buffer);
  EXPECT_EQ(RecordMarker(output.data()).data_len(), 5u);

  // A header that misses required fields is not written.
  RPCHeader incomplete;
  // An incomplete header is reported by the return value, unlike an incomplete request message,
  // which ends the process in the test below.
  EXPECT_FALSE(ClientRequestData::SerializeRpcMessageToBuffer(incomplete, &message, 0, &output));
}

// Each statement runs in a child process that is expected to die, so the objects here are
// unchanged by it. The patterns are regular expressions, hence the escaped brackets.
TEST_F(ClientRequestDataTest, ContractViolationsAreFatal) {
  // The threadsafe style starts the test binary afresh for each death check instead of continuing
  // in a bare fork, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const UserCredentials message;
  const UserCredentials credentials = Alice();
  const RPCHeader uninitialized_message;

  ClientRequestData serialized(1, 1, 1, 0, &credentials, &message, {}, 0, false, 0);
  ASSERT_TRUE(serialized.SerializeToInternalBuffer());
  // A signature added now would be missing from the frame that is already serialised.
  EXPECT_DEATH(serialized.SignWithAccessKey("AKIDabcdefghij012345", kDigest),
               "Assertion has failed serialized_header_.get\\(\\) == nullptr");

  ClientRequestData anonymous(1, 1, 1, 0, nullptr, &message, {}, 0, false, 0);
  // Signing writes the key id into the credentials, so a request without any cannot be signed.
  EXPECT_DEATH(anonymous.SignWithAccessKey("AKIDabcdefghij012345", kDigest),
               "Assertion has failed "
               "send_header_.request_header\\(\\).has_delegation_credentials\\(\\)");

  ClientRequestData short_secret(1, 1, 1, 0, &credentials, &message, {}, 0, false, 0);
  // SipHash takes a 16-byte key; 15 bytes is the nearest length that is too short.
  EXPECT_DEATH(short_secret.SignWithAccessKey("AKIDabcdefghij012345", std::string(15, 'k')),
               "Assertion has failed access_key_secret.size\\(\\) == 16");

  ClientRequestData incomplete(1, 1, 1, 0, nullptr, &uninitialized_message, {}, 0, false, 0);
  // A header serves as the message here because its type has required fields, and none of them is
  // set.
  EXPECT_DEATH(incomplete.SerializeToInternalBuffer(),
               "Assertion has failed request_message_->IsInitialized\\(\\)");

  EXPECT_DEATH(GetRPCHeaderAsString({}),
               "Assertion has failed !send_buffers.empty\\(\\): Not "
               "serialized yet\\?");
  // 11 bytes is one less than the marker needs, so not even the lengths could be read.
  EXPECT_DEATH(GetRPCHeaderAsString({ViewOf(std::string(11, '\0'))}),
               "Assertion has failed send_buffers\\[0\\].size\\(\\) >= "
               "RecordMarker::get_size\\(\\): Too small serialized RPC, size: 11");
}

// A response frame cut into its header and message segments.
struct ResponseSegments {
  // Both segments start with their checksum record, and neither includes the marker.
  std::string header;
  std::string message;
};

// Assembles the segments by hand, so the response tests do not depend on the request
// serialisation. An empty message still gets a 6-byte record.
ResponseSegments MakeResponse(const std::string& message_bytes) {
  RPCHeader header;
  header.set_call_id(31);
  header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
  const std::string header_bytes = header.SerializeAsString();
  return {ChecksumRecord(Crc32c(header_bytes.data(), header_bytes.size())) + header_bytes,
          ChecksumRecord(Crc32c(message_bytes.data(), message_bytes.size())) + message_bytes};
}

// Each row damages one thing and expects the matching code and text. Unparsable headers are
// network errors; a missing or wrong checksum is a checksum error and is counted.
TEST_F(ClientRequestDataTest, ParseAndVerifyResponseChecksEverySegment) {
  const std::string message_bytes = Alice().SerializeAsString();
  const ResponseSegments good = MakeResponse(message_bytes);
  // Skips the 6-byte record, which leaves a header that parses but carries no checksum.
  const std::string header_payload = good.header.substr(6);
  const uint32_t header_crc = Crc32c(header_payload.data(), header_payload.size());
  const uint32_t message_crc = Crc32c(message_bytes.data(), message_bytes.size());

  std::string flipped_header = good.header;
  // Byte 2 is the lowest byte of the stored CRC, after the two tag bytes. The header itself stays
  // intact, so the check gets as far as comparing checksums.
  flipped_header[2] = static_cast<char>(flipped_header[2] ^ 0x01);
  // Flipping the lowest bit of that byte flips bit 0 of the value, so this is the number that the
  // error text gives as expected.
  const uint32_t flipped_crc = header_crc ^ 0x01;
  std::string flipped_message = good.message;
  // Here the content is damaged and the stored CRC is left alone, so the roles swap: expected is
  // the original CRC and got is that of the changed bytes.
  flipped_message.back() = static_cast<char>(flipped_message.back() ^ 0x80);
  const std::string flipped_payload = flipped_message.substr(6);
  const uint32_t flipped_payload_crc = Crc32c(flipped_payload.data(), flipped_payload.size());
  // Six bytes that parse as a checksum record without its field: field 1 as a 5-byte varint.
  const std::string record_without_crc("\x08\x80\x80\x80\x80\x01", 6);

  const std::string tail = " from 'mrc@10.0.0.1:32123', closing connection";
  struct Case {
    const char* name;
    std::string header;
    std::string message;
    int32_t result;
    std::string error;
    // Whether the checksum error counter must go up by one.
    bool counted;
  };
  // An entirely empty message segment is accepted, whereas 1 to 5 bytes cannot hold a record; 3
  // and 5 are tried. An empty header segment fails because required fields are missing.
  const std::vector<Case> cases = {
      {"sound", good.header, good.message, 0, "", false},
      {"empty message segment", good.header, "", 0, "", false},
      {"unparsable header", "\xff\xff\xff", good.message, pbrpc::NETWORK_ERROR,
       "received garbage header from 'mrc@10.0.0.1:32123', closing connection", false},
      {"empty header segment", "", good.message, pbrpc::NETWORK_ERROR,
       "received garbage header from 'mrc@10.0.0.1:32123', closing connection", false},
      {"header without checksum", header_payload, good.message, pbrpc::RPC_CHECKSUM_ERROR,
       "RPC response header has no checksum," + tail, true},
      {"flipped header crc", flipped_header, good.message, pbrpc::RPC_CHECKSUM_ERROR,
       "received garbage response header (crc mismatch, expected " + std::to_string(flipped_crc) +
           ", got " + std::to_string(header_crc) + ")" + tail,
       true},
      {"3-byte message segment", good.header, "\xD5\x29\x01", pbrpc::RPC_CHECKSUM_ERROR,
       "RPC response message is too short or unparsable (no checksum)," + tail, true},
      {"5-byte message segment", good.header, good.message.substr(0, 5), pbrpc::RPC_CHECKSUM_ERROR,
       "RPC response message is too short or unparsable (no checksum)," + tail, true},
      {"unparsable message record", good.header, "\xff\xff\xff\xff\xff\xff" + message_bytes,
       pbrpc::RPC_CHECKSUM_ERROR,
       "RPC response message is too short or unparsable (no checksum)," + tail, true},
      {"message record without crc", good.header, record_without_crc + message_bytes,
       pbrpc::RPC_CHECKSUM_ERROR, "RPC response message has no checksum," + tail, true},
      {"flipped message byte", good.header, flipped_message, pbrpc::RPC_CHECKSUM_ERROR,
       "received garbage response (crc mismatch, expected " + std::to_string(message_crc) +
           ", got " + std::to_string(flipped_payload_crc) + ")" + tail,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is global and keeps its value between rows, so the difference is what gets
    // compared.
    const int64_t checksum_errors = rpcClientRpcChecksumError.Get();
    RPCHeader header;
    std::string error;
    EXPECT_EQ(ParseAndVerifyResponse(ViewOf(c.header), ViewOf(c.message), kPeer, &header, &error),
              c.result);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(rpcClientRpcChecksumError.Get() - checksum_errors, c.counted ? 1 : 0);
    // A network error here means that the header did not parse, so there is no call id to expect.
    if (c.result != pbrpc::NETWORK_ERROR) {
      // What parsed is kept whatever the verdict.
      EXPECT_EQ(header.call_id(), 31u);
    }
  }
}

// The same check answers under its other names.
TEST_F(ClientRequestDataTest, ResponseCheckHasOneImplementation) {
  const ResponseSegments good = MakeResponse("");
  std::string flipped = good.header;
  // Byte 3 is the second byte of the stored CRC, so the header still parses and the mismatch is
  // what gets reported.
  flipped[3] = static_cast<char>(flipped[3] ^ 0x10);
  RPCHeader header;
  std::string error;
  EXPECT_EQ(VerifyAndParseRpcHeader(ViewOf(flipped), ViewOf(good.message), kPeer, &header, &error),
            pbrpc::RPC_CHECKSUM_ERROR);
  EXPECT_EQ(error.find("received garbage response header (crc mismatch"), 0u);
  // The header and error objects from the failed call are used again, and what they hold must not
  // affect the verdict.
  EXPECT_EQ(ParseResponseHeader(ViewOf(good.header), ViewOf(good.message), kPeer, &header, &error),
            0);
}

// A request serialised by one side verifies on the other: the response check accepts the frame
// the request serialisation writes.
TEST_F(ClientRequestDataTest, SerializedFramePassesTheResponseCheck) {
  const UserCredentials message = Alice();
  ClientRequestData data(22001, 4, 99, 0, nullptr, &message, {}, 0, false, 0);
  ASSERT_TRUE(data.SerializeToInternalBuffer());
  const BufferView frame = data.CopyBuffers()[0];
  const RecordMarker marker(frame.data());
  // The range is an offset and a length. The marker's length includes the checksum record, which
  // is the form that the response check takes.
  const BufferView header_segment = frame.CreateView(Range(12, marker.header_len()));
  const BufferView message_segment =
      frame.CreateView(Range(12 + marker.header_len(), marker.message_len()));
  RPCHeader header;
  std::string error;
  EXPECT_EQ(ParseAndVerifyResponse(header_segment, message_segment, kPeer, &header, &error), 0)
      << error;
  EXPECT_EQ(header.call_id(), 99u);
}

}  // namespace
}  // namespace norvane::rpc
