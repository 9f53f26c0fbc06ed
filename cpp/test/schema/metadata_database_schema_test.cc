// The metadata service's database records: the shape of their schema, their wire form, enum
// defaults and unknown values, and the completeness rule that the extended attributes bring in.
// Deprecated fields are set on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCDATAMODEL.pb.h"
#include "metadata/MRCMANAGEMENT.pb.h"
#include "registry/GLOBALCONFIGURATION.pb.h"
#include "test/schema/schema_wire_checks.h"

namespace zephylstorage::mrc::db::metadata_database_schema_tests {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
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
using norvane::testing::UnknownValue;

// Any generated message of the schema leads to its file descriptor, so the tests read the schema
// that is compiled into the binary and need no path or parser at run time.
const FileDescriptor* DatabaseFile() { return FileMetadata::descriptor()->file(); }

// ---------------------------------------------------------------------------------------------
// Schema shape

TEST(MetadataDatabaseSchemaTest, FileHeadAndDeclarationOrder) {
  const FileDescriptor* file = DatabaseFile();
  EXPECT_EQ(file->name(), "metadata/MRCDATAMODEL.proto");
  EXPECT_EQ(file->package(), "zephylstorage.mrc.db");
  // Much of what follows rests on proto2: a scalar that was set is written even when it is 0,
  // enums are closed, so undeclared numbers become unknown fields, and a field may be required.
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  // An ASSERT rather than an EXPECT, because the lines below index the dependencies and must not
  // run past the end when an import is missing.
  ASSERT_EQ(file->dependency_count(), 3);
  EXPECT_EQ(file->dependency(0)->name(), "metadata/GlobalTypes.proto");
  EXPECT_EQ(file->dependency(1)->name(), "metadata/FILEDATAMODEL.proto");
  EXPECT_EQ(file->dependency(2)->name(), "registry/GLOBALCONFIGURATION.proto");
  // Both option checks ask whether the option is written in the schema at all, so spelling out a
  // value equal to the default also fails here.
  EXPECT_FALSE(file->options().has_cc_enable_arenas());
  EXPECT_FALSE(file->options().has_optimize_for());
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);

  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->name(), "DeviceClass");
  const std::vector<std::string> messages = {
      "FileMetadata", "StorageLayout", "ReplicaSet", "Segment", "FileLayout", "RemoteFileStub",
      "AsyncReplicationDestination", "ExternalStorageLocation", "VolumeConnection",
      "LogSequenceNumber", "FileStubResolverState", "DynamicFileMetadata", "PosixAttributes",
      "SystemAttributes", "DirectoryTreeIndexEntry", "FileIdIndexEntry", "Usage",
      "SnapshotState", "FileRetentionLock", "FileErrorDetails"};
  // The loop below uses one index for the descriptor and for the list. Equal sizes are therefore a
  // precondition, and the test stops here if a message is added or removed.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->name(), messages[i]) << "index " << i;
  }

  // Full names keep the two NorvaneLocation types apart, one under RemoteFileStub and one under
  // ExternalStorageLocation. The comparison is ordered: an outer type stands before what it holds,
  // as MaterializerCommand does before its FetchMode, and a message's own enum stands before its
  // nested message.
  EXPECT_EQ(
      NestedTypeNames(file),
      (std::vector<std::string>{"zephylstorage.mrc.db.FileMetadata.SegmentCreationType",
                                "zephylstorage.mrc.db.FileMetadata.SegmentCreationParameters",
                                "zephylstorage.mrc.db.RemoteFileStub.NorvaneLocation",
                                "zephylstorage.mrc.db.RemoteFileStub.MaterializerCommand",
                                "zephylstorage.mrc.db.RemoteFileStub.MaterializerCommand.FetchMode",
                                "zephylstorage.mrc.db.ExternalStorageLocation.Protocol",
                                "zephylstorage.mrc.db.ExternalStorageLocation.NorvaneLocation",
                                "zephylstorage.mrc.db.VolumeConnection.Type",
                                "zephylstorage.mrc.db.DynamicFileMetadata.FileState",
                                "zephylstorage.mrc.db.SystemAttributes.AllocatedSizeRecord",
                                "zephylstorage.mrc.db.FileErrorDetails.ErrorCode"}));
}

// The descriptor's field indexes follow the declaration, which is not the numeric order here.
TEST(MetadataDatabaseSchemaTest, FieldsStandInDeclarationOrder) {
  struct Order {
    const Descriptor* message;
    std::vector<int> numbers;
  };
  // Each row gives the field numbers by descriptor index. In FileMetadata number 20 sits at index
  // 6, between 8 and 9, and 5 and 6 come last. Code that walks fields by index sees this order,
  // while the serialized bytes follow the numbers, so moving a declaration changes this table but
  // not the golden encodings.
  const Order orders[] = {
      {FileMetadata::descriptor(), {1, 2, 3, 4, 7, 8, 20, 9, 10, 13, 11, 12, 14, 15, 16, 17, 5, 6}},
      {DynamicFileMetadata::descriptor(), {1, 2, 4, 10, 5, 6, 7, 8}},
      {PosixAttributes::descriptor(), {1, 2, 3, 4, 5, 6, 7, 11, 8, 9, 10, 12, 13, 14}},
      {RemoteFileStub::descriptor(), {1, 4, 5, 6, 7}},
      {FileIdIndexEntry::descriptor(), {1, 2, 4, 5, 6, 3}},
      {Usage::descriptor(), {1, 11, 3, 2, 6, 4, 7, 8, 10}},
  };
  for (const Order& order : orders) {
    // All rows share one expectation, so the trace is what names the message in a failure.
    SCOPED_TRACE(order.message->full_name());
    EXPECT_EQ(DeclaredFieldNumbers(order.message), order.numbers);
  }
}

// Reserved numbers are single numbers; the free ones (RemoteFileStub 2 and 3, DynamicFileMetadata
// 9, FileMetadata 18 and 19) are not reserved.
TEST(MetadataDatabaseSchemaTest, ReservedNumbers) {
  struct Reserved {
    const Descriptor* message;
    std::vector<std::pair<int, int>> ranges;
  };
  // The descriptor reports a reserved range with an exclusive end, so {3, 4} means number 3 alone.
  // RemoteFileStub.NorvaneLocation reserves 1 and 2 as two separate ranges, which is why {1, 3}
  // would not match. An empty list asserts that the message reserves nothing.
  const Reserved reserved[] = {
      {ReplicaSet::descriptor(), {{3, 4}}},
      {DynamicFileMetadata::descriptor(), {{3, 4}}},
      {RemoteFileStub_NorvaneLocation::descriptor(), {{1, 2}, {2, 3}}},
      {Usage::descriptor(), {{5, 6}, {9, 10}}},
      {RemoteFileStub::descriptor(), {}},
      {FileMetadata::descriptor(), {}},
  };
  for (const Reserved& r : reserved) {
    SCOPED_TRACE(r.message->full_name());
    std::vector<std::pair<int, int>> ranges;
    for (int i = 0; i < r.message->reserved_range_count(); ++i) {
      // The ranges are copied into pairs so that whole lists can be compared at once, which covers
      // their count and order as well as their bounds.
      ranges.emplace_back(r.message->reserved_range(i)->start, r.message->reserved_range(i)->end);
    }
    EXPECT_EQ(ranges, r.ranges);
  }
}

// Two enum fields declare their default, two fields are deprecated (the OBSOLETE_ fields of
// FileMetadata are not), nothing is required and nothing is packed.
TEST(MetadataDatabaseSchemaTest, DefaultsDeprecationsAndLabels) {
  const norvane::testing::FieldMarks marks =
      norvane::testing::ExpectPlainFieldsAndCollectMarks({DatabaseFile()});
  ForEachMessage({DatabaseFile()}, [&](const Descriptor* d) {
    EXPECT_EQ(d->extension_range_count(), 0) << d->full_name();
  });
  // Only defaults spelled out in the schema are expected here. An enum field without one still
  // reads as the first value of its enum, as the table of absent defaults further down shows, and
  // so has no place in this list.
  EXPECT_EQ(marks.defaults, (std::vector<std::string>{
                                "zephylstorage.mrc.db.FileMetadata.segment_creation_type",
                                "zephylstorage.mrc.db.DynamicFileMetadata.local_file_state"}));
  EXPECT_EQ(marks.deprecated, (std::vector<std::string>{
                            "zephylstorage.mrc.db.DynamicFileMetadata.OBSOLETE_repaired_from_minority",
                            "zephylstorage.mrc.db.FileIdIndexEntry.OBSOLETE_version"}));
}

// Short names shared with other packages are other types; fields take this package's ones unless
// they name another package.
TEST(MetadataDatabaseSchemaTest, FieldTypesAcrossPackages) {
  const MessageTypedField typed[] = {
      {FileMetadata::descriptor(), "posix_attrs", "zephylstorage.mrc.db.PosixAttributes"},
      {FileMetadata::descriptor(), "system_attrs", "zephylstorage.mrc.db.SystemAttributes"},
      {FileMetadata::descriptor(), "xattrs", "norvane.pbrpc.XAttr"},
      {FileMetadata::descriptor(), "acl", "norvane.pbrpc.AccessControlList"},
      {FileMetadata::descriptor(), "encryption_context", "norvane.pbrpc.FileEncryptionContext"},
      {FileMetadata_SegmentCreationParameters::descriptor(), "subsequent_segment_layout",
       "zephylstorage.mrc.db.StorageLayout"},
      {StorageLayout::descriptor(), "on_disk_format", "norvane.pbrpc.OnDiskFormat"},
      {StorageLayout::descriptor(), "distribution", "norvane.pbrpc.DistributionSchema"},
      {Segment::descriptor(), "stripe", "zephylstorage.mrc.db.ReplicaSet"},
      {Segment::descriptor(), "segment_encryption_key", "norvane.pbrpc.SegmentEncryptionKey"},
      {FileLayout::descriptor(), "segment", "zephylstorage.mrc.db.Segment"},
      {DynamicFileMetadata::descriptor(), "file_layout", "zephylstorage.mrc.db.FileLayout"},
      {DynamicFileMetadata::descriptor(), "remote_file_stub",
       "zephylstorage.mrc.db.RemoteFileStub"},
      {FileStubResolverState::descriptor(), "last_processed_update",
       "zephylstorage.mrc.db.LogSequenceNumber"},
      {DirectoryTreeIndexEntry::descriptor(), "metadata", "zephylstorage.mrc.db.FileMetadata"},
      {FileIdIndexEntry::descriptor(), "metadata", "zephylstorage.mrc.db.FileMetadata"},
  };
  // The table covers message-typed fields only. Enum fields have no message type, so the two of
  // interest are looked up by name afterwards. A fatal failure inside the helper ends this test
  // too.
  ASSERT_NO_FATAL_FAILURE(ExpectMessageTypedFields(typed));
  // Generated code has one descriptor object per type, so comparing pointers compares the types
  // themselves and not just their names.
  EXPECT_EQ(Segment::descriptor()->FindFieldByName("effective_failure_domain_spread")->enum_type(),
            norvane::pbrpc::db::FailureDomainType_descriptor());
  EXPECT_EQ(SystemAttributes_AllocatedSizeRecord::descriptor()
                ->FindFieldByName("device_class")
                ->enum_type(),
            DeviceClass_descriptor());
  // Equal short names do not make equal types: a DeviceClass, ReplicaSet or LogSequenceNumber of
  // this package has its own descriptor, and an object of one cannot stand in for the other in
  // C++.
  EXPECT_NE(DeviceClass_descriptor(), norvane::pbrpc::DeviceClass_descriptor());
  EXPECT_NE(ReplicaSet::descriptor(), norvane::pbrpc::ReplicaSet::descriptor());
  EXPECT_NE(LogSequenceNumber::descriptor(), norvane::mrc::LogSequenceNumber::descriptor());
}

// ---------------------------------------------------------------------------------------------
// Wire form

const GoldenEncoding kGolden[] = {
    {"SegmentCreationTypeHasATwoByteTag",
     Filled<FileMetadata>([](auto& m) { m.set_segment_creation_type(FileMetadata::MIXED); }),
     "A0 01 02"},
    {"FileMetadataHighNumbersLast",
     Filled<FileMetadata>([](auto& m) {
       // The setters run from field 20 down to 15, yet the bytes come out in ascending order. A
       // tag is the number times 8 plus the wire type, so field 15 gives 120, the single byte 78,
       // while field 16 gives 128 and needs two bytes, 80 01. Field 20 gives 160, hence A0 01.
       m.set_segment_creation_type(FileMetadata::UNIFORM);
       m.set_last_metadata_update_by_rpc_request_id(3);
       m.set_is_head_of_version_list(true);
       m.set_discarded(true);
     }),
     "78 01 80 01 01 88 01 03 A0 01 01"},
    {"FileMetadataObsoleteFieldsBeforeAcl",
     Filled<FileMetadata>([](auto& m) {
       // Asking for the mutable message is enough to make it present, so an empty acl is written
       // as 3A 00, a tag and length 0. The obsolete fields 5 and 6 are declared last but are
       // written by number, between the storage layout (4) and the acl (7).
       m.mutable_acl();
       m.set_obsolete_parent_file_id(6);
       m.set_obsolete_file_name("n");
       m.mutable_storage_layout()->set_replication_factor(3);
     }),
     "22 02 18 03 2A 01 6E 30 06 3A 00"},
    {"FileMetadataWithXattr",
     Filled<FileMetadata>([](auto& m) {
       // The length byte 0B counts the whole entry: 2 + 6 bytes for the name and 2 + 1 for the
       // value make 11.
       norvane::pbrpc::XAttr* x = m.add_xattrs();
       x->set_name("user.a");
       x->set_value("1");
     }),
     "1A 0B 0A 06 75 73 65 72 2E 61 12 01 31"},
    {"ReplicaSetUnpacked",
     Filled<ReplicaSet>([](auto& m) {
       // Each device id carries its own tag, 10 01 10 02. A packed field would have produced 12 02
       // 01 02 instead, the form that the rewrite table below feeds in as input.
       m.set_version(5);
       m.add_device_id(1);
       m.add_device_id(2);
       m.set_requires_catch_up(true);
     }),
     "08 05 10 01 10 02 20 01"},
    {"SegmentWithSpreadAndStripe",
     Filled<Segment>([](auto& m) {
       // An offset of 0 that was set explicitly is still written, as 08 00. Leaving out this call
       // would drop the field from the output.
       m.set_start_offset(0);
       m.set_length(4);
       m.add_stripe()->add_device_id(3);
       m.set_effective_failure_domain_spread(norvane::pbrpc::db::POWER_2);
     }),
     "08 00 10 04 1A 02 10 03 30 06"},
    {"DynamicMetadataWithStub",
     Filled<DynamicFileMetadata>([](auto& m) {
       // The command is set before the location, but within the stub the location is field 1 and
       // the command field 4, so the location is written first. The stub's length 0A is 6 bytes of
       // location (0A 04 18 09 20 02) plus 4 of command (22 02 08 02).
       m.set_local_file_state(DynamicFileMetadata::OFFLINE);
       RemoteFileStub* stub = m.add_remote_file_stub();
       stub->mutable_materializer_command()->set_fetch_order(
           RemoteFileStub::MaterializerCommand::FETCH_NOW_AND_REMOVE_STUB);
       stub->mutable_norvane_location()->set_file_id(9);
       stub->mutable_norvane_location()->set_external_location_id(2);
     }),
     "38 02 42 0A 0A 04 18 09 20 02 22 02 08 02"},
    {"VolumeConnectionToBackend",
     Filled<VolumeConnection>([](auto& m) {
       // A deleted flag set to false is present and goes out as 18 00. Lengths nest: the inner
       // location holds two 3-byte strings, so 06, and the outer one adds 2 bytes for the protocol
       // and 2 for the inner tag and length, so 0A.
       m.set_identifier(1);
       m.set_connection_type(VolumeConnection::EXTERNAL_STORAGE_BACKEND);
       m.set_deleted(false);
       m.mutable_external_storage_location()->set_protocol(ExternalStorageLocation::NORVANE);
       m.mutable_external_storage_location()->mutable_norvane_location()->set_cluster_uuid("c");
       m.mutable_external_storage_location()->mutable_norvane_location()->set_volume_uuid("v");
     }),
     "08 01 10 03 18 00 22 0A 08 01 12 06 0A 01 63 12 01 76"},
    {"AllocatedSizeRecord",
     Filled<SystemAttributes>([](auto& m) {
       // 4096 is 32 times 128, so its varint has low seven bits 0 with the continuation bit set,
       // then 32: 80 20. That makes the record 2 + 3 + 2 = 7 bytes long.
       SystemAttributes_AllocatedSizeRecord* r = m.add_allocated_size_record();
       r->set_device_class(NVME);
       r->set_allocated_size_in_bytes(4096);
       r->set_physical_size_in_bytes(1);
     }),
     "2A 07 08 02 10 80 20 18 01"},
    {"FileIdIndexEntryInNumberOrder",
     Filled<FileIdIndexEntry>([](auto& m) {
       // Metadata is declared last in this message but has number 3, so its empty form 1A 00 lands
       // between the file name (2) and the version (4).
       m.add_parent_id(1);
       m.add_parent_id(2);
       m.add_file_name("a");
       m.set_obsolete_version(4);
       m.set_created_at_snapshot_version(5);
       m.set_deleted_at_snapshot_version(6);
       m.mutable_metadata();
     }),
     "08 01 08 02 12 01 61 1A 00 20 04 28 05 30 06"},
    {"UsageInNumberOrder",
     Filled<Usage>([](auto& m) {
       const Descriptor* d = m.GetDescriptor();
       // Reflection sets the fields by index, that is 1, 11, 3, 2 and so on, and the output is
       // still sorted by number, with gaps at the reserved 5 and 9. SetInt64 aborts on a field
       // that is not a singular int64, so this row also depends on every counter keeping that
       // type.
       for (int i = 0; i < d->field_count(); ++i) m.GetReflection()->SetInt64(&m, d->field(i), 1);
     }),
     "08 01 10 01 18 01 20 01 30 01 38 01 40 01 50 01 58 01"},
    {"NegativeEpoch", Filled<LogSequenceNumber>([](auto& m) { m.set_epoch_no(-1); }),
     "08 FF FF FF FF FF FF FF FF FF 01"},
    {"FileErrorDetails",
     Filled<FileErrorDetails>([](auto& m) {
       m.set_error_code(FileErrorDetails::MAJORITY_INACCESSIBLE);
       m.set_details("x");
       m.set_timestamp_s(1);
     }),
     "08 01 12 01 78 18 01"},
    {"LostIsWrittenWhenSet",
     Filled<FileErrorDetails>([](auto& m) { m.set_error_code(FileErrorDetails::LOST); }),
     "08 00"},
};

// Two rows at the table's end are easy to misread. An epoch of -1 is encoded as a 64-bit two's
// complement value, so it takes ten bytes: nine FF with seven bits each and a final 01 for the
// last bit. LOST has number 0, yet 08 00 appears because the field was set.
NORVANE_GOLDEN_ENCODING_TESTS(MetadataDatabaseWireTest, kGolden)

// Undeclared enum numbers and undeclared or reserved field numbers read as absent and travel as
// unknown fields after the known ones.
const UnknownValue kUnknown[] = {
    {"SegmentCreationType3", Empty<FileMetadata>(), "A0 01 03 78 01", 20, true,
     "78 01 A0 01 03"},
    {"DeviceClass3", Empty<SystemAttributes_AllocatedSizeRecord>(), "08 03 10 01", 1, true,
     "10 01 08 03"},
    {"LocalFileState0", Empty<DynamicFileMetadata>(), "38 00 10 01", 7, true, "10 01 38 00"},
    {"LocalFileState3", Empty<DynamicFileMetadata>(), "38 03", 7, true, "38 03"},
    {"FailureDomainSpread7", Empty<Segment>(), "30 07 08 01", 6, true, "08 01 30 07"},
    {"FetchOrder0", Empty<RemoteFileStub_MaterializerCommand>(), "08 00", 1, true, "08 00"},
    {"FetchOrder3", Empty<RemoteFileStub_MaterializerCommand>(), "08 03", 1, true, "08 03"},
    {"Protocol2", Empty<ExternalStorageLocation>(), "08 02 12 00", 1, true, "12 00 08 02"},
    {"ConnectionType0", Empty<VolumeConnection>(), "10 00 08 01", 2, true, "08 01 10 00"},
    {"ConnectionType4", Empty<VolumeConnection>(), "10 04", 2, true, "10 04"},
    {"ErrorCode2", Empty<FileErrorDetails>(), "08 02 18 05", 1, true, "18 05 08 02"},
    {"ReplicaSetReserved3", Empty<ReplicaSet>(), "18 01 08 02", 3, false, "08 02 18 01"},
    {"DynamicMetadataReserved3", Empty<DynamicFileMetadata>(), "1A 00 10 01", 3, false,
     "10 01 1A 00"},
    {"StubLocationReserved1", Empty<RemoteFileStub_NorvaneLocation>(), "08 01 18 02", 1, false,
     "18 02 08 01"},
    {"UsageReserved9", Empty<Usage>(), "48 01 08 01", 9, false, "08 01 48 01"},
};

// A row holds the input, the field number concerned, whether that number is a declared field, and
// the expected output. For A0 01 03 78 01, value 3 is not declared for field 20, so the field
// stays absent and its bytes move behind the known field 15: 78 01 A0 01 03. Re-encoding therefore
// loses nothing, but the byte order can change.
NORVANE_UNKNOWN_VALUE_TESTS(MetadataDatabaseWireTest, kUnknown)

// Enums without a value 0 read as their first value, not 0, and Clear brings that back.
const norvane::testing::AbsentDefault kDefaults[] = {
    {RemoteFileStub_MaterializerCommand::descriptor(), "fetch_order", "DONT_FETCH"},
    {ExternalStorageLocation::descriptor(), "protocol", "NORVANE"},
    {VolumeConnection::descriptor(), "connection_type", "ASYNC_REPLICATION_SOURCE"},
    {FileErrorDetails::descriptor(), "error_code", "LOST"},
    {DynamicFileMetadata::descriptor(), "local_file_state", "ONLINE"},
    {FileMetadata::descriptor(), "segment_creation_type", "UNKNOWN"},
    {SystemAttributes_AllocatedSizeRecord::descriptor(), "device_class", "HDD"},
    {Segment::descriptor(), "effective_failure_domain_spread", "MACHINE"},
};

TEST(MetadataDatabaseWireTest, AbsentEnumsReadTheirDefaults) {
  // The value read cannot tell an absent field from one set to its default: error_code reads LOST
  // in both cases, and only the has-method separates them. For connection_type 0 is not a declared
  // number, so absence shows up as ASYNC_REPLICATION_SOURCE, which callers could take for a real
  // setting.
  norvane::testing::ExpectAbsentDefaults(kDefaults);
}

TEST(MetadataDatabaseWireTest, EveryMessageStartsEmpty) {
  norvane::testing::ExpectEveryMessageStartsEmpty({DatabaseFile()});
}

// Repeated integers go out one tag per element; a packed run is read too and appended. Any
// boolean other than 0 reads true and goes out as 1.
const norvane::testing::Rewrite kRewrites[] = {
    {"ReplicaSetPacked", Empty<ReplicaSet>(), "12 02 01 02", "10 01 10 02"},
    {"ParentIdsBothForms", Empty<FileIdIndexEntry>(), "08 07 0A 02 01 02", "08 07 08 01 08 02"},
    {"CatchUpBoolTwo", Empty<ReplicaSet>(), "20 02", "20 01"},
    {"ImmutableBool255", Empty<SystemAttributes>(), "18 FF 01", "18 01"},
};

TEST(MetadataDatabaseWireTest, InputIsWrittenInTheMessagesOwnForm) {
  // In the mixed row 08 07 adds 7 and the packed run 0A 02 01 02 adds 1 and 2, giving 7, 1, 2 in
  // that order, each with its own tag on output. Parsing and writing again can thus change bytes
  // without changing meaning, so stored bytes are no reliable test of equality.
  norvane::testing::ExpectRewrites(kRewrites);
}

// ---------------------------------------------------------------------------------------------
// Completeness: only the extended attributes' required name counts

// Exactly the records that can hold a FileMetadata can be incomplete.
TEST(MetadataDatabaseWireTest, OnlyRecordsHoldingFileMetadataCanBeIncomplete) {
  // The lambda calls itself, so it needs a named std::function that it captures by reference. It
  // answers whether a required field can be reached from a message through any chain of
  // message-typed fields.
  std::function<bool(const Descriptor*, std::vector<const Descriptor*>*)> reaches_required =
      [&](const Descriptor* d, std::vector<const Descriptor*>* seen) {
        // This ends the recursion for types that contain themselves, directly or through others.
        // Answering false for a type already seen hides nothing: had its first visit found a
        // required field, true would have been passed straight up and the search would be over.
        if (std::find(seen->begin(), seen->end(), d) != seen->end()) return false;
        seen->push_back(d);
        for (int i = 0; i < d->field_count(); ++i) {
          const FieldDescriptor* f = d->field(i);
          if (f->is_required()) return true;
          // The message type is null for scalar and enum fields, so the check must come before the
          // descent.
          if (f->message_type() != nullptr && reaches_required(f->message_type(), seen)) {
            return true;
          }
        }
        return false;
      };
  std::vector<std::string> can_be_incomplete;
  ForEachMessage({DatabaseFile()}, [&](const Descriptor* d) {
    // The list has to start empty for each message. If it were shared, FileMetadata would already
    // be marked as seen when DirectoryTreeIndexEntry is examined, and that entry would wrongly
    // count as always complete.
    std::vector<const Descriptor*> seen;
    if (reaches_required(d, &seen)) can_be_incomplete.push_back(d->name());
  });
  // FileMetadata gets here through the required name in its extended attributes, the two index
  // entries through their metadata field. A new required field, or a new field that holds one of
  // these records, would lengthen the list and make more parses able to fail.
  EXPECT_EQ(can_be_incomplete, (std::vector<std::string>{"FileMetadata", "DirectoryTreeIndexEntry",
                                                         "FileIdIndexEntry"}));
}

TEST(MetadataDatabaseWireTest, NamelessXattrMakesTheRecordIncomplete) {
  FileMetadata metadata;
  metadata.add_xattrs()->set_name("user.ok");
  // The first entry has a name but no value and draws no complaint, so only the name is required.
  // The error path below carries the index of this second entry.
  metadata.add_xattrs()->set_value("v");
  EXPECT_FALSE(metadata.IsInitialized());
  EXPECT_EQ(metadata.InitializationErrorString(), "xattrs[1].name");

  DirectoryTreeIndexEntry tree_entry;
  *tree_entry.mutable_metadata() = metadata;
  // Copying does not check completeness. The missing name travels with the copy and makes the
  // enclosing entry incomplete as well, with the outer field put in front of the error path.
  EXPECT_FALSE(tree_entry.IsInitialized());
  EXPECT_EQ(tree_entry.InitializationErrorString(), "metadata.xattrs[1].name");
  FileIdIndexEntry id_entry;
  *id_entry.mutable_metadata() = metadata;
  EXPECT_FALSE(id_entry.IsInitialized());

  // Required means that the field was set; its content is not examined. The index entries above
  // hold their own copies and are not repaired by this call.
  metadata.mutable_xattrs(1)->set_name("");
  EXPECT_TRUE(metadata.IsInitialized());
}

TEST(MetadataDatabaseWireTest, ParseRequiresTheNameAndPartialParseKeepsTheEntry) {
  const std::string wire = Bytes("1A 03 12 01 76 78 01");  // xattr {value "v"}, discarded
  FileMetadata strict;
  // The bytes are well formed. The parse returns false only because the completeness check that
  // follows decoding finds an entry without a name.
  EXPECT_FALSE(strict.ParseFromString(wire));

  FileMetadata partial;
  ASSERT_TRUE(partial.ParsePartialFromString(wire));
  ASSERT_EQ(partial.xattrs_size(), 1);
  EXPECT_FALSE(partial.xattrs(0).has_name());
  EXPECT_EQ(partial.xattrs(0).value(), "v");
  EXPECT_TRUE(partial.discarded());
  // The partial form is needed because the ordinary serializer expects a complete message. The
  // output equals the input since both fields are known and already stand in number order.
  EXPECT_EQ(partial.SerializePartialAsString(), wire);

  DirectoryTreeIndexEntry entry;
  // The first five bytes of the wire string are the whole nameless entry, so 0A 05 wraps them as
  // the metadata field of a tree entry. The length must match exactly, or the parse would fail for
  // being malformed and not for the missing name.
  EXPECT_FALSE(entry.ParseFromString(Bytes("0A 05") + wire.substr(0, 5)));
}

// A metadata dump of the management interface carries the dynamic metadata whole.
TEST(MetadataDatabaseWireTest, DynamicMetadataTravelsInsideAMetadataDump) {
  norvane::mrc::FileMetadataDump dump;
  DynamicFileMetadata* dynamic = dump.mutable_dynamic_file_metadata();
  dynamic->mutable_file_layout()->set_version(2);
  // Repeated calls to the mutable accessor return the same layout, so the version set above is
  // kept. The segment pointer belongs to the dump and must not be deleted.
  Segment* segment = dynamic->mutable_file_layout()->add_segment();
  segment->set_length(1 << 20);
  segment->add_stripe()->add_device_id(11);
  segment->mutable_storage_layout()->mutable_distribution()->set_data_stripe_count(4);
  dynamic->add_remote_file_stub()->set_estimated_file_size(77);

  norvane::mrc::FileMetadataDump received;
  ASSERT_TRUE(received.ParseFromString(dump.SerializeAsString()));
  const DynamicFileMetadata& got = received.dynamic_file_metadata();
  EXPECT_EQ(got.file_layout().version(), 2);
  EXPECT_EQ(got.file_layout().segment(0).stripe(0).device_id(0), 11);
  EXPECT_EQ(got.file_layout().segment(0).storage_layout().distribution().data_stripe_count(), 4);
  EXPECT_EQ(got.remote_file_stub(0).estimated_file_size(), 77);
  // The sender never set this field, so nothing about it is on the wire. The receiver reads the
  // declared default.
  EXPECT_EQ(got.local_file_state(), DynamicFileMetadata::ONLINE);
  // Comparing the bytes also covers what is not checked singly above, such as the segment length
  // of 1048576.
  EXPECT_EQ(received.SerializeAsString(), dump.SerializeAsString());
}

}  // namespace
}  // namespace zephylstorage::mrc::db::metadata_database_schema_tests
