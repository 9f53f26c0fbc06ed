// The RPC envelope: the header's wire form and required fields, the error vocabulary with its
// unknown values, checksum records and the call-id counter.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/base/checksum.h"
#include "client/pbrpc/call_id.h"
#include "client/pbrpc/checksum_record.h"
#include "pbrpc/RPC.pb.h"
#include "testing/wire_bytes.h"

namespace norvane::pbrpc {
namespace {

using google::protobuf::UnknownField;
using norvane::testing::Bytes;
using norvane::testing::Hex;

const uint8_t* Data(const std::string& bytes) {
  return reinterpret_cast<const uint8_t*>(bytes.data());
}

// A response header: call_id 7 (fixed32), message_type RPC_RESPONSE_ERROR, and an error response
// made of `error_response_bytes`.
std::string ErrorHeaderBytes(const std::string& error_response_bytes) {
  return Bytes("0D 07 00 00 00 10 02 22") + static_cast<char>(error_response_bytes.size()) +
         error_response_bytes;
}

TEST(RpcHeaderTest, ChecksumRecordIsSixBytesLeastSignificantFirst) {
  RPCHeaderChecksum record;
  record.set_crc_iscsi(1);
  EXPECT_EQ(Hex(record.SerializeAsString()), "D5 29 01 00 00 00");

  uint8_t written[rpc::kChecksumRecordSize];
  ASSERT_TRUE(rpc::WriteChecksumRecord(0xE3069283, written));
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(written), sizeof(written))),
            "D5 29 83 92 06 E3");
  ASSERT_TRUE(rpc::WriteChecksumRecord(0, written));
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(written), sizeof(written))),
            "D5 29 00 00 00 00");
}

TEST(RpcHeaderTest, ReadsChecksumRecordsByStatus) {
  struct Case {
    const char* what;
    std::string segment;
    rpc::ChecksumRecordStatus status;
    uint32_t crc;
  };
  const Case cases[] = {
      {"valid record with payload", Bytes("D5 29 78 56 34 12 AA BB"),
       rpc::ChecksumRecordStatus::kValid, 0x12345678},
      {"record alone", Bytes("D5 29 01 00 00 00"), rpc::ChecksumRecordStatus::kValid, 1},
      {"empty segment", "", rpc::ChecksumRecordStatus::kUnparsable, 0},
      {"three bytes", Bytes("D5 29 01"), rpc::ChecksumRecordStatus::kUnparsable, 0},
      {"five bytes", Bytes("D5 29 01 00 00"), rpc::ChecksumRecordStatus::kUnparsable, 0},
      {"truncated varint", Bytes("08 FF FF FF FF FF"), rpc::ChecksumRecordStatus::kUnparsable, 0},
      {"other fields only", Bytes("08 01 10 02 18 03"), rpc::ChecksumRecordStatus::kNoChecksum, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t crc = 0;
    EXPECT_EQ(rpc::ReadChecksumRecord(Data(c.segment), c.segment.size(), &crc), c.status);
    EXPECT_EQ(crc, c.crc);
  }
}

TEST(RpcHeaderTest, HeaderSegmentParsesWithTheRecordIntoCrcIscsi) {
  RPCHeader header;
  header.set_call_id(42);
  header.set_message_type(RPC_REQUEST);
  header.mutable_request_header()->set_interface_id(51001);
  header.mutable_request_header()->set_proc_id(1);
  header.mutable_request_header()->set_priority(0);
  const std::string header_bytes = header.SerializeAsString();

  std::string segment(rpc::kChecksumRecordSize, '\0');
  ASSERT_TRUE(rpc::WriteChecksumRecord(Crc32c(header_bytes.data(), header_bytes.size()),
                                       reinterpret_cast<uint8_t*>(segment.data())));
  segment += header_bytes;

  RPCHeader parsed;
  ASSERT_TRUE(parsed.ParseFromString(segment));
  ASSERT_TRUE(parsed.has_crc_iscsi());
  EXPECT_EQ(parsed.crc_iscsi(), rpc::SegmentPayloadChecksum(Data(segment), segment.size()));
  EXPECT_EQ(parsed.call_id(), 42u);
  EXPECT_EQ(parsed.request_header().interface_id(), 51001u);

  // A flipped bit in the header no longer matches the record.
  segment.back() ^= 0x01;
  EXPECT_NE(parsed.crc_iscsi(), rpc::SegmentPayloadChecksum(Data(segment), segment.size()));
}

TEST(RpcHeaderTest, SegmentPayloadChecksumCoversTheBytesBehindTheRecord) {
  const std::string segment = Bytes("D5 29 00 00 00 00") + "123456789";
  EXPECT_EQ(rpc::SegmentPayloadChecksum(Data(segment), segment.size()), 0xE3069283u);
  EXPECT_EQ(rpc::SegmentPayloadChecksum(Data(segment), 6), 0u);
  EXPECT_EQ(rpc::SegmentPayloadChecksum(Data(segment), 3), 0u);
  EXPECT_EQ(rpc::SegmentPayloadChecksum(nullptr, 0), 0u);
}

TEST(RpcHeaderTest, ErrorTypeNumbersOutsideTheEnumFailTheHeader) {
  // 49 to 55 are the UNKNOWN_FUTURE_ERROR values; 56 and 99 are not declared.
  for (int type : {49, 50, 51, 52, 53, 54, 55, 1, 48, 100}) {
    SCOPED_TRACE(type);
    RPCHeader header;
    ASSERT_TRUE(header.ParseFromString(ErrorHeaderBytes(Bytes("08") + static_cast<char>(type))));
    EXPECT_EQ(header.error_response().error_type(), type);
  }
  for (int type : {56, 0, 99}) {
    SCOPED_TRACE(type);
    RPCHeader header;
    EXPECT_FALSE(header.ParseFromString(ErrorHeaderBytes(Bytes("08") + static_cast<char>(type))));
  }
}

TEST(RpcHeaderTest, UndeclaredPosixErrnoReadsAsNoneAndIsKeptUnknown) {
  const std::string bytes = Bytes("08 06 10 0C");  // ERRNO with posix_errno 12 (ENOMEM)
  RPCHeader_ErrorResponse error;
  ASSERT_TRUE(error.ParseFromString(bytes));
  EXPECT_EQ(error.error_type(), ERRNO);
  EXPECT_FALSE(error.has_posix_errno());
  EXPECT_EQ(error.posix_errno(), POSIX_ERROR_NONE);
  EXPECT_EQ(error.posix_errno(), 9999);
  const auto& unknown = error.GetReflection()->GetUnknownFields(error);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 2);
  EXPECT_EQ(unknown.field(0).type(), UnknownField::TYPE_VARINT);
  EXPECT_EQ(unknown.field(0).varint(), 12u);
  EXPECT_EQ(Hex(error.SerializeAsString()), Hex(bytes));
}

TEST(RpcHeaderTest, FreshRecordsReadTheirDefaults) {
  RPCHeader_ErrorResponse error;
  EXPECT_EQ(error.error_type(), INTERNAL_SERVER_ERROR);
  EXPECT_EQ(error.error_type(), 5);
  EXPECT_EQ(error.posix_errno(), 9999);
  EXPECT_FALSE(error.IsInitialized());

  MessageSignature signature;
  EXPECT_EQ(signature.signature_type(), MessageSignature::SIPHASH_16);
  EXPECT_EQ(signature.signature_type(), 1);
  EXPECT_TRUE(signature.IsInitialized());
  EXPECT_TRUE(UserCredentials().IsInitialized());
  EXPECT_TRUE(RPCHeaderChecksum().IsInitialized());
}

TEST(RpcHeaderTest, RequiredFieldsFailTheWholeHeader) {
  struct Case {
    const char* what;
    std::string bytes;
    bool parses;
  };
  const Case cases[] = {
      {"call id and type", Bytes("0D 01 00 00 00 10 00"), true},
      {"no call id", Bytes("10 00"), false},
      {"no message type", Bytes("0D 01 00 00 00"), false},
      {"undeclared message type", Bytes("0D 01 00 00 00 10 03"), false},
      {"request header with both ids",
       Bytes("0D 01 00 00 00 10 00 1A 0A 0D 11 27 00 00 15 01 00 00 00"), true},
      {"request header without proc id", Bytes("0D 01 00 00 00 10 00 1A 05 0D 11 27 00 00"), false},
      {"error response without type", Bytes("0D 01 00 00 00 10 02 22 02 18 00"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RPCHeader header;
    EXPECT_EQ(header.ParseFromString(c.bytes), c.parses);
  }
}

TEST(RpcHeaderTest, SerializesFieldsInNumberOrderWithCrcLast) {
  RPCHeader header;
  header.set_crc_iscsi(0xAABBCCDD);
  header.mutable_request_header()->set_request_id(3);
  header.mutable_request_header()->set_priority(-1);
  header.mutable_request_header()->set_proc_id(2);
  header.mutable_request_header()->set_interface_id(1);
  header.set_message_type(RPC_REQUEST);
  header.set_call_id(0x01020304);
  EXPECT_EQ(Hex(header.SerializeAsString()),
            "0D 04 03 02 01 10 00 1A 17 0D 01 00 00 00 15 02 00 00 00 40 FF FF FF FF FF FF FF "
            "FF FF 01 58 03 D5 29 DD CC BB AA");
}

TEST(RpcHeaderTest, EnumerationsHaveTheProtocolsValues) {
  // Exactly 1 to 55 and 100 are error types.
  for (int n = -1; n <= 101; ++n) {
    EXPECT_EQ(ErrorType_IsValid(n), (n >= 1 && n <= 55) || n == 100) << n;
  }
  EXPECT_EQ(ErrorType_descriptor()->value_count(), 56);
  EXPECT_EQ(ErrorType_descriptor()->value(0)->name(), "INTERNAL_SERVER_ERROR");
  EXPECT_EQ(ErrorType_descriptor()->value(55)->name(), "PRIMARY_EPOCH_RANGE_EXHAUSTED");
  EXPECT_EQ(ErrorType_Name(REDIRECT), "REDIRECT");

  const std::pair<POSIXErrno, int> errnos[] = {
      {POSIX_ERROR_EPERM, EPERM},           {POSIX_ERROR_ENOENT, ENOENT},
      {POSIX_ERROR_EINTR, EINTR},           {POSIX_ERROR_EIO, EIO},
      {POSIX_ERROR_EAGAIN, EAGAIN},         {POSIX_ERROR_EACCES, EACCES},
      {POSIX_ERROR_EEXIST, EEXIST},         {POSIX_ERROR_EXDEV, EXDEV},
      {POSIX_ERROR_ENODEV, ENODEV},         {POSIX_ERROR_ENOTDIR, ENOTDIR},
      {POSIX_ERROR_EISDIR, EISDIR},         {POSIX_ERROR_EINVAL, EINVAL},
      {POSIX_ERROR_ENOSPC, ENOSPC},         {POSIX_ERROR_EROFS, EROFS},
      {POSIX_ERROR_ENOTEMPTY, ENOTEMPTY},   {POSIX_ERROR_ENODATA, ENODATA},
      {POSIX_ERROR_EOPNOTSUPP, EOPNOTSUPP}, {POSIX_ERROR_ESTALE, ESTALE},
      {POSIX_ERROR_EDQUOT, EDQUOT},
  };
  for (const auto& [value, linux_errno] : errnos) {
    EXPECT_EQ(static_cast<int>(value), linux_errno) << POSIXErrno_Name(value);
  }
  EXPECT_EQ(POSIXErrno_descriptor()->value_count(), 20);
  EXPECT_EQ(POSIXErrno_descriptor()->value(0)->number(), 9999);

  EXPECT_EQ(RPCHeader_RequestHeader::descriptor()->FindFieldByNumber(9), nullptr);
  EXPECT_EQ(RPCHeader::descriptor()->FindFieldByNumber(666)->name(), "crc_iscsi");
}

TEST(CallIdTest, CounterWrapsFromTheLargestValueToZero) {
  rpc::CallIdCounter counter(4294967295u);
  EXPECT_EQ(counter.Next(), 4294967295u);
  EXPECT_EQ(counter.Next(), 0u);
  EXPECT_EQ(counter.Next(), 1u);
}

TEST(CallIdTest, ProcessCounterAdvancesByOne) {
  const uint32_t first = rpc::NextCallId();
  EXPECT_NE(first, 0u);  // it starts at 1 and no test takes 2^32 ids
  EXPECT_EQ(rpc::NextCallId(), first + 1);
}

TEST(CallIdTest, ConcurrentTakersGetDistinctIds) {
  rpc::CallIdCounter counter(1);
  constexpr int kThreads = 8;
  constexpr int kIdsPerThread = 10000;
  std::vector<std::vector<uint32_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter, &ids = taken[t]] {
      for (int i = 0; i < kIdsPerThread; ++i) ids.push_back(counter.Next());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<uint32_t> all;
  for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kIdsPerThread));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<uint32_t>(kThreads * kIdsPerThread));
}

TEST(CallIdTest, RequestIdIsTimeXorAddressXorCallId) {
  const auto* address = reinterpret_cast<const void*>(uintptr_t{0x00007F0000001000});
  EXPECT_EQ(rpc::MakeRequestId(0x1700000000000000, address, 0xFFFFFFFF),
            static_cast<int64_t>(0x1700000000000000ULL ^ 0x00007F0000001000ULL ^ 0xFFFFFFFFULL));
  // All bits of a negative clock reading survive.
  EXPECT_EQ(rpc::MakeRequestId(-1, nullptr, 1), -2);
}

}  // namespace
}  // namespace norvane::pbrpc
