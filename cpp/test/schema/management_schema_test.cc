// The metadata service's management interface: the shape of its schema, the wire form of its
// messages, unknown values, and what its client class hands the channel. Deprecated fields are
// set on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/rpc/channel/rpc_control.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCDATAMODEL.pb.h"
#include "metadata/MRCMANAGEMENT.client.h"
#include "metadata/MRCMANAGEMENT.pb.h"
#include "pbrpc/PBRPC.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "test/schema/schema_wire_checks.h"
#include "testing/recording_rpc_channel.h"

namespace norvane::mrc::management_schema_tests {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;
using norvane::testing::Bytes;
using norvane::testing::DeclaredFieldNumbers;
using norvane::testing::Empty;
using norvane::testing::Encode;
using norvane::testing::ExpectMessageTypedFields;
using norvane::testing::Filled;
using norvane::testing::ForEachMessage;
using norvane::testing::GoldenEncoding;
using norvane::testing::MessagePtr;
using norvane::testing::MessageTypedField;
using norvane::testing::NestedTypeNames;
using norvane::testing::NewMessage;
using norvane::testing::RecordedRpcCall;
using norvane::testing::RecordingRpcChannel;
using norvane::testing::ReservedNumbers;
using norvane::testing::RpcCallLog;
using norvane::testing::UnknownValue;
namespace db = zephylstorage::mrc::db;

// Descriptors exist per file, so a single generated message is enough to reach the whole schema.
// Volume serves as the handle here, and renaming or moving it to another proto file would redirect
// the tests that call this function.
const FileDescriptor* ManagementFile() { return Volume::descriptor()->file(); }

// One method of the service: its slot in the client class, its name, its procedure id and its
// message types.
struct ManagementMethod {
  // Position in the table plus 3: createVolume at index 0 has slot 3 and resetAccounting at index
  // 21 has slot 24. Only the service test reads it, to confirm that the rows were not shuffled or
  // dropped.
  int slot;
  const char* name;
  // Number sent for the procedure. It is independent of the declaration order, as the last row
  // shows with id 17 in slot 24, so it cannot be worked out from the slot.
  uint32_t proc_id;
  // Bare message name. The tests put "norvane.mrc." in front of it before comparing, so a type
  // from another package could not be listed here as it stands.
  const char* request;
  const char* response;
};

// Rows must follow the order in which the service declares its methods, because two tests pair
// them by index: the service test with method i of the descriptor, the client test with the i-th
// recorded call. A new method needs a row here and an entry at the same position in the client
// test's list of stubs.
const ManagementMethod kMethods[] = {
    {3, "createVolume", 1, "CreateVolumeRequest", "CreateVolumeResponse"},
    {4, "deleteVolume", 2, "DeleteVolumeRequest", "DeleteVolumeResponse"},
    {5, "addReplica", 5, "AddReplicaRequest", "AddReplicaResponse"},
    {6, "removeReplica", 6, "RemoveReplicaRequest", "RemoveReplicaResponse"},
    {7, "getSuitableStorageDevice", 10, "GetSuitableStorageDeviceRequest",
     "GetSuitableStorageDeviceResponse"},
    {8, "verifyPlacement", 11, "VerifyPlacementRequest", "VerifyPlacementResponse"},
    {9, "triggerVolumeCheckpoint", 16, "TriggerVolumeCheckpointRequest",
     "TriggerVolumeCheckpointResponse"},
    {10, "getAccounting", 18, "GetAccountingRequest", "GetAccountingResponse"},
    {11, "replaceStripes", 19, "ReplaceStripesRequest", "ReplaceStripesResponse"},
    {12, "createSnapshot", 20, "CreateSnapshotRequest", "CreateSnapshotResponse"},
    {13, "deleteSnapshot", 21, "DeleteSnapshotRequest", "DeleteSnapshotResponse"},
    {14, "listSnapshots", 23, "ListSnapshotsRequest", "ListSnapshotsResponse"},
    {15, "getEffectiveVolumeConfiguration", 24, "GetEffectiveVolumeConfigurationRequest",
     "GetEffectiveVolumeConfigurationResponse"},
    {16, "createMirroredVolume", 25, "CreateMirroredVolumeRequest",
     "CreateMirroredVolumeResponse"},
    {17, "disconnectMirroredVolume", 26, "DisconnectMirroredVolumeRequest",
     "DisconnectMirroredVolumeResponse"},
    {18, "forgetOrphanedFile", 27, "ForgetOrphanedFileRequest", "ForgetOrphanedFileResponse"},
    {19, "setVolumeMode", 28, "SetVolumeModeRequest", "SetVolumeModeResponse"},
    {20, "getVolumeMode", 29, "GetVolumeModeRequest", "GetVolumeModeResponse"},
    {21, "streamAccounting", 30, "StreamAccountingRequest", "StreamAccountingResponse"},
    {22, "getFileMetadataDump", 31, "GetFileMetadataDumpRequest", "GetFileMetadataDumpResponse"},
    {23, "resolveFilePath", 32, "ResolveFilePathRequest", "ResolveFilePathResponse"},
    {24, "resetAccounting", 17, "ResetAccountingRequest", "ResetAccountingResponse"},
};

// ---------------------------------------------------------------------------------------------
// Schema shape

TEST(ManagementSchemaTest, FileHeadAndDeclarationOrder) {
  const FileDescriptor* file = ManagementFile();
  EXPECT_EQ(file->name(), "metadata/MRCMANAGEMENT.proto");
  EXPECT_EQ(file->package(), "norvane.mrc");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  // Order matters as much as content, since the descriptor lists dependencies as the import
  // statements stand and the loop below compares them index by index.
  const std::vector<std::string> imports = {
      "pbrpc/PBRPC.proto", "metadata/MRCDATAMODEL.proto", "metadata/FILEDATAMODEL.proto",
      "metadata/GlobalTypes.proto", "registry/VOLUMECONFIGURATION.proto"};
  // Fatal on purpose: with more dependencies than names the loop would read past the end of the
  // vector.
  ASSERT_EQ(file->dependency_count(), static_cast<int>(imports.size()));
  for (int i = 0; i < file->dependency_count(); ++i) {
    EXPECT_EQ(file->dependency(i)->name(), imports[i]);
  }
  EXPECT_EQ(file->extension_count(), 0);

  // Counts top-level enums only. Action is nested in ReplicaCorrection and so turns up in the list
  // of nested types at the end of this test instead.
  ASSERT_EQ(file->enum_type_count(), 3);
  EXPECT_EQ(file->enum_type(0)->name(), "Condition");
  EXPECT_EQ(file->enum_type(1)->name(), "CorrectionErrorCode");
  EXPECT_EQ(file->enum_type(2)->name(), "VolumeMode");

  const std::vector<std::string> messages = {
      "Volume", "ReplicaCorrection", "CreateVolumeRequest", "CreateVolumeResponse",
      "DeleteVolumeRequest", "DeleteVolumeResponse", "RemoveReplicaRequest",
      "RemoveReplicaResponse", "AddReplicaRequest", "AddReplicaResponse",
      "StorageFileCorrections", "FileMetadataDump", "GetFileMetadataDumpRequest",
      "GetFileMetadataDumpResponse", "GetSuitableStorageDeviceRequest",
      "GetSuitableStorageDeviceResponse", "StorageFile", "VerifyPlacementRequest",
      "VerifyPlacementResponse", "TriggerVolumeCheckpointRequest",
      "TriggerVolumeCheckpointResponse", "ResetAccountingRequest", "ResetAccountingResponse",
      "VolumeUsage", "GetAccountingRequest", "GetAccountingResponse", "StreamAccountingRequest",
      "StreamAccountingResponse", "Stripe", "ReplaceStripesRequest", "ReplaceStripesResponse",
      "LogSequenceNumber", "VolumeSnapshot", "CreateSnapshotRequest", "CreateSnapshotResponse",
      "DeleteSnapshotRequest", "DeleteSnapshotResponse", "ListSnapshotsRequest",
      "ListSnapshotsResponse", "GetEffectiveVolumeConfigurationRequest",
      "GetEffectiveVolumeConfigurationResponse", "CreateMirroredVolumeRequest",
      "CreateMirroredVolumeResponse", "DisconnectMirroredVolumeRequest",
      "DisconnectMirroredVolumeResponse", "ForgetOrphanedFileRequest",
      "ForgetOrphanedFileResponse", "SetVolumeModeRequest", "SetVolumeModeResponse",
      "GetVolumeModeRequest", "GetVolumeModeResponse", "ResolveFilePathRequest",
      "ResolveFilePathResponse"};
  // The 22 methods account for 44 request and response messages, and 9 shared ones such as Volume,
  // Stripe and LogSequenceNumber make up the rest, which gives 53. Nested messages are not part of
  // this count. Both sizes are asserted before the loop because it indexes the two lists with the
  // same i.
  ASSERT_EQ(file->message_type_count(), 53);
  ASSERT_EQ(messages.size(), 53u);
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->name(), messages[i]) << "index " << i;
  }

  // The nested types and nothing else.
  EXPECT_EQ(NestedTypeNames(file),
            (std::vector<std::string>{"norvane.mrc.ReplicaCorrection.Action",
                                      "norvane.mrc.VerifyPlacementResponse.VerificationResult",
                                      "norvane.mrc.VolumeUsage.Usage",
                                      "norvane.mrc.VolumeUsage.EntityUsage"}));
}

// Declaration order shows in the descriptor's field indexes, which differ from the numbers here.
TEST(ManagementSchemaTest, FieldsStandInDeclarationOrder) {
  struct Order {
    const Descriptor* message;
    // Field numbers listed by field index, so the first entry belongs to field(0), whatever its
    // number is.
    std::vector<int> numbers;
  };
  // Volume declares number 7 ahead of 6, and VerifyPlacementRequest starts with 8 and 9 before 2
  // and 5. Moving a field in the proto file leaves the bytes unchanged, because the serializer
  // writes by number, but it changes the indexes that reflection uses and therefore fails here.
  // VolumeSnapshot is in ascending order and is listed for its gap at 7.
  const Order orders[] = {
      {Volume::descriptor(), {1, 2, 4, 5, 7, 6, 8}},
      {StorageFileCorrections::descriptor(), {1, 2, 3, 5, 6, 4}},
      {FileMetadataDump::descriptor(), {1, 2, 3, 4, 6, 5}},
      {GetSuitableStorageDeviceRequest::descriptor(), {1, 2, 3, 6, 8, 9, 5}},
      {VerifyPlacementRequest::descriptor(), {8, 9, 2, 5}},
      {VerifyPlacementResponse_VerificationResult::descriptor(), {1, 7, 2, 3, 6, 8, 4, 5}},
      {VolumeUsage_Usage::descriptor(), {1, 13, 4, 5, 14, 2, 3, 8, 7, 9, 11, 12}},
      {VolumeSnapshot::descriptor(), {1, 2, 3, 4, 5, 6, 8}},
      {CreateMirroredVolumeRequest::descriptor(), {1, 6, 2, 3, 5, 4}},
  };
  for (const Order& order : orders) {
    SCOPED_TRACE(order.message->full_name());
    EXPECT_EQ(DeclaredFieldNumbers(order.message), order.numbers);
  }
}

TEST(ManagementSchemaTest, ReservedNumbers) {
  struct Reserved {
    const Descriptor* message;
    // Single numbers, not ranges, in the order in which the helper returns them.
    std::vector<int> numbers;
  };
  // A reserved number makes protoc refuse a new field that takes it, so bytes carrying the old
  // number cannot be read as something else. The entries match the gaps in the declaration order
  // test: Volume has 1, 2, 4 and upwards, and 3 is reserved; Usage lacks 6 and 10. Dropping a
  // reservation leaves the wire form of today's messages alone, which is why it needs a check of
  // its own.
  const Reserved reserved[] = {
      {Volume::descriptor(), {3}},
      {CreateVolumeResponse::descriptor(), {1}},
      {RemoveReplicaResponse::descriptor(), {2}},
      {GetSuitableStorageDeviceRequest::descriptor(), {4, 7}},
      {VerifyPlacementRequest::descriptor(), {1, 3, 4, 6, 7}},
      {VerifyPlacementResponse::descriptor(), {1, 2, 3}},
      {VolumeUsage_Usage::descriptor(), {6, 10}},
      {VolumeSnapshot::descriptor(), {7}},
      {CreateSnapshotRequest::descriptor(), {5}},
  };
  for (const Reserved& r : reserved) {
    SCOPED_TRACE(r.message->full_name());
    EXPECT_EQ(ReservedNumbers(r.message), r.numbers);
  }
  // StorageFile leaves 4 and 5 free without reserving them.
  EXPECT_EQ(StorageFile::descriptor()->reserved_range_count(), 0);
}

// Nothing is required, two enum fields declare their default, and the retired fields are the
// ones marked deprecated.
TEST(ManagementSchemaTest, DefaultsDeprecationsAndNoRequiredFields) {
  // One pass over the file's fields yields both lists that follow, as full names. They are
  // compared whole and in order, so an additional mark fails just like a missing one.
  const norvane::testing::FieldMarks marks =
      norvane::testing::ExpectPlainFieldsAndCollectMarks({ManagementFile()});
  // Only defaults written out in the schema belong here. VerificationResult.errorCode also reads
  // CORRECTABLE when absent, but it gets that from being the enum's first value and is therefore
  // not listed.
  EXPECT_EQ(marks.defaults,
            (std::vector<std::string>{
                "norvane.mrc.StorageFileCorrections.errorCode",
                "norvane.mrc.VerifyPlacementResponse.VerificationResult.file_condition"}));
  // The names keep the capital prefix of the proto file, whereas the C++ accessors are lower case,
  // as in set_obsolete_incomplete. Retired enum values such as OBSOLETE_LAYOUT_INVARIANT_VIOLATION
  // are not fields and do not appear.
  EXPECT_EQ(marks.deprecated,
            (std::vector<std::string>{
                "norvane.mrc.AddReplicaResponse.OBSOLETE_upgrade_replica_set",
                "norvane.mrc.StorageFileCorrections.OBSOLETE_incomplete",
                "norvane.mrc.FileMetadataDump.OBSOLETE_dynamic_file_metadata",
                "norvane.mrc.GetSuitableStorageDeviceRequest.OBSOLETE_preselected_device_ids",
                "norvane.mrc.VerifyPlacementRequest.OBSOLETE_minimum_global_system_time_ms",
                "norvane.mrc.VerifyPlacementResponse.VerificationResult.OBSOLETE_path",
                "norvane.mrc.VerifyPlacementResponse.VerificationResult.OBSOLETE_incomplete",
                "norvane.mrc.CreateMirroredVolumeRequest.OBSOLETE_remote_registry_target"}));
}

// Fields typed with messages of other files, and the names that several packages share.
TEST(ManagementSchemaTest, ForeignAndLookAlikeFieldTypes) {
  // Each row gives a message, one of its fields and the full name of the type that the field must
  // have. The package is the point of the check: LogSequenceNumber and Usage exist both in
  // norvane.mrc and in zephylstorage.mrc.db, and a field that resolved to the wrong one would
  // still look right by its short name.
  const MessageTypedField typed[] = {
      {Volume::descriptor(), "root_acl", "norvane.pbrpc.AccessControlList"},
      {RemoveReplicaResponse::descriptor(), "file_storage_descriptor",
       "norvane.pbrpc.FileStorageDescriptor"},
      {AddReplicaResponse::descriptor(), "file_storage_descriptor",
       "norvane.pbrpc.FileStorageDescriptor"},
      {AddReplicaResponse::descriptor(), "OBSOLETE_upgrade_replica_set",
       "norvane.pbrpc.ReplicaSet"},
      {GetSuitableStorageDeviceResponse::descriptor(), "file_storage_descriptor",
       "norvane.pbrpc.FileStorageDescriptor"},
      {VerifyPlacementResponse_VerificationResult::descriptor(), "file_storage_descriptor",
       "norvane.pbrpc.FileStorageDescriptor"},
      {ReplaceStripesResponse::descriptor(), "file_storage_descriptor",
       "norvane.pbrpc.FileStorageDescriptor"},
      {ForgetOrphanedFileResponse::descriptor(), "file_storage_descriptor",
       "norvane.pbrpc.FileStorageDescriptor"},
      {FileMetadataDump::descriptor(), "dynamic_file_metadata",
       "zephylstorage.mrc.db.DynamicFileMetadata"},
      {GetEffectiveVolumeConfigurationResponse::descriptor(), "configuration",
       "norvane.pbrpc.VolumeConfiguration"},
      {VolumeSnapshot::descriptor(), "checkpoint_lsn", "norvane.mrc.LogSequenceNumber"},
      {VolumeUsage::descriptor(), "total_usage", "norvane.mrc.VolumeUsage.Usage"},
      {VolumeUsage_EntityUsage::descriptor(), "usage", "norvane.mrc.VolumeUsage.Usage"},
  };
  // A fatal failure inside the helper returns only from the helper, so this wrapper is what ends
  // the test as well.
  ASSERT_NO_FATAL_FAILURE(ExpectMessageTypedFields(typed));
  // A generated type has exactly one descriptor object, so comparing addresses is enough to tell
  // that two equally named types are distinct.
  EXPECT_NE(LogSequenceNumber::descriptor(), db::LogSequenceNumber::descriptor());
  EXPECT_NE(VolumeUsage_Usage::descriptor(), db::Usage::descriptor());
  // A fixed32 takes four little-endian bytes whatever its value. Changing it to uint32 would keep
  // the C++ accessors but alter the wire type and with it the encoding that the Volume golden row
  // expects.
  EXPECT_EQ(Volume::descriptor()->FindFieldByName("mode")->type(), FieldDescriptor::TYPE_FIXED32);
  EXPECT_EQ(GetSuitableStorageDeviceRequest::descriptor()
                ->FindFieldByName("free_space_upper_boundary_fraction")
                ->type(),
            FieldDescriptor::TYPE_FLOAT);
}

TEST(ManagementSchemaTest, ServiceIdsAndMethodsInDeclarationOrder) {
  const FileDescriptor* file = ManagementFile();
  ASSERT_EQ(file->service_count(), 1);
  const ServiceDescriptor* service = file->service(0);
  EXPECT_EQ(service->full_name(), "norvane.mrc.MrcManagement");
  // The id exists twice, as an option in the proto file and as a constant in the client class.
  // Checking both against the same literal catches a change made to only one of them.
  EXPECT_EQ(service->options().GetExtension(pbrpc::interface_id), 23001u);
  EXPECT_EQ(MrcManagement::kInterfaceId, 23001u);

  // The loop indexes kMethods with the descriptor's method index, so a difference in length has to
  // stop the test here.
  ASSERT_EQ(service->method_count(), static_cast<int>(std::size(kMethods)));
  std::vector<uint32_t> used;
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* method = service->method(i);
    const ManagementMethod& expected = kMethods[i];
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(expected.slot, i + 3);
    EXPECT_EQ(method->name(), expected.name);
    EXPECT_EQ(method->options().GetExtension(pbrpc::proc_id), expected.proc_id);
    // The std::string is needed for the concatenation, since two C string pointers cannot be
    // added.
    EXPECT_EQ(method->input_type()->full_name(), std::string("norvane.mrc.") + expected.request);
    EXPECT_EQ(method->output_type()->full_name(), std::string("norvane.mrc.") + expected.response);
    EXPECT_FALSE(method->client_streaming());
    EXPECT_FALSE(method->server_streaming());
    // HasExtension asks whether the option is written at all, so a method that sets one of these
    // explicitly to false would fail too. The client test shows the matching behaviour: no data
    // views and no expected response data.
    EXPECT_FALSE(method->options().HasExtension(pbrpc::data_in));
    EXPECT_FALSE(method->options().HasExtension(pbrpc::data_out));
    EXPECT_FALSE(method->options().HasExtension(pbrpc::fifo));
    EXPECT_FALSE(method->options().HasExtension(pbrpc::high_priority));
    used.push_back(method->options().GetExtension(pbrpc::proc_id));
  }
  // These ten ids and the 22 in the table fill the range 1 to 32 without overlap. Giving a new
  // method one of the gaps would pass the loop above once the table had its row, and would be
  // reported here.
  for (uint32_t unused : {3u, 4u, 7u, 8u, 9u, 12u, 13u, 14u, 15u, 22u}) {
    EXPECT_EQ(std::find(used.begin(), used.end(), unused), used.end()) << unused;
  }
  // The client's constants are sampled with two methods whose ids do not follow their neighbours
  // or position: resetAccounting is declared last but has 17, while
  // getEffectiveVolumeConfiguration has 24 in slot 15.
  EXPECT_EQ(MrcManagement::kResetAccountingProcId, 17u);
  EXPECT_EQ(MrcManagement::kGetEffectiveVolumeConfigurationProcId, 24u);
}

TEST(ManagementSchemaTest, EnumsAcceptExactlyTheirDeclaredNumbers) {
  struct Valid {
    const EnumDescriptor* type;
    // The generated validity function, held as std::function so that one loop can serve four
    // different enums.
    std::function<bool(int)> is_valid;
    std::vector<int> declared;  // in declaration order
  };
  // Condition is the enum where declaration and number order part: 11 stands between 4 and 5, and
  // 9 comes before 8. The first entry carries meaning beyond order, because proto2 returns the
  // first declared value for an absent field without an explicit default.
  const Valid enums[] = {
      {Condition_descriptor(), Condition_IsValid, {0, 1, 2, 3, 4, 11, 5, 6, 7, 9, 8, 10}},
      {CorrectionErrorCode_descriptor(), CorrectionErrorCode_IsValid, {0, 1, 2, 3}},
      {VolumeMode_descriptor(), VolumeMode_IsValid, {0, 1, 2}},
      {ReplicaCorrection::Action_descriptor(), ReplicaCorrection::Action_IsValid, {0, 1, 2}},
  };
  for (const Valid& e : enums) {
    SCOPED_TRACE(e.type->full_name());
    std::vector<int> declared;
    for (int i = 0; i < e.type->value_count(); ++i) declared.push_back(e.type->value(i)->number());
    EXPECT_EQ(declared, e.declared);
    // The window reaches from below zero to beyond 11, the largest declared number, so it tests
    // both edges of each enum. For VolumeMode it accepts 0, 1 and 2 and refuses 3, the same 3 that
    // the unknown value rows send for SetVolumeMode.
    for (int n = -2; n <= 16; ++n) {
      const bool listed = std::find(declared.begin(), declared.end(), n) != declared.end();
      EXPECT_EQ(e.is_valid(n), listed) << n;
    }
  }
  // Retired conditions stay in the enum, so the generated code still has their constants and can
  // turn them into names.
  EXPECT_EQ(Condition_Name(OBSOLETE_LAYOUT_INVARIANT_VIOLATION),
            "OBSOLETE_LAYOUT_INVARIANT_VIOLATION");
  EXPECT_EQ(Condition_Name(OBSOLETE_LOST_THROUGH_DECOMMISSIONING),
            "OBSOLETE_LOST_THROUGH_DECOMMISSIONING");
}

// ---------------------------------------------------------------------------------------------
// Wire form

const GoldenEncoding kGolden[] = {
    {"VolumeSnapshot",
     Filled<VolumeSnapshot>([](auto& m) {
       // A tag byte is the field number times 8 plus the wire type. The uuid is field 1 with
       // length-delimited type 2, hence 0A; pinned is field 6 as a varint, hence 30; the
       // checkpoint is field 8, hence 42, followed by its length 4 and its own two fields.
       m.set_volume_uuid("v");
       m.set_version(3);
       m.set_pinned(true);
       m.mutable_checkpoint_lsn()->set_epoch_no(1);
       m.mutable_checkpoint_lsn()->set_sequence_no(2);
     }),
     "0A 01 76 10 03 30 01 42 04 08 01 10 02"},
    {"UsageErrorCount", Filled<VolumeUsage_Usage>([](auto& m) { m.set_error_count(1); }), "68 01"},
    {"UsageEveryCounterInNumberOrder",
     Filled<VolumeUsage_Usage>([](auto& m) {
       const Descriptor* d = m.GetDescriptor();
       // Reflection fills the counters, so a newly added one is set without editing this loop and
       // then shows up as a difference in the bytes. SetInt64 aborts on a field of another type or
       // on a repeated one, so this also requires Usage to consist of singular int64 fields.
       // Number 13 is declared second, yet its 68 01 comes next to last, and 6 and 10 have no
       // bytes.
       for (int i = 0; i < d->field_count(); ++i) m.GetReflection()->SetInt64(&m, d->field(i), 1);
     }),
     "08 01 10 01 18 01 20 01 28 01 38 01 40 01 48 01 58 01 60 01 68 01 70 01"},
    {"NegativeEpoch", Filled<LogSequenceNumber>([](auto& m) { m.set_epoch_no(-1); }),
     "08 FF FF FF FF FF FF FF FF FF 01"},
    {"NegativeStripeNumber", Filled<RemoveReplicaRequest>([](auto& m) { m.set_stripe_number(-1); }),
     "20 FF FF FF FF FF FF FF FF FF 01"},
    {"NegativeStripeId", Filled<Stripe>([](auto& m) { m.set_stripe_id(-2); }),
     "08 FE FF FF FF FF FF FF FF FF 01"},
    {"UnpinnedSnapshotRequest", Filled<CreateSnapshotRequest>([](auto& m) { m.set_pinned(false); }),
     "20 00"},
    {"EmptyTotalUsage", Filled<VolumeUsage>([](auto& m) { m.mutable_total_usage(); }), "12 00"},
    {"OneEmptySnapshot", Filled<ListSnapshotsResponse>([](auto& m) { m.add_snapshot(); }), "0A 00"},
    {"VolumeInNumberOrder",
     Filled<Volume>([](auto& m) {
       m.set_id("a");
       // Octal 0755 is 493, or 0x1ED, which as a fixed32 becomes ED 01 00 00 after the tag 15.
       m.set_mode(0755);
       m.set_owner_user_id("u");
       m.set_owner_group_id("g");
       m.set_tenant_id("t");
       // The ids are set after the tenant but written before it, because they are field 6 and the
       // tenant is field 7. Being unpacked, they take one tag each: 30 01 30 02.
       m.add_replica_device_ids(1);
       m.add_replica_device_ids(2);
       // Calling the mutable accessor is enough to make the message present, and it goes out as 42
       // 00, a tag with length zero.
       m.mutable_root_acl();
     }),
     "0A 01 61 15 ED 01 00 00 22 01 75 2A 01 67 30 01 30 02 3A 01 74 42 00"},
    {"MirroredVolumeInNumberOrder",
     Filled<CreateMirroredVolumeRequest>([](auto& m) {
       m.set_volume_uuid("a");
       m.set_tenant_id("t");
       m.add_replica_device_id(4);
       m.add_obsolete_remote_registry_target("r");
       // The cluster is field 5 and the volume field 4, so the bytes for "w" precede those for "c"
       // although they are set the other way round. Both are strings, so swapped numbers would
       // still parse and only the values would trade places.
       m.set_remote_cluster_uuid("c");
       m.set_remote_volume_uuid("w");
     }),
     "0A 01 61 10 04 1A 01 72 22 01 77 2A 01 63 32 01 74"},
    {"SuitableDeviceUnpackedIdsAndFloat",
     Filled<GetSuitableStorageDeviceRequest>([](auto& m) {
       // The float 0.5 has the bits 3F000000 and is written little-endian after the tag 4D, which
       // is field 9 with the four-byte wire type. It is set first but lands behind the ids of
       // field 5.
       m.set_free_space_upper_boundary_fraction(0.5f);
       m.add_obsolete_preselected_device_ids(1);
       m.add_obsolete_preselected_device_ids(2);
       m.add_obsolete_preselected_device_ids(3);
     }),
     "28 01 28 02 28 03 4D 00 00 00 3F"},
    {"VerifyPlacementRequestInNumberOrder",
     Filled<VerifyPlacementRequest>([](auto& m) {
       // The uuid has number 8 in this request, not 1 as in the other messages shown with one, so
       // it follows the device id and the deprecated time: 10 02, 28 05, 42 01 76.
       m.set_volume_uuid("v");
       m.add_storage_file()->set_file_id(1);
       m.set_device_id(2);
       m.set_obsolete_minimum_global_system_time_ms(5);
     }),
     "10 02 28 05 42 01 76 4A 02 08 01"},
    {"VerificationResultObsoleteCondition",
     Filled<VerifyPlacementResponse_VerificationResult>([](auto& m) {
       m.set_errorcode(MAJORITY_INACCESSIBLE);
       // This retired condition has the number 8 and is written like a current one, as 08 08. The
       // error code is field 7 with value 3 and comes second.
       m.set_file_condition(OBSOLETE_LAYOUT_INVARIANT_VIOLATION);
     }),
     "08 08 38 03"},
    {"VerificationResultDefaultConditionIsWrittenWhenSet",
     Filled<VerifyPlacementResponse_VerificationResult>([](auto& m) { m.set_file_condition(OK); }),
     "08 00"},
    {"StorageFileCorrectionsInNumberOrder",
     Filled<StorageFileCorrections>([](auto& m) {
       m.set_segment_offset(1);
       m.set_stripe_number(2);
       // The pointer refers to an element owned by m, so it must not be deleted, and what is set
       // through it ends up in the encoding as the four bytes after 1A 04.
       ReplicaCorrection* c = m.add_replica_correction();
       c->set_action(ReplicaCorrection::ADD);
       c->set_target_device_id(7);
       m.set_minority_replica_set(true);
       m.set_errorcode(INCOMPLETE);
       m.set_obsolete_incomplete(true);
     }),
     "08 01 10 02 1A 04 08 01 10 07 20 01 28 01 30 01"},
    {"MetadataDumpWithDynamicMetadata",
     Filled<FileMetadataDump>([](auto& m) {
       // The typed metadata is field 6 and the deprecated string field 5, so the string comes out
       // first. Inside the typed message OFFLINE is value 2 of field 7, hence 38 02.
       m.mutable_dynamic_file_metadata()->set_local_file_state(db::DynamicFileMetadata::OFFLINE);
       m.set_obsolete_dynamic_file_metadata("x");
     }),
     "2A 01 78 32 02 38 02"},
    {"UpgradeReplicaSet",
     Filled<AddReplicaResponse>([](auto& m) {
       m.mutable_obsolete_upgrade_replica_set()->set_version(1);
       m.mutable_obsolete_upgrade_replica_set()->add_device_id(2);
     }),
     "12 04 08 01 10 02"},
    {"DecommissionVolume",
     Filled<SetVolumeModeRequest>([](auto& m) {
       m.set_volume_uuid("v");
       m.set_mode(DECOMMISSIONED);
     }),
     "0A 01 76 10 02"},
    {"EffectiveConfigurationRequest",
     Filled<GetEffectiveVolumeConfigurationRequest>([](auto& m) { m.set_volume_uuid("vol"); }),
     "0A 03 76 6F 6C"},
    {"EffectiveConfigurationResponse",
     Filled<GetEffectiveVolumeConfigurationResponse>([](auto& m) {
       // The retry mode is field 21 of the policy. Its tag value 168 no longer fits in seven bits
       // and takes two bytes, A8 01. The policy and the prefetch part need five bytes each, which
       // gives the outer length 0A.
       m.mutable_configuration()->mutable_io_policy()->set_rpc_retry_mode(pbrpc::RETRY_NEVER);
       m.mutable_configuration()->mutable_prefetch_configuration()->set_file_name_regex("a");
     }),
     "0A 0A 22 03 A8 01 04 6A 03 0A 01 61"},
    // The whole configuration that the client reads travels inside the response.
    {"EffectiveConfigurationWithEveryPart",
     Filled<GetEffectiveVolumeConfigurationResponse>([](auto& m) {
       // The outer length 25 hex is 37: 2 bytes for the empty security part, 5 for the policy, 5
       // for the cache and 25 for the prefetch part. The lifetime 5000 is 39 times 128 plus 8, so
       // its varint is 88 27. The pattern has 19 characters on the wire, since the doubled
       // backslash in the source stands for one.
       pbrpc::VolumeConfiguration* config = m.mutable_configuration();
       config->mutable_metadata_cache_configuration()->set_cache_ttl_ms(5000);
       config->mutable_io_policy()->set_rpc_retry_mode(pbrpc::RETRY_INTERACTIVE);
       config->mutable_security_configuration();
       config->mutable_prefetch_configuration()->set_file_name_regex("frame_([0-9]+)\\.exr");
       config->mutable_prefetch_configuration()->set_regex_match_index(1);
     }),
     "0A 25 0A 00 22 03 A8 01 03 62 03 08 88 27 6A 17 0A 13 66 72 61 6D 65 5F 28 5B 30 2D 39 5D "
     "2B 29 5C 2E 65 78 72 10 01"},
    {"ResolvedPath", Filled<ResolveFilePathResponse>([](auto& m) { m.set_file("/a"); }),
     "0A 02 2F 61"},
};

// Several rows of the table pin down rules of presence and sign. A negative integer is
// sign-extended to 64 bits and takes ten varint bytes, so -1 is nine times FF and then 01. A
// scalar that was set is written even if it equals its default: pinned set to false gives 20 00,
// and a condition set to OK gives 08 00.
NORVANE_GOLDEN_ENCODING_TESTS(ManagementWireTest, kGolden)

// Enum numbers outside their enums, wrong wire types and reserved numbers read as absent and
// travel as unknown fields after the known ones.
const UnknownValue kUnknown[] = {
    {"Condition12", Empty<VerifyPlacementResponse_VerificationResult>(), "08 0C 30 01", 1, true,
     "30 01 08 0C"},
    {"ResultErrorCode4", Empty<VerifyPlacementResponse_VerificationResult>(), "38 04 40 01", 7,
     true, "40 01 38 04"},
    {"CorrectionsErrorCode4", Empty<StorageFileCorrections>(), "30 04 08 01", 6, true,
     "08 01 30 04"},
    {"Action3", Empty<ReplicaCorrection>(), "08 03 10 05", 1, true, "10 05 08 03"},
    {"SetVolumeMode3", Empty<SetVolumeModeRequest>(), "10 03 0A 01 76", 2, true,
     "0A 01 76 10 03"},
    {"GetVolumeMode7", Empty<GetVolumeModeResponse>(), "08 07", 1, true, "08 07"},
    {"ReservedReplicaResponseField", Empty<RemoveReplicaResponse>(), "12 00 0A 00", 2, false,
     "0A 00 12 00"},
    {"FileIdAsBytes", Empty<ResolveFilePathRequest>(), "12 01 41 0A 01 76", 2, true,
     "0A 01 76 12 01 41"},
    {"ForceAsBytes", Empty<ResetAccountingRequest>(), "12 01 01 0A 01 76", 2, true,
     "0A 01 76 12 01 01"},
    {"UsageReserved6", Empty<VolumeUsage_Usage>(), "30 05 08 01", 6, false, "08 01 30 05"},
    {"UsageReserved10", Empty<VolumeUsage_Usage>(), "50 01 68 02", 10, false, "68 02 50 01"},
    {"SnapshotReserved7", Empty<VolumeSnapshot>(), "38 01 30 01", 7, false, "30 01 38 01"},
    {"CreateSnapshotReserved5", Empty<CreateSnapshotRequest>(), "28 01 20 00", 5, false,
     "20 00 28 01"},
    {"CreateVolumeResponseReserved1", Empty<CreateVolumeResponse>(), "0A 00", 1, false, "0A 00"},
};

// In the row Condition12, value 12 for field 1 is not in the enum, so 08 0C is moved behind the
// known 30 01 on output. The flag after the field number is true where the message declares that
// field and false where the number is merely reserved. Letting such values through unchanged means
// that a process with an older schema can pass on what a newer one wrote.
NORVANE_UNKNOWN_VALUE_TESTS(ManagementWireTest, kUnknown)

// Every message of the file reads from nothing, writes nothing, is complete, and keeps a field
// that it does not know; the field-less ones write exactly what they received.
TEST(ManagementWireTest, EveryMessageStartsEmptyAndKeepsUnknownFields) {
  int empty_messages = 0;
  ForEachMessage({ManagementFile()}, [&](const Descriptor* d) {
    SCOPED_TRACE(d->full_name());
    MessagePtr m = NewMessage(d);
    // An assertion in a lambda returns only from the lambda, so a failure here skips the rest for
    // this message and not for the others.
    ASSERT_TRUE(m->ParseFromString(""));
    EXPECT_EQ(Encode(*m), "");
    EXPECT_TRUE(m->IsInitialized());
    // The two tag bytes decode to 1016, which is 127 times 8 with varint type 0, and the value is
    // 42. Giving a message a field 127 would break the premise of this step. Parsing clears the
    // message first, so nothing from the empty parse is left over.
    ASSERT_TRUE(m->ParseFromString(Bytes("F8 07 2A")));  // field 127, which no message declares
    EXPECT_EQ(Encode(*m), "F8 07 2A");
    if (d->field_count() == 0) ++empty_messages;
  });
  // Create/DeleteVolume, TriggerVolumeCheckpoint, ResetAccounting, GetAccounting,
  // DeleteSnapshot, Create/DisconnectMirroredVolume and SetVolumeMode.
  EXPECT_EQ(empty_messages, 9);
}

// Absent fields read their enum's first value, which is not always 0, also through an absent
// message, and clearing brings it back. A retired condition is still a value of its own.
const testing::AbsentDefault kDefaults[] = {
    {StorageFileCorrections::descriptor(), "errorCode", "CORRECTABLE"},
    {VerifyPlacementResponse_VerificationResult::descriptor(), "file_condition", "OK"},
    {VerifyPlacementResponse_VerificationResult::descriptor(), "errorCode", "CORRECTABLE"},
    {ReplicaCorrection::descriptor(), "action", "METADATA_DELETE"},
    {GetVolumeModeResponse::descriptor(), "mode", "ONLINE"},
    {GetEffectiveVolumeConfigurationResponse::descriptor(), "configuration.io_policy", ""},
};

// Reading alone cannot tell an absent condition from one set to OK. The difference shows in the
// encoding, where only the set one is written, as the golden rows demonstrate.
TEST(ManagementWireTest, AbsentFieldsReadTheirDefaults) { testing::ExpectAbsentDefaults(kDefaults); }

// Repeated integers go out one tag per element and are also read packed; any boolean other than
// 0 reads true and goes out as 1.
const testing::Rewrite kRewrites[] = {
    {"PreselectedDevicesPacked", Empty<GetSuitableStorageDeviceRequest>(), "2A 03 01 02 03",
     "28 01 28 02 28 03"},
    {"ReplicaDeviceIdsPacked", Empty<Volume>(), "32 02 01 02", "30 01 30 02"},
    {"MirroredReplicaDevicePacked", Empty<CreateMirroredVolumeRequest>(), "12 02 04 05",
     "10 04 10 05"},
    {"ResetAccountingBools", Empty<ResetAccountingRequest>(), "10 05 18 80 01", "10 01 18 01"},
    {"RetiredConditionIsKnown", Empty<VerifyPlacementResponse_VerificationResult>(), "08 0A",
     "08 0A"},
};

// Packed input 2A 03 01 02 03 is one length-delimited block of field 5, and it is rewritten with
// the varint tag 28 before each element. The boolean 80 01 is the varint 128, which is not zero
// and so goes out as 01.
TEST(ManagementWireTest, InputIsWrittenInTheMessagesOwnForm) { testing::ExpectRewrites(kRewrites); }

// The first row promises five bytes and delivers one. The second has a varint of eleven bytes
// where ten is the limit. 0C is field 1 with the end-group type 4 and no group open, and 0F uses
// wire type 7, which the format does not define.
const testing::Malformed kMalformed[] = {
    {"LengthPastTheEnd", Empty<VolumeSnapshot>(), "0A 05 76"},
    {"VarintOfElevenBytes", Empty<VolumeSnapshot>(), "08 FF FF FF FF FF FF FF FF FF FF 01"},
    {"EndGroupAlone", Empty<VolumeSnapshot>(), "0C"},
    {"WireTypeSeven", Empty<VolumeSnapshot>(), "0F"},
};

// Parsing has to fail for these, unlike the rows with a wrong but well-formed wire type, which
// succeed and keep the field as unknown.
TEST(ManagementWireTest, MalformedInputFails) { testing::ExpectMalformedInputsFail(kMalformed); }

// ---------------------------------------------------------------------------------------------
// Client class

// Calls one operation of the client with messages of its own types, which it keeps alive.
template <typename Request, typename Response>
std::function<void(MrcManagement&, RpcControl*)> Stub(
    void (MrcManagement::*op)(RpcControl*, const Request*, Response*)) {
  // Shared ownership rather than unique, because std::function requires a callable that can be
  // copied. Copies of the returned function therefore use the same two messages, which live until
  // the last copy is gone.
  auto request = std::make_shared<Request>();
  auto response = std::make_shared<Response>();
  return [op, request, response](MrcManagement& client, RpcControl* control) {
    (client.*op)(control, request.get(), response.get());
  };
}

TEST(ManagementClientTest, EveryStubSendsItsNameAndIdsWithoutData) {
  // Same order as kMethods, since the recorded calls are matched with its rows by index. The
  // template deduces the message types from each member function, so no types are repeated here.
  const std::function<void(MrcManagement&, RpcControl*)> stubs[] = {
      Stub(&MrcManagement::createVolume),
      Stub(&MrcManagement::deleteVolume),
      Stub(&MrcManagement::addReplica),
      Stub(&MrcManagement::removeReplica),
      Stub(&MrcManagement::getSuitableStorageDevice),
      Stub(&MrcManagement::verifyPlacement),
      Stub(&MrcManagement::triggerVolumeCheckpoint),
      Stub(&MrcManagement::getAccounting),
      Stub(&MrcManagement::replaceStripes),
      Stub(&MrcManagement::createSnapshot),
      Stub(&MrcManagement::deleteSnapshot),
      Stub(&MrcManagement::listSnapshots),
      Stub(&MrcManagement::getEffectiveVolumeConfiguration),
      Stub(&MrcManagement::createMirroredVolume),
      Stub(&MrcManagement::disconnectMirroredVolume),
      Stub(&MrcManagement::forgetOrphanedFile),
      Stub(&MrcManagement::setVolumeMode),
      Stub(&MrcManagement::getVolumeMode),
      Stub(&MrcManagement::streamAccounting),
      Stub(&MrcManagement::getFileMetadataDump),
      Stub(&MrcManagement::resolveFilePath),
      Stub(&MrcManagement::resetAccounting),
  };
  ASSERT_EQ(std::size(stubs), std::size(kMethods));

  // Shared between the test and the channel, so the record can still be read after the client has
  // taken the channel down with it.
  auto log = std::make_shared<RpcCallLog>();
  // Held by pointer so that each control keeps its address while the vector grows; the addresses
  // are compared with the recorded ones at the end. The vector is declared outside the block and
  // so outlives the client.
  std::vector<std::unique_ptr<RpcControl>> controls;
  {
    // The client takes ownership of the channel. The inner block exists to destroy the client
    // before the count of destroyed channels is checked, which must then be exactly one.
    MrcManagement client(new RecordingRpcChannel(log));
    for (const auto& stub : stubs) {
      controls.push_back(std::make_unique<RpcControl>());
      stub(client, controls.back().get());
    }
  }
  EXPECT_EQ(log->channels_destroyed(), 1);

  const std::vector<RecordedRpcCall> calls = log->calls();
  ASSERT_EQ(calls.size(), std::size(kMethods));
  for (size_t i = 0; i < calls.size(); ++i) {
    const ManagementMethod& expected = kMethods[i];
    SCOPED_TRACE(expected.name);
    // The method name carries the service without its package, while the message types below are
    // recorded with their full names.
    EXPECT_EQ(calls[i].method_name, std::string("MrcManagement::") + expected.name);
    EXPECT_EQ(calls[i].interface_id, 23001u);
    EXPECT_EQ(calls[i].proc_id, expected.proc_id);
    EXPECT_EQ(calls[i].request_type, std::string("norvane.mrc.") + expected.request);
    EXPECT_EQ(calls[i].response_type, std::string("norvane.mrc.") + expected.response);
    EXPECT_NE(calls[i].response_message, nullptr);
    EXPECT_EQ(calls[i].control, controls[i].get());
    EXPECT_NE(calls[i].data, nullptr);  // the client's own list, empty
    EXPECT_EQ(calls[i].data_view_count, 0u);
    EXPECT_EQ(calls[i].expected_response_data_size, 0u);
  }
}

// The one call that the client makes: the caller's request and response go to the channel as
// they are, and the control is told where to put the answer.
TEST(ManagementClientTest, EffectiveConfigurationCallHandsOverCallersMessages) {
  auto log = std::make_shared<RpcCallLog>();
  // The raw pointer is kept only to compare identity. The client owns the channel, so the test
  // must not delete it.
  auto* channel = new RecordingRpcChannel(log);
  MrcManagement client(channel);
  EXPECT_EQ(client.GetChannel(), channel);

  GetEffectiveVolumeConfigurationRequest request;
  request.set_volume_uuid("8d1f5e0c-7a45-4f2e-9b0e-1c2d3e4f5a6b");
  GetEffectiveVolumeConfigurationResponse response;
  RpcControl control;
  client.getEffectiveVolumeConfiguration(&control, &request, &response);

  EXPECT_EQ(control.GetResponseMessage(), &response);
  const std::vector<RecordedRpcCall> calls = log->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method_name, "MrcManagement::getEffectiveVolumeConfiguration");
  EXPECT_EQ(calls[0].interface_id, 23001u);
  EXPECT_EQ(calls[0].proc_id, 24u);
  // Addresses are compared, not contents, so a client that sent a copy of the request would fail.
  // The caller's messages and control therefore have to stay alive as long as the channel may use
  // them.
  EXPECT_EQ(calls[0].request, &request);
  EXPECT_EQ(calls[0].response_message, &response);
  EXPECT_EQ(calls[0].control, &control);
  EXPECT_NE(calls[0].data, nullptr);  // the client's own list, empty
  EXPECT_EQ(calls[0].data_view_count, 0u);
  EXPECT_EQ(calls[0].expected_response_data_size, 0u);
  // The client is still in scope at this point, so its channel must not have been destroyed by
  // making the call.
  EXPECT_EQ(log->channels_destroyed(), 0);
}

// A request without fields goes out as it is, an empty message.
TEST(ManagementClientTest, FieldlessRequestIsSentAsAnEmptyMessage) {
  auto log = std::make_shared<RpcCallLog>();
  MrcManagement client(new RecordingRpcChannel(log));
  GetAccountingRequest request;
  GetAccountingResponse response;
  RpcControl control;
  client.getAccounting(&control, &request, &response);
  const std::vector<RecordedRpcCall> calls = log->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method_name, "MrcManagement::getAccounting");
  EXPECT_EQ(calls[0].proc_id, 18u);
  // Fatal because the next line reads through the recorded pointer. That is valid here since it
  // points to the local request, which is still alive.
  ASSERT_EQ(calls[0].request, &request);
  EXPECT_EQ(calls[0].request->ByteSizeLong(), 0u);
}

}  // namespace
}  // namespace norvane::mrc::management_schema_tests
