// The client class of the inode-level POSIX file service, called through a recording channel,
// and the masking of secret fields of the file data model in printed messages.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/pbrpc/secret_replace_printer.h"
#include "client/rpc/channel/rpc_control.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCLOWLEVEL.client.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "testing/recording_rpc_channel.h"

namespace norvane::pbrpc::posix_file_service_tests {
namespace {

using google::protobuf::Message;
using norvane::testing::RecordedRpcCall;
using norvane::testing::RecordingRpcChannel;
using MessagePtr = std::unique_ptr<Message>;

// One operation of the service with the name and id the channel should see. The call is stored
// type-erased, so operations with different message types fit in one list and one loop.
struct MethodCase {
  const char* name;
  uint32_t proc_id;
  // Calls the operation with fresh request and response objects and hands both back, so that
  // they outlive the recorded call.
  std::function<std::pair<MessagePtr, MessagePtr>(PosixFileService&, RpcControl&)> call;
};

// Request and Response are deduced from the member function pointer, so a row in Methods() names
// the operation alone and cannot pair it with the wrong message types.
template <typename Request, typename Response>
MethodCase Case(const char* name, uint32_t proc_id,
                void (PosixFileService::*op)(RpcControl*, const Request*, Response*)) {
  // Captures op by value, since the lambda is stored and runs long after this function has
  // returned.
  return {name, proc_id, [op](PosixFileService& client, RpcControl& control) {
            auto request = std::make_unique<Request>();
            auto response = std::make_unique<Response>();
            (client.*op)(&control, request.get(), response.get());
            // Moving the pointers leaves the messages where they are on the heap, so the addresses
            // the channel recorded stay valid for as long as the caller keeps the pair.
            return std::pair<MessagePtr, MessagePtr>(std::move(request), std::move(response));
          }};
}

// Declaration order of the service.
std::vector<MethodCase> Methods() {
  using S = PosixFileService;
  // The position of a row matters as well as its content: the test below reads entries 9, 11 and
  // 12 by index, and a row inserted before them shifts those. The ids are not in ascending order
  // (setXattrs has 25 and follows 13), and 12, 21 and 22 are not used.
  return {
      Case("setAttr", 1, &S::setAttr),
      Case("getAttr", 2, &S::getAttr),
      Case("readlink", 3, &S::readlink),
      Case("mkdir", 4, &S::mkdir),
      Case("unlink", 5, &S::unlink),
      Case("rmdir", 6, &S::rmdir),
      Case("symlink", 7, &S::symlink),
      Case("rename", 8, &S::rename),
      Case("link", 9, &S::link),
      Case("createOrOpen", 10, &S::createOrOpen),
      Case("readdir", 11, &S::readdir),
      Case("setXattr", 13, &S::setXattr),
      Case("setXattrs", 25, &S::setXattrs),
      Case("getXattr", 14, &S::getXattr),
      Case("listXattr", 15, &S::listXattr),
      Case("removeXattr", 16, &S::removeXattr),
      Case("lookupEntry", 17, &S::lookupEntry),
      Case("forgetEntry", 18, &S::forgetEntry),
      Case("access", 19, &S::access),
      Case("setAcl", 20, &S::setAcl),
      Case("getAcl", 23, &S::getAcl),
      Case("queryVolume", 24, &S::queryVolume),
      Case("whoAmI", 26, &S::whoAmI),
      Case("createSpecialFile", 27, &S::createSpecialFile),
  };
}

// Repeats the numbers as literals, so that a changed constant in the class fails here instead of
// agreeing with itself.
TEST(PosixFileServiceTest, IdsAreConstantsOfTheClass) {
  EXPECT_EQ(PosixFileService::kInterfaceId, 22001u);
  EXPECT_EQ(PosixFileService::kSetXattrsProcId, 25u);
  EXPECT_EQ(PosixFileService::kGetAclProcId, 23u);
  EXPECT_EQ(PosixFileService::kCreateSpecialFileProcId, 27u);
}

TEST(PosixFileServiceTest, EveryOperationHandsTheChannelItsNameAndIds) {
  auto* channel = new RecordingRpcChannel();
  // The log is fetched while the test still holds the channel; from the next line on, the client
  // owns it.
  const auto log = channel->log();
  PosixFileService client(channel);
  EXPECT_EQ(client.GetChannel(), channel);

  const std::vector<MethodCase> methods = Methods();
  // Created at full size before the first call, because the addresses of the elements are recorded
  // and a growing vector would move them.
  std::vector<RpcControl> controls(methods.size());
  // This vector may grow: that moves the smart pointers but not the messages they point to. It
  // also keeps the messages alive until the comparisons are done.
  std::vector<std::pair<MessagePtr, MessagePtr>> messages;
  for (size_t i = 0; i < methods.size(); ++i) {
    messages.push_back(methods[i].call(client, controls[i]));
  }

  const std::vector<RecordedRpcCall> calls = log->calls();
  ASSERT_EQ(calls.size(), methods.size());
  for (size_t i = 0; i < methods.size(); ++i) {
    const RecordedRpcCall& call = calls[i];
    SCOPED_TRACE(methods[i].name);
    EXPECT_EQ(call.method_name, std::string("PosixFileService::") + methods[i].name);
    EXPECT_EQ(call.interface_id, 22001u);
    EXPECT_EQ(call.proc_id, methods[i].proc_id);
    EXPECT_EQ(call.request, messages[i].first.get());
    EXPECT_EQ(call.control, &controls[i]);
    EXPECT_EQ(call.response_message, messages[i].second.get());
    EXPECT_EQ(controls[i].GetResponseMessage(), messages[i].second.get());
    // No method of this service carries bulk data either way.
    EXPECT_NE(call.data, nullptr);  // the client's own list, empty
    EXPECT_EQ(call.data_view_count, 0u);
    EXPECT_EQ(call.expected_response_data_size, 0u);
  }
  // Both attribute writes answer with the response of the single write.
  EXPECT_EQ(calls[11].response_type, "norvane.pbrpc.SetXattrResponse");
  // Entry 11 is setXattr, 12 is setXattrs and 9 is createOrOpen, counted from 0 in Methods().
  EXPECT_EQ(calls[12].response_type, "norvane.pbrpc.SetXattrResponse");
  EXPECT_EQ(calls[9].response_type, "norvane.pbrpc.openResponse");
}

TEST(PosixFileServiceTest, DestroyingTheClientDeletesItsChannelOnce) {
  auto* channel = new RecordingRpcChannel();
  // Taken before the block, since the channel is gone once the block ends and its count of
  // destroyed channels is read after that.
  const auto log = channel->log();
  { PosixFileService client(channel); }
  EXPECT_EQ(log->channels_destroyed(), 1);

  PosixFileService without_channel(nullptr);
  EXPECT_EQ(without_channel.GetChannel(), nullptr);
}

TEST(PosixFileServiceTest, StorageDescriptorHidesSignatureAndSegmentKeys) {
  FileStorageDescriptor descriptor;
  FileAccessCapability* capability = descriptor.mutable_access_capability();
  capability->set_global_file_id("volume-uuid:12");
  capability->set_signature("signature-bytes");
  capability->set_access_mode(FileAccessCapability::READ_WRITE);
  Segment* segment = descriptor.mutable_file_layout()->add_segment();
  // 0x42 is the letter B, so a key that got through would print as a run of B's. The search for
  // "BBBB" below relies on this.
  segment->mutable_encryption_key()->set_segment_key(std::string(32, '\x42'));
  segment->mutable_encryption_key()->set_key_derivation_salt("salt");
  segment->mutable_encryption_key()->set_key_version(3);

  // Runs over both layouts the printer offers, as the masking has to hold in one-line and in
  // multi-line text.
  for (bool single_line : {true, false}) {
    const std::string text = rpc::MessageToStringWithoutSecrets(descriptor, single_line);
    SCOPED_TRACE(text);
    // Looks for the field name together with the placeholder: the secret has to be replaced, not
    // dropped along with its field. The searches for the real values that follow make sure they do
    // not also appear elsewhere in the text.
    EXPECT_NE(text.find("signature: \"-----SECRET_REMOVED-----\""), std::string::npos);
    EXPECT_NE(text.find("segment_key: \"-----SECRET_REMOVED-----\""), std::string::npos);
    EXPECT_EQ(text.find("signature-bytes"), std::string::npos);
    EXPECT_EQ(text.find("BBBB"), std::string::npos);
    // Neighbours of the secrets print as usual.
    EXPECT_NE(text.find("global_file_id: \"volume-uuid:12\""), std::string::npos);
    EXPECT_NE(text.find("key_derivation_salt: \"salt\""), std::string::npos);
    EXPECT_NE(text.find("access_mode: READ_WRITE"), std::string::npos);
    EXPECT_NE(text.find("key_version: 3"), std::string::npos);
  }
}

}  // namespace
}  // namespace norvane::pbrpc::posix_file_service_tests
