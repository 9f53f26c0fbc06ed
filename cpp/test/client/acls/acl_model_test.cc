/*
 * Pins down the basic vocabulary that the other ACL tests build on: how mode bits turn into
 * entries, how rwx bits map to permission masks and back, which attribute names count as ACLs, and
 * when the group flag is forced on or off. Expected values are written out as numbers, so a
 * changed bit in the model shows up here directly.
 */
#include "client/acls/acl_model.h"

#include <gtest/gtest.h>

#include "metadata/GlobalTypes.pb.h"
#include "test/client/acls/acl_test_helpers.h"

namespace norvane::testing {
namespace {

using Lines = std::vector<std::string>;

// Read is 0x9, write 0x16 and execute 0x20, added to a base of 0x1E0180 for the owner and 0x120080
// for the others. So 0644 gives the owner 0x1E0180 + 0x1F = 0x1E019F. The owner's DENY stands
// before its ALLOW, the group's after it.
TEST(CreateAclFromModeTest, ModeBitsBecomeOwnerGroupAndEveryoneEntries) {
  const struct {
    int32_t mode;
    Lines expected;
  } cases[] = {
      {0100644,
       {"OWNER@ ALLOW 0x1E019F flags 0", "GROUP@ ALLOW 0x120089 flags 64",
        "EVERYONE@ ALLOW 0x120089 flags 64"}},
      // Others may read and the group may not: the group is denied what others get.
      {0100604,
       {"OWNER@ ALLOW 0x1E019F flags 0", "GROUP@ ALLOW 0x120080 flags 64",
        "GROUP@ DENY 0x9 flags 64", "EVERYONE@ ALLOW 0x120089 flags 64"}},
      // DELETE_CHILD comes with the write bit of a directory.
      {040077,
       {"OWNER@ DENY 0x7F flags 0", "OWNER@ ALLOW 0x1E0180 flags 0",
        "GROUP@ ALLOW 0x1200FF flags 64", "EVERYONE@ ALLOW 0x1200FF flags 64"}},
      {040755,
       {"OWNER@ ALLOW 0x1E01FF flags 0", "GROUP@ ALLOW 0x1200A9 flags 64",
        "EVERYONE@ ALLOW 0x1200A9 flags 64"}},
      {0100000,
       {"OWNER@ ALLOW 0x1E0180 flags 0", "GROUP@ ALLOW 0x120080 flags 64",
        "EVERYONE@ ALLOW 0x120080 flags 64"}},
      // Without file-type bits the mode is a non-directory's: no DELETE_CHILD.
      {0777,
       {"OWNER@ ALLOW 0x1E01BF flags 0", "GROUP@ ALLOW 0x1200BF flags 64",
        "EVERYONE@ ALLOW 0x1200BF flags 64"}},
  };
  for (const auto& c : cases) {
    pbrpc::AccessControlList acl;
    CreateAclFromMode(c.mode, &acl);
    EXPECT_EQ(Describe(acl), c.expected) << std::oct << c.mode;
    for (const auto& entry : acl.entries()) {
      // Describe prints an unset type as ALLOW and unset permissions as 0x0, so field presence has
      // to be checked separately.
      EXPECT_TRUE(entry.has_principal() && entry.has_type() && entry.has_flags() &&
                  entry.has_permissions());
    }
  }
}

TEST(AclModelTest, PosixBitsAndPermissionMasksConvertBothWays) {
  EXPECT_EQ(PosixPermsToAclMask(7, false), 0x3Fu);
  EXPECT_EQ(PosixPermsToAclMask(7, true), 0x7Fu);
  // The conversion yields just the rwx part; the base bits such as 0x120080 are not in it.
  EXPECT_EQ(PosixPermsToAclMask(0, true), 0u);
  // The write bit of a directory needs DELETE_CHILD.
  EXPECT_EQ(AclMaskToPosixPerms(0x12009F, true), 4u);
  // 0x12009F holds read (0x9) and write (0x16) but not 0x40, hence 6 here and 4 for a directory.
  EXPECT_EQ(AclMaskToPosixPerms(0x12009F, false), 6u);
  // Read needs both of its bits.
  EXPECT_EQ(AclMaskToPosixPerms(0x1, false), 0u);
  EXPECT_EQ(AclMaskToPosixPerms(0x20, false), 1u);
  // Going from rwx to a mask and back loses nothing. The other direction can lose bits, as 0x1
  // alone becomes 0 above.
  for (uint32_t perms = 0; perms < 8; ++perms) {
    for (bool directory : {false, true}) {
      EXPECT_EQ(AclMaskToPosixPerms(PosixPermsToAclMask(perms, directory), directory), perms);
    }
  }
}

TEST(AclModelTest, OnlyTheThreeAclAttributeNamesAreAclNames) {
  EXPECT_TRUE(IsAclXattrName("system.nfs4_acl"));
  EXPECT_TRUE(IsAclXattrName("system.posix_acl_access"));
  EXPECT_TRUE(IsAclXattrName("system.posix_acl_default"));
  EXPECT_FALSE(IsAclXattrName("system.nfs4_aclx"));
  EXPECT_FALSE(IsAclXattrName("system.posix_acl_accessx"));
  EXPECT_FALSE(IsAclXattrName("system.POSIX_acl_default"));
  EXPECT_FALSE(IsAclXattrName("system.nfs4_ac"));
  EXPECT_FALSE(IsAclXattrName(""));
}

// OWNER@ loses 64 and keeps its other flags (65 becomes 1), while GROUP@ and EVERYONE@ gain it
// even when the field was absent. For other names the flag tells a group from a user, so alice
// keeps hers and bob's stays absent.
TEST(AclModelTest, GroupFlagIsNormalizedForTheSpecialPrincipalsOnly) {
  auto acl = MakeAcl({{"OWNER@", false, 64 | 1, 1},
                      {"GROUP@", false, 0, 1},
                      {"EVERYONE@", false, -1, 1},
                      {"alice", false, 64, 1},
                      {"bob", false, -1, 1}});
  for (auto& entry : *acl.mutable_entries()) NormalizePrincipalGroupFlag(&entry);
  EXPECT_EQ(Describe(acl), (Lines{"OWNER@ ALLOW 0x1 flags 1", "GROUP@ ALLOW 0x1 flags 64",
                                  "EVERYONE@ ALLOW 0x1 flags 64", "alice ALLOW 0x1 flags 64",
                                  "bob ALLOW 0x1 flags -"}));
  EXPECT_TRUE(IsPassThroughPrincipal("EVERYONE@ANONYMOUS"));
  EXPECT_FALSE(IsPassThroughPrincipal("EVERYONE@"));
  EXPECT_FALSE(IsPassThroughPrincipal("EVERYONE"));
}

}  // namespace
}  // namespace norvane::testing
