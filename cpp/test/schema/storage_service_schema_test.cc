// The storage service: the shape of its schema, the envelope's wire form, unknown values, arena
// allocation, and what its client class hands the channel. Deprecated fields are set on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "client/buffer/buffer_view.h"
#include "pbrpc/PBRPC.pb.h"
#include "client/rpc/channel/rpc_control.h"
#include "test/schema/schema_wire_checks.h"
#include "testing/recording_rpc_channel.h"

namespace osd::storage_service_schema_tests {
namespace {

using google::protobuf::Arena;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using norvane::BufferView;
using norvane::RpcControl;
using norvane::testing::Bytes;
using norvane::testing::Empty;
using norvane::testing::Encode;
using norvane::testing::RecordedRpcCall;
using norvane::testing::RecordingRpcChannel;
using norvane::testing::RpcCallLog;
using norvane::testing::UnknownValue;
using norvane::testing::WireFieldNumbers;
namespace pbrpc = norvane::pbrpc;

// Calls fn for every field of `d` and of the message types it holds, each type once.
void ForEachFieldReachable(const Descriptor* d, const std::function<void(const FieldDescriptor*)>& fn,
                           std::vector<const Descriptor*>* seen) {
  // A linear search is enough for the few types of a schema. The check makes the walk end when a
  // type holds itself directly or through others.
  for (const Descriptor* s : *seen) {
    if (s == d) return;
  }
  // The type is recorded before its fields are walked, so a field that leads back to `d` finds it
  // in `seen` and returns. Recording it after the loop would recurse without end on such a type.
  seen->push_back(d);
  for (int i = 0; i < d->field_count(); ++i) {
    fn(d->field(i));
    // message_type() is null for scalar, string and enum fields, which have nothing below them to
    // walk.
    if (d->field(i)->message_type() != nullptr) {
      ForEachFieldReachable(d->field(i)->message_type(), fn, seen);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Schema shape

TEST(StorageServiceSchemaTest, FileImportsAndDeclarationOrder) {
  const FileDescriptor* file = StorageServiceRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "data/STORAGESERVICE.proto");
  EXPECT_EQ(file->package(), "osd");
  // The count is asserted because dependency(i) below needs a valid index. The indices follow the
  // order of the import statements.
  ASSERT_EQ(file->dependency_count(), 3);
  EXPECT_EQ(file->dependency(0)->name(), "pbrpc/PBRPC.proto");
  EXPECT_EQ(file->dependency(1)->name(), "metadata/GlobalTypes.proto");
  EXPECT_EQ(file->dependency(2)->name(), "metadata/FILEDATAMODEL.proto");
  // The has_ check demands that the option is written out in the schema. The value alone could
  // also come from the option's default.
  EXPECT_TRUE(file->options().has_cc_enable_arenas());
  EXPECT_TRUE(file->options().cc_enable_arenas());

  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->name(), "OperationClass");
  // The names stand in declaration order, since message_type(i) is compared with messages[i].
  // Nested types such as TruncateParameter are not among a file's top-level messages and are
  // checked separately below.
  const std::vector<std::string> messages = {
      "StorageServiceRequest", "StorageServiceResponse", "BlockMetadata", "ReadRequest",
      "ReadEcOptions", "ReadResponse", "InconsistentReadRequest", "InconsistentReadResponse",
      "WriteRequest", "WriteEcOptions", "WriteResponse", "TruncateRequest", "TruncateEcOptions",
      "TruncateResponse", "DeleteFileRequest", "DeleteFileResponse", "GetFileSizeRequest",
      "GetFileSizeResponse", "Lock", "GetEcStateRequest", "EcState", "GetEcStateResponse",
      "CommitEcStateRequest", "CommitEcStateResponse", "ResetEcFileRequest",
      "ResetEcFileResponse", "UpdateEcObjectCommitIdRequest", "UpdateEcObjectCommitIdResponse",
      "SetLockRequest", "SetLockResponse", "CheckLockRequest", "CheckLockResponse",
      "UnlockRequest", "UnlockResponse", "ResetFileRequest", "ResetFileResponse",
      "SyncFileRequest", "SyncFileResponse", "NotifyCloseRequest", "NotifyCloseResponse",
      "GetObjectVersionsRequest", "GetObjectVersionsResponse", "FreezeFileRequest",
      "FreezeFileResponse"};
  // This must stop the test on a mismatch: the loop runs to the descriptor's count and would read
  // past the end of `messages` if the schema had more.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  int empty = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->name(), messages[i]);
    if (file->message_type(i)->field_count() == 0) ++empty;
  }
  // Counts the messages declared without any field, so adding a first field to one of them changes
  // this number too.
  EXPECT_EQ(empty, 14);
  EXPECT_EQ(WriteRequest::descriptor()->nested_type(0)->name(), "TruncateParameter");
  EXPECT_EQ(GetObjectVersionsResponse::descriptor()->nested_type(0)->name(), "ObjectVersion");
  // LockNamespace is declared inside Lock, which is why the file's own enum count above is 1 and
  // not 2.
  EXPECT_EQ(Lock::LockNamespace_descriptor()->value_count(), 4);
}

// Nothing that the envelopes hold, of this schema or another, has a required field; of this
// schema's fields only the lock namespace declares a default.
TEST(StorageServiceSchemaTest, NothingIsRequiredAndLockNamespaceIsTheOnlyDefault) {
  std::vector<std::string> defaults;
  // One list serves both roots, so a type that both envelopes reach is visited once and its
  // default cannot be recorded twice.
  std::vector<const Descriptor*> seen;
  for (const Descriptor* root : {StorageServiceRequest::descriptor(),
                                 StorageServiceResponse::descriptor()}) {
    ForEachFieldReachable(root, [&](const FieldDescriptor* field) {
      EXPECT_FALSE(field->is_required()) << field->full_name();
      // Imported messages are walked too and must have no required fields, but their defaults are
      // left out because they belong to another schema file.
      if (field->file() == root->file() && field->has_default_value()) {
        defaults.push_back(field->full_name());
      }
    }, &seen);
  }
  // Comparing the whole list catches both a lost default and a newly added one.
  EXPECT_EQ(defaults, std::vector<std::string>{"osd.Lock.lock_namespace"});

  Lock lock;
  // A declared default is what the getter returns while the field is unset. It does not set
  // presence, so the lock still encodes to no bytes.
  EXPECT_FALSE(lock.has_lock_namespace());
  EXPECT_EQ(lock.lock_namespace(), Lock::POSIX);
  EXPECT_EQ(Encode(lock), "");
  EXPECT_TRUE(StorageServiceRequest().IsInitialized());
}

// Checks the ids and data flags that are declared as custom options on the service and its
// methods. The client test further down expects the same interface id and procedure ids in the
// recorded calls.
TEST(StorageServiceSchemaTest, ServiceIdsAndBulkDataOptions) {
  const auto* service = StorageServiceRequest::descriptor()->file()->service(0);
  EXPECT_EQ(service->name(), "StorageService");
  EXPECT_EQ(service->options().GetExtension(pbrpc::interface_id), 30004u);
  struct Method {
    const char* name;
    uint32_t proc_id;
    bool data_in;
    bool data_out;
  };
  // Rows follow the declaration order of the service, not the ids: 18 and 19 come between 13 and
  // 14. The ids 11 and 17 are not used by any method.
  const Method methods[] = {
      {"read", 1, false, true},         {"write", 2, true, false},
      {"truncate", 3, false, false},    {"deleteFile", 4, false, false},
      {"getFileSize", 5, false, false}, {"setLock", 6, false, false},
      {"checkLock", 7, false, false},   {"unlock", 8, false, false},
      {"resetFile", 9, false, false},   {"syncFile", 10, false, false},
      {"getEcState", 12, false, false}, {"commitEcState", 13, false, false},
      {"resetFileForEcRebuild", 18, false, false},
      {"updateEcObjectCommitId", 19, false, false},
      {"notifyClose", 14, false, false},
      {"inconsistentRead", 15, false, true},
      {"getObjectVersions", 16, false, false},
      {"freezeFile", 20, false, false},
  };
  // The loop indexes both the table and the service by position, so unequal lengths have to end
  // the test here.
  ASSERT_EQ(service->method_count(), static_cast<int>(std::size(methods)));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    SCOPED_TRACE(methods[i].name);
    EXPECT_EQ(method->name(), methods[i].name);
    EXPECT_EQ(method->options().GetExtension(pbrpc::proc_id), methods[i].proc_id);
    // GetExtension returns the option's default when it is not set, so for these flags an omitted
    // option and one with the same value written out look alike.
    EXPECT_EQ(method->options().GetExtension(pbrpc::data_in), methods[i].data_in);
    EXPECT_EQ(method->options().GetExtension(pbrpc::data_out), methods[i].data_out);
    // HasExtension tests presence, so even an option explicitly set to false would fail here.
    EXPECT_FALSE(method->options().HasExtension(pbrpc::fifo));
    EXPECT_FALSE(method->options().HasExtension(pbrpc::high_priority));
    // Generated descriptors are unique per type, so comparing pointers is enough to tell that each
    // method uses the two envelopes.
    EXPECT_EQ(method->input_type(), StorageServiceRequest::descriptor());
    EXPECT_EQ(method->output_type(), StorageServiceResponse::descriptor());
  }
}

// ---------------------------------------------------------------------------------------------
// Wire form

TEST(StorageServiceSchemaTest, RequestWritesItsFieldsByNumber) {
  StorageServiceRequest request;
  const Descriptor* d = request.GetDescriptor();
  const auto* reflection = request.GetReflection();
  // Setting every field through reflection means a field added to the envelope shows up in the
  // bytes, and so in the list below, without a change to this loop. The setters used take singular
  // fields only; reflection aborts on a repeated one.
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* field = d->field(i);
    switch (field->cpp_type()) {
      // Asking for the mutable message marks it present even though it stays empty, so it is
      // written as a tag with length zero.
      case FieldDescriptor::CPPTYPE_MESSAGE: reflection->MutableMessage(&request, field); break;
      case FieldDescriptor::CPPTYPE_STRING: reflection->SetString(&request, field, "s"); break;
      case FieldDescriptor::CPPTYPE_INT64: reflection->SetInt64(&request, field, 1); break;
      case FieldDescriptor::CPPTYPE_BOOL: reflection->SetBool(&request, field, true); break;
      // SetEnumValue takes a plain number, so the loop needs no value descriptor of the particular
      // enum.
      case FieldDescriptor::CPPTYPE_ENUM: reflection->SetEnumValue(&request, field, 2); break;
      // A field of a type not handled above would stay unset, so it is reported by name here.
      default: ADD_FAILURE() << field->full_name();
    }
  }
  // The numbers have gaps at 2, 7, 8, 9, 20 and 29. Reusing or moving a number would change what
  // existing peers read from the same bytes.
  EXPECT_EQ(WireFieldNumbers(request.SerializeAsString()),
            (std::vector<int>{1, 3, 4, 5, 6, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21, 22, 23,
                              24, 25, 26, 27, 28, 30, 31, 32, 33}));
}

TEST(StorageServiceSchemaTest, SubRequestsAndSubResponsesShareNumbersUpToSyncFile) {
  const Descriptor* request = StorageServiceRequest::descriptor();
  const Descriptor* response = StorageServiceResponse::descriptor();
  for (const char* method : {"read", "write", "truncate", "get_file_size", "delete_file",
                             "set_lock", "check_lock", "unlock", "reset_file", "sync_file"}) {
    SCOPED_TRACE(method);
    const FieldDescriptor* in = request->FindFieldByName(std::string(method) + "_request");
    const FieldDescriptor* out = response->FindFieldByName(std::string(method) + "_response");
    // FindFieldByName returns null for an unknown name, and both results are dereferenced below.
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(in->number(), out->number());
  }
  // From here the numbering drifts apart, 25 against 23, so a response field cannot be derived
  // from its request's number.
  EXPECT_EQ(request->FindFieldByName("notify_close_request")->number(), 25);
  EXPECT_EQ(response->FindFieldByName("notify_close_response")->number(), 23);
}

// Enum numbers outside their enums read as absent (the first value or the declared default)
// and travel as unknown fields.
const UnknownValue kUnknown[] = {
    {"OperationClass3", Empty<StorageServiceRequest>(), "B0 01 03 D0 01 05", 22, true,
     "D0 01 05 B0 01 03"},
    {"LockNamespace9", Empty<Lock>(), "30 09 20 07", 6, true, "20 07 30 09"},
};

// In the first row B0 01 is the tag of field 22 as a varint (22 * 8 = 176) with value 3, and D0 01
// is field 26 with value 5. After parsing, 26 is a known field and is written first, while the
// unknown 22 follows at the end, hence the swapped bytes. The Lock row works alike: field 6 with 9
// moves behind field 4 with 7.
NORVANE_UNKNOWN_VALUE_TESTS(StorageServiceSchemaTest, kUnknown)

// Absent enums read their first value or the declared default, absent sub-responses read as
// empty, and clearing brings that back.
const norvane::testing::AbsentDefault kDefaults[] = {
    {StorageServiceRequest::descriptor(), "OBSOLETE_operation_class", "NORMAL"},
    {Lock::descriptor(), "lock_namespace", "POSIX"},
    {StorageServiceResponse::descriptor(), "file_size_update.size_in_bytes", "0"},
    {StorageServiceResponse::descriptor(), "get_file_size_response.ec_state.dirty", "false"},
    {StorageServiceResponse::descriptor(), "set_lock_response.locks", "0"},
};

// A dotted path reads through sub-messages that are absent themselves:
// get_file_size_response.ec_state.dirty passes two of them before reaching false.
TEST(StorageServiceSchemaTest, AbsentFieldsReadTheirDefaults) {
  norvane::testing::ExpectAbsentDefaults(kDefaults);
}

// The size update is the response's first field, its size the update's first.
const norvane::testing::GoldenEncoding kGolden[] = {
    {"OnlyFileSizeUpdate", norvane::testing::Filled<StorageServiceResponse>([](auto& r) {
       // Traced through: 0A is field 1 with a length, 02 the length, 08 field 1 of the update as a
       // varint, and 07 its value.
       r.mutable_file_size_update()->set_size_in_bytes(7);
     }),
     "0A 02 08 07"},
};

NORVANE_GOLDEN_ENCODING_TESTS(StorageServiceSchemaTest, kGolden)

TEST(StorageServiceSchemaTest, EnvelopesLiveOnOneArena) {
  // Declared outside the inner block because the arena frees its messages at the closing brace,
  // and the bytes are parsed again after that.
  std::string wire;
  {
    Arena arena;
    // The arena owns both envelopes, so they must not be deleted.
    auto* request = Arena::CreateMessage<StorageServiceRequest>(&arena);
    auto* response = Arena::CreateMessage<StorageServiceResponse>(&arena);
    WriteRequest* write = request->mutable_write_request();
    write->set_object_number(3);
    BlockMetadata* block = write->add_block_metadata();
    block->set_block_number(2);
    // A negative value, to show that the sign survives the round trip.
    block->set_crc(-5);
    write->mutable_piggy_backed_truncate()->set_new_file_size(10);
    request->mutable_access_capability()->set_global_file_id("v:1");
    request->set_lock_owner_id("seg/1:2");
    // Sub-messages obtained through mutable_ and add_ are allocated on their parent's arena,
    // including a repeated element two levels down.
    EXPECT_EQ(request->GetArena(), &arena);
    EXPECT_EQ(write->GetArena(), &arena);
    EXPECT_EQ(block->GetArena(), &arena);
    EXPECT_EQ(request->access_capability().GetArena(), &arena);

    wire = request->SerializeAsString();
    // 0A 04 opens field 1 with four bytes: 08 01 is the size 1 and 10 02 the epoch 2. 5A 00 is
    // field 11, the write response, with length zero; it holds nothing and still counts as
    // present.
    ASSERT_TRUE(response->ParseFromString(Bytes("0A 04 08 01 10 02 5A 00")));
    EXPECT_TRUE(response->has_write_response());
    EXPECT_EQ(response->file_size_update().truncate_epoch(), 2);
  }
  // A message without an arena must read the arena's bytes, and writing it again must give the
  // same bytes, so the place of allocation leaves no trace on the wire.
  StorageServiceRequest heap;
  ASSERT_TRUE(heap.ParseFromString(wire));
  EXPECT_EQ(heap.write_request().block_metadata(0).crc(), -5);
  EXPECT_EQ(heap.write_request().piggy_backed_truncate().new_file_size(), 10);
  EXPECT_EQ(heap.SerializeAsString(), wire);
}

// ---------------------------------------------------------------------------------------------
// Client class

TEST(StorageServiceClientTest, EveryMethodSendsItsNameIdsAndData) {
  // The caller's bulk data: one view of static bytes.
  static char bytes[] = "block";
  // The length 5 leaves out the terminating zero of the array.
  const std::vector<BufferView> caller_data = {BufferView::ForceWrap(bytes, 5)};
  const std::vector<BufferView>* data = &caller_data;

  // The log is shared with the channel, so it can still be read after the channel is destroyed.
  auto log = std::make_shared<RpcCallLog>();
  StorageServiceRequest request;
  StorageServiceResponse response;
  // Each call gets its own control, kept at the index of its call. Holding them by pointer keeps
  // the addresses handed out valid when the vector grows.
  std::vector<std::unique_ptr<RpcControl>> controls;
  auto control = [&controls] {
    controls.push_back(std::make_unique<RpcControl>());
    return controls.back().get();
  };
  {
    // The client takes ownership of the raw channel pointer. Closing this block destroys the
    // client and with it the channel, which the count after the block confirms.
    StorageService client(new RecordingRpcChannel(log));
    // Two reads with different sizes show that the last argument reaches the channel, zero
    // included.
    client.read(control(), &request, &response, 0);
    client.read(control(), &request, &response, 131072);
    client.write(control(), &request, &response, data);
    client.truncate(control(), &request, &response);
    client.deleteFile(control(), &request, &response);
    client.getFileSize(control(), &request, &response);
    client.setLock(control(), &request, &response);
    client.checkLock(control(), &request, &response);
    client.unlock(control(), &request, &response);
    client.resetFile(control(), &request, &response);
    client.syncFile(control(), &request, &response);
    client.getEcState(control(), &request, &response);
    client.commitEcState(control(), &request, &response);
    client.resetFileForEcRebuild(control(), &request, &response);
    client.updateEcObjectCommitId(control(), &request, &response);
    client.notifyClose(control(), &request, &response);
    client.inconsistentRead(control(), &request, &response, 4096);
    client.getObjectVersions(control(), &request, &response);
    client.freezeFile(control(), &request, &response);
  }
  EXPECT_EQ(log->channels_destroyed(), 1);

  struct Expected {
    const char* name;
    uint32_t proc_id;
    bool data;
    uint32_t expected_size;
  };
  // Rows must stay in the order of the calls above, since calls are matched by position. A new
  // call there needs a row at the same place here.
  const Expected expected[] = {
      {"StorageService::read", 1, false, 0},
      {"StorageService::read", 1, false, 131072},
      {"StorageService::write", 2, true, 0},
      {"StorageService::truncate", 3, false, 0},
      {"StorageService::deleteFile", 4, false, 0},
      {"StorageService::getFileSize", 5, false, 0},
      {"StorageService::setLock", 6, false, 0},
      {"StorageService::checkLock", 7, false, 0},
      {"StorageService::unlock", 8, false, 0},
      {"StorageService::resetFile", 9, false, 0},
      {"StorageService::syncFile", 10, false, 0},
      {"StorageService::getEcState", 12, false, 0},
      {"StorageService::commitEcState", 13, false, 0},
      {"StorageService::resetFileForEcRebuild", 18, false, 0},
      {"StorageService::updateEcObjectCommitId", 19, false, 0},
      {"StorageService::notifyClose", 14, false, 0},
      {"StorageService::inconsistentRead", 15, false, 4096},
      {"StorageService::getObjectVersions", 16, false, 0},
      {"StorageService::freezeFile", 20, false, 0},
  };
  const std::vector<RecordedRpcCall> calls = log->calls();
  // `expected` and `controls` are indexed by the call number below, so a missing or extra call
  // must stop the test first.
  ASSERT_EQ(calls.size(), std::size(expected));
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(calls[i].method_name, expected[i].name);
    EXPECT_EQ(calls[i].interface_id, 30004u);
    EXPECT_EQ(calls[i].proc_id, expected[i].proc_id);
    // Addresses are compared, not contents: the channel must receive the caller's own objects, and
    // since both messages are empty a copy would otherwise go unnoticed.
    EXPECT_EQ(calls[i].request, &request);
    EXPECT_EQ(calls[i].response_message, &response);
    EXPECT_EQ(calls[i].control, controls[i].get());
    // The client is gone by now, so the recorded list pointers are only compared and not followed;
    // the number of views comes from the log.
    if (expected[i].data) {
      EXPECT_EQ(calls[i].data, data);
      EXPECT_EQ(calls[i].data_view_count, 1u);
    } else {
      EXPECT_NE(calls[i].data, nullptr);  // the client's own list, empty
      EXPECT_NE(calls[i].data, data);
      EXPECT_EQ(calls[i].data_view_count, 0u);
    }
    // Only the two reads and inconsistentRead take a size from the caller; the other methods must
    // report 0.
    EXPECT_EQ(calls[i].expected_response_data_size, expected[i].expected_size);
  }
}

}  // namespace
}  // namespace osd::storage_service_schema_tests
