/*
 * Exercises the rewrites that tie an ACL to a file's mode: dropping the entries that a mode stands
 * for, putting a new mode into an existing ACL, pulling out the named entries, and showing the
 * mask in the group bits of a stat result. The first three change the ACL in place, so each check
 * describes the same message that was passed in.
 */
#include "client/acls/mode_acl_rewrites.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/acls/acl_model.h"
#include "metadata/GlobalTypes.pb.h"
#include "test/client/acls/acl_test_helpers.h"

namespace norvane::testing {
namespace {

using Lines = std::vector<std::string>;

// Mode 0604 produces three ALLOW entries and a GROUP@ DENY, of which the DENY alone survives. The
// principal has to match as a whole, so EVERYONE@ANONYMOUS is not taken for EVERYONE@.
TEST(ModeAclRewritesTest, RemoveSpecialAllowEntriesKeepsDeniesAndNamedEntries) {
  pbrpc::AccessControlList acl;
  CreateAclFromMode(0100604, &acl);
  acl.set_posix_access_mask(0x120089);
  RemoveSpecialAllowEntries(&acl);
  EXPECT_EQ(Describe(acl), (Lines{"GROUP@ DENY 0x9 flags 64", "access_mask 0x120089"}));

  auto named = MakeAcl({{"OWNER@", false, 0, 1},
                        {"alice", false, 0, 1},
                        {"OWNER@", true, 0, 2},
                        {"EVERYONE@ANONYMOUS", false, 0, 1},
                        {"EVERYONE@", false, 64, 1}});
  RemoveSpecialAllowEntries(&named);
  EXPECT_EQ(Describe(named), (Lines{"alice ALLOW 0x1 flags 0", "OWNER@ DENY 0x2 flags 0",
                                    "EVERYONE@ANONYMOUS ALLOW 0x1 flags 0"}));
}

TEST(ModeAclRewritesTest, ApplyModeToAclReplacesTheModePermissionsAndKeepsTheRest) {
  auto acl = MakeAcl({{"OWNER@", false, 0, 0x1E019F},
                      {"user1", false, 0, 0x1200BF},
                      {"EVERYONE@", false, 64, 0x120089},
                      {"user1", true, 0, 0x1},
                      {"staff", false, 11 | 64, 0x1200A9}});
  // Mode 0640 takes read from EVERYONE@ and adds a GROUP@ entry. The owner lacks 0x20, which user1
  // has, and is denied it. The DENY of user1 disappears: it follows the ALLOW that already grants
  // 0x1. The new mask 0x1200BF is the union of user1 and GROUP@.
  ApplyModeToAcl(0100640, &acl);
  EXPECT_EQ(Describe(acl), (Lines{"OWNER@ DENY 0x20 flags -", "OWNER@ ALLOW 0x1E019F flags -",
                                  "user1 ALLOW 0x1200BF flags 0", "GROUP@ ALLOW 0x120089 flags 64",
                                  "EVERYONE@ ALLOW 0x120080 flags 64",
                                  "staff ALLOW 0x1200A9 flags 75", "access_mask 0x1200BF"}));

  // WRITE_ACL is beyond the mode bits: an old grant to EVERYONE@ stays (the owner has it anyway),
  // and the group is denied it.
  auto write_acl = MakeAcl({{"EVERYONE@", false, 64, 0x120089 | 0x40000}});
  // This mask is gone from the result, which has no named entries for it to limit.
  write_acl.set_posix_access_mask(0x120089);
  ApplyModeToAcl(0100600, &write_acl);
  EXPECT_EQ(Describe(write_acl),
            (Lines{"OWNER@ ALLOW 0x1E019F flags -", "GROUP@ ALLOW 0x120080 flags 64",
                   "GROUP@ DENY 0x40000 flags 64", "EVERYONE@ ALLOW 0x160080 flags 64"}));
}

TEST(ModeAclRewritesTest, ExtractNamedAclEntriesLimitsByTheMaskAndSplitsInheritableOnes) {
  auto masked = MakeAcl({{"OWNER@", false, 0, 0x1E019F}, {"user1", false, 0, 0x1200BF}});
  masked.set_posix_access_mask(0x120089);
  ExtractNamedAclEntries(&masked);
  EXPECT_EQ(Describe(masked), (Lines{"user1 ALLOW 0x120089 flags 0", "access_mask 0x120089"}));

  auto inheritable = MakeAcl({{"user2", false, 3, 0x1200A9},
                              {"user3", false, 4, 0x1200A9},
                              {"user4", false, 8, 0x1200A9},
                              {"EVERYONE@ANONYMOUS", false, 0, 0x1},
                              {"staff", false, 64, 0x120089},
                              {"GROUP@", false, 64, 0x1200BF}});
  // An entry with flags 3 is split into an access copy with flags 0 and an inherit-only copy with
  // 11 (3 | 8). GROUP@ is dropped but still counts: user2 is denied 0x16, the bits of 0x1200BF
  // that 0x1200A9 lacks. user3, with flag 4 alone, reaches neither part.
  ExtractNamedAclEntries(&inheritable);
  EXPECT_EQ(Describe(inheritable),
            (Lines{"user2 DENY 0x16 flags -", "user2 ALLOW 0x1200A9 flags 0",
                   "staff ALLOW 0x120089 flags 64", "EVERYONE@ANONYMOUS ALLOW 0x1 flags 0",
                   "user2 ALLOW 0x1200A9 flags 11", "user4 ALLOW 0x1200A9 flags 8"}));
}

TEST(ModeAclRewritesTest, ApplyAclMaskToModeShowsTheMaskInTheGroupBits) {
  const struct {
    mode_t mode;
    bool with_mask;
    int32_t mask;
    mode_t expected;
  } cases[] = {
      {0100664, true, 0x1200A9, 0100654},
      {040770, true, 0x12009F, 040740},  // write needs DELETE_CHILD on a directory
      {040700, true, 0x1200FF, 040770},
      {0100664, false, 0, 0100664},
      {0100604, true, 0x0, 0100604},
  };
  for (const auto& c : cases) {
    struct stat st {};
    st.st_mode = c.mode;
    pbrpc::AccessControlList acl;
    // An absent mask and a mask of 0 are different inputs: without the field the mode stays as it
    // is, while a mask that is set replaces the group bits, as 0x1200A9 (r-x) turns 0664 into
    // 0654.
    if (c.with_mask) acl.set_posix_access_mask(c.mask);
    ApplyAclMaskToMode(&st, acl);
    EXPECT_EQ(st.st_mode, c.expected) << std::oct << c.mode;
  }
}

}  // namespace
}  // namespace norvane::testing
