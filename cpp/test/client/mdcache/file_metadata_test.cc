/*
 * Checks how stats in older message layouts are brought into the current one, and how a storage
 * write response is folded into a stat. Conversion is exercised on a single stat, both into
 * another message and in place, and on whole directory listings. Which fields the source has set
 * decides between converting, partly copying and copying whole, so the tests build each layout by
 * hand. The merge tests run a table of epoch and size combinations, then check that a stat lacking
 * a needed attribute group raises an error.
 */
#include "client/mdcache/file_metadata.h"

#include <errno.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "metadata/MRCLOWLEVEL.pb.h"

// The flat layout under test consists of deprecated fields.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace norvane {
namespace {

// A stat in the flat layout of the oldest services.
pbrpc::Stat ObsoleteStat() {
  // Neither file_id nor posix_attrs may be set here: a stat with a file_id counts as current and
  // would not be converted.
  pbrpc::Stat stat;
  stat.set_obsolete_ino(42);
  stat.set_snapshot_version(3);
  stat.set_obsolete_user_id("alice");
  stat.set_obsolete_group_id("staff");
  stat.set_obsolete_mode(0100644);
  stat.set_obsolete_nlink(2);
  stat.set_obsolete_size(4096);
  stat.set_obsolete_blksize(512);
  stat.set_obsolete_atime_ns(3000000000);
  // The fraction is chosen to tell truncation from rounding: 1.999999999 s must give 1, and the
  // 5.5 s ctime below must give 5.
  stat.set_obsolete_mtime_ns(1999999999);
  stat.set_obsolete_ctime_ns(5500000000);
  stat.set_obsolete_dev(7);
  stat.set_obsolete_truncate_epoch(9);
  stat.set_obsolete_attributes(0x20);
  for (const char* name : {"user.a", "user.b"}) {
    pbrpc::XAttr* xattr = stat.add_obsolete_xattrs();
    xattr->set_name(name);
    xattr->set_value(std::string("value of ") + name);
  }
  return stat;
}

// Reads only the current nested list and keeps its order, so callers can check both the move out
// of the flat list and the resulting sequence.
std::vector<std::string> XAttrNames(const pbrpc::Stat& stat) {
  std::vector<std::string> names;
  for (const pbrpc::XAttr& xattr : stat.xattrs().xattrs()) {
    names.push_back(xattr.name());
  }
  return names;
}

TEST(ConvertOrCopyStatTest, ObsoleteLayoutBecomesCurrentLayout) {
  const pbrpc::Stat source = ObsoleteStat();
  pbrpc::Stat target;
  ConvertOrCopyStat(source, &target);

  EXPECT_EQ(target.file_id(), 42);
  EXPECT_EQ(target.snapshot_version(), 3);
  const pbrpc::PosixAttributes& posix = target.posix_attrs();
  EXPECT_EQ(posix.owner(), "alice");
  EXPECT_EQ(posix.group(), "staff");
  EXPECT_EQ(posix.mode(), 0100644);
  EXPECT_EQ(posix.nlinks(), 2);
  EXPECT_EQ(posix.size(), 4096);
  EXPECT_EQ(posix.block_size(), 512);
  EXPECT_EQ(posix.atime_s(), 3);
  EXPECT_EQ(posix.mtime_s(), 1);  // 1999999999 ns truncates to 1 s
  EXPECT_EQ(posix.ctime_s(), 5);
  // The device number has no new home: it stays in its flat field even in the converted target.
  EXPECT_EQ(target.obsolete_dev(), 7u);
  EXPECT_EQ(target.system_attrs().truncate_epoch(), 9);
  EXPECT_EQ(target.system_attrs().windows_attributes(), 0x20);
  EXPECT_EQ(XAttrNames(target), (std::vector<std::string>{"user.a", "user.b"}));
  EXPECT_EQ(target.xattrs().xattrs(1).value(), "value of user.b");
  // The source has no ACL, yet conversion leaves an ACL message present, here without entries.
  EXPECT_TRUE(target.has_acl());
}

TEST(ConvertOrCopyStatTest, ObsoleteLayoutInPlaceMovesXAttrsInReverseOrder) {
  pbrpc::Stat stat = ObsoleteStat();
  // Set beforehand to show that converting in place keeps an ACL already in the message.
  stat.mutable_acl()->add_entries()->set_principal("OWNER@");
  // Source and target are the same object, so the conversion must not clear the target before it
  // has read the flat fields.
  ConvertOrCopyStat(stat, &stat);

  EXPECT_EQ(stat.file_id(), 42);
  EXPECT_EQ(stat.posix_attrs().mtime_s(), 1);
  EXPECT_EQ(XAttrNames(stat), (std::vector<std::string>{"user.b", "user.a"}));
  // In place the attributes are moved, not copied, so the flat list ends up empty.
  EXPECT_EQ(stat.obsolete_xattrs_size(), 0);
  EXPECT_EQ(stat.acl().entries_size(), 1);
}

TEST(ConvertOrCopyStatTest, IntermediateLayoutKeepsTargetIdentity) {
  pbrpc::Stat source;
  // Having posix_attrs but no file_id is what makes this the intermediate layout.
  source.mutable_posix_attrs()->set_size(10);
  source.mutable_xattrs()->add_xattrs()->set_name("user.new");
  // Both lists are filled to show which one counts: only the nested "user.new" reaches the target.
  source.add_obsolete_xattrs()->set_name("user.old");
  pbrpc::Stat target;
  // The source carries no identity, so the id and snapshot version already in the target have to
  // survive the copy.
  target.set_file_id(5);
  target.set_snapshot_version(6);
  target.mutable_posix_attrs()->set_owner("stale");

  ConvertOrCopyStat(source, &target);

  EXPECT_EQ(target.file_id(), 5);
  EXPECT_EQ(target.snapshot_version(), 6);
  EXPECT_EQ(target.posix_attrs().size(), 10);
  // The attribute group is replaced as a whole rather than merged field by field, so the old owner
  // does not linger.
  EXPECT_FALSE(target.posix_attrs().has_owner());
  // Present although the source never set it.
  EXPECT_TRUE(target.has_system_attrs());
  EXPECT_EQ(XAttrNames(target), (std::vector<std::string>{"user.new"}));
}

TEST(ConvertOrCopyStatTest, InPlaceCopiesOfConvertedStatsChangeNothing) {
  pbrpc::Stat current;
  current.set_file_id(8);
  current.mutable_posix_attrs()->set_size(1);
  pbrpc::Stat intermediate;
  intermediate.mutable_posix_attrs()->set_size(2);
  intermediate.mutable_xattrs()->add_xattrs()->set_name("user.x");
  // If the in-place call moved this entry to the nested list, the serialized bytes would differ.
  intermediate.add_obsolete_xattrs()->set_name("user.y");

  for (pbrpc::Stat* stat : {&current, &intermediate}) {
    // Comparing the serialized form covers all fields at once, including those no assertion names.
    const std::string before = stat->SerializeAsString();
    ConvertOrCopyStat(*stat, stat);
    EXPECT_EQ(stat->SerializeAsString(), before);
  }
}

TEST(ConvertOrCopyStatTest, CurrentLayoutReplacesTheWholeTarget) {
  pbrpc::Stat source;
  source.set_file_id(8);
  source.mutable_posix_attrs()->set_size(1);
  pbrpc::Stat target;
  // The source sets neither a snapshot version nor an ACL, so both must vanish from the target; a
  // field-wise merge would keep them.
  target.set_snapshot_version(99);
  target.mutable_acl()->add_entries()->set_principal("EVERYONE@");

  ConvertOrCopyStat(source, &target);

  EXPECT_EQ(target.SerializeAsString(), source.SerializeAsString());
}

TEST(MaybeConvertToNewStatTest, ConvertsOnlyStatsWithoutFileId) {
  pbrpc::Stat obsolete = ObsoleteStat();
  MaybeConvertToNewStat(&obsolete);
  EXPECT_EQ(obsolete.file_id(), 42);

  pbrpc::Stat current;
  current.set_file_id(1);
  // The flat entry acts as a probe: with a file_id present it must stay where it is, and no nested
  // list may appear.
  current.add_obsolete_xattrs()->set_name("user.kept");
  MaybeConvertToNewStat(&current);
  EXPECT_EQ(current.obsolete_xattrs_size(), 1);
  EXPECT_FALSE(current.has_xattrs());
}

TEST(CopyAndMaybeConvertToNewStatTest, CurrentLayoutListsAreCopiedWhole) {
  pbrpc::ReaddirResponse source;
  pbrpc::DirectoryEntry* entry = source.add_entries();
  entry->set_name("a");
  entry->mutable_stbuf()->set_file_id(3);
  // This flag tells the two paths apart: a whole copy keeps it, whereas conversion entry by entry
  // drops it, as the next test shows.
  entry->set_attr_access_denied(true);
  source.add_entries()->set_name("b");

  pbrpc::ReaddirResponse target;
  CopyAndMaybeConvertToNewStat(source.entries(), target.mutable_entries());

  ASSERT_EQ(target.entries_size(), 2);
  EXPECT_EQ(target.SerializeAsString(), source.SerializeAsString());
}

TEST(CopyAndMaybeConvertToNewStatTest, ObsoleteListsAreConvertedEntryByEntry) {
  pbrpc::ReaddirResponse source;
  pbrpc::DirectoryEntry* first = source.add_entries();
  first->set_name("a");
  *first->mutable_stbuf() = ObsoleteStat();
  first->set_snapshot_version(4);
  first->set_attr_access_denied(true);
  // An entry without a stat must stay without one, and its unset snapshot version must not turn
  // into an explicit 0.
  source.add_entries()->set_name("b");

  pbrpc::ReaddirResponse target;
  CopyAndMaybeConvertToNewStat(source.entries(), target.mutable_entries());

  ASSERT_EQ(target.entries_size(), 2);
  EXPECT_EQ(target.entries(0).name(), "a");
  EXPECT_EQ(target.entries(0).snapshot_version(), 4);
  EXPECT_EQ(target.entries(0).stbuf().file_id(), 42);
  EXPECT_FALSE(target.entries(0).has_attr_access_denied());
  EXPECT_EQ(target.entries(1).name(), "b");
  EXPECT_FALSE(target.entries(1).has_stbuf());
  EXPECT_FALSE(target.entries(1).has_snapshot_version());

  // An empty source is accepted and adds nothing.
  pbrpc::ReaddirResponse empty;
  pbrpc::ReaddirResponse untouched;
  CopyAndMaybeConvertToNewStat(empty.entries(), untouched.mutable_entries());
  EXPECT_EQ(untouched.entries_size(), 0);
}

TEST(CopyAndMaybeConvertToNewStatTest, NonEmptyTargetIsAProgrammingError) {
  pbrpc::ReaddirResponse source;
  source.add_entries()->set_name("a");
  pbrpc::ReaddirResponse target;
  target.add_entries()->set_name("already there");
  // The call aborts, so EXPECT_DEATH runs it in a child process and matches its error output
  // against a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(CopyAndMaybeConvertToNewStat(source.entries(), target.mutable_entries()),
               "Assertion has failed target->empty\\(\\)");
}

// One row of the merge table: the stat's starting values, the response with flags for which fields
// it carries, the write time, and the expected outcome.
struct MergeCase {
  const char* label;
  int64_t stat_epoch;
  int64_t stat_size;
  bool has_size;
  bool has_epoch;
  int64_t response_epoch;
  int64_t response_size;
  int64_t mtime_ns;
  int64_t expected_size;
  int64_t expected_epoch;
  int64_t expected_mtime_s;
  int64_t expected_allocated;
};

// The response's size wins with a higher epoch, or with an equal epoch and a size at least as
// large; its allocated bytes then come along. Epoch 2 with size 10 therefore beats epoch 1 with
// size 100. When the stat's size is kept, the mtime is still taken. It is not compared with the
// old one: 3000000000 ns turns 7 into 3. An mtime of 0 leaves the 7, and a response lacking size
// or epoch changes nothing, not even the mtime.
TEST(MergeWriteResponseIntoStatTest, EpochsAndSizesDecideWhichSizeWins) {
  // The stat starts with mtime_s 7 and 11 allocated bytes; the response carries 77.
  const MergeCase cases[] = {
      {"equal epochs, larger response", 1, 50, true, true, 1, 100, 0, 100, 1, 7, 77},
      {"equal epochs, equal sizes", 1, 50, true, true, 1, 50, 0, 50, 1, 7, 77},
      {"equal epochs, smaller response keeps size, takes mtime", 1, 100, true, true, 1, 50,
       3000000000, 100, 1, 3, 11},
      {"newer response epoch wins with a smaller size", 1, 100, true, true, 2, 10, 0, 10, 2, 7, 77},
      {"newer stat epoch keeps size, takes mtime", 3, 100, true, true, 2, 500, 4000000000, 100, 3,
       4, 11},
      {"no truncate epoch changes nothing", 1, 50, true, false, 0, 100, 9000000000, 50, 1, 7, 11},
      {"no size changes nothing", 1, 50, false, true, 5, 0, 9000000000, 50, 1, 7, 11},
      {"mtime one ns short of a second truncates", 1, 50, true, true, 1, 50, 5999999999, 50, 1, 5,
       77},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.label);
    pbrpc::Stat stat;
    stat.mutable_posix_attrs()->set_size(c.stat_size);
    stat.mutable_posix_attrs()->set_mtime_s(7);
    stat.mutable_posix_attrs()->set_allocated_bytes(11);
    stat.mutable_system_attrs()->set_truncate_epoch(c.stat_epoch);
    pbrpc::OSDWriteResponse response;
    // Left unset instead of set to 0, because the merge depends on whether the field is present.
    if (c.has_size) {
      response.set_size_in_bytes(c.response_size);
    }
    if (c.has_epoch) {
      response.set_truncate_epoch(c.response_epoch);
    }
    // Sent in all cases, so an expected 11 proves that the response's allocation was ignored and
    // 77 that it was taken.
    response.set_allocated_size_in_bytes(77);

    MergeWriteResponseIntoStat(response, c.mtime_ns, "volume", &stat);

    EXPECT_EQ(stat.posix_attrs().size(), c.expected_size);
    EXPECT_EQ(stat.system_attrs().truncate_epoch(), c.expected_epoch);
    EXPECT_EQ(stat.posix_attrs().mtime_s(), c.expected_mtime_s);
    EXPECT_EQ(stat.posix_attrs().allocated_bytes(), c.expected_allocated);
  }
}

TEST(MergeWriteResponseIntoStatTest, IncompleteStatFailsTheOperationWithEio) {
  pbrpc::OSDWriteResponse response;
  response.set_size_in_bytes(1);
  response.set_truncate_epoch(1);
  pbrpc::Stat without_system;
  without_system.set_file_id(12);
  // Calling the mutable accessor is enough to make the group present, though empty, so only the
  // system attributes are missing here.
  without_system.mutable_posix_attrs();
  pbrpc::Stat without_posix;
  without_posix.mutable_system_attrs();

  for (pbrpc::Stat* stat : {&without_system, &without_posix}) {
    try {
      MergeWriteResponseIntoStat(response, 0, "vol-uuid", stat);
      // Does not end the test, so the second stat is still tried if the first one fails to throw.
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EIO);
      // Only this part of the message is matched, since the text of the stat that follows differs
      // between the two cases.
      EXPECT_NE(std::string(e.what()).find("stat is missing attributes, volume_uuid: vol-uuid "
                                           "stat: "),
                std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace norvane
