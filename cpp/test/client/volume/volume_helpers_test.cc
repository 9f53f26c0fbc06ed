// The volume layer's shared helpers: attribute-name classes, parent paths, global file ids, the
// storage-descriptor check, the neutral setattr record and directory chunks.

#include "client/volume/volume_helpers.h"

#include <cerrno>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/volume/cached_directory_entries_chunk.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "test/client/log/logged_messages.h"

namespace norvane::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Classes are decided by the front of the name. The bare "norvane." already counts as special, and
// "system.posix_acl_access_extra" matches although it goes on past the attribute's own name. A
// match further in ("trusted.norvane.x"), a different case ("Norvane.x") or a name that stops
// short of the prefix ("system.posix_acl") does not count.
TEST(XattrNamesTest, PrefixClasses) {
  for (const char* name : {"user.norvane.foo", "norvane.health", "system.posix_acl_access_extra",
                           "system.posix_acl_default", "system.nfs4_acl", "norvane."}) {
    EXPECT_TRUE(IsSpecialXattrName(name)) << name;
  }
  for (const char* name : {"user.foo", "trusted.norvane.x", "Norvane.x", "system.posix_acl", ""}) {
    EXPECT_FALSE(IsSpecialXattrName(name)) << name;
  }
  EXPECT_TRUE(IsSystemXattrName("system."));
  EXPECT_FALSE(IsSystemXattrName("user.system.x"));
  // Only a leading "user." is removed, so the bare namespace leaves an empty name, and
  // "security.user.x" comes back whole although it contains the same text later on.
  EXPECT_EQ(StripUserXattrNamespace("user."), "");
  EXPECT_EQ(StripUserXattrNamespace("user.x"), "x");
  EXPECT_EQ(StripUserXattrNamespace("security.user.x"), "security.user.x");
}

TEST(GetDirnameTest, Table) {
  struct Case {
    const char* path;
    const char* parent;
  };
  // The result is what stands before the last slash, with the root kept as "/". In "a/b/" the last
  // slash is the trailing one, so "b" stays. A path without a slash, the empty one included, is
  // its own parent, and "//" is cut at its second slash to "/".
  for (const Case& c : {Case{"/", "/"}, Case{"/a", "/"}, Case{"/a/b", "/a"}, Case{"a/b/", "a/b"},
                        Case{"abc", "abc"}, Case{"", ""}, Case{"//", "/"}}) {
    EXPECT_EQ(GetDirname(c.path), c.parent) << c.path;
  }
}

TEST(GlobalFileIdTest, ParsesAsStoulReads) {
  const std::string uuid = "6f1f3c5e-8a33-4c1e-9d43-0b1e8a8e2b11";
  // The number is read as std::stoul reads it: leading blanks are skipped and reading ends at the
  // first non-digit, so ":17abc" yields 17 and ": 42" yields 42.
  EXPECT_EQ(ExtractGlobalFileId(uuid + ":17"), std::make_pair(uuid, uint64_t{17}));
  EXPECT_EQ(ExtractGlobalFileId(uuid + ":17abc").second, 17u);
  EXPECT_EQ(ExtractFileIdFromGlobalFileId(uuid + ": 42"), 42u);
}

// A malformed id from the service fails the file it names with EIO instead of ending the process.
TEST(GlobalFileIdTest, MalformedIdsFailWithEio) {
  // The cases are a second colon, no colon, nothing after the colon, no digits there, a number too
  // large for 64 bits, and empty text.
  for (const std::string text :
       {"u:1:2", "no-colon", "u:", "u:abc", "u:99999999999999999999999", ""}) {
    SCOPED_TRACE(text);
    try {
      ExtractGlobalFileId(text);
      // ADD_FAILURE records the failure without throwing, so a parser that returns normally is
      // noticed. Any exception other than PosixErrorException passes the handler below and fails
      // the test as well.
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EIO);
      EXPECT_EQ(std::string(e.what()), "Not a valid global file id: " + text);
    }
    EXPECT_THROW(ExtractFileIdFromGlobalFileId(text), PosixErrorException);
  }
}

// Starts each test with a descriptor that the check accepts, so a test removes one piece and sees
// the effect of that piece alone.
class ValidateDescriptorTest : public ::testing::Test {
 protected:
  ValidateDescriptorTest() {
    auto* capability = descriptor_.mutable_access_capability();
    capability->set_global_file_id("u:5");
    capability->set_signature("very-secret-signature");
    // As a timestamp this is long past, yet CompleteDescriptorsPass expects success: an old expiry
    // is no reason for the check to refuse.
    capability->set_global_expiration_timestamp_ms(1);
    capability->set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
    // One segment, one stripe and one device make the smallest layout used here; the tests below
    // reach into index 0 of both lists and rely on it.
    descriptor_.mutable_file_layout()->add_segment()->add_stripe()->add_device_id(7);
  }

  // The text of the NorvaneException that the check throws, "" when it passes.
  std::string Failure(bool accept_missing_layout = false) {
    try {
      ValidateFileStorageDescriptor(descriptor_, accept_missing_layout);
    } catch (const PosixErrorException& e) {
      // The prefix separates the two exception types in the returned text. "EIO? 1" means the
      // errno was EIO, "EIO? 0" some other errno, and no prefix means a plain NorvaneException.
      return "EIO? " + std::to_string(e.GetErrno() == EIO) + " " + e.what();
    } catch (const NorvaneException& e) {
      return e.what();
    }
    return "";
  }

  pbrpc::FileStorageDescriptor descriptor_;
};

TEST_F(ValidateDescriptorTest, CompleteDescriptorsPass) {
  EXPECT_EQ(Failure(), "");
  EXPECT_EQ(Failure(true), "");
}

TEST_F(ValidateDescriptorTest, IncompleteDescriptorsAreRefusedWithoutShowingTheSignature) {
  // Each case changes descriptor_ in place, so it is put back from this copy first; otherwise the
  // removals would add up and hide which field caused the refusal.
  const pbrpc::FileStorageDescriptor complete = descriptor_;
  descriptor_.mutable_access_capability()->clear_signature();
  EXPECT_EQ(Failure(), "Incomplete open file format");

  descriptor_ = complete;
  // The signature is present again here and only the device is gone. That gives the search for the
  // signature in the log its meaning, since a descriptor without one could not show it.
  descriptor_.mutable_file_layout()->mutable_segment(0)->mutable_stripe(0)->clear_device_id();
  LoggedMessages logged;
  EXPECT_EQ(Failure(), "Incomplete open file format");
  EXPECT_THAT(logged.Get(),
              Contains(HasSubstr("FileStorageDescriptor is missing necessary fields: ")));
  for (const std::string& line : logged.Get()) {
    EXPECT_THAT(line, Not(HasSubstr("very-secret-signature")));
  }

  // The unary plus turns each lambda into a plain function pointer. Without it every lambda has
  // its own type and the braced list would have no common element type.
  for (auto clear :
       {+[](pbrpc::FileStorageDescriptor* d) { d->mutable_file_layout()->clear_segment(); },
        +[](pbrpc::FileStorageDescriptor* d) {
          d->mutable_file_layout()->mutable_segment(0)->clear_stripe();
        },
        +[](pbrpc::FileStorageDescriptor* d) { d->clear_access_capability(); },
        +[](pbrpc::FileStorageDescriptor* d) {
          d->mutable_access_capability()->clear_access_mode();
        }}) {
    descriptor_ = complete;
    clear(&descriptor_);
    EXPECT_EQ(Failure(), "Incomplete open file format");
  }
}

TEST_F(ValidateDescriptorTest, AMissingLayoutIsEioUnlessAccepted) {
  descriptor_.clear_file_layout();
  LoggedMessages logged;
  EXPECT_EQ(Failure(), "EIO? 1 File is not completely mirrored.");
  EXPECT_THAT(logged.Get(),
              Contains("Refused to open file u:5 that was not completely mirrored yet."));
  // Accepting a missing layout lifts only the EIO refusal. The descriptor still fails as
  // incomplete, with a plain NorvaneException and so without the "EIO?" prefix.
  EXPECT_EQ(Failure(true), "Incomplete open file format");
  descriptor_.clear_access_capability();
  LoggedMessages unknown;
  // Only the log line matters here, so the returned text is dropped. With the capability gone
  // there is no file id to print, and a fixed name takes its place.
  Failure();
  EXPECT_THAT(unknown.Get(),
              Contains("Refused to open file UNKOWN_FILE that was not completely mirrored yet."));
}

TEST(ClearStatForSetattrTest, MarksTheNeutralValuesPresentAndKeepsTheRest) {
  pbrpc::Stat stat;
  stat.set_snapshot_version(3);
  stat.mutable_posix_attrs()->set_rdev(9);
  // The has_ checks below tell a field that was set to its default from one never set: the owner
  // must be present and empty. The two fields filled in above must survive.
  ClearStatForSetattr(&stat);
  EXPECT_TRUE(stat.has_file_id());
  EXPECT_EQ(stat.posix_attrs().nlinks(), 1);
  EXPECT_TRUE(stat.posix_attrs().has_owner());
  EXPECT_EQ(stat.posix_attrs().owner(), "");
  EXPECT_TRUE(stat.posix_attrs().has_group());
  EXPECT_TRUE(stat.posix_attrs().has_mode());
  EXPECT_TRUE(stat.posix_attrs().has_block_size());
  EXPECT_TRUE(stat.posix_attrs().has_ctime_s());
  EXPECT_TRUE(stat.system_attrs().has_truncate_epoch());
  EXPECT_TRUE(stat.has_acl());
  EXPECT_EQ(stat.snapshot_version(), 3);
  EXPECT_EQ(stat.posix_attrs().rdev(), 9);
  // Protobuf reports true only if every required field is set, in nested messages too, so the
  // record can be serialized as it stands.
  EXPECT_TRUE(stat.IsInitialized());
}

TEST(CachedDirectoryEntriesChunkTest, ClearAndCopy) {
  CachedDirectoryEntriesChunk chunk;
  // The entries go in unsorted, so the copy is also seen to keep their order.
  for (const char* name : {"b", "a"}) {
    pbrpc::DirectoryEntry entry;
    entry.set_name(name);
    chunk.entries.emplace_back(entry, name[0] == 'a' ? 0 : 1500);
  }
  chunk.continuation_name = "cursor";
  chunk.validity_time_ms = 99;

  CachedDirectoryEntriesChunk copy(chunk);
  // Changing the source after the copy shows that the entries are not shared between the two
  // chunks.
  chunk.entries[0].first.set_name("changed");
  ASSERT_EQ(copy.entries.size(), 2u);
  EXPECT_EQ(copy.entries[0].first.name(), "b");
  EXPECT_EQ(copy.entries[0].second, 1500);
  EXPECT_EQ(copy.entries[1].first.name(), "a");
  EXPECT_EQ(copy.entries[1].second, 0);
  EXPECT_EQ(copy.continuation_name, "cursor");
  EXPECT_EQ(copy.validity_time_ms, 99);

  copy.Clear();
  EXPECT_TRUE(copy.entries.empty());
  EXPECT_TRUE(copy.continuation_name.empty());
  EXPECT_EQ(copy.validity_time_ms, 0);
}

}  // namespace
}  // namespace norvane::testing
