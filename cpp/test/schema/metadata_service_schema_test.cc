// The path-level metadata service: the shape of its schema, the wire form and completeness of its
// messages, and what its client class hands the channel. Deprecated fields are set on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/rpc/channel/rpc_control.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/PBRPC.pb.h"
#include "test/schema/schema_wire_checks.h"
#include "testing/recording_rpc_channel.h"

namespace norvane::pbrpc::metadata_service_schema_tests {
namespace {

using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::ServiceDescriptor;
using norvane::testing::Bytes;
using norvane::testing::Empty;
using norvane::testing::Encode;
using norvane::testing::Filled;
using norvane::testing::GoldenEncoding;
using norvane::testing::Hex;
using norvane::testing::MessagePtr;
using norvane::testing::UnknownValue;
using norvane::testing::RecordedRpcCall;
using norvane::testing::RecordingRpcChannel;
using norvane::testing::RpcCallLog;

// The tags of a serialisation that holds only one-byte tags and values whose lengths the tags
// tell (varint values of one byte, fixed words, length-delimited bytes).
std::string Tags(const std::string& wire) {
  // Walks the wire one field at a time and keeps the tag bytes, so "08 05 18 01" gives "08 18". A
  // value of two or more varint bytes, or a length above 127, would put the walk out of step,
  // because both are taken to be one byte long.
  std::string tags;
  for (size_t i = 0; i < wire.size();) {
    const unsigned char tag = static_cast<unsigned char>(wire[i++]);
    tags += Hex(std::string(1, static_cast<char>(tag))) + " ";
    // The low three bits of a tag are the wire type and the bits above them the field number: 0x19
    // is field 3 with an 8-byte fixed value, 0x25 is field 4 with a 4-byte one.
    switch (tag & 7) {
      case 0: i += 1; break;
      case 1: i += 8; break;
      case 5: i += 4; break;
      // Here i stands on the length byte, so the step covers that byte and the payload: for "0A 01
      // 76" it moves by 2, onto the next tag.
      case 2: i += 1 + static_cast<unsigned char>(wire[i]); break;
    }
  }
  // Drops the space after the last tag. An empty serialisation leaves no tag at all, and pop_back
  // on an empty string is undefined.
  if (!tags.empty()) tags.pop_back();
  return tags;
}

// ---------------------------------------------------------------------------------------------
// Schema shape

TEST(MetadataServiceSchemaTest, FileImportsDeclarationsAndService) {
  const FileDescriptor* file = fsetattrRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "metadata/MRCHIGHLEVEL.proto");
  EXPECT_EQ(file->package(), "norvane.pbrpc");
  // A fatal check, since the indexed lookups below need four entries to exist. The order of the
  // imports counts too.
  ASSERT_EQ(file->dependency_count(), 4);
  EXPECT_EQ(file->dependency(0)->name(), "pbrpc/PBRPC.proto");
  EXPECT_EQ(file->dependency(1)->name(), "metadata/GlobalTypes.proto");
  EXPECT_EQ(file->dependency(2)->name(), "metadata/FILEDATAMODEL.proto");
  EXPECT_EQ(file->dependency(3)->name(), "metadata/MRCLOWLEVEL.proto");
  // Asks whether the option is present, not what it says, so even writing it out with its default
  // value in the schema would fail here.
  EXPECT_FALSE(file->options().has_cc_enable_arenas());

  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->name(), "RenewedCredentialsError");
  // Declaration order, which is why rmdirResponse stands before rmdirRequest. A message added to
  // the schema has to be entered here at its own position. openResponse and DirectoryEntries are
  // missing from the list although methods below return them: they come from an imported file.
  const std::vector<std::string> messages = {
      "fsetattrRequest", "fsetattrResponse", "getattrRequest", "getattrResponse",
      "getxattrRequest", "getxattrResponse", "linkRequest", "linkResponse", "listxattrRequest",
      "listxattrResponse", "mkdirRequest", "mkdirResponse", "openRequest", "readdirRequest",
      "readlinkRequest", "readlinkResponse", "removexattrRequest", "removexattrResponse",
      "renameRequest", "renameResponse", "rmdirResponse", "rmdirRequest", "setattrRequest",
      "setattrResponse", "setxattrsRequest", "setxattrsResponse", "symlinkRequest",
      "symlinkResponse", "unlinkRequest", "unlinkResponse", "accessRequest", "accessResponse",
      "zephylfs_mkvolResponse", "RenewMultipleCredentialsRequest", "RenewedCredentials",
      "RenewMultipleCredentialsResponse", "GetOrCreateSegmentRequest",
      "GetOrCreateSegmentResponse", "zephylfs_rmvolRequest", "UpdateFileSizeRequest",
      "UpdateFileSizeResponse", "zephylfs_set_read_only_xattrRequest",
      "zephylfs_set_read_only_xattrResponse", "FTruncateRequest", "FTruncateResponse",
      "setaclRequest", "setaclResponse", "GetFileSizeAndTruncateEpochRequest",
      "GetFileSizeAndTruncateEpochResponse"};
  // Has to be fatal, as the loop uses one index for both the descriptor and the list.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->name(), messages[i]);
    // No field of the schema declares a default value.
    for (int f = 0; f < file->message_type(i)->field_count(); ++f) {
      EXPECT_FALSE(file->message_type(i)->field(f)->has_default_value())
          << file->message_type(i)->field(f)->full_name();
    }
  }
  const auto* update = UpdateFileSizeRequest::descriptor();
  // Nested types do not show up among the file's top-level messages, so they are looked up through
  // their parent. In C++ they carry its name as a prefix, as in
  // UpdateFileSizeRequest_EcCatchupRecord further down.
  ASSERT_EQ(update->nested_type_count(), 2);
  EXPECT_EQ(update->nested_type(0)->name(), "FileSizeRecord");
  EXPECT_EQ(update->nested_type(1)->name(), "EcCatchupRecord");

  ASSERT_EQ(file->service_count(), 1);
  const ServiceDescriptor* service = file->service(0);
  EXPECT_EQ(service->name(), "MRCService");
  // The id is a custom option on the service. The client tests below expect the same 20001 in the
  // calls that reach the channel.
  EXPECT_EQ(service->options().GetExtension(interface_id), 20001u);
  struct Method {
    const char* name;
    uint32_t proc_id;
    const char* request;
    const char* response;
  };
  // Rows follow the declaration order of the service, not the ids: setxattrs with 24 sits between
  // 15 and 18. The ids have gaps as well (1, 16, 17, 21 and 26 do not occur), so an id cannot be
  // worked out from a row's position.
  const Method methods[] = {
      {"fsetattr", 2, "fsetattrRequest", "fsetattrResponse"},
      {"ftruncate", 3, "FTruncateRequest", "FTruncateResponse"},
      {"getattr", 4, "getattrRequest", "getattrResponse"},
      {"getxattr", 5, "getxattrRequest", "getxattrResponse"},
      {"link", 6, "linkRequest", "linkResponse"},
      {"listxattr", 7, "listxattrRequest", "listxattrResponse"},
      {"mkdir", 8, "mkdirRequest", "mkdirResponse"},
      {"open", 9, "openRequest", "openResponse"},
      {"readdir", 10, "readdirRequest", "DirectoryEntries"},
      {"readlink", 11, "readlinkRequest", "readlinkResponse"},
      {"removexattr", 12, "removexattrRequest", "removexattrResponse"},
      {"rename", 13, "renameRequest", "renameResponse"},
      {"rmdir", 14, "rmdirRequest", "rmdirResponse"},
      {"setattr", 15, "setattrRequest", "setattrResponse"},
      {"setxattrs", 24, "setxattrsRequest", "setxattrsResponse"},
      {"symlink", 18, "symlinkRequest", "symlinkResponse"},
      {"unlink", 19, "unlinkRequest", "unlinkResponse"},
      {"access", 20, "accessRequest", "accessResponse"},
      {"update_file_size", 22, "UpdateFileSizeRequest", "UpdateFileSizeResponse"},
      {"get_or_create_segment", 23, "GetOrCreateSegmentRequest", "GetOrCreateSegmentResponse"},
      {"setAcl", 25, "setaclRequest", "setaclResponse"},
      {"renew_multiple_credentials", 27, "RenewMultipleCredentialsRequest",
       "RenewMultipleCredentialsResponse"},
      {"getFileSizeAndTruncateEpoch", 28, "GetFileSizeAndTruncateEpochRequest",
       "GetFileSizeAndTruncateEpochResponse"},
  };
  ASSERT_EQ(service->method_count(), static_cast<int>(std::size(methods)));
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    SCOPED_TRACE(methods[i].name);
    EXPECT_EQ(method->name(), methods[i].name);
    // The bare proc_id is the identifier of the method option; methods[i].proc_id is the number
    // from the table.
    EXPECT_EQ(method->options().GetExtension(proc_id), methods[i].proc_id);
    // These are short names without the package, so types from this file and from imported files
    // are compared in the same way.
    EXPECT_EQ(method->input_type()->name(), methods[i].request);
    EXPECT_EQ(method->output_type()->name(), methods[i].response);
    // None of the four flags may be set, not even to false, because presence is what is tested.
    // The braced list compiles because the four identifiers share one type; an option of a
    // different type would need a check of its own.
    for (const auto& flag : {data_in, data_out, fifo, high_priority}) {
      EXPECT_FALSE(method->options().HasExtension(flag));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Wire form

// Fields go out by number, whatever their declaration order; repeated integers one tag per
// element; messages without fields as no bytes.
const GoldenEncoding kGolden[] = {
    // Paths are bytes, lists keep their order.
    {"RenameWithRawPaths", Filled<renameRequest>([](renameRequest& r) {
       // The length 5 is given explicitly because the path contains a zero byte, at which a plain
       // C string would end. FF FE is not valid UTF-8, so the row also shows that the bytes go out
       // without any text conversion.
       r.set_volume_uuid("v");
       r.set_source_path(std::string("\xff\xfe/\0x", 5));
       r.set_target_path(std::string("\xff\xfe/\0x", 5));
     }),
     "0A 01 76 12 05 FF FE 2F 00 78 1A 05 FF FE 2F 00 78"},
    {"ReadlinkNoTargets", Empty<readlinkResponse>(), ""},
    {"ReadlinkOneTarget",
     Filled<readlinkResponse>([](readlinkResponse& r) { r.add_link_target_path("a"); }), "0A 01 61"},
    {"ReadlinkThreeTargetsInOrder", Filled<readlinkResponse>([](readlinkResponse& r) {
       // Deliberately unsorted, so that sorting the targets would change the expected bytes 7A,
       // 62, 6D.
       for (const char* t : {"z", "b", "m"}) r.add_link_target_path(t);
     }),
     "0A 01 7A 0A 01 62 0A 01 6D"},
    {"ReadOnlyRequest", Filled<zephylfs_set_read_only_xattrRequest>([](auto& m) {
       m.set_file_id("abc");
       m.set_value(true);
     }),
     "0A 03 61 62 63 10 01"},
    {"ReadOnlyResponse", Filled<zephylfs_set_read_only_xattrResponse>([](auto& m) {
       // A field set to false is still a set field and is written as 08 00; leaving it unset would
       // give no bytes.
       m.set_was_set(false);
     }),
     "08 00"},
    {"FsetattrResponse", Empty<fsetattrResponse>(), ""},
    {"MkvolResponse", Empty<zephylfs_mkvolResponse>(), ""},
    {"AccessResponse", Empty<accessResponse>(), ""},
    {"ListxattrResponse", Empty<listxattrResponse>(), ""},
    {"SetxattrsRequest", Empty<setxattrsRequest>(), ""},
    {"GetattrEtagBeforeFilter", Filled<getattrRequest>([](auto& m) {
       // The setters run from field 4 down to field 1, while the bytes come out from 1 to 4. The
       // filter is the nested message at the end: 22 02 announces two bytes, and 10 01 is its own
       // field 2 set to true.
       m.mutable_stat_filter()->set_exclude_xattrs(true);
       // The etag has a different value in each byte, so the expected 08 07 06 05 04 03 02 01
       // after tag 19 pins a fixed 8-byte field in little-endian order.
       m.set_obsolete_known_etag(0x0102030405060708);
       m.set_volume_uuid("v");
       m.set_path("p");
     }),
     "0A 01 76 12 01 70 19 08 07 06 05 04 03 02 01 22 02 10 01"},
    {"SetattrDeprecatedFieldFirst", Filled<setattrResponse>([](auto& m) {
       m.set_permissions_have_narrowed_for_user(true);
       m.set_obsolete_new_mtime_s(5);
     }),
     "08 05 18 01"},
    {"EcCatchupRecordUnpacked", Filled<UpdateFileSizeRequest_EcCatchupRecord>([](auto& m) {
       // Two elements in one list make the encoding visible: 08 01 08 02 repeats the tag, where a
       // packed list would be 0A 02 01 02.
       m.add_segment_offsets_to_catchup(1);
       m.add_segment_offsets_to_catchup(2);
       m.add_catched_up_segment_offsets(3);
       m.set_file_layout_version(4);
     }),
     "08 01 08 02 10 03 18 04"},
};

// A row holds a test name, a way to make the message and the bytes expected from it. An empty byte
// string stands for a message with nothing set.
NORVANE_GOLDEN_ENCODING_TESTS(MetadataServiceSchemaTest, kGolden)

// Packed lists go out unpacked; a permanent error inside 1 to 3 is kept as it is.
const norvane::testing::Rewrite kRewrites[] = {
    {"CatchupRecordPacked", Empty<UpdateFileSizeRequest_EcCatchupRecord>(),
     "0A 02 01 02 10 03 18 04", "08 01 08 02 10 03 18 04"},
    {"DeletedFileError", Empty<RenewedCredentials>(), "28 03", "28 03"},
};

// In the packed row, 0A 02 01 02 is field 1 as one block of two bytes. Protobuf parsers accept
// both forms of a repeated integer, but writing follows the schema, so the same elements come out
// as 08 01 08 02.
TEST(MetadataServiceSchemaTest, InputIsWrittenInTheMessagesOwnForm) {
  norvane::testing::ExpectRewrites(kRewrites);
}

// An absent permanent error reads as an invalid signature.
const norvane::testing::AbsentDefault kDefaults[] = {
    {RenewedCredentials::descriptor(), "permanent_error", "INVALID_SIGNATURE"},
};

// The schema declares no default for this field, and protobuf then reads an absent enum as the
// first value listed in its type. Reordering the enum's values would therefore change what an
// absent error reads as.
TEST(MetadataServiceSchemaTest, AbsentFieldsReadTheirDefaults) {
  norvane::testing::ExpectAbsentDefaults(kDefaults);
}

// Sets the eight fields from number 8 down to number 1, so the ascending tags expected below
// cannot come from the order of the calls.
TEST(MetadataServiceSchemaTest, ReaddirRequestWritesFieldsOneToEightInOrder) {
  readdirRequest request;
  request.mutable_stat_filter()->set_exclude_acl(true);
  request.set_iteration_cursor("c");
  request.set_obsolete_seen_directory_entries_count(6);
  request.set_obsolete_names_only(true);
  request.set_limit_directory_entries_count(100);
  request.set_obsolete_known_etag(3);
  request.set_path("/d");
  request.set_volume_uuid("v");
  // Serialising expects the required fields to be there, and limit_directory_entries_count is one
  // of them. Stopping here gives a clearer failure than a wrong tag list would.
  ASSERT_TRUE(request.IsInitialized());
  // The values fit what Tags can walk: the strings are short, the flag is a one-byte varint, and
  // the numbers go out as fixed words (19, 25 and 31), so 100 needs no special care.
  EXPECT_EQ(Tags(request.SerializeAsString()), "0A 12 19 25 28 31 3A 42");

  readdirRequest back;
  ASSERT_TRUE(back.ParseFromString(request.SerializeAsString()));
  EXPECT_EQ(back.obsolete_seen_directory_entries_count(), 6u);  // deprecated fields survive
  EXPECT_EQ(back.SerializeAsString(), request.SerializeAsString());
}


// An undeclared field number, and a permanent error outside 1 to 3 (which reads as absent, so
// the element counts as a renewal).
const UnknownValue kUnknown[] = {
    {"OpenRequestField7", Empty<openRequest>(),
     "0A 01 76 12 01 70 1D 00 00 00 00 25 00 00 00 00 38 2A 2D 00 00 00 00", 7, false,
     "0A 01 76 12 01 70 1D 00 00 00 00 25 00 00 00 00 2D 00 00 00 00 38 2A"},
    {"PermanentError9", Empty<RenewedCredentials>(), "28 09 0A 03 76 3A 31", 5, true,
     "0A 03 76 3A 31 28 09"},
};

// In both rows the unknown value moves behind the known fields when written again. For
// openRequest, 38 2A (field 7, value 42) arrives between fields 4 and 5 and leaves after field 5;
// for the credentials, 28 09 goes from the front to the end. The openRequest bytes carry all five
// required fields, without which the parse would fail for another reason.
NORVANE_UNKNOWN_VALUE_TESTS(MetadataServiceSchemaTest, kUnknown)

TEST(MetadataServiceSchemaTest, AbsentPermanentErrorReadsInvalidSignature) {
  // The getter gives the same answer for an absent error and for a real INVALID_SIGNATURE, so a
  // caller has to ask has_permanent_error() first to tell a renewal from a failure.
  EXPECT_EQ(RenewedCredentials().permanent_error(), INVALID_SIGNATURE);
  RenewedCredentials deleted;
  // 28 is the tag of field 5 as a varint, and 3 is the number of DELETED_FILE.
  ASSERT_TRUE(deleted.ParseFromString(Bytes("28 03")));
  EXPECT_TRUE(deleted.has_permanent_error());
  EXPECT_EQ(deleted.permanent_error(), DELETED_FILE);
}

// ---------------------------------------------------------------------------------------------
// Completeness

struct Completeness {
  const char* name;
  // Builds a new message on each call, so rows share no state.
  std::function<MessagePtr()> make;
  // What IsInitialized() has to return: true when the required fields are set, in the message
  // itself and in the submessages present in it.
  bool complete;
};

// Sets the value but leaves out the required name, which makes the Stat incomplete two levels
// down. Messages that hold this Stat become incomplete with it.
void AddNamelessXattr(Stat* stat) { stat->mutable_xattrs()->add_xattrs()->set_value("v"); }

// Completeness depends on presence, not on content. A field set to 0 counts as set, and calling a
// mutable_ accessor is enough to make a submessage present, even if it stays empty.
const Completeness kCompleteness[] = {
    {"readdir without limit",
     Filled<readdirRequest>([](auto& m) { m.set_volume_uuid("v"); m.set_path("p"); }), false},
    {"open with its five required fields", Filled<openRequest>([](auto& m) {
       // The zeros matter: flags, mode and attributes are required, and an explicit 0 satisfies
       // that. The next row leaves out attributes alone and is incomplete.
       m.set_volume_uuid("v"); m.set_path("p"); m.set_flags(0); m.set_mode(0);
       m.set_attributes(0);
     }), true},
    {"open without attributes", Filled<openRequest>([](auto& m) {
       m.set_volume_uuid("v"); m.set_path("p"); m.set_flags(0); m.set_mode(0);
     }), false},
    {"fsetattr without capability", Filled<fsetattrRequest>([](auto& m) {
       m.mutable_stbuf(); m.set_to_set(1);
     }), true},
    {"fsetattr with an incomplete Stat", Filled<fsetattrRequest>([](auto& m) {
       // Same fields as in the row before; the one difference is the nameless attribute deep
       // inside the Stat.
       AddNamelessXattr(m.mutable_stbuf()); m.set_to_set(1);
     }), false},
    {"getattr answer with a nameless xattr",
     Filled<getattrResponse>([](auto& m) { AddNamelessXattr(m.mutable_stbuf()); }), false},
    {"getxattr answer without value", Filled<getxattrResponse>([](auto&) {}), false},
    {"listxattr answer with a nameless xattr",
     Filled<listxattrResponse>([](auto& m) { m.add_xattrs(); }), false},
    {"empty setxattrs request", Filled<setxattrsRequest>([](auto&) {}), true},
    {"setAcl with an empty ACL", Filled<setaclRequest>([](auto& m) {
       m.set_volume_uuid("v"); m.set_path("p"); m.mutable_acl();
     }), true},
    {"access without flags",
     Filled<accessRequest>([](auto& m) { m.set_volume_uuid("v"); m.set_path("p"); }), false},
    {"empty rmvol request", Filled<zephylfs_rmvolRequest>([](auto&) {}), false},
    {"empty read-only request", Filled<zephylfs_set_read_only_xattrRequest>([](auto&) {}), false},
    {"empty read-only answer", Filled<zephylfs_set_read_only_xattrResponse>([](auto&) {}), false},
    {"empty mkvol answer", Filled<zephylfs_mkvolResponse>([](auto&) {}), true},
    {"size update without record",
     Filled<UpdateFileSizeRequest>([](auto& m) { m.mutable_access_capability(); }), false},
    {"size update with capability and empty record", Filled<UpdateFileSizeRequest>([](auto& m) {
       // Both submessages stay empty, so neither has a required field of its own that is missing.
       // Taken with the row before, this shows that the record itself is required.
       m.mutable_access_capability(); m.mutable_file_size_record();
     }), true},
    {"segment request without capability", Filled<GetOrCreateSegmentRequest>([](auto& m) {
       m.set_offset(1);
     }), false},
    {"size and epoch request without capability",
     Filled<GetFileSizeAndTruncateEpochRequest>([](auto&) {}), false},
    {"truncate answer with an incomplete open response", Filled<FTruncateResponse>([](auto& m) {
       // The open response may be left out, as the next row shows, but once present it has to be
       // complete, or the whole answer is not.
       m.mutable_open_response()->add_links()->set_parent_id(1);
     }), false},
    {"truncate answer without open response",
     Filled<FTruncateResponse>([](auto& m) { m.set_truncate_epoch(3); }), true},
    {"renewal answer", Filled<RenewMultipleCredentialsResponse>([](auto& m) {
       // Creates a credentials element, a layout and a segment, all without values, and the answer
       // still counts as complete.
       m.add_renewed_credentials()->mutable_file_layout()->add_segment();
     }), true},
};

TEST(MetadataServiceSchemaTest, RequiredFieldsDecide) {
  for (const Completeness& c : kCompleteness) {
    SCOPED_TRACE(c.name);
    const MessagePtr message = c.make();
    // On a mismatch the message prints the paths of the required fields that are missing.
    EXPECT_EQ(message->IsInitialized(), c.complete) << message->InitializationErrorString();
    // A strict parse of the same bytes agrees.
    MessagePtr parsed(message->New());
    // The partial serialisation skips the check for required fields, so incomplete messages can be
    // turned into bytes too. ParseFromString does check, and returns false when one is missing.
    EXPECT_EQ(parsed->ParseFromString(message->SerializePartialAsString()), c.complete);
  }
}

// ---------------------------------------------------------------------------------------------
// Client class

TEST(MRCServiceClientTest, MethodsSendNameIdsRequestAndNoData) {
  // The log is shared with the channel and outlives it, so the calls can still be read after the
  // client is gone.
  auto log = std::make_shared<RpcCallLog>();
  setxattrsRequest setxattrs_request;
  setxattrsResponse setxattrs_response;
  UpdateFileSizeRequest update_request;
  UpdateFileSizeResponse update_response;
  GetFileSizeAndTruncateEpochRequest epoch_request;
  GetFileSizeAndTruncateEpochResponse epoch_response;
  readdirRequest readdir_request;
  DirectoryEntries readdir_response;
  // One control for each call, in call order; the loop below matches controls[i] with calls[i].
  RpcControl controls[4];
  {
    // The inner block ends the client's life before the checks. The messages and controls are
    // declared outside it because the log keeps their addresses, which are compared afterwards.
    MRCService client(new RecordingRpcChannel(log));
    // The requests are left empty. For readdir that means missing required fields, and the call is
    // still expected to arrive at the channel.
    client.setxattrs(&controls[0], &setxattrs_request, &setxattrs_response);
    client.update_file_size(&controls[1], &update_request, &update_response);
    client.getFileSizeAndTruncateEpoch(&controls[2], &epoch_request, &epoch_response);
    client.readdir(&controls[3], &readdir_request, &readdir_response);
  }
  EXPECT_EQ(log->channels_destroyed(), 1);

  struct Expected {
    const char* name;
    uint32_t proc_id;
    const Message* request;
    Message* response;
  };
  // Same order as the calls above, not the order of the ids or of the schema.
  const Expected expected[] = {
      {"MRCService::setxattrs", 24, &setxattrs_request, &setxattrs_response},
      {"MRCService::update_file_size", 22, &update_request, &update_response},
      {"MRCService::getFileSizeAndTruncateEpoch", 28, &epoch_request, &epoch_response},
      {"MRCService::readdir", 10, &readdir_request, &readdir_response},
  };
  const std::vector<RecordedRpcCall> calls = log->calls();
  // Fatal, because the loop runs over calls but also indexes expected and controls, which hold
  // four entries.
  ASSERT_EQ(calls.size(), std::size(expected));
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(calls[i].method_name, expected[i].name);
    EXPECT_EQ(calls[i].interface_id, 20001u);
    EXPECT_EQ(calls[i].proc_id, expected[i].proc_id);
    // Compares addresses, not contents: the channel has to get the caller's own request object and
    // not a copy. The control and the response are compared in the same way.
    EXPECT_EQ(calls[i].request, expected[i].request);
    EXPECT_EQ(calls[i].control, &controls[i]);
    EXPECT_EQ(calls[i].response_message, expected[i].response);
    EXPECT_EQ(controls[i].GetResponseMessage(), expected[i].response);
    EXPECT_NE(calls[i].data, nullptr);  // the client's own list, empty
    EXPECT_EQ(calls[i].data_view_count, 0u);
    EXPECT_EQ(calls[i].expected_response_data_size, 0u);
  }
}

// The client takes over the raw pointer, so the test must not delete the channel itself. The last
// block shows that a client can also be built and destroyed with a null channel.
TEST(MRCServiceClientTest, OwnsItsChannel) {
  auto log = std::make_shared<RpcCallLog>();
  auto* channel = new RecordingRpcChannel(log);
  {
    MRCService client(channel);
    EXPECT_EQ(client.GetChannel(), channel);
  }
  EXPECT_EQ(log->channels_destroyed(), 1);
  { MRCService without_channel(nullptr); }
}

}  // namespace
}  // namespace norvane::pbrpc::metadata_service_schema_tests
