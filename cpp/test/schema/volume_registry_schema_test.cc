// Wire form and descriptor shape of the volume registry's schema, and what its client class hands
// the channel. Deprecated fields are set on purpose here.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/rpc/channel/rpc_control.h"
#include "pbrpc/PBRPC.pb.h"
#include "registry/DIRVOLUMES.client.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/LABEL.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "test/schema/schema_wire_checks.h"
#include "testing/recording_rpc_channel.h"

namespace norvane::dir::volume_registry_schema_tests {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using norvane::testing::Bytes;
using norvane::testing::Empty;
using norvane::testing::Encode;
using norvane::testing::Filled;
using norvane::testing::MessagePtr;
using norvane::testing::RecordedRpcCall;
using norvane::testing::RecordingRpcChannel;
using norvane::testing::RpcCallLog;
using norvane::testing::WireFieldNumbers;

// Gets the file descriptor through a generated class instead of looking up its path in a pool, so
// a changed path or package shows up as a failed expectation in the first test and not as a null
// pointer in every test that calls this.
const FileDescriptor* File() {
  return RegisteredVolume::descriptor()->file();
}

// ---------------------------------------------------------------------------------------------
// Schema shape

TEST(VolumeRegistrySchemaTest, FileImportsAndTopLevelDeclarationOrder) {
  const FileDescriptor* file = File();
  EXPECT_EQ(file->name(), "registry/DIRVOLUMES.proto");
  EXPECT_EQ(file->package(), "norvane.dir");
  // A fatal check, because the lookups below index dependencies 0 to 2 and the descriptor does no
  // useful bounds handling for the caller. The indexes follow the order of the import statements,
  // so reordering the imports fails here even though the schema means the same.
  ASSERT_EQ(file->dependency_count(), 3);
  EXPECT_EQ(file->dependency(0)->name(), "pbrpc/PBRPC.proto");
  EXPECT_EQ(file->dependency(1)->name(), "registry/VOLUMECONFIGURATION.proto");
  EXPECT_EQ(file->dependency(2)->name(), "registry/LABEL.proto");
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 1);

  // Names are listed in the order the schema declares them, which is also the index order of
  // message_type(). A message added in the middle shifts every later index, so its name has to go
  // in at the same place here, and the count below has to grow with it.
  const std::vector<std::string> expected = {"CreateVolumeRequest",
                                             "CreateVolumeResponse",
                                             "DeleteVolumeRequest",
                                             "DeleteVolumeResponse",
                                             "EraseVolumeRequest",
                                             "EraseVolumeResponse",
                                             "CancelVolumeErasureRequest",
                                             "CancelVolumeErasureResponse",
                                             "AsyncReplicationProgress",
                                             "DynamicVolumeInfo",
                                             "RegisteredVolume",
                                             "AsyncReplicationSource",
                                             "AsyncReplicationState",
                                             "GetVolumesRequest",
                                             "GetVolumesResponse",
                                             "VolumeNameMapping",
                                             "VolumeMappingInfo",
                                             "GetVolumeMappingInfosRequest",
                                             "GetVolumeMappingInfosResponse",
                                             "GetVolumeListRequest",
                                             "GetVolumeListResponse",
                                             "UpdateReplicaSetRequest",
                                             "UpdateReplicaSetResponse",
                                             "SetPreferredPrimaryReplicaRequest",
                                             "SetPreferredPrimaryReplicaResponse",
                                             "ResolveVolumeNameRequest",
                                             "ResolveVolumeNameResponse",
                                             "GetVolumeTenantRequest",
                                             "GetVolumeTenantResponse",
                                             "RenameVolumeRequest",
                                             "RenameVolumeResponse",
                                             "VolumeMetadata",
                                             "GetEffectiveVolumeConfigurationRequest",
                                             "GetEffectiveVolumeConfigurationResponse",
                                             "ConfigureVolumeRequest",
                                             "ConfigureVolumeResponse",
                                             "SetMirroredVolumeSourceRequest",
                                             "SetMirroredVolumeSourceResponse",
                                             "CheckVolumeReplicasRequest",
                                             "CheckVolumeReplicasResponse",
                                             "GetVolumeCountRequest",
                                             "GetVolumeCountResponse",
                                             "VerifyPlacementRequest",
                                             "VerifyPlacementResponse",
                                             "StatVolumeRequest",
                                             "StatVolumeResponse",
                                             "ResetTombstonesRequest",
                                             "ResetTombstonesResponse",
                                             "UpdateAsyncReplicationStateRequest",
                                             "UpdateAsyncReplicationStateResponse",
                                             "HandleMirroredVolumeDisconnectRequest",
                                             "HandleMirroredVolumeDisconnectResponse",
                                             "StreamVolumeInfoRequest",
                                             "StreamVolumeInfoResponse",
                                             "StreamVolumeMappingsRequest",
                                             "StreamVolumeMappingsResponse",
                                             "TerminateStreamVolumeMappingsRequest",
                                             "TerminateStreamVolumeMappingsResponse",
                                             "EraseSnapshotRequest",
                                             "EraseSnapshotResponse"};
  // Stops the test before the loop when the count differs. The loop runs to the descriptor's count
  // but indexes the expected list, which has 60 entries, so a 61st message would otherwise read
  // past its end.
  ASSERT_EQ(file->message_type_count(), 60);
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->name(), expected[i]) << i;
  }

  // The nested types, with the enumerations' values in declaration order.
  std::set<std::string> nested;
  // Nested messages and nested enumerations go into one set under their full names. Three of the
  // six expected entries are messages (LogSequenceNumber, ReplicaCorrection, StatRecord) and three
  // are enumerations. Being a set, it checks which types exist and where they are nested, but not
  // their order.
  norvane::testing::ForEachMessage({file}, [&](const Descriptor* d) {
    for (int i = 0; i < d->nested_type_count(); ++i) nested.insert(d->nested_type(i)->full_name());
    for (int i = 0; i < d->enum_type_count(); ++i) nested.insert(d->enum_type(i)->full_name());
  });
  EXPECT_EQ(nested, (std::set<std::string>{"norvane.dir.AsyncReplicationState.PreprocessingState",
                                           "norvane.dir.AsyncReplicationState.LogSequenceNumber",
                                           "norvane.dir.VerifyPlacementResponse.Condition",
                                           "norvane.dir.VerifyPlacementResponse.Action",
                                           "norvane.dir.VerifyPlacementResponse.ReplicaCorrection",
                                           "norvane.dir.StatVolumeResponse.StatRecord"}));
  // value(i) goes by declaration order while number() is what travels on the wire, and for the
  // last two values these disagree: index 5 has number 6 and index 6 has number 5. Sorting the
  // enumeration by number would leave the wire form alone but fail here; swapping the numbers
  // would change the meaning of stored and sent data.
  const auto* condition = VerifyPlacementResponse::Condition_descriptor();
  ASSERT_EQ(condition->value_count(), 7);
  EXPECT_EQ(condition->value(5)->name(), "REPLICA_SET_CORRECTIONS_INCOMPLETE");
  EXPECT_EQ(condition->value(5)->number(), 6);
  EXPECT_EQ(condition->value(6)->name(), "REPLICA_SET_UNCORRECTABLE");
  EXPECT_EQ(condition->value(6)->number(), 5);
  // These constants are used by the encodings further down, where DELETE appears as 08 02 inside a
  // replica correction. Pinning the numbers here makes a renumbering show up by name and not just
  // as a byte difference.
  EXPECT_EQ(VerifyPlacementResponse::DELETE, 2);
  EXPECT_EQ(AsyncReplicationState::FINISHED, 3);
}

TEST(VolumeRegistrySchemaTest, DeprecatedDefaultedAndReservedFields) {
  // Both sets are filled in one pass over the fields and compared as a whole afterwards. That
  // catches a mark that was dropped as well as one that was added, which a check of the listed
  // fields alone would miss.
  std::set<std::string> deprecated, defaulted;
  norvane::testing::ForEachField({File()}, [&](const FieldDescriptor* f) {
    // With no required field, a message with nothing set counts as complete. The tests that parse
    // from empty input, and those that serialize messages with a single field set, depend on this.
    EXPECT_FALSE(f->is_required()) << f->full_name();
    // GetExtension yields the option's default when a field does not carry it, so this reads the
    // effective value and does not tell an absent option from one that spells out the default.
    EXPECT_FALSE(f->options().GetExtension(pbrpc::is_secret)) << f->full_name();
    if (f->options().deprecated()) deprecated.insert(f->full_name());
    // has_default_value() is true just for a default written out in the schema, not for the
    // implicit zero, empty or first enumeration value. That is why preprocessing_state is the one
    // entry, although other enum fields also read their first value when absent.
    if (f->has_default_value()) defaulted.insert(f->full_name());
    // Repeated scalars go out unpacked.
    EXPECT_FALSE(f->is_packed()) << f->full_name();
  });
  EXPECT_EQ(deprecated,
            (std::set<std::string>{
                "norvane.dir.CreateVolumeRequest.OBSOLETE_configuration_name",
                "norvane.dir.DeleteVolumeResponse.OBSOLETE_replica_set",
                "norvane.dir.AsyncReplicationSource.OBSOLETE_remote_registry_target",
                "norvane.dir.AsyncReplicationState.last_copied_source_lsn",
                "norvane.dir.AsyncReplicationState.last_copied_volume_iteration_file_id",
                "norvane.dir.ResolveVolumeNameResponse.OBSOLETE_volume",
                "norvane.dir.VolumeMetadata.OBSOLETE_use_configuration",
                "norvane.dir.GetEffectiveVolumeConfigurationRequest.OBSOLETE_configuration_name"}));
  EXPECT_EQ(defaulted,
            (std::set<std::string>{"norvane.dir.AsyncReplicationState.preprocessing_state"}));

  // Each reserved number is checked in two ways: it is declared reserved, and no field uses it.
  // The pairing keeps the table readable as the list of numbers that must not be handed out again,
  // since older data may still carry them with another meaning.
  const struct {
    const Descriptor* message;
    std::vector<int> reserved;
  } cases[] = {
      {RegisteredVolume::descriptor(), {6, 7}},
      {VolumeMappingInfo::descriptor(), {4}},
      {StreamVolumeInfoResponse::descriptor(), {2}},
      {ConfigureVolumeRequest::descriptor(), {3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message->name());
    for (int number : c.reserved) {
      EXPECT_TRUE(c.message->IsReservedNumber(number)) << number;
      EXPECT_EQ(c.message->FindFieldByNumber(number), nullptr) << number;
    }
  }
  // Numbers 1 and 2 of this message are not covered by a reservation, unlike those in the table.
  // These checks say that much and nothing about whether a field has either number.
  EXPECT_FALSE(AsyncReplicationState::descriptor()->IsReservedNumber(1));
  EXPECT_FALSE(AsyncReplicationState::descriptor()->IsReservedNumber(2));
}

// Fields whose spelling, number or type is easy to get wrong.
TEST(VolumeRegistrySchemaTest, IrregularFields) {
  // Field names are relative to the package, with dots for nesting, and are spelled as in the
  // schema, so tenantId keeps its capital. The type column does not show whether a field is
  // repeated: bucket_name and label are lists, yet they appear as plain TYPE_STRING and
  // TYPE_MESSAGE.
  const struct {
    const char* field;
    int number;
    FieldDescriptor::Type type;
  } cases[] = {
      {"VolumeMappingInfo.tenantId", 3, FieldDescriptor::TYPE_STRING},
      {"ConfigureVolumeRequest.volumeMetadata", 2, FieldDescriptor::TYPE_MESSAGE},
      {"UpdateAsyncReplicationStateRequest.AsyncReplication_state", 2,
       FieldDescriptor::TYPE_MESSAGE},
      {"DynamicVolumeInfo.file_with_error_count", 11, FieldDescriptor::TYPE_INT64},
      {"RegisteredVolume.last_successful_scrub_ms", 21, FieldDescriptor::TYPE_INT64},
      {"RegisteredVolume.bucket_name", 10, FieldDescriptor::TYPE_STRING},
      {"AsyncReplicationState.LogSequenceNumber.epoch_no", 1, FieldDescriptor::TYPE_INT32},
      {"GetVolumeCountResponse.volume_count", 1, FieldDescriptor::TYPE_INT32},
      {"StatVolumeResponse.StatRecord.bsize", 1, FieldDescriptor::TYPE_INT32},
      {"StatVolumeResponse.StatRecord.namemax", 5, FieldDescriptor::TYPE_INT32},
      {"StatVolumeResponse.StatRecord.fsid", 4, FieldDescriptor::TYPE_STRING},
      {"StreamVolumeMappingsResponse.full_update", 2, FieldDescriptor::TYPE_BOOL},
      {"CreateVolumeRequest.label", 7, FieldDescriptor::TYPE_MESSAGE},
      {"GetEffectiveVolumeConfigurationResponse.configuration", 1, FieldDescriptor::TYPE_MESSAGE},
  };
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& c : cases) {
    // FindFieldByName wants the fully qualified name, hence the prefix. For the first row it looks
    // up norvane.dir.VolumeMappingInfo.tenantId, and a spelling that differs in case alone returns
    // null.
    const FieldDescriptor* f = pool->FindFieldByName(std::string("norvane.dir.") + c.field);
    // The pointer is dereferenced right after, so a missing field has to end the test. It ends the
    // whole loop too: rows after the first misspelt one are not checked in that run.
    ASSERT_NE(f, nullptr) << c.field;
    EXPECT_EQ(f->number(), c.number) << c.field;
    EXPECT_EQ(f->type(), c.type) << c.field;
  }
  // TYPE_MESSAGE alone would accept a label field of any message type. Within one pool each type
  // has a single descriptor, so comparing the pointers proves that the field refers to the
  // imported Label.
  EXPECT_EQ(CreateVolumeRequest::descriptor()->FindFieldByName("label")->message_type(),
            registry::Label::descriptor());
}

// ---------------------------------------------------------------------------------------------
// Golden encodings: present fields go out in ascending number whatever the declaration order,
// repeated int64 lists unpacked, present but empty sub-messages as tag and length 0.

const testing::GoldenEncoding kGolden[] = {
    {"EmptyRegisteredVolume", Empty<RegisteredVolume>(), ""},
    {"ReplicaDeviceIdsUnpacked", Filled<RegisteredVolume>([](RegisteredVolume& v) {
       // Each element gets its own tag: 0x18 is field 3 with wire type 0 (3 * 8 + 0). The value
       // 300 needs two varint bytes, the low seven bits first: 300 = 2 * 128 + 44, which gives 44
       // + 128 = AC and then 02.
       v.add_replica_device_ids(1);
       v.add_replica_device_ids(300);
     }),
     "18 01 18 AC 02"},
    {"RegisteredVolumeDeclarationOrderIsNotWireOrder",
     Filled<RegisteredVolume>([](RegisteredVolume& v) {
       // The setters run from the highest number to the lowest, so the call order cannot be what
       // makes the output ascend. Field 20 also needs a two-byte tag: 20 * 8 = 160, written as A0
       // 01, whereas field 15 still fits one byte as 78.
       v.set_replica_set_version(2);
       v.set_preferred_primary_replica_id(1);
       v.set_tenant_domain("t");
       v.set_uuid("u");
     }),
     "0A 01 75 42 01 74 78 01 A0 01 02"},
    {"DynamicVolumeInfoErrorCountLast", Filled<DynamicVolumeInfo>([](DynamicVolumeInfo& d) {
       d.set_file_with_error_count(1);
       // Calling the mutable accessor is enough to mark the sub-message present, even though
       // nothing is set in it. It goes out as 3A 00, field 7 with length 0; without this call the
       // two bytes would be missing.
       d.mutable_async_replication_progress();
       d.set_allocated_bytes_used(8);
       d.add_device_spread(3);
       d.add_device_spread(4);
       d.set_file_count(2);
     }),
     "10 02 20 03 20 04 3A 00 40 08 58 01"},
    {"ResolveVolumeNameObsoleteVolumeFirst",
     Filled<ResolveVolumeNameResponse>([](ResolveVolumeNameResponse& r) {
       r.set_volume_uuid("u");
       r.add_obsolete_volume()->set_name("n");
     }),
     "0A 03 12 01 6E 12 01 75"},
    {"AsyncReplicationStateExplicitNone",
     Filled<AsyncReplicationState>([](AsyncReplicationState& s) {
       // NONE is the default, but setting it explicitly makes the field present, so 28 00 is
       // written. Presence is tracked separately from the value, and a sender that skips the
       // setter for NONE would produce different bytes.
       s.set_preprocessing_state(AsyncReplicationState::NONE);
       s.set_last_copied_volume_iteration_file_id(9);
       // A negative int32 is sign-extended to 64 bits before it is encoded, so -1 takes ten bytes:
       // nine FF and a final 01. With the tag 08 in front the sub-message is 11 bytes long, which
       // is the 0B after 1A.
       s.mutable_last_copied_source_lsn()->set_epoch_no(-1);
     }),
     "1A 0B 08 FF FF FF FF FF FF FF FF FF 01 20 09 28 00"},
    {"VolumeNameMappingAllFields", Filled<VolumeNameMapping>([](VolumeNameMapping& m) {
       m.set_deleted(true);
       m.set_tenant_name("tn");
       m.set_tenant_id("ti");
       m.set_name("n");
       m.set_uuid("u");
     }),
     "0A 01 75 12 01 6E 1A 02 74 69 22 02 74 6E 28 01"},
    {"StreamedMappingsFullUpdateWithoutEntries",
     Filled<StreamVolumeMappingsResponse>(
         [](StreamVolumeMappingsResponse& r) { r.set_full_update(true); }),
     "10 01"},
    {"StatRecordAllFields", Filled<StatVolumeResponse>([](StatVolumeResponse& r) {
       r.set_logical_available_bytes(7);
       // The record's length is 0F, 15 bytes: 3 for bsize (4096 is 80 20), 2 each for bavail and
       // blocks, 3 for fsid, 3 for namemax (255 is FF 01) and 2 for inodes. The outer field 2
       // follows the record although it was set first.
       auto* s = r.add_stat_record();
       s->set_inodes(6);
       s->set_namemax(255);
       s->set_fsid("f");
       s->set_blocks(3);
       s->set_bavail(2);
       s->set_bsize(4096);
     }),
     "0A 0F 08 80 20 10 02 18 03 22 01 66 28 FF 01 30 06 10 07"},
    {"VerifyPlacementCorrection", Filled<VerifyPlacementResponse>([](VerifyPlacementResponse& r) {
       r.set_latest_replica_set_version(4);
       auto* c = r.add_replica_corrections();
       c->set_target_device_id(9);
       c->set_action(VerifyPlacementResponse::DELETE);
       // This enumeration value has number 6 despite its index 5, so the bytes start with 08 06.
       // Code that mixed up index and number would write 08 05, which reads back as
       // REPLICA_SET_UNCORRECTABLE.
       r.set_volume_condition(VerifyPlacementResponse::REPLICA_SET_CORRECTIONS_INCOMPLETE);
     }),
     "08 06 12 04 08 02 10 09 18 04"},
    {"CreateVolumeWithLabelAndSource", Filled<CreateVolumeRequest>([](CreateVolumeRequest& r) {
       // Sub-message lengths cover the nested tag and length as well as the text. The label's 3A
       // 03 22 01 6C is field 7 holding three bytes: tag 22 for field 4 of Label, length 1 and the
       // letter l.
       r.add_label()->set_name("l");
       r.mutable_async_replication_source()->set_remote_volume_uuid("s");
       r.set_tenant_id("t");
       r.set_obsolete_configuration_name("c");
       r.add_replica_set(5);
       r.set_name("n");
     }),
     "12 01 6E 18 05 22 01 63 2A 01 74 32 03 12 01 73 3A 03 22 01 6C"},
    {"ConfigureVolumeMetadata", Filled<ConfigureVolumeRequest>([](ConfigureVolumeRequest& r) {
       // The C++ generator lowercases field names for its accessors, so volumeMetadata becomes
       // mutable_volumemetadata and tenantId becomes set_tenantid. Descriptor lookups still need
       // the spelling with capitals.
       r.mutable_volumemetadata()->set_domain("d");
       r.set_volume_uuid("u");
     }),
     "0A 01 75 12 03 0A 01 64"},
    {"MappingInfoTenantId",
     Filled<VolumeMappingInfo>([](VolumeMappingInfo& m) { m.set_tenantid("t"); }), "1A 01 74"},
    {"GetVolumesRequestOnlyWithReplicas", Filled<GetVolumesRequest>([](GetVolumesRequest& r) {
       r.set_tenant_domain("t");
       r.add_only_with_replicas_on_device_id(1);
       r.add_only_with_replicas_on_device_id(2);
       // Setting false explicitly still writes 10 00, because presence and not the value decides
       // whether the field goes out. Dropping this line as redundant would change the expected
       // bytes.
       r.set_obsolete_include_deleted(false);
     }),
     "10 00 18 01 18 02 22 01 74"},
    {"NonUtf8Name", Filled<VolumeNameMapping>([](VolumeNameMapping& m) {
       // FF FE is not valid UTF-8. The string field carries the two bytes unchanged, so a reader
       // of names cannot assume that they decode as text.
       m.set_name(std::string("\xff\xfe", 2));
     }),
     "12 02 FF FE"},
};

NORVANE_GOLDEN_ENCODING_TESTS(VolumeRegistryWireTest, kGolden)

TEST(VolumeRegistryWireTest, FullRecordWritesAscendingNumbersWithoutReservedOnes) {
  RegisteredVolume v;
  // Fields are set in a mixed order so that the ascending result comes from the serializer. A
  // newly declared field needs a setter here and its number in the list below, or the reflection
  // count and the wire check fail.
  v.set_creation_timestamp_ms(18);
  v.set_last_access_timestamp_s(17);
  v.mutable_async_replication_state()->set_preprocessing_state(AsyncReplicationState::FINISHED);
  v.mutable_async_replication_source()->add_obsolete_remote_registry_target("r");
  v.set_high_load_volume(true);
  v.set_tenant_default(true);
  v.set_exclusive_volume_bucket(true);
  v.add_bucket_name("b");
  v.set_last_successful_scrub_ms(21);
  v.set_last_finished_scrub_ms(9);
  v.set_tenant_domain("t");
  v.set_erasure_request_timestamp_ms(16);
  v.set_deleted(true);
  v.mutable_dynamic_info()->set_file_with_error_count(1);
  v.set_replica_set_version(20);
  v.set_preferred_primary_replica_id(15);
  v.add_replica_device_ids(3);
  v.set_name("n");
  v.set_uuid("u");

  // Every declared field is set: the reflection list holds all 19.
  std::vector<const FieldDescriptor*> set_fields;
  // ListFields returns the singular fields that are present and the repeated fields that are not
  // empty. Comparing its size with field_count() therefore shows that no field was forgotten,
  // which the list of wire numbers alone would not reveal.
  v.GetReflection()->ListFields(v, &set_fields);
  EXPECT_EQ(set_fields.size(), static_cast<size_t>(RegisteredVolume::descriptor()->field_count()));

  const std::string wire = v.SerializeAsString();
  // Numbers 6 and 7 are missing because they are reserved, which leaves 19 of the numbers 1 to 21.
  // The lists hold one element each, so there is one tag for every field.
  EXPECT_EQ(WireFieldNumbers(wire), (std::vector<int>{1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15,
                                                      16, 17, 18, 19, 20, 21}));
  RegisteredVolume parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, v));
}

TEST(VolumeRegistryWireTest, DynamicInfoWritesOneToElevenInTurn) {
  DynamicVolumeInfo d;
  const Descriptor* descriptor = DynamicVolumeInfo::descriptor();
  const google::protobuf::Reflection* r = d.GetReflection();
  // Walks the fields from the last declared to the first and sets them through reflection, so a
  // field added to the message is covered without a setter here. The expected numbers still have
  // to be extended by hand.
  for (int i = descriptor->field_count() - 1; i >= 0; --i) {
    const FieldDescriptor* f = descriptor->field(i);
    // Repetition is tested first because protobuf's reflection aborts when a singular setter is
    // used on a repeated field. The other calls assume int64 as well: a string field, or a
    // repeated one of another type, would need its own branch.
    if (f->is_repeated()) {
      r->AddInt64(&d, f, 1);
    } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
      r->MutableMessage(&d, f);
    } else {
      r->SetInt64(&d, f, 1);
    }
  }
  EXPECT_EQ(WireFieldNumbers(d.SerializeAsString()),
            (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

// Every repeated int64 list goes out unpacked and is read in the packed form too.
const testing::Rewrite kRewrites[] = {
    {"RegisteredVolumeReplicas", Empty<RegisteredVolume>(), "1A 03 01 AC 02", "18 01 18 AC 02"},
    {"DynamicInfo", Empty<DynamicVolumeInfo>(), "22 02 05 06", "20 05 20 06"},
    {"GetVolumesRequest", Empty<GetVolumesRequest>(), "1A 02 01 02", "18 01 18 02"},
    {"CreateVolumeRequest", Empty<CreateVolumeRequest>(), "1A 02 07 08", "18 07 18 08"},
    {"CreateVolumeResponse", Empty<CreateVolumeResponse>(), "12 01 07", "10 07"},
    {"DeleteVolumeResponse", Empty<DeleteVolumeResponse>(), "0A 01 07", "08 07"},
    {"UpdateReplicaSetRequest", Empty<UpdateReplicaSetRequest>(), "1A 02 07 08", "18 07 18 08"},
    {"CheckVolumeReplicasRequest", Empty<CheckVolumeReplicasRequest>(), "0A 02 07 08",
     "08 07 08 08"},
    // Both forms in one input append to one list.
    {"RegisteredVolumeBothForms", Empty<RegisteredVolume>(), "18 01 1A 02 02 03",
     "18 01 18 02 18 03"},
};

TEST(VolumeRegistryWireTest, PackedListsParseToTheUnpackedEncoding) {
  // A row pairs packed input with the unpacked form expected back. For 1A 03 01 AC 02 the tag is
  // field 3 with wire type 2, and three bytes follow that hold 1 and 300; written again, each
  // value has its own tag: 18 01 18 AC 02. Senders of either form can thus be read, while the
  // output form stays the same.
  testing::ExpectRewrites(kRewrites);
}

// ---------------------------------------------------------------------------------------------
// Unknown values: reserved and undeclared numbers, enum numbers outside their enumeration and
// known numbers with the wrong wire type are kept and written back after the known fields.

const testing::UnknownValue kUnknown[] = {
    {"RegisteredVolumeReserved6", Empty<RegisteredVolume>(), "30 05 0A 01 75", 6, false,
     "0A 01 75 30 05"},
    {"RegisteredVolumeReserved7", Empty<RegisteredVolume>(), "3A 01 78", 7, false, "3A 01 78"},
    {"MappingInfoReserved4", Empty<VolumeMappingInfo>(), "22 01 74 0A 01 75", 4, false,
     "0A 01 75 22 01 74"},
    {"StreamVolumeInfoReserved2", Empty<StreamVolumeInfoResponse>(), "12 00 0A 00", 2, false,
     "0A 00 12 00"},
    {"ConfigureVolumeReserved3", Empty<ConfigureVolumeRequest>(), "18 01", 3, false, "18 01"},
    {"ConfigureVolumeReserved4", Empty<ConfigureVolumeRequest>(), "22 00", 4, false, "22 00"},
    {"PreprocessingStateNine", Empty<AsyncReplicationState>(), "28 09 20 01", 5, true,
     "20 01 28 09"},
    {"VolumeConditionSeven", Empty<VerifyPlacementResponse>(), "08 07", 1, true, "08 07"},
    {"CorrectionActionThree", Empty<VerifyPlacementResponse::ReplicaCorrection>(), "08 03", 1, true,
     "08 03"},
    {"UuidAsVarint", Empty<VolumeNameMapping>(), "08 01 12 01 6E", 1, true, "12 01 6E 08 01"},
    {"FieldsOfAnEmptyResponse", Empty<EraseVolumeResponse>(), "0A 01 61", 1, false, "0A 01 61"},
    {"UndeclaredField", Empty<GetVolumeTenantResponse>(), "F8 07 01", 127, false, "F8 07 01"},
};

// In the rows the flag after the field number is true where the schema declares that field, so the
// value and not the number is what the parser cannot place. UuidAsVarint is such a case: 08 01 is
// field 1 as a varint where a string is declared, so it is kept as unknown and goes behind the
// name, giving 12 01 6E 08 01. For the undeclared field 127 the tag is 127 * 8 = 1016, written F8
// 07.
NORVANE_UNKNOWN_VALUE_TESTS(VolumeRegistryWireTest, kUnknown)

// ---------------------------------------------------------------------------------------------
// Defaults

TEST(VolumeRegistryWireTest, EveryMessageParsesFromNothingAndEncodesToNothing) {
  // The 63 messages are the 60 at top level plus the nested LogSequenceNumber, ReplicaCorrection
  // and StatRecord. The count guards against a walk that silently skips messages, and it must be
  // raised with each message added, nested ones included.
  EXPECT_EQ(norvane::testing::ExpectEveryMessageStartsEmpty({File()}), 63);
}

// Absent enums read their first value, absent sub-messages their defaults, and clearing brings
// them back. A streamed mapping without its deleted mark counts as present.
const testing::AbsentDefault kDefaults[] = {
    {AsyncReplicationState::descriptor(), "preprocessing_state", "NONE"},
    {VerifyPlacementResponse::descriptor(), "volume_condition", "OK"},
    {VerifyPlacementResponse::ReplicaCorrection::descriptor(), "action", "METADATA_DELETE"},
    {RegisteredVolume::descriptor(), "dynamic_info", ""},
    {RegisteredVolume::descriptor(), "async_replication_state.preprocessing_state", "NONE"},
    {RegisteredVolume::descriptor(), "replica_device_ids", "0"},
    {VolumeNameMapping::descriptor(), "deleted", "false"},
    {GetVolumeTenantResponse::descriptor(), "tenant_domain", ""},
};

TEST(VolumeRegistryWireTest, AbsentFieldsReadTheirDefaults) {
  // A dotted path in a row reads through a sub-message that is itself absent. Such a read goes to
  // the sub-message's defaults, so async_replication_state.preprocessing_state still gives NONE on
  // an empty RegisteredVolume.
  testing::ExpectAbsentDefaults(kDefaults);
}

// The volume configuration comes from another schema file, which must be registered first.
TEST(VolumeRegistryWireTest, EffectiveConfigurationReadsTheImportedDefault) {
  GetEffectiveVolumeConfigurationResponse r;
  // The input sets field 2 alone: 12 03 is config with three bytes, holding the domain "d". Field
  // 1, the configuration, stays absent while the message around it is not empty.
  ASSERT_TRUE(r.ParseFromString(Bytes("12 03 0A 01 64")));
  EXPECT_FALSE(r.has_configuration());
  // Reading an absent sub-message returns a reference to the shared default instance of its type.
  // Comparing addresses shows that the reference leads to the imported type's own instance and not
  // to some equal-looking object.
  EXPECT_EQ(&r.configuration(), &pbrpc::VolumeConfiguration::default_instance());
  EXPECT_FALSE(r.configuration().has_io_policy());
  EXPECT_EQ(r.config().domain(), "d");
  EXPECT_EQ(GetEffectiveVolumeConfigurationResponse::descriptor()
                ->FindFieldByName("configuration")
                ->message_type(),
            pbrpc::VolumeConfiguration::descriptor());

  // Present and carried whole, with fields of the imported schema.
  ASSERT_TRUE(r.ParseFromString(Bytes("0A 02 22 00")));
  EXPECT_TRUE(r.has_configuration());
  EXPECT_TRUE(r.configuration().has_io_policy());
  EXPECT_EQ(Encode(r), "0A 02 22 00");
}

// ---------------------------------------------------------------------------------------------
// The client class: every operation hands the channel "VolumeRegistry::<method>", 14001 and its
// procedure id, the caller's request, control and response, no data and no size estimate.

using RegistryOperation =
    std::function<void(VolumeRegistry&, RpcControl*, const Message*, Message*)>;

// Wraps a member function with its own request and response types in one common signature, so that
// operations of different types fit into a single table. Both types are deduced from the member
// pointer. The casts are unchecked: the caller must pass messages of exactly the types the
// operation takes, which the test below ensures by creating them from the method's descriptor.
template <typename Request, typename Response>
RegistryOperation Op(void (VolumeRegistry::*operation)(RpcControl*, const Request*, Response*)) {
  return [operation](VolumeRegistry& client, RpcControl* control, const Message* request,
                     Message* response) {
    (client.*operation)(control, static_cast<const Request*>(request),
                        static_cast<Response*>(response));
  };
}

struct RegistryMethod {
  // The bare method name as the schema spells it; the class prefix is added when it is compared
  // with the recorded call.
  const char* name;
  // The number sent for the operation. It is unrelated to the row's position: eraseVolume is the
  // third row and has 23.
  uint32_t proc_id;
  RegistryOperation call;
};

// Rows must stay in the service's declaration order, because the test pairs row i with method i of
// the descriptor and with the i-th recorded call. The ids jump since they do not follow that
// order, so sorting the table by id would break the pairing.
const RegistryMethod kMethods[] = {
    {"createVolume", 1, Op(&VolumeRegistry::createVolume)},
    {"deleteVolume", 2, Op(&VolumeRegistry::deleteVolume)},
    {"eraseVolume", 23, Op(&VolumeRegistry::eraseVolume)},
    {"cancelVolumeErasure", 26, Op(&VolumeRegistry::cancelVolumeErasure)},
    {"getVolumes", 3, Op(&VolumeRegistry::getVolumes)},
    {"updateReplicaSet", 4, Op(&VolumeRegistry::updateReplicaSet)},
    {"setPreferredPrimaryReplica", 22, Op(&VolumeRegistry::setPreferredPrimaryReplica)},
    {"resolveVolumeName", 5, Op(&VolumeRegistry::resolveVolumeName)},
    {"renameVolume", 6, Op(&VolumeRegistry::renameVolume)},
    {"getEffectiveVolumeConfiguration", 12, Op(&VolumeRegistry::getEffectiveVolumeConfiguration)},
    {"configureVolume", 13, Op(&VolumeRegistry::configureVolume)},
    {"checkVolumeReplicas", 9, Op(&VolumeRegistry::checkVolumeReplicas)},
    {"getVolumeCount", 10, Op(&VolumeRegistry::getVolumeCount)},
    {"statVolume", 14, Op(&VolumeRegistry::statVolume)},
    {"resetTombstones", 15, Op(&VolumeRegistry::resetTombstones)},
    {"getVolumeTenant", 16, Op(&VolumeRegistry::getVolumeTenant)},
    {"getVolumeList", 17, Op(&VolumeRegistry::getVolumeList)},
    {"getVolumeMappingInfos", 18, Op(&VolumeRegistry::getVolumeMappingInfos)},
    {"handleMirroredVolumeDisconnect", 19, Op(&VolumeRegistry::handleMirroredVolumeDisconnect)},
    {"setMirroredVolumeSource", 24, Op(&VolumeRegistry::setMirroredVolumeSource)},
    {"updateAsyncReplicationState", 20, Op(&VolumeRegistry::updateAsyncReplicationState)},
    {"streamVolumeInfo", 21, Op(&VolumeRegistry::streamVolumeInfo)},
    {"streamVolumeMappings", 27, Op(&VolumeRegistry::streamVolumeMappings)},
    {"terminateStreamVolumeMappings", 28, Op(&VolumeRegistry::terminateStreamVolumeMappings)},
};

TEST(VolumeRegistryClientTest, EveryOperationSendsItsNameAndIdsWithoutData) {
  const google::protobuf::ServiceDescriptor* service = File()->FindServiceByName("VolumeRegistry");
  ASSERT_NE(service, nullptr);
  // The interface id exists twice, as an option in the schema and as a constant in the client
  // class. Both are compared with the literal, so the two cannot drift apart or change together
  // unnoticed.
  EXPECT_EQ(service->options().GetExtension(pbrpc::interface_id), 14001u);
  EXPECT_EQ(VolumeRegistry::kInterfaceId, 14001u);
  // The loop below runs to the service's method count and indexes the table with it, so a method
  // without a row has to stop the test here.
  ASSERT_EQ(service->method_count(), static_cast<int>(std::size(kMethods)));

  // The log is shared with the channel and kept here because the channel is gone by the time the
  // calls are examined. Requests, responses and controls also live outside the block, since the
  // records are compared with their addresses. They are held by pointer, so growth of the vectors
  // does not move them.
  auto log = std::make_shared<RpcCallLog>();
  std::vector<MessagePtr> requests, responses;
  std::vector<std::unique_ptr<RpcControl>> controls;
  {
    // The client takes over the raw channel pointer and deletes it at the end of this block. The
    // caller must not delete it or wrap it in an owner of its own.
    VolumeRegistry client(new RecordingRpcChannel(log));
    for (int i = 0; i < service->method_count(); ++i) {
      const google::protobuf::MethodDescriptor* method = service->method(i);
      SCOPED_TRACE(method->name());
      // The table follows the service's declaration order.
      EXPECT_EQ(method->name(), kMethods[i].name);
      EXPECT_EQ(method->options().GetExtension(pbrpc::proc_id), kMethods[i].proc_id);
      // HasExtension asks whether the option is written at all, so even an explicit false on one
      // of these four would fail.
      EXPECT_FALSE(method->options().HasExtension(pbrpc::data_in));
      EXPECT_FALSE(method->options().HasExtension(pbrpc::data_out));
      EXPECT_FALSE(method->options().HasExtension(pbrpc::fifo));
      EXPECT_FALSE(method->options().HasExtension(pbrpc::high_priority));

      auto* factory = google::protobuf::MessageFactory::generated_factory();
      // The generated factory gives the compiled class for a descriptor, and New() makes an
      // instance that the caller owns. The casts inside the table's wrappers are valid because of
      // this; a dynamic message with the same descriptor would not be of that class.
      requests.emplace_back(factory->GetPrototype(method->input_type())->New());
      responses.emplace_back(factory->GetPrototype(method->output_type())->New());
      controls.push_back(std::make_unique<RpcControl>());
      kMethods[i].call(client, controls.back().get(), requests.back().get(),
                       responses.back().get());
    }
  }
  EXPECT_EQ(log->channels_destroyed(), 1);

  const std::vector<RecordedRpcCall> calls = log->calls();
  // Everything after this indexes the table, the requests and the controls by call position, so a
  // lost or doubled call must end the test first.
  ASSERT_EQ(calls.size(), std::size(kMethods));
  std::set<uint32_t> proc_ids;
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(kMethods[i].name);
    EXPECT_EQ(calls[i].method_name, std::string("VolumeRegistry::") + kMethods[i].name);
    EXPECT_EQ(calls[i].interface_id, 14001u);
    EXPECT_EQ(calls[i].proc_id, kMethods[i].proc_id);
    // Request, control and response are compared by address: the client has to pass on the
    // caller's own objects, as a copy of the response would leave the caller's message unfilled.
    EXPECT_EQ(calls[i].request, requests[i].get());
    EXPECT_EQ(calls[i].request_type, service->method(i)->input_type()->full_name());
    EXPECT_EQ(calls[i].control, controls[i].get());
    EXPECT_EQ(calls[i].response_message, responses[i].get());
    EXPECT_NE(calls[i].data, nullptr);  // the client's own list, empty
    EXPECT_EQ(calls[i].data_view_count, 0u);
    EXPECT_EQ(calls[i].expected_response_data_size, 0u);
    proc_ids.insert(calls[i].proc_id);
  }
  // The set drops duplicates, so it reaches the table's size just when no two operations share an
  // id.
  EXPECT_EQ(proc_ids.size(), std::size(kMethods));
  // With 24 operations spread over 1 to 28, four ids are left out. A new operation that picked one
  // of them would fail here.
  for (uint32_t unused : {7u, 8u, 11u, 25u}) EXPECT_EQ(proc_ids.count(unused), 0u) << unused;
}

TEST(VolumeRegistryClientTest, StreamingCallGoesOutWithoutResponseMessage) {
  auto log = std::make_shared<RpcCallLog>();
  StreamVolumeMappingsRequest request;
  request.set_stream_id("volumeList#t1#c1#7");
  RpcControl control;
  StreamVolumeMappingsResponse stale;
  // The control starts with a response message from earlier use, so the null checks at the end
  // prove that the call replaced it. With a fresh control they could pass even if the client left
  // the field alone.
  control.SetResponseMessage(&stale);
  {
    VolumeRegistry client(new RecordingRpcChannel(log));
    // The null response is passed on as it is, both to the channel and into the control. The
    // request has to outlive the block because its address is compared afterwards.
    client.streamVolumeMappings(&control, &request, nullptr);
  }
  const std::vector<RecordedRpcCall> calls = log->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method_name, "VolumeRegistry::streamVolumeMappings");
  EXPECT_EQ(calls[0].proc_id, 27u);
  EXPECT_EQ(calls[0].request, &request);
  EXPECT_EQ(calls[0].response_message, nullptr);
  EXPECT_EQ(control.GetResponseMessage(), nullptr);
  EXPECT_EQ(log->channels_destroyed(), 1);
}

// Each client owns a channel of its own, deleted exactly once with it, whether or not it called.
TEST(VolumeRegistryClientTest, OwnsItsChannel) {
  auto log = std::make_shared<RpcCallLog>();
  // The raw pointer is kept for the comparison with GetChannel() and owns nothing. It dangles once
  // the first client is reset, so it must not be used after that.
  auto* first_channel = new RecordingRpcChannel(log);
  auto first = std::make_unique<VolumeRegistry>(first_channel);
  auto second = std::make_unique<VolumeRegistry>(new RecordingRpcChannel(log));
  EXPECT_EQ(first->GetChannel(), first_channel);
  EXPECT_NE(second->GetChannel(), first->GetChannel());
  // The counter is cumulative over both channels. Reading 1 after the first reset shows that the
  // second client's channel is still there, and 2 after the second shows that neither was deleted
  // twice. No operation was called on either client, so deletion does not depend on use.
  first.reset();
  EXPECT_EQ(log->channels_destroyed(), 1);
  second.reset();
  EXPECT_EQ(log->channels_destroyed(), 2);
}

}  // namespace
}  // namespace norvane::dir::volume_registry_schema_tests
