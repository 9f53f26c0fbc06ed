// The hand-written client class of the registry's tenant service: each operation hands the
// channel "TenantService::<method>", 80001 and its procedure id, the caller's request, control
// and response, no data and no size estimate; the class owns its channel.

#include "client/volume/tenant/tenant_service_client.h"

#include <google/protobuf/wrappers.pb.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/rpc/channel/rpc_control.h"
#include "testing/recording_rpc_channel.h"

namespace norvane::registry {
namespace {

using google::protobuf::Message;
using norvane::testing::RecordedRpcCall;
using norvane::testing::RecordingRpcChannel;
using norvane::testing::RpcCallLog;

using TenantOperation = void (TenantService::*)(RpcControl*, const Message*, Message*);

// Calls each listed TenantService operation through a RecordingRpcChannel and compares what the
// channel received with a table of names and procedure ids. The channel writes to a shared
// RpcCallLog, which outlives both channel and client and so can also show when the channel was
// destroyed. The tests check that request, control and response pass through as the same objects,
// that a null response is passed on, and that destroying the client deletes its channel.
const struct {
  const char* method;
  // Written out as a number, so that a wrong change to the client's constant is noticed.
  uint32_t proc_id;
  // The client's own constant, compared with proc_id.
  uint32_t constant;
  TenantOperation operation;
} kMethods[] = {
    {"TenantService::deleteTenant", 2, TenantService::kDeleteTenantProcId,
     &TenantService::deleteTenant},
    {"TenantService::getTenants", 3, TenantService::kGetTenantsProcId, &TenantService::getTenants},
    {"TenantService::resolveTenantName", 4, TenantService::kResolveTenantNameProcId,
     &TenantService::resolveTenantName},
    {"TenantService::setTenant", 5, TenantService::kSetTenantProcId, &TenantService::setTenant},
    {"TenantService::streamTenantEvents", 6, TenantService::kStreamTenantEventsProcId,
     &TenantService::streamTenantEvents},
};

TEST(TenantServiceClientTest, EveryOperationSendsItsNameAndIdsWithoutData) {
  EXPECT_EQ(TenantService::kInterfaceId, 80001u);
  auto log = std::make_shared<RpcCallLog>();
  // The service's messages are not in our schemas: any message goes.
  google::protobuf::StringValue requests[std::size(kMethods)];
  // One message and one control per call, so that comparing addresses shows a mix-up between
  // calls.
  google::protobuf::StringValue responses[std::size(kMethods)];
  RpcControl controls[std::size(kMethods)];
  {
    // The client takes over the raw channel. The inner scope ends its life before the destruction
    // count is read.
    TenantService client(new RecordingRpcChannel(log));
    for (size_t i = 0; i < std::size(kMethods); ++i) {
      requests[i].set_value(kMethods[i].method);
      // A pointer to member lets one loop drive every operation; all share the signature of
      // TenantOperation.
      const TenantOperation operation = kMethods[i].operation;
      (client.*operation)(&controls[i], &requests[i], &responses[i]);
    }
  }
  EXPECT_EQ(log->channels_destroyed(), 1);

  const std::vector<RecordedRpcCall> calls = log->calls();
  // An ASSERT, because the loop below uses the same index for the calls and for kMethods.
  ASSERT_EQ(calls.size(), std::size(kMethods));
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(kMethods[i].method);
    EXPECT_EQ(kMethods[i].constant, kMethods[i].proc_id);
    EXPECT_EQ(calls[i].method_name, kMethods[i].method);
    EXPECT_EQ(calls[i].interface_id, 80001u);
    EXPECT_EQ(calls[i].proc_id, kMethods[i].proc_id);
    // Addresses are compared, not contents: the caller's own objects have to arrive, not copies.
    EXPECT_EQ(calls[i].request, &requests[i]);
    EXPECT_EQ(calls[i].control, &controls[i]);
    EXPECT_EQ(calls[i].response_message, &responses[i]);
    // The client also sets the response on the control, where it can be found after the call.
    EXPECT_EQ(controls[i].GetResponseMessage(), &responses[i]);
    EXPECT_NE(calls[i].data, nullptr);  // the client's own list, empty
    EXPECT_EQ(calls[i].data_view_count, 0u);
    EXPECT_EQ(calls[i].expected_response_data_size, 0u);
  }
}

TEST(TenantServiceClientTest, NullResponseIsHandedOnAndTheRequestStillSent) {
  auto log = std::make_shared<RpcCallLog>();
  google::protobuf::StringValue request;
  google::protobuf::StringValue stale;
  RpcControl control;
  // Preset to another message, so that the null seen at the end proves the operation overwrote it
  // rather than left it untouched.
  control.SetResponseMessage(&stale);
  TenantService client(new RecordingRpcChannel(log));
  client.streamTenantEvents(&control, &request, nullptr);
  const std::vector<RecordedRpcCall> calls = log->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].response_message, nullptr);
  EXPECT_EQ(control.GetResponseMessage(), nullptr);
}

// The client deletes its channel exactly once when destroyed, even if it never called.
TEST(TenantServiceClientTest, OwnsItsChannel) {
  auto log = std::make_shared<RpcCallLog>();
  // The raw pointer is kept only for comparison; it dangles once the client is reset.
  auto* channel = new RecordingRpcChannel(log);
  auto client = std::make_unique<TenantService>(channel);
  EXPECT_EQ(client->GetChannel(), channel);
  // Reaching the channel through the client shows that it is alive and usable before the first
  // call.
  client->GetChannel()->SetTargets({"registry:"});
  EXPECT_EQ(client->GetChannel()->GetNumberOfTargets(), 1u);
  EXPECT_EQ(log->channels_destroyed(), 0);
  client.reset();
  EXPECT_EQ(log->channels_destroyed(), 1);
  EXPECT_TRUE(log->calls().empty());
}

}  // namespace
}  // namespace norvane::registry
