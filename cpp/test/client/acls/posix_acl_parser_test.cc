/*
 * Checks the conversion between Linux POSIX ACL attribute values, written as hex bytes, and the
 * ACL message, in both directions and down to exact bytes, entries, sizes and errno values. The
 * tests parse a value or build an ACL by hand, compare its entries as text through Describe, and
 * turn one part, access or default, back into bytes. The fixture supplies the cache that
 * translates between numeric ids and names and also records the names looked up. The last test
 * captures log output to tell apart failures that an errno alone would not.
 */
#include "client/acls/posix_acl_parser.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "client/acls/acl_canonicalizer.h"
#include "client/acls/acl_model.h"
#include "metadata/GlobalTypes.pb.h"
#include "test/client/acls/acl_test_helpers.h"
#include "test/client/log/logged_messages.h"

namespace norvane::testing {
namespace {

using Lines = std::vector<std::string>;

// user_obj rw-, uid 1000 rwx, group_obj r--, mask r-x, other r--.
const std::string kAccessValue = FromHex(
    "02000000 01000600FFFFFFFF 02000700E8030000 04000400FFFFFFFF 10000500FFFFFFFF "
    "20000400FFFFFFFF");
// user_obj rwx, group_obj r-x, gid 50 rwx, other ---.
const std::string kDefaultValue =
    FromHex("02000000 01000700FFFFFFFF 04000500FFFFFFFF 0800070032000000 20000000FFFFFFFF");

class PosixAclParserTest : public ::testing::Test {
 protected:
  // Names for the ids in the value come from cache_, so the expected principals depend on the
  // users and groups listed there.
  int ParseAccess(const std::string& value, pbrpc::AccessControlList* acl, bool directory = false) {
    return ParsePosixAccessAclXattr(acl, value.data(), value.size(), directory, &cache_);
  }
  // The value of one part, or the negative errno as text.
  std::string Convert(const pbrpc::AccessControlList& acl, int32_t part, bool directory = false,
                      const std::string& domain = "vol1") {
    // 256 bytes hold the 4-byte header and up to 31 entries of 8 bytes (4 + 31 * 8 = 252), more
    // than these tests write. Giving a failure as text lets one EXPECT_EQ check either the bytes
    // or the error; the sign is dropped, so -ENODATA becomes "errno " followed by ENODATA.
    std::string buffer(256, '\0');
    const int length = ConvertAclToPosixXattr(acl, part, buffer.data(), buffer.size(), directory,
                                              &cache_, "uuid:7", domain);
    if (length < 0) return "errno " + std::to_string(-length);
    return buffer.substr(0, static_cast<size_t>(length));
  }

  // Uids 1000 and 1002 share the name user1, which the merging test relies on. On the way back
  // user1 has to become uid 1000, or the round trip of kAccessValue would not match.
  MapCredentialsCache cache_{{{1000, "user1"}, {1001, "user2"}, {1002, "user1"}}, {{50, "staff"}}};
};

TEST_F(PosixAclParserTest, AccessValueDecodesToCanonicalEntriesAndConvertsBack) {
  pbrpc::AccessControlList acl;
  ASSERT_EQ(ParseAccess(kAccessValue, &acl), 0);
  // The owner's rw- lacks execute, bit 0x20, and that bit appears as a DENY ahead of the ALLOW.
  // The other masks differ in the same bit: r-- is 0x120089 and r-x is 0x1200A9. Flag 64 marks the
  // group and everyone entries; the named user has none.
  EXPECT_EQ(Describe(acl), (Lines{"OWNER@ DENY 0x20 flags 0", "OWNER@ ALLOW 0x1E019F flags 0",
                                  "user1 ALLOW 0x1200BF flags 0", "GROUP@ ALLOW 0x120089 flags 64",
                                  "EVERYONE@ ALLOW 0x120089 flags 64", "access_mask 0x1200A9"}));
  // The mask comes from the stored mask, not from the union of the group class (rwx).
  EXPECT_EQ(Convert(acl, kPosixAclAccessPart), kAccessValue);
  // Header plus five entries: 4 + 5 * 8 = 44. The size query has to agree with the bytes written,
  // since a caller sizes its buffer by it.
  EXPECT_EQ(GetPosixAclXattrSize(acl, kPosixAclAccessPart, &cache_, "vol1"), 44);
}

TEST_F(PosixAclParserTest, DefaultValueDecodesWithInheritanceFlagsAndConvertsBack) {
  pbrpc::AccessControlList acl;
  ASSERT_EQ(
      ParsePosixDefaultAclXattr(&acl, kDefaultValue.data(), kDefaultValue.size(), true, &cache_),
      0);
  // Flags 11 are 1 + 2 + 8: inherited by files, inherited by directories, and inherit-only. Group
  // and everyone entries add 64, giving 75. The owner has rwx here, so no DENY precedes its ALLOW.
  EXPECT_EQ(Describe(acl),
            (Lines{"OWNER@ ALLOW 0x1E01FF flags 11", "GROUP@ ALLOW 0x1200A9 flags 75",
                   "staff ALLOW 0x1200FF flags 75", "EVERYONE@ ALLOW 0x120080 flags 75"}));
  // Without a stored mask the union of the group class becomes the mask entry (rwx).
  EXPECT_EQ(Convert(acl, kPosixAclDefaultPart, true),
            FromHex("02000000 01000700FFFFFFFF 04000500FFFFFFFF 0800070032000000 "
                    "10000700FFFFFFFF 20000000FFFFFFFF"));
  // Inherit-only entries do not apply to the directory itself, so the access part is empty and
  // reported as absent, not as malformed.
  EXPECT_EQ(Convert(acl, kPosixAclAccessPart, true), "errno " + std::to_string(ENODATA));
}

TEST_F(PosixAclParserTest, MalformedValuesAreRefused) {
  // Each value breaks one rule. 13 bytes are a header, one entry and a stray byte; cutting at 36
  // drops the last 8-byte entry, ACL_OTHER. The version and uid cases put new leading bytes before
  // kAccessValue without its header, so the entries that follow are complete and only the changed
  // part can cause the refusal.
  const struct {
    const char* why;
    std::string value;
    int expected;
  } cases[] = {
      {"3 bytes", FromHex("020000"), -EINVAL},
      {"13 bytes", kAccessValue.substr(0, 13), -EINVAL},
      {"version 1", FromHex("01000000") + kAccessValue.substr(4), -EOPNOTSUPP},
      {"only ACL_USER_OBJ", FromHex("02000000 01000600FFFFFFFF"), -EINVAL},
      {"no ACL_OTHER", kAccessValue.substr(0, 36), -EINVAL},
      {"ACL_USER for uid 0xFFFFFFFF", FromHex("02000000 02000700FFFFFFFF") + kAccessValue.substr(4),
       -EINVAL},
  };
  for (const auto& c : cases) {
    pbrpc::AccessControlList acl;
    EXPECT_EQ(ParseAccess(c.value, &acl), c.expected) << c.why;
  }
  // Four bytes are accepted whatever they hold, and add nothing.
  pbrpc::AccessControlList acl;
  EXPECT_EQ(ParseAccess(FromHex("07000000"), &acl), 0);
  EXPECT_EQ(acl.entries_size(), 0);
  EXPECT_FALSE(acl.has_posix_access_mask());
  // Without a cache, ids cannot be named.
  EXPECT_EQ(
      ParsePosixAccessAclXattr(&acl, kAccessValue.data(), kAccessValue.size(), false, nullptr),
      -EINVAL);
}

TEST_F(PosixAclParserTest, UnknownTagsAreIgnoredAndIdsOfOneNameMerge) {
  // uids 1000 and 1002 are both user1: one named user with the later perm (r--).
  const std::string value = FromHex(
      "02000000 01000600FFFFFFFF 02000700E8030000 40000700FFFFFFFF 02000400EA030000 "
      "04000400FFFFFFFF 10000400FFFFFFFF 20000400FFFFFFFF");
  pbrpc::AccessControlList acl;
  ASSERT_EQ(ParseAccess(value, &acl), 0);
  // Seven stored entries become five plus the mask. The owner's DENY of execute is there although
  // none of the remaining ALLOW entries grants execute.
  EXPECT_EQ(Describe(acl), (Lines{"OWNER@ DENY 0x20 flags 0", "OWNER@ ALLOW 0x1E019F flags 0",
                                  "user1 ALLOW 0x120089 flags 0", "GROUP@ ALLOW 0x120089 flags 64",
                                  "EVERYONE@ ALLOW 0x120089 flags 64", "access_mask 0x120089"}));
}

TEST_F(PosixAclParserTest, AclsTheModeHoldsHaveNoAccessAttribute) {
  pbrpc::AccessControlList from_mode;
  // A regular file with rw-r--r--: the three owning entries say no more than the mode bits, so
  // there is nothing to store in an attribute.
  CreateAclFromMode(0100644, &from_mode);
  EXPECT_EQ(Convert(from_mode, kPosixAclAccessPart), "errno " + std::to_string(ENODATA));
  EXPECT_EQ(GetPosixAclXattrSize(from_mode, kPosixAclAccessPart, &cache_, ""), -ENODATA);
  // Neither inheritable entries nor a default mask: no default attribute either.
  EXPECT_EQ(Convert(from_mode, kPosixAclDefaultPart, true), "errno " + std::to_string(ENODATA));
  EXPECT_EQ(Convert(MakeAcl({}), kPosixAclAccessPart), "errno " + std::to_string(ENODATA));
  // The default part of three entries is a value of its own.
  const auto inherited = MakeAcl({{"OWNER@", false, 11, 0x1E01FF},
                                  {"GROUP@", false, 75, 0x1200A9},
                                  {"EVERYONE@", false, 75, 0x120080}});
  // 0x120080 grants none of read, write and execute, hence the zero permission of the last entry.
  // With no named user or group, no mask entry is added, unlike in the default value with staff.
  EXPECT_EQ(Convert(inherited, kPosixAclDefaultPart, true),
            FromHex("02000000 01000700FFFFFFFF 04000500FFFFFFFF 20000000FFFFFFFF"));
}

TEST_F(PosixAclParserTest, DefaultPartIsCompletedFromTheAccessEntries) {
  // Only OWNER@ is inheritable: GROUP@ and EVERYONE@ of the access part stand in for theirs.
  const auto acl = MakeAcl({{"OWNER@", false, 0, 0x1E019F},
                            {"GROUP@", false, 64, 0x120080},
                            {"GROUP@", false, 64, 0x120089},
                            {"OWNER@", false, 3, 0x1E01FF}});
  // The two GROUP@ entries are merged into one: 0x120080 | 0x120089 = 0x120089. The added entry
  // gets flags 75, which are 64 plus the inherit flags 11, so it joins the default part without
  // changing access to the directory itself.
  EXPECT_EQ(Describe(CompleteDefaultAcl(acl)),
            (Lines{"OWNER@ ALLOW 0x1E019F flags 0", "GROUP@ ALLOW 0x120080 flags 64",
                   "GROUP@ ALLOW 0x120089 flags 64", "OWNER@ ALLOW 0x1E01FF flags 3",
                   "GROUP@ ALLOW 0x120089 flags 75"}));
  // EVERYONE@ has nothing to merge: the default part lacks ACL_OTHER and cannot be written.
  EXPECT_EQ(Convert(acl, kPosixAclDefaultPart, true), "errno " + std::to_string(EINVAL));
  // Nothing inheritable: nothing added.
  const auto access_only = MakeAcl({{"OWNER@", false, 0, 0x1E019F}});
  EXPECT_EQ(CompleteDefaultAcl(access_only).entries_size(), 1);
}

TEST_F(PosixAclParserTest, PartsWithoutTheOwningEntriesAreRefused) {
  // A named user and a mask, but no ACL_GROUP_OBJ and ACL_OTHER: the kernel would refuse it.
  auto acl = MakeAcl({{"OWNER@", false, 0, 0x1E019F}, {"user1", false, 0, 0x1200BF}});
  acl.set_posix_access_mask(0x1200BF);
  EXPECT_EQ(Convert(acl, kPosixAclAccessPart), "errno " + std::to_string(EINVAL));
  // The refusal does not depend on a stored mask. An ACL with some entries but not the owning ones
  // gives EINVAL, while an empty ACL gives ENODATA.
  const auto only_user = MakeAcl({{"user1", false, 0, 0x1200BF}});
  EXPECT_EQ(Convert(only_user, kPosixAclAccessPart), "errno " + std::to_string(EINVAL));
}

TEST_F(PosixAclParserTest, UserPrincipalsLoseTheVolumeDomainGroupsNever) {
  // Entries for the special principals, among them EVERYONE@ANONYMOUS, and the user1 entry that is
  // not an ALLOW must cause no lookup. Only user2 and staff, in entry order, may show up in the
  // recorded names.
  const auto acl = MakeAcl({{"OWNER@", false, 0, 0x1E019F},
                            {"user2@vol1", false, 0, 0x120089},
                            {"staff@vol1", false, 64, 0x120089},
                            {"GROUP@", false, 64, 0x120089},
                            {"EVERYONE@", false, 64, 0x120089},
                            {"EVERYONE@ANONYMOUS", false, 64, 0x1200BF},
                            {"user1", true, 0, 0x2}});
  cache_.looked_up_names.clear();
  EXPECT_GT(GetPosixAclXattrSize(acl, kPosixAclAccessPart, &cache_, "vol1"), 0);
  EXPECT_EQ(cache_.looked_up_names, (Lines{"user2", "staff@vol1"}));
  // Cleared between the calls so that each comparison sees the names of one call only. With
  // another volume domain the suffix of user2@vol1 is foreign and stays.
  cache_.looked_up_names.clear();
  EXPECT_GT(GetPosixAclXattrSize(acl, kPosixAclAccessPart, &cache_, "vol2"), 0);
  EXPECT_EQ(cache_.looked_up_names, (Lines{"user2@vol1", "staff@vol1"}));
}

TEST_F(PosixAclParserTest, ShortBuffersAndNonPropagatingEntriesAreLoggedErrors) {
  pbrpc::AccessControlList acl;
  ASSERT_EQ(ParseAccess(kAccessValue, &acl), 0);
  LoggedMessages logged;
  // One byte less than the 44 needed. The filler shows that a refused conversion leaves the buffer
  // as it was, with no partial value in it.
  std::string buffer(43, '#');
  EXPECT_EQ(ConvertAclToPosixXattr(acl, kPosixAclAccessPart, buffer.data(), buffer.size(), false,
                                   &cache_, "uuid:7", "vol1"),
            -ERANGE);
  EXPECT_EQ(buffer, std::string(43, '#'));

  // Flag 4 stops inheritance after one level, which a POSIX default ACL cannot express. This ACL
  // also lacks GROUP@ and EVERYONE@, which alone would give EINVAL, so the log line checked below
  // is what identifies the flags as the cause.
  const auto no_propagate = MakeAcl({{"OWNER@", false, 11 | 4, 0x1E01FF}});
  EXPECT_EQ(Convert(no_propagate, kPosixAclDefaultPart, true), "errno " + std::to_string(EINVAL));

  const Lines lines = logged.GetWithLevels();
  // Compares whole lines, including the level prefix, but tolerates other messages logged in
  // between.
  auto contains = [&lines](const std::string& text) {
    for (const std::string& line : lines) {
      if (line == text) return true;
    }
    return false;
  };
  EXPECT_TRUE(
      contains("E Cannot convert ACL of uuid:7 to POSIX due to insufficient buffer "
               "size. This can happen if the ACL was modified concurrently."));
  EXPECT_TRUE(contains("E Cannot convert ACL of uuid:7 to POSIX: ACL has non-convertable flags."));
}

}  // namespace
}  // namespace norvane::testing
