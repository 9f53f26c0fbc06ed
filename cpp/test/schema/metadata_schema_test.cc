// Wire form and descriptor shape of the metadata schemas: the POSIX file service's messages, the
// shared metadata types and the file data model. Deprecated fields are set on purpose here.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/PBRPC.pb.h"
#include "test/schema/schema_wire_checks.h"

namespace norvane::pbrpc::metadata_schema_tests {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using norvane::testing::Bytes;
using norvane::testing::Empty;
using norvane::testing::EncodePartial;
using norvane::testing::Filled;
using norvane::testing::Hex;
using norvane::testing::Imports;
using norvane::testing::MessagePtr;

// One message per .proto file is enough to reach its FileDescriptor, and the descriptor walks in
// this file start from this list. The import order is not significant, but a file left out here
// would drop out of the message count and of the field-mark checks.
std::vector<const FileDescriptor*> Files() {
  return {XAttr::descriptor()->file(), FileLayout::descriptor()->file(),
          Stat::descriptor()->file()};
}

// ---------------------------------------------------------------------------------------------
// Golden encodings: fields go out in ascending number whatever the declaration order, repeated
// scalars unpacked, fixed32/fixed64 as little-endian words, present defaults written.

const testing::GoldenEncoding kGolden[] = {
    {"NonUtf8LinkTargetPassesThrough", Filled<ReadlinkResponse>([](ReadlinkResponse& r) {
       // The field is declared string, not bytes, and 0xFF cannot occur in UTF-8. In proto2 the
       // C++ runtime does not reject such text, so a link target in another encoding keeps its
       // four bytes FF FE 2F 78.
       r.set_link_target_path(std::string("\xff\xfe/x", 4));
     }),
     "0A 04 FF FE 2F 78"},
    {"GetAttrRequestWithDeprecatedEtag", Filled<GetAttrRequest>([](GetAttrRequest& r) {
       // Setting an empty string still makes the field present, so it costs two bytes, 0A 00.
       // Leaving the call out would drop them from the encoding.
       r.set_volume_uuid("");
       r.set_file_or_directory_id(5);
       r.set_snapshot_version(0);
       // Each explicit false or true in the nested filter takes two bytes, 08 00 10 01 18 01,
       // which gives the length byte 06 after the tag 2A.
       r.mutable_stat_filter()->set_exclude_posix_attrs(false);
       r.mutable_stat_filter()->set_exclude_xattrs(true);
       r.mutable_stat_filter()->set_exclude_acl(true);
       // Set last but written third: tag 19 is 3 * 8 + 1, field 3 as a fixed64, so a zero etag
       // still takes eight bytes. The snapshot version follows it as 20 00.
       r.set_obsolete_known_etag(0);
     }),
     "0A 00 10 05 19 00 00 00 00 00 00 00 00 20 00 2A 06 08 00 10 01 18 01"},
    {"ForgetRequestOneEntry", Filled<ForgetRequest>([](ForgetRequest& r) {
       r.set_volume_uuid("");
       // The id, parent and name lists are separate repeated fields. With one element each they
       // give one tag and value apiece: 10 07, 18 01 and 22 01 61.
       r.add_file_or_directory_id(7);
       r.add_parent_id(1);
       r.add_name("a");
     }),
     "0A 00 10 07 18 01 22 01 61"},
    {"CreateOrOpenClearSpecialCapabilities",
     Filled<CreateOrOpenRequest>(
         [](CreateOrOpenRequest& r) { r.set_clear_special_capabilities(true); }),
     "80 01 01"},
    {"OpenResponseHasSpecialCapabilites",
     Filled<openResponse>([](openResponse& r) { r.set_has_special_capabilites(true); }),
     "80 01 01"},
    {"CreateOrOpenSnapshotBeforeEstimatedSize",
     Filled<CreateOrOpenRequest>([](CreateOrOpenRequest& r) {
       // The size has number 11 (tag 58) and the snapshot version number 8 (tag 40), so the
       // version goes out first although it is set second.
       r.set_estimated_file_size(2);
       r.set_snapshot_version(1);
     }),
     "40 01 58 02"},
    {"SetAttrModeChangeWithDeprecatedTwin", Filled<SetAttrRequest>([](SetAttrRequest& r) {
       r.set_volume_uuid("v");
       r.set_file_or_directory_id(3);
       // 0644 is 420. Inside posix_attrs it is a varint, 20 A4 03, since 0x24 + 3 * 128 = 420;
       // posix_attrs itself is field 21 of Stat, whose tag needs two bytes, AA 01.
       r.mutable_stbuf()->mutable_posix_attrs()->set_mode(0644);
       // The deprecated twin holds the same mode as a fixed32, 1D A4 01 00 00. Its five bytes and
       // the six of posix_attrs make up the stbuf length 0B.
       r.mutable_stbuf()->set_obsolete_mode(0644);
       // to_set is a fixed32 flag word, not an enum field, so SETATTR_MODE goes out as 25 01 00 00
       // 00 and several flags could be combined in it.
       r.set_to_set(SETATTR_MODE);
       r.set_snapshot_version(0);
       r.set_clear_special_capabilities(false);
     }),
     "0A 01 76 10 03 1A 0B 1D A4 01 00 00 AA 01 03 20 A4 03 25 01 00 00 00 30 00 38 00"},
    {"StatFileId", Filled<Stat>([](Stat& s) { s.set_file_id(7); }), "C0 01 07"},
    {"SetXattrFlagsZero", Filled<SetXattrRequest>([](SetXattrRequest& r) { r.set_flags(0); }),
     "2D 00 00 00 00"},
    {"XattrKeyValueFlagsZero", Filled<XattrKeyValue>([](XattrKeyValue& kv) {
       kv.set_name("a");
       // This flags field is an int32 varint, so zero takes one byte, while SetXattrRequest.flags
       // is a fixed32 and takes four. The price is paid by negative values: int32 is sign-extended
       // to 64 bits, hence the ten bytes for -1 in the next entry.
       kv.set_flags(0);
     }),
     "0A 01 61 18 00"},
    {"XattrKeyValueNegativeFlagsTakeTenBytes",
     Filled<XattrKeyValue>([](XattrKeyValue& kv) { kv.set_flags(-1); }),
     "18 FF FF FF FF FF FF FF FF FF 01"},
    {"ReaddirRequestOfTheClient", Filled<ReaddirRequest>([](ReaddirRequest& r) {
       // The calls follow neither the field numbers nor the bytes. On the wire the order is
       // volume, directory, etag (3), limit (4), seen count (6), cursor (7), snapshot version (8)
       // and filter (9).
       r.set_volume_uuid("");
       r.set_snapshot_version(0);
       r.set_directory_id(2);
       // A fixed32, so 100 is the little-endian word 64 00 00 00 behind tag 25.
       r.set_limit_directory_entries_count(100);
       r.set_iteration_cursor("");
       r.mutable_stat_filter()->set_exclude_posix_attrs(false);
       r.mutable_stat_filter()->set_exclude_xattrs(true);
       r.mutable_stat_filter()->set_exclude_acl(true);
       r.set_obsolete_known_etag(0);
       // Field 6 as a fixed64: tag 31 is 6 * 8 + 1, followed by eight zero bytes because the field
       // is present.
       r.set_obsolete_seen_directory_entries_count(0);
     }),
     "0A 00 10 02 19 00 00 00 00 00 00 00 00 25 64 00 00 00 31 00 00 00 00 00 00 00 00 3A 00 "
     "40 00 4A 06 08 00 10 01 18 01"},
    {"MkdirUmask", Filled<MkdirRequest>([](MkdirRequest& r) { r.set_umask(18); }),
     "35 12 00 00 00"},
    {"UnlinkTombstoneFalse",
     Filled<UnlinkRequest>([](UnlinkRequest& r) { r.set_create_metadata_tombstone(false); }),
     "38 00"},
    {"CreateSpecialFileCharacterDevice",
     Filled<CreateSpecialFileRequest>([](CreateSpecialFileRequest& r) {
       // 0x21A4 is the character device type 0x2000 with permissions 0644 (0x1A4). As a fixed32 it
       // is written A4 21 00 00.
       r.set_mode(0x21A4);
       // The device number is a varint: 0x103 is 259 = 3 + 2 * 128, which gives 83 02.
       r.set_rdev(0x103);
     }),
     "2D A4 21 00 00 38 83 02"},
    {"RenameResponseInNumberOrder", Filled<RenameResponse>([](RenameResponse& r) {
       // The highest number of the five, 7, so it is set first and written last, as 38 09.
       r.set_target_file_id(9);
       r.set_obsolete_target_link_count_zero(true);
       r.set_timestamp_rename_s(5);
       // Calling mutable_ on a sub-message makes it present even if nothing is set in it. This
       // call and the one for stat yield the two empty messages 1A 00 and 22 00.
       r.mutable_obsolete_file_storage_descriptor();
       r.mutable_stat();
     }),
     "1A 00 22 00 28 05 30 01 38 09"},
    {"SetAclEmptyAcl", Filled<SetAclRequest>([](SetAclRequest& r) { r.mutable_acl(); }), "1A 00"},
    {"AclExplicitZeroMask",
     Filled<AccessControlList>([](AccessControlList& a) { a.set_posix_access_mask(0); }), "10 00"},
    {"WhoAmIAuthenticationSource", Filled<WhoAmIResponse>([](WhoAmIResponse& r) {
       // The C++ accessor is all lower case because protoc lowercases field names, while the
       // schema spells the field authenticationSource. ACCESS_KEY is 5 and the field number 6,
       // hence 30 05.
       r.set_authenticationsource(WhoAmIResponse::ACCESS_KEY);
     }),
     "30 05"},
    {"DirectoryEntryEmptyName", Filled<DirectoryEntry>([](DirectoryEntry& e) {
       // The name is required, and an empty one satisfies that because presence counts, not
       // length. It is written as 0A 00.
       e.set_name("");
       e.set_snapshot_version(3);
     }),
     "0A 00 18 03"},
    {"HardLink", Filled<HardLink>([](HardLink& l) {
       l.set_parent_id(1);
       l.set_file_name("x");
     }),
     "08 01 12 01 78"},
    {"AllocatedSizeRecord", Filled<AllocatedSizeRecord>([](AllocatedSizeRecord& r) {
       // NVME is number 2 of DeviceClass; enums are encoded as varints just like integers, so the
       // record is three tag and value pairs.
       r.set_device_class(NVME);
       r.set_allocated_size_in_bytes(1);
       r.set_physical_size_in_bytes(2);
     }),
     "08 02 10 01 18 02"},
    {"OsdWriteResponse", Filled<OSDWriteResponse>([](OSDWriteResponse& r) {
       r.set_size_in_bytes(10);
       r.set_truncate_epoch(1);
       // 4096 does not fit in seven bits: its low group is 0 with the continuation bit, 80, and
       // the next group is 32, giving 80 20.
       r.set_allocated_size_in_bytes(4096);
       r.set_device_class(SSD);
     }),
     "08 0A 10 01 18 80 20 20 01"},
    {"OnDiskFormatExplicitV1",
     Filled<OnDiskFormat>([](OnDiskFormat& f) { f.set_persistent_format(V1_METADATA_FILE); }),
     "20 01"},
    {"SegmentWithStripe", Filled<Segment>([](Segment& s) {
       s.set_replication_factor(2);
       // The returned pointer belongs to the segment, so it must not be deleted. It is filled in
       // place before the outer fields are complete, which has no effect on the bytes.
       ReplicaSet* stripe = s.add_stripe();
       stripe->add_device_id(3);
       stripe->set_version(1);
       s.set_length(4);
       // An explicit zero offset is written as 08 00 at the front of the segment, ahead of the
       // length, the stripe (1A 04 08 01 10 03) and the replication factor, field 6.
       s.set_start_offset(0);
     }),
     "08 00 10 04 1A 04 08 01 10 03 30 02"},
    {"FileAccessCapability", Filled<FileAccessCapability>([](FileAccessCapability& c) {
       c.set_access_mode(FileAccessCapability::READ_WRITE);
       // Two repeated ids take a tag each, 20 07 20 08. The packed form would be 22 02 07 08,
       // which kRewrites feeds in as input.
       c.add_allowed_device_id(7);
       c.add_allowed_device_id(8);
       c.set_signature("s");
       c.set_global_expiration_timestamp_ms(5);
       c.set_global_file_id("u:1");
     }),
     "0A 03 75 3A 31 10 05 1A 01 73 20 07 20 08 28 02"},
    {"IoPolicyHighFieldNumbers", Filled<IoPolicy>([](IoPolicy& p) {
       // Number 30 needs a two-byte tag: 30 * 8 = 240 is F0 01. The false is written since it was
       // set, so a reader can tell it from a policy that says nothing about prefetching.
       p.set_enable_prefetching(false);
       // Number 28 gives 28 * 8 = 224, the tag E0 01, and AS_REQUESTED is 2. It therefore lands
       // between sync_writes, number 1, and prefetching, number 30.
       p.set_fsync_behavior(AS_REQUESTED);
       p.set_sync_writes(DISABLE_ALWAYS);
     }),
     "08 03 E0 01 02 F0 01 00"},
};

// A new row takes a name, a builder that sets the fields under test, and the expected bytes in
// field-number order. If a row here changes, bytes already exchanged or stored under the old
// schema may no longer be read the same way.
NORVANE_GOLDEN_ENCODING_TESTS(MetadataWireTest, kGolden)

// Input that is written differently from how it was read: repeated int64 fields go out unpacked
// but are read in the packed form too, the last of a repeated scalar wins, a sub-message given
// twice is merged, a boolean other than 1 goes out as 1.
const testing::Rewrite kRewrites[] = {
    {"ForgetRequestPacked", Empty<ForgetRequest>(), "0A 00 12 01 07 1A 01 01 22 01 61",
     "0A 00 10 07 18 01 22 01 61"},
    {"ReplicaSetPacked", Empty<ReplicaSet>(), "12 02 05 06", "10 05 10 06"},
    {"CapabilityPacked", Empty<FileAccessCapability>(), "22 02 07 08", "20 07 20 08"},
    {"GetAttrIdGivenTwice", Empty<GetAttrRequest>(), "10 05 10 06", "10 06"},
    // Two occurrences of stat (file_id 5, then snapshot_version 7) merge into one Stat.
    {"LookupStatGivenTwice", Empty<LookupResponse>(), "0A 03 C0 01 05 0A 03 88 01 07", "0A 06 88 01 07 C0 01 05"},
    {"TombstoneBoolTwo", Empty<UnlinkRequest>(), "38 02", "38 01"},
};

// Example: in ReplicaSetPacked the tag 12 is field 2 as a length-delimited run holding 5 and 6.
// The output repeats tag 10, field 2 as a varint, once per element. A round trip is thus not
// byte-identical, so bytes from another encoder should not be compared with a re-encoding.
TEST(MetadataWireTest, InputIsWrittenInTheMessagesOwnForm) { testing::ExpectRewrites(kRewrites); }

// ---------------------------------------------------------------------------------------------
// Unknown values: an enum number outside its enum, a known number with the wrong wire type and
// an undeclared number are kept as unknown fields, written back after the known fields, and
// survive copying and merging; the known field stays absent.

const testing::UnknownValue kUnknown[] = {
    {"OpenByIdModeFive", Empty<CreateOrOpenRequest>(), "70 05", 14, true, "70 05"},
    {"OpenByIdModeAfterKnownFields", Empty<CreateOrOpenRequest>(), "70 05 40 03", 14, true,
     "40 03 70 05"},
    {"CrcMethodSeven", Empty<OnDiskFormat>(), "18 07 08 10", 3, true, "08 10 18 07"},
    {"AceTypeThree", Empty<AccessControlList::AccessControlEntry>(), "10 03 0A 01 78", 2, true,
     "0A 01 78 10 03"},
    {"DeviceClassMinusOne", Empty<OSDWriteResponse>(), "20 FF FF FF FF FF FF FF FF FF 01", 4, true,
     "20 FF FF FF FF FF FF FF FF FF 01"},
    {"DeviceClassSeven", Empty<OSDWriteResponse>(), "20 07", 4, true, "20 07"},
    {"AllocatedDeviceClassSeven", Empty<AllocatedSizeRecord>(), "08 07", 1, true, "08 07"},
    {"AuthenticationSourceSix", Empty<WhoAmIResponse>(), "30 06", 6, true, "30 06"},
    {"AccessModeNine", Empty<FileAccessCapability>(), "28 09", 5, true, "28 09"},
    {"KeyOwnerTwo", Empty<FileEncryptionContext>(), "08 02", 1, true, "08 02"},
    {"KeyDerivation48", Empty<FileEncryptionContext>(), "18 30", 3, true, "18 30"},
    {"RpcRetryModeSix", Empty<IoPolicy>(), "A8 01 06", 21, true, "A8 01 06"},
    {"WrongWireTypeForFixed32", Empty<UnlinkResponse>(), "08 05 18 07", 1, true, "18 07 08 05"},
    {"UndeclaredField", Empty<AccessResponse>(), "F8 07 01", 127, false, "F8 07 01"},
};

// Each row gives the input, the field number, whether that number is declared, and the output. Tag
// 70 is field 14, so "70 05 40 03" comes back as "40 03 70 05": the unknown mode moves behind
// field 8. In F8 07 01 the tag is 127 * 8 = 1016, an undeclared number.
NORVANE_UNKNOWN_VALUE_TESTS(MetadataWireTest, kUnknown)

const testing::Malformed kMalformed[] = {
    {"LengthPastTheEnd", Empty<Stat>(), "0A 05 61"},
    {"KeyCutOff", Empty<Stat>(), "C0"},
    {"VarintOfElevenBytes", Empty<Stat>(), "10 FF FF FF FF FF FF FF FF FF FF 01"},
    {"WireTypeSeven", Empty<Stat>(), "07"},
};

TEST(MetadataWireTest, MalformedInputFailsAsAWhole) {
  // The four ways to fail are a length of 5 with one byte left, a tag whose continuation bit
  // promises another byte, a varint longer than the ten-byte limit, and wire type 7, which the
  // format does not define.
  testing::ExpectMalformedInputsFail(kMalformed);
}

// ---------------------------------------------------------------------------------------------
// Defaults.

TEST(MetadataWireTest, EveryMessageParsesFromNothingAndEncodesToNothing) {
  // Counts the messages visited, so that a walk that skips some, or visits none, cannot pass
  // unnoticed.
  int messages = 0;
  testing::ForEachMessage(Files(), [&](const Descriptor* d) {
    MessagePtr m = testing::NewMessage(d);
    // The partial parse is needed because messages with required fields, such as HardLink, fail
    // the strict parse on empty input. A failing ASSERT leaves the lambda only, so the walk goes
    // on and that message is missing from the count.
    ASSERT_TRUE(m->ParsePartialFromString("")) << d->full_name();
    EXPECT_EQ(m->ByteSizeLong(), 0u) << d->full_name();
    std::vector<const FieldDescriptor*> set;
    // ListFields returns present fields only. A declared default, such as that of
    // persistent_format, must not show up here: it is read when the field is absent, not stored.
    m->GetReflection()->ListFields(*m, &set);
    EXPECT_TRUE(set.empty()) << d->full_name();
    ++messages;
  });
  // One term per file in the order of Files(). The first two are each one more than the top-level
  // names listed further down, since nested messages such as AccessControlEntry count too. Adding
  // a message to a schema means raising its term.
  EXPECT_EQ(messages, 4 + 12 + 57);
}

// Absent fields read their declared default or else the enum's first value, also when the
// message holding them is absent, and clearing brings them back. An ACL entry with an unknown type
// reads ALLOW; only its presence tells it apart.
const testing::AbsentDefault kDefaults[] = {
    {OnDiskFormat::descriptor(), "block_size_bytes", "0"},
    {OnDiskFormat::descriptor(), "object_size_bytes", "0"},
    {OnDiskFormat::descriptor(), "crc_method", "CRC_32C"},
    {OnDiskFormat::descriptor(), "persistent_format", "V1_METADATA_FILE"},
    {OnDiskFormat::descriptor(), "extensions", "NONE"},
    {CreateOrOpenRequest::descriptor(), "open_by_id_mode", "LATEST_OVERLAY_WITH_UNDERLAYS"},
    {AccessControlList::AccessControlEntry::descriptor(), "type", "ALLOW"},
    {FileEncryptionContext::descriptor(), "key_owner", "USER"},
    {FileEncryptionContext::descriptor(), "key_derivation_method", "HMAC_SHA256"},
    {IoPolicy::descriptor(), "lost_lock_behavior", "LOST_LOCK_IO_ERROR"},
    {IoPolicy::descriptor(), "sync_writes", "ENABLE_ALWAYS"},
    {IoPolicy::descriptor(), "fsync_behavior", "ENABLE_ALWAYS"},
    {IoPolicy::descriptor(), "implicit_locking_mode", "NO_LOCKING"},
    {IoPolicy::descriptor(), "keep_page_cache_mode", "KEEP_ALWAYS"},
    {IoPolicy::descriptor(), "rpc_retry_mode", "RETRY_FOREVER"},
    {IoPolicy::descriptor(), "ec_required_parities", "RELAXED"},
    {IoPolicy::descriptor(), "lock_scope", "GLOBAL"},
    {IoPolicy::descriptor(), "io_priority", "LOW_PRIORITY"},
    {IoPolicy::descriptor(), "enable_prefetching", "false"},
    {FileStorageDescriptor::descriptor(), "access_capability.global_file_id", ""},
    {FileStorageDescriptor::descriptor(), "access_capability.access_mode", "READ_ONLY"},
    {FileStorageDescriptor::descriptor(), "on_disk_format.persistent_format", "V1_METADATA_FILE"},
    {FileStorageDescriptor::descriptor(), "distribution.coding_method", "NONE"},
    {FileStorageDescriptor::descriptor(), "distribution.striping_method", "BLOCK_LEVEL"},
    {FileStorageDescriptor::descriptor(), "file_layout.segment", "0"},
    {WhoAmIResponse::descriptor(), "authenticationSource", "UNKNOWN"},
    {OSDWriteResponse::descriptor(), "device_class", "HDD"},
};

// An enum without a declared default reads as its first declared value, which need not be 0:
// key_derivation_method starts at 32. Putting a new value first in an enum would therefore change
// what old messages without the field mean. The dotted rows read through a parent that is itself
// absent.
TEST(MetadataWireTest, AbsentFieldsReadTheirDefaults) { testing::ExpectAbsentDefaults(kDefaults); }

TEST(MetadataWireTest, MessagesOfEveryFileLiveOnAnArena) {
  // The arena owns the messages created below and frees them together when it goes out of scope,
  // so none of the raw pointers is deleted and none may be used after it.
  google::protobuf::Arena arena;
  auto* descriptor = google::protobuf::Arena::CreateMessage<FileStorageDescriptor>(&arena);
  // Each mutable_ or add_ call allocates its child on the arena of its parent, so the whole chain
  // down to the stripe lives there.
  descriptor->mutable_file_layout()->add_segment()->add_stripe()->add_device_id(1);
  descriptor->mutable_access_capability()->set_signature("s");
  // A child allocated on the heap would return a null arena here.
  EXPECT_EQ(descriptor->mutable_file_layout()->GetArena(), &arena);
  auto* acl = google::protobuf::Arena::CreateMessage<AccessControlList>(&arena);
  acl->add_entries()->set_principal("OWNER@");
  // The file of openResponse does not set the arena option, as PosixFileServiceFile checks, yet
  // its messages must work on an arena like those of the other two files.
  auto* open = google::protobuf::Arena::CreateMessage<openResponse>(&arena);
  // CopyFrom makes a deep copy, so the open response has its own layout and shares no sub-message
  // with the source descriptor.
  open->mutable_file_storage_descriptor()->CopyFrom(*descriptor);
  EXPECT_EQ(open->mutable_stat()->GetArena(), &arena);
  // Reads the device id through every level of the copy, which shows that the repeated fields
  // inside it were copied as well.
  EXPECT_EQ(open->file_storage_descriptor().file_layout().segment(0).stripe(0).device_id(0), 1);
}

// ---------------------------------------------------------------------------------------------
// Merging, as the client relies on it: override policies, layouts and ACL lists.

const testing::Merge kMerges[] = {
    {"OverridePolicyKeepsTheEffectiveFieldsItDoesNotSet", Filled<IoPolicy>([](IoPolicy& p) {
       // The first builder is the message merged into, the second the one merged from. The result
       // keeps sync_writes (08 03) and io_priority (C0 01 03, field 24) and gains direct_io (10
       // 01), because absent fields of the source change nothing.
       p.set_sync_writes(DISABLE_ALWAYS);
       p.set_io_priority(IoPolicy::HIGH_PRIORITY);
     }),
     Filled<IoPolicy>([](IoPolicy& p) { p.set_direct_io(ENABLE_ALWAYS); }), "08 03 10 01 C0 01 03"},
    {"LayoutsAppendSegmentsAndTakeAPresentVersion", Filled<FileLayout>([](FileLayout& l) {
       // The target starts with version 4 and one segment at offset 0. After the merge the offsets
       // are 0, 10 and 20 in that order, and the version is the 5 of the source.
       l.set_version(4);
       l.add_segment()->set_start_offset(0);
     }),
     Filled<FileLayout>([](FileLayout& l) {
       l.set_version(5);
       l.add_segment()->set_start_offset(10);
       l.add_segment()->set_start_offset(20);
     }),
     "0A 02 08 00 0A 02 08 0A 0A 02 08 14 10 05"},
    {"AnUnversionedLayoutKeepsTheVersion", Filled<FileLayout>([](FileLayout& l) {
       // The source below has a segment but no version, so 5 stays. Its segment has no field set
       // and is appended as an empty message, 0A 00.
       l.set_version(5);
     }),
     Filled<FileLayout>([](FileLayout& l) { l.add_segment(); }), "0A 00 10 05"},
    {"AclEntriesAppendAndMasksOverwriteWherePresent",
     Filled<AccessControlList>([](AccessControlList& a) {
       // The three entries stay in front, in this order. Merging does not match entries by
       // principal, so a principal present on both sides would appear twice.
       for (const char* p : {"OWNER@", "GROUP@", "EVERYONE@"}) a.add_entries()->set_principal(p);
       a.set_posix_access_mask(7);
       a.set_posix_default_mask(5);
     }),
     Filled<AccessControlList>([](AccessControlList& a) {
       a.add_entries()->set_principal("alice");
       a.add_entries()->set_principal("bob");
       // Only the default mask is present in the source, so it goes from 5 to 1 (18 01), while the
       // access mask keeps 7 (10 07).
       a.set_posix_default_mask(1);
     }),
     "0A 08 0A 06 4F 57 4E 45 52 40 0A 08 0A 06 47 52 4F 55 50 40 0A 0B 0A 09 45 56 45 52 59 4F 4E 45 40 0A 07 0A 05 61 6C 69 63 65 0A 05 0A 03 62 6F 62 10 07 18 01"},
};

// Since lists are appended, merging the same layout or ACL twice doubles its entries. A caller
// that means to replace a list has to clear it first.
TEST(MetadataWireTest, MergesAppendListsAndTakePresentScalars) { testing::ExpectMerges(kMerges); }

// ---------------------------------------------------------------------------------------------
// Required fields: a nameless extended attribute or directory entry, or an incomplete hard
// link, leaves every message that holds it uninitialised; the strict parse refuses its bytes.

struct Incomplete {
  const char* name;
  // Called once per test run to build the message; the caller owns the result.
  std::function<MessagePtr()> make;
  // Must equal the text of InitializationErrorString exactly: schema field names, an index for
  // each repeated element, and a comma and space between several paths, as in "parent_id,
  // file_name".
  const char* missing;
};

// Each builder sets some other field of the element, so the element exists and only its required
// part is missing. The paths use the schema spelling, hence OBSOLETE_xattrs where the accessor is
// obsolete_xattrs.
const Incomplete kIncomplete[] = {
    {"ListXattrResponseNamelessXattr",
     Filled<ListXattrResponse>([](ListXattrResponse& r) { r.add_xattrs()->set_value("v"); }),
     "xattrs[0].name"},
    {"StatDeprecatedXattrs", Filled<Stat>([](Stat& s) { s.add_obsolete_xattrs()->set_value("v"); }),
     "OBSOLETE_xattrs[0].name"},
    {"GetAttrResponseNestedXattr", Filled<GetAttrResponse>([](GetAttrResponse& r) {
       // The gap lies three levels down. Stat and its XAttrs have no required field of their own,
       // yet the check descends through both and makes the outermost response incomplete.
       r.mutable_stat()->mutable_xattrs()->add_xattrs()->set_value("v");
     }),
     "stat.xattrs.xattrs[0].name"},
    {"ReaddirResponseNamelessEntry", Filled<ReaddirResponse>([](ReaddirResponse& r) {
       // The entry has a filled stbuf, which does not make up for the absent name.
       r.add_entries()->mutable_stbuf()->set_file_id(3);
     }),
     "entries[0].name"},
    {"OpenResponseLinkWithoutName",
     Filled<openResponse>([](openResponse& r) { r.add_links()->set_parent_id(1); }),
     "links[0].file_name"},
    {"HardLinkEmpty", Empty<HardLink>(), "parent_id, file_name"},
};

TEST(MetadataWireTest, MissingRequiredFieldIsReportedByPath) {
  for (const Incomplete& c : kIncomplete) {
    SCOPED_TRACE(c.name);
    const MessagePtr m = c.make();
    EXPECT_FALSE(m->IsInitialized());
    EXPECT_EQ(m->InitializationErrorString(), c.missing);

    std::string bytes;
    // The partial form is needed to get bytes at all: the ordinary serialize call treats a missing
    // required field as a programming error.
    ASSERT_TRUE(m->SerializePartialToString(&bytes));
    // New() on the message creates an empty one of the same concrete type, so the loop needs no
    // knowledge of the types in the table.
    MessagePtr strict(m->New());
    // The wire format itself is well formed. The strict parse reads it and then fails on the check
    // for required fields.
    EXPECT_FALSE(strict->ParseFromString(bytes));
    MessagePtr partial(m->New());
    ASSERT_TRUE(partial->ParsePartialFromString(bytes));
    // The partial parse must have kept everything that was there, so encoding it again gives the
    // same bytes. For HardLinkEmpty both sides are empty.
    EXPECT_EQ(EncodePartial(*partial), Hex(bytes));
  }
}

TEST(MetadataWireTest, PresentEmptyNamesAreEnough) {
  ListXattrResponse xattrs;
  // No value is set either, which is fine because XAttr requires just the name.
  xattrs.add_xattrs()->set_name("");
  EXPECT_TRUE(xattrs.IsInitialized());
  ReaddirResponse entries;
  entries.add_entries()->set_name("");
  EXPECT_TRUE(entries.IsInitialized());
  // The data model has no required field anywhere.
  RenameResponse rename;
  // Builds a layout whose segment has nothing set. The deprecated descriptor pulls the data model
  // into a service message, so a required field added there would make this response incomplete.
  rename.mutable_obsolete_file_storage_descriptor()->mutable_file_layout()->add_segment();
  EXPECT_TRUE(rename.IsInitialized());
}

// ---------------------------------------------------------------------------------------------
// Enum validity tests accept exactly the declared values; flag words are not members.

struct EnumCase {
  // Gives the number of values, their declaration order and the name shown in a failure.
  const EnumDescriptor* descriptor;
  // The generated _IsValid function of the same enum. It has to be paired with its descriptor by
  // hand in the table.
  bool (*is_valid)(int);
  // In declaration order, not sorted: SYSTEM_V_FCNTL, for example, ends with 262144 and then 3.
  std::vector<int> valid;
  // Neighbours of the valid range, gaps, and sums of flags, such as 48 = 16 + 32 for Setattrs or
  // 257 = 256 + 1 for SYSTEM_V_FCNTL. A field that holds combined flags therefore cannot have the
  // enum as its type, since proto2 would put the sum among the unknown fields.
  std::vector<int> invalid;
};

TEST(MetadataSchemaTest, ValidityAcceptsExactlyTheDeclaredValues) {
  const EnumCase cases[] = {
      {DeviceClass_descriptor(), DeviceClass_IsValid, {0, 1, 2}, {-1, 3}},
      {SYSTEM_V_FCNTL_descriptor(),
       SYSTEM_V_FCNTL_IsValid,
       {0, 1, 2, 8, 16, 256, 512, 1024, 4096, 8192, 16384, 24576, 32768, 40960, 49152, 262144, 3},
       {257, 513, 4, 32}},
      {AccessControlList::AceType_descriptor(), AccessControlList::AceType_IsValid, {1, 2}, {0, 3}},
      {AccessControlList::AceFlags_descriptor(),
       AccessControlList::AceFlags_IsValid,
       {1, 2, 4, 8, 64},
       {3, 16, 32}},
      {AccessControlList::AcePermissionMask_descriptor(),
       AccessControlList::AcePermissionMask_IsValid,
       {1, 2, 4, 8, 16, 32, 64, 128, 256, 65536, 131072, 262144, 524288, 1048576},
       {3, 512, 32768}},
      {PersistentFormat_descriptor(), PersistentFormat_IsValid, {1, 2, 3}, {0, 4}},
      {FileEncryptionMethod_descriptor(), FileEncryptionMethod_IsValid, {0, 1}, {2}},
      {ModeOverride_descriptor(), ModeOverride_IsValid, {1, 2, 3}, {0, 4}},
      {LostLockBehavior_descriptor(), LostLockBehavior_IsValid, {1, 2, 3}, {0, 4}},
      {ImplicitLockingMode_descriptor(), ImplicitLockingMode_IsValid, {1, 2, 3, 4, 5}, {0, 6}},
      {PageCacheMode_descriptor(), PageCacheMode_IsValid, {1, 2, 3}, {0, 4}},
      {QuorumReadMode_descriptor(), QuorumReadMode_IsValid, {1, 2}, {0, 3}},
      {RpcRetryMode_descriptor(), RpcRetryMode_IsValid, {1, 2, 3, 4, 5}, {0, 6}},
      {OnDiskFormat::CrcMethod_descriptor(), OnDiskFormat::CrcMethod_IsValid, {1, 2, 3}, {0, 7}},
      {OnDiskFormat::Extensions_descriptor(), OnDiskFormat::Extensions_IsValid, {1, 2}, {0, 3}},
      {DistributionSchema::CodingMethod_descriptor(),
       DistributionSchema::CodingMethod_IsValid,
       {1, 2},
       {0, 3}},
      {DistributionSchema::StripingMethod_descriptor(),
       DistributionSchema::StripingMethod_IsValid,
       {1, 2},
       {0, 3}},
      {FileAccessCapability::Mode_descriptor(),
       FileAccessCapability::Mode_IsValid,
       {1, 2, 3, 4, 5},
       {0, 6, 9}},
      {FileEncryptionContext::FileKeyOwner_descriptor(),
       FileEncryptionContext::FileKeyOwner_IsValid,
       {0, 1},
       {2}},
      {FileEncryptionContext::KeyDerivationMethod_descriptor(),
       FileEncryptionContext::KeyDerivationMethod_IsValid,
       {32, 64},
       {1, 2, 48}},
      {IoPolicy::EcParityMode_descriptor(), IoPolicy::EcParityMode_IsValid, {1, 2}, {0, 3}},
      {IoPolicy::LockScope_descriptor(), IoPolicy::LockScope_IsValid, {1, 2}, {0, 3}},
      {IoPolicy::IoPriority_descriptor(), IoPolicy::IoPriority_IsValid, {1, 2, 3}, {0, 4}},
      {Setattrs_descriptor(), Setattrs_IsValid, {1, 2, 4, 8, 16, 32, 64, 128, 256}, {0, 3, 48}},
      {XATTR_FLAGS_descriptor(), XATTR_FLAGS_IsValid, {1, 2}, {0, 3}},
      {ACCESS_FLAGS_descriptor(), ACCESS_FLAGS_IsValid, {0, 1, 2, 4, 8}, {3, 6, 16}},
      {CreateOrOpenRequest::OpenByIdMode_descriptor(),
       CreateOrOpenRequest::OpenByIdMode_IsValid,
       {0, 1, 2},
       {-1, 3}},
      {WhoAmIResponse::AuthenticationSource_descriptor(),
       WhoAmIResponse::AuthenticationSource_IsValid,
       {0, 1, 2, 3, 4, 5},
       {-1, 6}},
  };
  for (const EnumCase& c : cases) {
    SCOPED_TRACE(c.descriptor->full_name());
    // Catches a value added to or removed from the schema without a change here, which the few
    // invalid samples could miss.
    EXPECT_EQ(c.descriptor->value_count(), static_cast<int>(c.valid.size()));
    for (int i = 0; i < c.descriptor->value_count(); ++i) {
      // Order is checked as well as membership because the first value is the default of fields
      // that declare none.
      EXPECT_EQ(c.descriptor->value(i)->number(), c.valid[i]) << "declaration order, index " << i;
    }
    for (int v : c.valid) EXPECT_TRUE(c.is_valid(v)) << v;
    for (int v : c.invalid) EXPECT_FALSE(c.is_valid(v)) << v;
  }
}

// ---------------------------------------------------------------------------------------------
// Descriptor shape: declaration order, imports, file options and the field marks.

std::vector<std::string> MessageNames(const FileDescriptor* f) {
  std::vector<std::string> names;
  // Covers top-level messages only. A nested one, such as AccessControlEntry, does not appear in
  // the result.
  for (int i = 0; i < f->message_type_count(); ++i) names.push_back(f->message_type(i)->name());
  return names;
}

std::vector<std::string> EnumNames(const FileDescriptor* f) {
  std::vector<std::string> names;
  // Nested enums, such as OnDiskFormat::CrcMethod, are likewise left out; their values are checked
  // in the validity test.
  for (int i = 0; i < f->enum_type_count(); ++i) names.push_back(f->enum_type(i)->name());
  return names;
}

TEST(MetadataSchemaTest, SharedTypesFile) {
  const FileDescriptor* f = XAttr::descriptor()->file();
  EXPECT_EQ(f->name(), "metadata/GlobalTypes.proto");
  EXPECT_EQ(f->package(), "norvane.pbrpc");
  // The shared types stand at the bottom of the import graph, so the service file can import them
  // without pulling in anything else.
  EXPECT_TRUE(Imports(f).empty());
  EXPECT_TRUE(f->options().cc_enable_arenas());
  EXPECT_EQ(f->service_count(), 0);
  EXPECT_EQ(EnumNames(f), (std::vector<std::string>{"DeviceClass", "SYSTEM_V_FCNTL"}));
  EXPECT_EQ(MessageNames(f),
            (std::vector<std::string>{"XAttr", "OSDWriteResponse", "AccessControlList"}));
}

TEST(MetadataSchemaTest, FileDataModelFile) {
  const FileDescriptor* f = FileLayout::descriptor()->file();
  EXPECT_EQ(f->name(), "metadata/FILEDATAMODEL.proto");
  EXPECT_EQ(f->package(), "norvane.pbrpc");
  // The data model does not import the shared types. A message here that needed DeviceClass or an
  // ACL would add a dependency and fail this line.
  EXPECT_EQ(Imports(f), (std::vector<std::string>{"pbrpc/PBRPC.proto"}));
  EXPECT_TRUE(f->options().cc_enable_arenas());
  EXPECT_EQ(f->service_count(), 0);
  EXPECT_EQ(EnumNames(f),
            (std::vector<std::string>{"PersistentFormat", "FileEncryptionMethod", "ModeOverride",
                                      "LostLockBehavior", "ImplicitLockingMode", "PageCacheMode",
                                      "QuorumReadMode", "RpcRetryMode"}));
  EXPECT_EQ(MessageNames(f),
            (std::vector<std::string>{"ReplicaSet", "SegmentEncryptionKey", "Segment",
                                      "EncryptionStash", "OnDiskFormat", "DistributionSchema",
                                      "FileLayout", "FileAccessCapability",
                                      "FileEncryptionContext", "FileStorageDescriptor",
                                      "IoPolicy"}));
  ASSERT_EQ(ReplicaSet::descriptor()->reserved_range_count(), 1);
  // Number 3 is reserved in ReplicaSet, so protoc refuses a new field with it. A reused number
  // would give a new meaning to bytes written under the old one.
  EXPECT_TRUE(ReplicaSet::descriptor()->IsReservedNumber(3));
}

TEST(MetadataSchemaTest, PosixFileServiceFile) {
  const FileDescriptor* f = Stat::descriptor()->file();
  EXPECT_EQ(f->name(), "metadata/MRCLOWLEVEL.proto");
  EXPECT_EQ(f->package(), "norvane.pbrpc");
  // Imports are compared in the order in which the schema lists them, so moving a line fails the
  // test too.
  EXPECT_EQ(Imports(f),
            (std::vector<std::string>{"pbrpc/PBRPC.proto", "metadata/GlobalTypes.proto",
                                      "metadata/FILEDATAMODEL.proto"}));
  // Asks whether the option is written in the schema, not what it amounts to; reading the value
  // would return the default of the protobuf library.
  EXPECT_FALSE(f->options().has_cc_enable_arenas());
  // With this off, protoc generates no C++ service classes from its own templates. The service is
  // still in the descriptor, which is where the next test reads it.
  EXPECT_FALSE(f->options().cc_generic_services());
  EXPECT_EQ(EnumNames(f), (std::vector<std::string>{"Setattrs", "XATTR_FLAGS", "ACCESS_FLAGS"}));
  const std::vector<std::string> expected = {
      "PosixAttributes", "SystemAttributes", "XAttrs", "Stat", "StatFilter", "DirectoryEntry",
      "DirectoryEntries", "AllocatedSizeRecord", "XattrKeyValue", "HardLink", "openResponse",
      "LookupRequest", "LookupResponse", "ForgetRequest", "ForgetResponse", "SetAttrRequest",
      "SetAttrResponse", "GetAttrRequest", "GetAttrResponse", "ReadlinkRequest",
      "ReadlinkResponse", "MkdirRequest", "MkdirResponse", "UnlinkRequest", "UnlinkResponse",
      "RmdirRequest", "RmdirResponse", "SymlinkRequest", "SymlinkResponse",
      "CreateSpecialFileRequest", "CreateSpecialFileResponse", "RenameRequest", "RenameResponse",
      "LinkRequest", "LinkResponse", "CreateOrOpenRequest", "ReaddirRequest", "ReaddirResponse",
      "SetXattrRequest", "SetXattrResponse", "SetXattrsRequest", "GetXattrRequest",
      "GetXattrResponse", "ListXattrRequest", "ListXattrResponse", "RemoveXattrRequest",
      "RemoveXattrResponse", "AccessRequest", "AccessResponse", "GetAclRequest", "GetAclResponse",
      "SetAclRequest", "SetAclResponse", "QueryVolumeRequest", "QueryVolumeResponse",
      "WhoAmIRequest", "WhoAmIResponse"};
  EXPECT_EQ(MessageNames(f), expected);
}

TEST(MetadataSchemaTest, ServiceIdsAndMethodsInDeclarationOrder) {
  // The lookup takes the name without its package and returns null if the file has no such
  // service.
  const google::protobuf::ServiceDescriptor* s =
      Stat::descriptor()->file()->FindServiceByName("PosixFileService");
  ASSERT_NE(s, nullptr);
  // The interface id is a custom option on the service. Together with a method's proc_id it
  // identifies a call, so a changed number breaks peers built with the old one.
  EXPECT_EQ(s->options().GetExtension(interface_id), 22001u);
  // Rows follow the declaration order of the schema, not the ids: setXattrs has 25 but stands
  // between 13 and 14. A new method needs its row at the same position as in the .proto.
  const struct {
    const char* name;
    uint32_t proc;
    const char* request;
    // Not derived from the method name in every case: createOrOpen answers with openResponse, and
    // setXattrs shares SetXattrResponse with setXattr.
    const char* response;
  } methods[] = {
      {"setAttr", 1, "SetAttrRequest", "SetAttrResponse"},
      {"getAttr", 2, "GetAttrRequest", "GetAttrResponse"},
      {"readlink", 3, "ReadlinkRequest", "ReadlinkResponse"},
      {"mkdir", 4, "MkdirRequest", "MkdirResponse"},
      {"unlink", 5, "UnlinkRequest", "UnlinkResponse"},
      {"rmdir", 6, "RmdirRequest", "RmdirResponse"},
      {"symlink", 7, "SymlinkRequest", "SymlinkResponse"},
      {"rename", 8, "RenameRequest", "RenameResponse"},
      {"link", 9, "LinkRequest", "LinkResponse"},
      {"createOrOpen", 10, "CreateOrOpenRequest", "openResponse"},
      {"readdir", 11, "ReaddirRequest", "ReaddirResponse"},
      {"setXattr", 13, "SetXattrRequest", "SetXattrResponse"},
      {"setXattrs", 25, "SetXattrsRequest", "SetXattrResponse"},
      {"getXattr", 14, "GetXattrRequest", "GetXattrResponse"},
      {"listXattr", 15, "ListXattrRequest", "ListXattrResponse"},
      {"removeXattr", 16, "RemoveXattrRequest", "RemoveXattrResponse"},
      {"lookupEntry", 17, "LookupRequest", "LookupResponse"},
      {"forgetEntry", 18, "ForgetRequest", "ForgetResponse"},
      {"access", 19, "AccessRequest", "AccessResponse"},
      {"setAcl", 20, "SetAclRequest", "SetAclResponse"},
      {"getAcl", 23, "GetAclRequest", "GetAclResponse"},
      {"queryVolume", 24, "QueryVolumeRequest", "QueryVolumeResponse"},
      {"whoAmI", 26, "WhoAmIRequest", "WhoAmIResponse"},
      {"createSpecialFile", 27, "CreateSpecialFileRequest", "CreateSpecialFileResponse"},
  };
  // Has to stop the test on a mismatch, since the loop below uses the method index to read the
  // table.
  ASSERT_EQ(s->method_count(), 24);
  for (int i = 0; i < s->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* m = s->method(i);
    SCOPED_TRACE(m->name());
    EXPECT_EQ(m->name(), methods[i].name);
    EXPECT_EQ(m->options().GetExtension(proc_id), methods[i].proc);
    // Compares the short name, without the package.
    EXPECT_EQ(m->input_type()->name(), methods[i].request);
    EXPECT_EQ(m->output_type()->name(), methods[i].response);
    // Tests presence, so even an option written out as false would fail. The same holds for the
    // three below.
    EXPECT_FALSE(m->options().HasExtension(data_in));
    EXPECT_FALSE(m->options().HasExtension(data_out));
    EXPECT_FALSE(m->options().HasExtension(fifo));
    EXPECT_FALSE(m->options().HasExtension(high_priority));
    // The ids 12, 21 and 22 are gaps in the numbering and must stay unused. The checks stand apart
    // from the table, so giving one of them to a new method fails even if its row is added
    // correctly.
    EXPECT_NE(m->options().GetExtension(proc_id), 12u);
    EXPECT_NE(m->options().GetExtension(proc_id), 21u);
    EXPECT_NE(m->options().GetExtension(proc_id), 22u);
  }
}

TEST(MetadataSchemaTest, SecretRequiredDeprecatedAndDefaultedFields) {
  // Sets, so the order in which the fields are visited does not matter. Equality below works both
  // ways: a mark that is missing and one that is new both fail.
  std::set<std::string> secret, required, defaulted;
  testing::ForEachField(Files(), [&](const FieldDescriptor* f) {
    // An extension that is not set reads as its default, so unmarked fields do not get in here.
    if (f->options().GetExtension(is_secret)) secret.insert(f->full_name());
    if (f->is_required()) required.insert(f->full_name());
    // True only for a default written in the schema. A field that falls back to zero, an empty
    // string or the first enum value is not counted.
    if (f->has_default_value()) defaulted.insert(f->full_name());
    // rfind with position 0 tests for the prefix. The field required_code_stripe_writes is the one
    // deprecated field without it.
    const bool obsolete =
        f->name().rfind("OBSOLETE_", 0) == 0 || f->name() == "required_code_stripe_writes";
    // Works in both directions: an OBSOLETE_ name without the deprecated option fails, and so does
    // a deprecated field with an ordinary name.
    EXPECT_EQ(f->options().deprecated(), obsolete) << f->full_name();
  });
  // A field that carries key material or a signature and gets the mark must be listed here, and
  // dropping the mark from one of these two fails.
  EXPECT_EQ(secret, (std::set<std::string>{"norvane.pbrpc.SegmentEncryptionKey.segment_key",
                                           "norvane.pbrpc.FileAccessCapability.signature"}));
  // Adding to this list is a breaking change: the strict parse would refuse messages from peers
  // that do not send the new field.
  EXPECT_EQ(required,
            (std::set<std::string>{"norvane.pbrpc.XAttr.name", "norvane.pbrpc.DirectoryEntry.name",
                                   "norvane.pbrpc.HardLink.parent_id",
                                   "norvane.pbrpc.HardLink.file_name"}));
  EXPECT_EQ(defaulted,
            (std::set<std::string>{"norvane.pbrpc.OnDiskFormat.persistent_format",
                                   "norvane.pbrpc.OnDiskFormat.extensions",
                                   "norvane.pbrpc.IoPolicy.lost_lock_behavior"}));
}

// Fields whose number, type or spelling is easy to get wrong.
TEST(MetadataSchemaTest, IrregularFields) {
  const struct {
    // Message and field name relative to the package. The spelling is matched exactly, so
    // has_special_capabilites has to keep its form.
    const char* field;
    int number;
    // Some types cannot be told apart by their bytes: string and bytes encode alike, as do int32
    // and int64 for small values. The golden encodings would not notice such a change, but this
    // comparison does.
    FieldDescriptor::Type type;
  } cases[] = {
      {"Stat.file_id", 24, FieldDescriptor::TYPE_INT64},
      {"Stat.acl", 16, FieldDescriptor::TYPE_MESSAGE},
      {"Stat.OBSOLETE_ino", 2, FieldDescriptor::TYPE_FIXED64},
      {"Stat.OBSOLETE_truncate_epoch", 13, FieldDescriptor::TYPE_INT64},
      {"PosixAttributes.crtime_s", 21, FieldDescriptor::TYPE_INT64},
      {"PosixAttributes.rdev", 23, FieldDescriptor::TYPE_INT64},
      {"PosixAttributes.block_size", 20, FieldDescriptor::TYPE_INT32},
      {"PosixAttributes.symlink_target", 10, FieldDescriptor::TYPE_BYTES},
      {"SystemAttributes.immutable", 3, FieldDescriptor::TYPE_BOOL},
      {"openResponse.has_special_capabilites", 16, FieldDescriptor::TYPE_BOOL},
      {"CreateOrOpenRequest.estimated_file_size", 11, FieldDescriptor::TYPE_INT64},
      {"CreateOrOpenRequest.umask", 15, FieldDescriptor::TYPE_FIXED32},
      {"ReaddirRequest.snapshot_version", 8, FieldDescriptor::TYPE_INT64},
      {"ReaddirRequest.limit_directory_entries_count", 4, FieldDescriptor::TYPE_FIXED32},
      {"SetXattrsRequest.snapshot_version", 6, FieldDescriptor::TYPE_INT64},
      {"SetXattrRequest.flags", 5, FieldDescriptor::TYPE_FIXED32},
      {"XattrKeyValue.flags", 3, FieldDescriptor::TYPE_INT32},
      {"AccessRequest.flags", 3, FieldDescriptor::TYPE_FIXED32},
      {"SetAttrRequest.to_set", 4, FieldDescriptor::TYPE_FIXED32},
      {"UnlinkResponse.OBSOLETE_timestamp_s", 1, FieldDescriptor::TYPE_FIXED32},
      {"ReadlinkResponse.link_target_path", 1, FieldDescriptor::TYPE_STRING},
      {"WhoAmIResponse.authenticationSource", 6, FieldDescriptor::TYPE_ENUM},
      {"IoPolicy.fsync_behavior", 28, FieldDescriptor::TYPE_ENUM},
      {"IoPolicy.io_priority_override", 29, FieldDescriptor::TYPE_INT32},
      {"IoPolicy.defer_close_up_to_s", 27, FieldDescriptor::TYPE_INT64},
      {"IoPolicy.handle_concurrent_appends", 26, FieldDescriptor::TYPE_BOOL},
      {"IoPolicy.enable_prefetching", 30, FieldDescriptor::TYPE_BOOL},
      {"DistributionSchema.striping_method", 5, FieldDescriptor::TYPE_ENUM},
      {"FileAccessCapability.signature", 3, FieldDescriptor::TYPE_BYTES},
      {"XAttr.name", 1, FieldDescriptor::TYPE_STRING},
      {"DirectoryEntry.name", 1, FieldDescriptor::TYPE_BYTES},
  };
  // The pool of the message types compiled into the program, so the lookup needs no .proto files
  // at run time.
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& c : cases) {
    const FieldDescriptor* f = pool->FindFieldByName(std::string("norvane.pbrpc.") + c.field);
    // Stops at the first name that is not found, because the next lines dereference the result.
    // The number and type checks go on after a failure, so one run reports every mismatch among
    // the fields that were found.
    ASSERT_NE(f, nullptr) << c.field;
    EXPECT_EQ(f->number(), c.number) << c.field;
    EXPECT_EQ(f->type(), c.type) << c.field;
  }
}

}  // namespace
}  // namespace norvane::pbrpc::metadata_schema_tests
