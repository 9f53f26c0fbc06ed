/*
 * Reduces ACLs to their canonical form and compares the result, as the text lines of Describe,
 * with what is expected. A table covers sources that change on the way. POSIX values and mode bits
 * then supply ACLs that must come out just as they went in. The remaining tests cover the variant
 * that keeps stored masks and the functions that copy one part of an ACL.
 */
#include "client/acls/acl_canonicalizer.h"

#include <gtest/gtest.h>

#include "client/acls/acl_model.h"
#include "client/acls/posix_acl_parser.h"
#include "metadata/GlobalTypes.pb.h"
#include "test/client/acls/acl_test_helpers.h"

namespace norvane::testing {
namespace {

using Lines = std::vector<std::string>;

Lines Canonical(const pbrpc::AccessControlList& source, bool directory) {
  pbrpc::AccessControlList destination;
  CanonicalizeAcl(source, &destination, directory);
  return Describe(destination);
}

TEST(CanonicalizeAclTest, EntriesAreMergedPerPrincipalInTheFixedOrder) {
  const struct {
    const char* why;
    pbrpc::AccessControlList source;
    bool directory;
    // DENY lines are computed, not copied. With GROUP@ at 0x1200A9, OWNER@ at 0x1E0180 lacks 0x29
    // and is denied it first. For alice, the earlier DENY 0x2 cuts 0x1200BF to 0x1200BD, so OWNER@
    // is denied 0x3D. The access_mask line comes with a named user and is the union of that entry
    // and GROUP@.
    Lines expected;
  } cases[] = {
      {"empty source",
       MakeAcl({}),
       false,
       {"OWNER@ ALLOW 0x1E0180 flags 0", "GROUP@ ALLOW 0x120080 flags 64",
        "EVERYONE@ ALLOW 0x120080 flags 64"}},
      {"the owner does not get what only the group has",
       MakeAcl({{"GROUP@", false, 64, 0x1200A9}}),
       false,
       {"OWNER@ DENY 0x29 flags 0", "OWNER@ ALLOW 0x1E0180 flags 0",
        "GROUP@ ALLOW 0x1200A9 flags 64", "EVERYONE@ ALLOW 0x120080 flags 64"}},
      {"no DENY for a user when nobody else may write",
       MakeAcl({{"EVERYONE@", false, 0, 0x1200A9},
                {"user1", true, 0, 0x2},
                {"OWNER@", false, 0, 0x1E019F}}),
       false,
       {"OWNER@ ALLOW 0x1E01BF flags 0", "user1 ALLOW 0x1200A9 flags 0",
        "GROUP@ ALLOW 0x1200A9 flags 64", "EVERYONE@ ALLOW 0x1200A9 flags 64",
        "access_mask 0x1200A9"}},
      {"pass-through principals follow the access part",
       MakeAcl({{"EVERYONE@ANONYMOUS", false, 0, 0x120089}}),
       false,
       {"OWNER@ ALLOW 0x1E0180 flags 0", "GROUP@ ALLOW 0x120080 flags 64",
        "EVERYONE@ ALLOW 0x120080 flags 64", "EVERYONE@ANONYMOUS ALLOW 0x120089 flags 0"}},
      {"inheritable entries reach both parts of a directory",
       MakeAcl({{"OWNER@", false, 3, 0x1E01FF}}),
       true,
       {"OWNER@ ALLOW 0x1E01FF flags 0", "GROUP@ ALLOW 0x120080 flags 64",
        "EVERYONE@ ALLOW 0x120080 flags 64", "OWNER@ ALLOW 0x1E01FF flags 11"}},
      {"a non-directory has no default part",
       MakeAcl({{"OWNER@", false, 3, 0x1E01FF}}),
       false,
       {"OWNER@ ALLOW 0x1E01FF flags 0", "GROUP@ ALLOW 0x120080 flags 64",
        "EVERYONE@ ALLOW 0x120080 flags 64"}},
      {"INHERIT_ONLY alone reaches no part",
       MakeAcl({{"OWNER@", false, 8, 0x1E01FF}}),
       true,
       {"OWNER@ ALLOW 0x1E0180 flags 0", "GROUP@ ALLOW 0x120080 flags 64",
        "EVERYONE@ ALLOW 0x120080 flags 64"}},
      {"an earlier DENY of EVERYONE@ holds against later grants; nobody else may write",
       MakeAcl({{"EVERYONE@", true, 64, 0x2}, {"alice", false, 0, 0x1200BF}}),
       false,
       {"OWNER@ DENY 0x3D flags 0", "OWNER@ ALLOW 0x1E0180 flags 0", "alice ALLOW 0x1200BD flags 0",
        "GROUP@ ALLOW 0x120080 flags 64", "EVERYONE@ ALLOW 0x120080 flags 64",
        "access_mask 0x1200BD"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Canonical(c.source, c.directory), c.expected) << c.why;
  }
}

TEST(CanonicalizeAclTest, CanonicalInputsStayAsTheyAre) {
  MapCredentialsCache cache({{1000, "user1"}, {1001, "user2"}}, {{50, "staff"}});
  // After the version word 2, an entry takes eight little-endian bytes: tag, permissions, id
  // (E8030000 is 1000). The mask entry, tag 0x10, holds 7, the union of 7, 4, 4 and 6; a change to
  // the group class must keep it so.
  const std::string access = FromHex(
      "02000000 01000600FFFFFFFF 02000700E8030000 02000400E9030000 04000400FFFFFFFF "
      "08000600 32000000 10000700FFFFFFFF 20000000FFFFFFFF");
  const std::string inherited = FromHex(
      "02000000 01000700FFFFFFFF 04000500FFFFFFFF 0800070032000000 10000700FFFFFFFF "
      "20000100FFFFFFFF");
  for (bool directory : {false, true}) {
    pbrpc::AccessControlList parsed;
    ASSERT_EQ(ParsePosixAccessAclXattr(&parsed, access.data(), access.size(), directory, &cache),
              0);
    if (directory) {
      ASSERT_EQ(
          ParsePosixDefaultAclXattr(&parsed, inherited.data(), inherited.size(), directory, &cache),
          0);
    }
    pbrpc::AccessControlList canonical;
    CanonicalizeAcl(parsed, &canonical, directory);
    // The masks become the union of the group class, which the values' masks equal.
    EXPECT_EQ(Describe(canonical), Describe(parsed)) << directory;
  }
  // Some modes give a class less than a later one, which needs DENY entries: 0100604 denies the
  // group 0x9. The directory argument is taken from the file-type bits, because it decides whether
  // write includes DELETE_CHILD.
  for (int32_t mode : {0100644, 0100604, 040077, 040755, 0100000, 0100070, 040107}) {
    pbrpc::AccessControlList from_mode;
    CreateAclFromMode(mode, &from_mode);
    EXPECT_EQ(Canonical(from_mode, (mode & 0xF000) == 0x4000), Describe(from_mode))
        << std::oct << mode;
  }
}

TEST(CanonicalizeAclTest, KeepingMasksAppliesTheStoredMasks) {
  auto source = MakeAcl({{"user1", false, 0, 0x1200BF}});
  // Narrower than the entry on purpose: 0x1200BF & 0x120089 leaves 0x120089. A mask recomputed
  // from the entries would be 0x1200BF and would take nothing from user1.
  source.set_posix_access_mask(0x120089);
  pbrpc::AccessControlList destination;
  CanonicalizeAclKeepingMasks(source, &destination, false);
  const Lines lines = Describe(destination);
  // This has to stop the test, since lines[5] would be out of range in a shorter result.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], "user1 ALLOW 0x120089 flags 0");
  EXPECT_EQ(lines[5], "access_mask 0x120089");
}

// The flags choose the part. Entry b, with flags 3, is inheritable but lacks INHERIT_ONLY (8), so
// it lands in neither copy; c, with 11, has both and goes to the inherit-only one. Bit 0x100 does
// not keep e out of the access part.
TEST(CanonicalizeAclTest, CopiesSelectOnePartAndItsMask) {
  auto source = MakeAcl({{"a", false, 0, 1},
                         {"b", false, 3, 1},
                         {"c", false, 11, 1},
                         {"d", false, 8, 1},
                         {"e", false, 0x100, 1}});
  source.set_posix_access_mask(0x120089);
  source.set_posix_default_mask(0x1200A9);
  pbrpc::AccessControlList access;
  CopyAccessEntries(&access, source);
  EXPECT_EQ(Describe(access),
            (Lines{"a ALLOW 0x1 flags 0", "e ALLOW 0x1 flags 256", "access_mask 0x120089"}));
  pbrpc::AccessControlList inherit_only;
  CopyInheritOnlyEntries(&inherit_only, source);
  EXPECT_EQ(Describe(inherit_only),
            (Lines{"c ALLOW 0x1 flags 11", "d ALLOW 0x1 flags 8", "default_mask 0x1200A9"}));
}

}  // namespace
}  // namespace norvane::testing
