// The service client classes: every service registered with the protobuf runtime has a client
// class whose ids equal the schema's options and whose operations hand the channel what the
// schema says; the hand-written TargetResolver has the same form; and the per-call control that
// the operations use.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clientgen_test/CLIENTGEN_TEST.client.h"
#include "clientgen_test/CLIENTGEN_TEST.pb.h"
#include "foundation/RESOLVER.pb.h"
#include "monitoring/MetricsDataSink.client.h"
#include "monitoring/MetricsDataSink.pb.h"
#include "client/buffer/buffer_view.h"
#include "pbrpc/PBRPC.pb.h"
#include "pbrpc/RPC.pb.h"
#include "pbrpc/VERBS.client.h"
#include "pbrpc/VERBS.pb.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/factory/target_resolver_client.h"
#include "testing/main/beside_program.h"
#include "testing/recording_rpc_channel.h"
#include "testing/service_client_ids.h"

namespace norvane {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;
using testing::RecordedRpcCall;
using testing::RecordingRpcChannel;
using testing::RpcCallLog;

// A caller's list of bulk data: one view of static bytes.
const std::vector<BufferView>* SomeDataList() {
  // Both objects are static so that each call returns the same address; the tests compare that
  // pointer, not the bytes behind it. The view covers four of the five array bytes, leaving out
  // the terminating null.
  static char bytes[] = "bulk";
  static const std::vector<BufferView> list = {BufferView::ForceWrap(bytes, 4)};
  return &list;
}

// A client's own list for calls without bulk data: some list, but not the caller's, and empty.
void ExpectNoData(const RecordedRpcCall& call) {
  EXPECT_NE(call.data, nullptr);
  EXPECT_NE(call.data, SomeDataList());
  // The count comes from the record, not from following call.data. Two of the callers get here
  // after the client and its channel are destroyed, so the list itself must not be touched.
  EXPECT_EQ(call.data_view_count, 0u);
}

// Names come from the database of generated files because the generated pool builds its
// descriptors lazily, on lookup. FindFileByName both builds and returns each one. Files without
// services are included; they add nothing to the service loop of the caller.
std::vector<const FileDescriptor*> RegisteredFiles() {
  std::vector<std::string> names;
  EXPECT_TRUE(DescriptorPool::internal_generated_database()->FindAllFileNames(&names));
  std::vector<const FileDescriptor*> files;
  for (const std::string& name : names) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    EXPECT_NE(file, nullptr) << name;
    // A name that does not resolve is reported and then left out, so callers may dereference each
    // pointer they get.
    if (file != nullptr) files.push_back(file);
  }
  return files;
}

// Walks the descriptors as the reference and looks up each service's class by full name. It then
// runs each operation against a recording channel, so both the constants and the arguments really
// passed are compared with the schema options.
TEST(ServiceClientTableTest, EveryRegisteredServiceMatchesItsClientClass) {
  std::map<std::string, const testing::ServiceClientIds*> classes;
  for (const testing::ServiceClientIds& ids : testing::AllServiceClientIds()) {
    // The map keeps addresses of table entries, so the table must outlive this loop. A second
    // class for the same service makes emplace return false and fails here, while the first entry
    // stays.
    EXPECT_TRUE(classes.emplace(ids.service, &ids).second) << ids.service;
  }

  // Collected so that its size can be compared with the map at the end. Each name here was found
  // in the map and duplicate classes are refused, so equal sizes mean that no class is left
  // without a registered service.
  std::vector<std::string> checked;
  for (const FileDescriptor* file : RegisteredFiles()) {
    for (int s = 0; s < file->service_count(); ++s) {
      const ServiceDescriptor* service = file->service(s);
      SCOPED_TRACE(service->full_name());
      checked.push_back(service->full_name());
      auto found = classes.find(service->full_name());
      // Fatal because the iterator is dereferenced next; a missing class ends the whole test, not
      // just this service.
      ASSERT_NE(found, classes.end()) << "no client class was generated";
      const testing::ServiceClientIds& ids = *found->second;
      EXPECT_EQ(ids.file, file->name());
      EXPECT_EQ(ids.interface_id, service->options().GetExtension(pbrpc::interface_id));
      // Also fatal: the loop below indexes ids.methods by descriptor position and would run past
      // the end if the class had fewer operations.
      ASSERT_EQ(ids.methods.size(), static_cast<size_t>(service->method_count()));

      for (int m = 0; m < service->method_count(); ++m) {
        const MethodDescriptor* method = service->method(m);
        const testing::ServiceClientMethodIds& op = ids.methods[m];
        SCOPED_TRACE(method->name());
        const auto& options = method->options();
        EXPECT_EQ(op.method, method->name());  // declaration order
        EXPECT_EQ(op.proc_id, options.GetExtension(pbrpc::proc_id));
        // GetExtension returns the extension's declared default when a method does not set the
        // option, so unmarked methods are compared as well.
        EXPECT_EQ(op.data_in, options.GetExtension(pbrpc::data_in));
        EXPECT_EQ(op.data_out, options.GetExtension(pbrpc::data_out));

        // What the operation hands the channel, against the descriptor.
        auto log = std::make_shared<RpcCallLog>();
        RpcControl control;
        // Each operation gets a new log and channel, so exactly one call may be recorded. The list
        // and the size 4096 are offered to every operation, whatever it supports: one with only
        // data_in must pass on the list and size 0, one with only data_out must pass an empty list
        // of its own and 4096.
        op.call(new RecordingRpcChannel(log), &control, SomeDataList(), 4096);
        // The channel is handed over as a raw pointer and must be gone once the call returns. The
        // log is shared, so it can still be read.
        EXPECT_EQ(log->channels_destroyed(), 1);
        const std::vector<RecordedRpcCall> calls = log->calls();
        ASSERT_EQ(calls.size(), 1u);
        const RecordedRpcCall& call = calls[0];
        EXPECT_EQ(call.method_name, service->name() + "::" + method->name());
        EXPECT_EQ(call.interface_id, service->options().GetExtension(pbrpc::interface_id));
        EXPECT_EQ(call.proc_id, options.GetExtension(pbrpc::proc_id));
        EXPECT_EQ(call.request_type, method->input_type()->full_name());
        EXPECT_EQ(call.response_type, method->output_type()->full_name());
        EXPECT_EQ(call.control, &control);
        if (options.GetExtension(pbrpc::data_in)) {
          EXPECT_EQ(call.data, SomeDataList());
          EXPECT_EQ(call.data_view_count, 1u);
        } else {
          ExpectNoData(call);
        }
        EXPECT_EQ(call.expected_response_data_size,
                  options.GetExtension(pbrpc::data_out) ? 4096u : 0u);
      }
    }
  }
  // Every generated class belongs to a registered service, and the services of these schemas
  // are among them.
  EXPECT_EQ(checked.size(), classes.size());
  // Naming some services keeps the size comparison from passing on two empty sets, as it would if
  // nothing had been linked in.
  for (const char* service :
       {"norvane.pbrpc.ServicePing", "norvane.metrics.MetricsDataSinkService",
        "norvane.pbrpc.VerbsService", "norvane.clientgen_test.ClientGenTestService",
        "norvane.clientgen_test.SecondTestService"}) {
    EXPECT_TRUE(classes.count(service)) << service;
  }
}

TEST(ServiceClientTableTest, EverySchemaFileIsRegisteredAtLoad) {
  const std::filesystem::path root = norvane::testing::BesideProgram(NORVANE_SCHEMA_DIR);
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".proto") continue;
    const std::string name = std::filesystem::relative(entry.path(), root).generic_string();
    EXPECT_NE(DescriptorPool::generated_pool()->FindFileByName(name), nullptr) << name;
    ++files;
  }
  // Without a lower bound, a directory holding no schemas would pass with nothing checked. It is a
  // minimum, so adding a schema does not break the test.
  EXPECT_GE(files, 7);
}

TEST(ServiceClientTest, ProcIdsFollowTheSchemaNotTheDeclarationOrder) {
  using clientgen_test::ClientGenTestService;
  // Literals instead of descriptor lookups: a changed id in the schema fails here even though
  // class and descriptor would still agree with each other.
  EXPECT_EQ(ClientGenTestService::kInterfaceId, 4242u);
  EXPECT_EQ(ClientGenTestService::kPlainProcId, 7u);
  EXPECT_EQ(ClientGenTestService::kUploadProcId, 3u);
  EXPECT_EQ(ClientGenTestService::kDownloadProcId, 5u);
  EXPECT_EQ(ClientGenTestService::kPingOtherPackageProcId, 4u);
  EXPECT_EQ(clientgen_test::SecondTestService::kInterfaceId, 4243u);
}

TEST(ServiceClientTest, OperationsWithBulkDataPassTheCallersListAndSize) {
  auto* channel = new RecordingRpcChannel();
  // Taken before the client owns the channel, because the last check reads the log after the
  // channel has been destroyed.
  const std::shared_ptr<RpcCallLog> log = channel->log();
  {
    clientgen_test::ClientGenTestService client(channel);
    EXPECT_EQ(client.GetChannel(), channel);
    clientgen_test::Request request;
    clientgen_test::Outer_Reply upload_reply;
    clientgen_test::Outer_Reply download_reply;
    RpcControl upload_control;
    // One control per call, since the operation stores the response pointer in its control; with a
    // shared one, the second call would replace the first reply.
    RpcControl download_control;
    client.upload(&upload_control, &request, &upload_reply, SomeDataList());
    client.download(&download_control, &request, &download_reply, 1u << 20);
    EXPECT_EQ(upload_control.GetResponseMessage(), &upload_reply);
    EXPECT_EQ(download_control.GetResponseMessage(), &download_reply);

    const std::vector<RecordedRpcCall> calls = log->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method_name, "ClientGenTestService::upload");
    EXPECT_EQ(calls[0].request, &request);
    EXPECT_EQ(calls[0].data, SomeDataList());
    EXPECT_EQ(calls[0].expected_response_data_size, 0u);
    EXPECT_EQ(calls[1].method_name, "ClientGenTestService::download");
    ExpectNoData(calls[1]);
    EXPECT_EQ(calls[1].expected_response_data_size, 1u << 20);
    EXPECT_EQ(calls[1].response_message, &download_reply);
    EXPECT_EQ(log->channels_destroyed(), 0);
  }
  EXPECT_EQ(log->channels_destroyed(), 1);
}

// The acceptance calls of the services of these schemas, with the exact arguments the channel
// receives.
TEST(ServiceClientTest, ClientsHandTheChannelNameIdsRequestAndNoData) {
  struct Expected {
    const char* name;
    uint32_t interface_id;
    uint32_t proc_id;
  };
  // Three channels write to this one log, so the records stand in the order the calls are made.
  // The arrays below and the controls rely on that order to match by index.
  auto log = std::make_shared<RpcCallLog>();

  // Messages and controls live outside the client scope because the records hold their addresses,
  // which are compared after the clients are gone.
  resolver::ResolveTargetRequest resolve_request;
  resolver::ResolveTargetResponse resolve_response;
  resolver::ResolveTargetBatchRequest batch_request;
  resolver::ResolveTargetBatchResponse batch_response;
  pbrpc::ConnectQueuePairRequest connect_request;
  pbrpc::ConnectQueuePairResponse connect_response;
  metrics::PushRequest push_request;
  metrics::PushResponse push_response;
  RpcControl controls[4];
  {
    resolver::TargetResolver resolver_client(new RecordingRpcChannel(log));
    resolver_client.resolveTarget(&controls[0], &resolve_request, &resolve_response);
    resolver_client.resolveTargetBatch(&controls[1], &batch_request, &batch_response);
    pbrpc::VerbsService verbs(new RecordingRpcChannel(log));
    verbs.connectQueuePair(&controls[2], &connect_request, &connect_response);
    metrics::MetricsDataSinkService sink(new RecordingRpcChannel(log));
    sink.push(&controls[3], &push_request, &push_response);
  }
  // Three, not four: the two resolver calls share one client and so one channel.
  EXPECT_EQ(log->channels_destroyed(), 3);

  const Expected expected[] = {
      {"TargetResolver::resolveTarget", 12001, 1},
      {"TargetResolver::resolveTargetBatch", 12001, 2},
      {"VerbsService::connectQueuePair", 2, 1},
      {"MetricsDataSinkService::push", 51001, 1},
  };
  const google::protobuf::Message* requests[] = {&resolve_request, &batch_request, &connect_request,
                                                 &push_request};
  const google::protobuf::Message* responses[] = {&resolve_response, &batch_response,
                                                  &connect_response, &push_response};
  const std::vector<RecordedRpcCall> calls = log->calls();
  ASSERT_EQ(calls.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(calls[i].method_name, expected[i].name);
    EXPECT_EQ(calls[i].interface_id, expected[i].interface_id);
    EXPECT_EQ(calls[i].proc_id, expected[i].proc_id);
    // Compares addresses, so a client that passed a copy of the request would fail.
    EXPECT_EQ(calls[i].request, requests[i]);
    ExpectNoData(calls[i]);
    EXPECT_EQ(calls[i].control, &controls[i]);
    EXPECT_EQ(calls[i].response_message, responses[i]);
    EXPECT_EQ(calls[i].expected_response_data_size, 0u);
  }
  EXPECT_EQ(resolver::TargetResolver::kInterfaceId, 12001u);
  EXPECT_EQ(resolver::TargetResolver::kResolveTargetProcId, 1u);
  EXPECT_EQ(resolver::TargetResolver::kResolveTargetBatchProcId, 2u);
}

TEST(ServiceClientTest, ChannelAccessorKeepsOwnership) {
  auto* channel = new RecordingRpcChannel();
  const std::shared_ptr<RpcCallLog> log = channel->log();
  auto client = std::make_unique<resolver::TargetResolver>(channel);
  ASSERT_EQ(client->GetChannel(), channel);
  // The accessor only lends the pointer. Using the channel through it must not end its life, and
  // resetting the client must destroy it exactly once.
  client->GetChannel()->SetTargets({"registry-client:"});
  EXPECT_EQ(client->GetChannel()->GetNumberOfTargets(), 1u);
  EXPECT_EQ(log->channels_destroyed(), 0);
  client.reset();
  EXPECT_EQ(log->channels_destroyed(), 1);
}

TEST(RpcControlTest, PriorityAndCredentialsStartUnsetAndKeepCopies) {
  RpcControl control;
  // An unset priority reads as 0, the same as one set to 0, so only HasPriority tells them apart.
  // That is why 0 is set explicitly further down.
  EXPECT_EQ(control.GetPriority(), 0);
  EXPECT_FALSE(control.HasPriority());
  EXPECT_EQ(control.GetUserCredentials(), nullptr);
  EXPECT_EQ(control.GetResponseMessage(), nullptr);

  control.SetPriority(-1);
  EXPECT_EQ(control.GetPriority(), -1);
  EXPECT_TRUE(control.HasPriority());
  control.SetPriority(0);
  EXPECT_TRUE(control.HasPriority());

  pbrpc::UserCredentials credentials;
  credentials.set_username("alice");
  credentials.add_groups("staff");
  control.SetUserCredentials(credentials);
  // Changing the caller's message after the call must not show through the control, which would
  // happen if it kept a pointer.
  credentials.set_username("mallory");
  ASSERT_NE(control.GetUserCredentials(), nullptr);
  EXPECT_EQ(control.GetUserCredentials()->username(), "alice");

  pbrpc::UserCredentials key_only;
  key_only.set_access_key_id("AKID");
  // A second call replaces the stored credentials instead of merging into them; after a merge, the
  // username from the first set would still be present.
  control.SetUserCredentials(key_only);
  EXPECT_FALSE(control.GetUserCredentials()->has_username());
  EXPECT_EQ(control.GetUserCredentials()->access_key_id(), "AKID");
}

}  // namespace
}  // namespace norvane
