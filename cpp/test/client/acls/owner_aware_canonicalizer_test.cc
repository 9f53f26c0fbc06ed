/*
 * Canonicalizes ACLs for a file whose owner is known by name, so that entries for that user and
 * OWNER@ are treated as one principal. The first test covers the plain variant, which folds the
 * named user's rights into OWNER@. The second covers the variant that applies the stored mask and
 * writes the owner under its own name.
 */
#include "client/acls/owner_aware_canonicalizer.h"

#include <gtest/gtest.h>

#include "metadata/GlobalTypes.pb.h"
#include "test/client/acls/acl_test_helpers.h"

namespace norvane::testing {
namespace {

using Lines = std::vector<std::string>;

Lines ForOwner(const pbrpc::AccessControlList& source, bool keep_masks) {
  pbrpc::AccessControlList destination;
  if (keep_masks) {
    CanonicalizeAclForOwnerKeepingMasks(&destination, source, "user1");
  } else {
    CanonicalizeAclForOwner(&destination, source, "user1");
  }
  return Describe(destination);
}

TEST(OwnerAwareCanonicalizerTest, EntriesNamingTheOwnerWidenOwner) {
  const struct {
    const char* why;
    pbrpc::AccessControlList source;
    // For the first case, 0x1E0180 | 0x1200BF gives OWNER@ 0x1E01BF. With flag 64 the same name is
    // a group, so OWNER@ gains nothing and is denied 0x3F instead. An EVERYONE@ line appears in
    // the cases whose source has such an entry.
    Lines expected;
  } cases[] = {
      {"an entry naming the owner",
       MakeAcl({{"user1", false, 0, 0x1200BF}}),
       {"OWNER@ ALLOW 0x1E01BF flags 0", "user1 ALLOW 0x1200BF flags 0",
        "GROUP@ ALLOW 0x120080 flags 64", "access_mask 0x1200BF"}},
      {"EVERYONE@ alone",
       MakeAcl({{"EVERYONE@", false, 0, 0x120089}}),
       {"OWNER@ ALLOW 0x1E0189 flags 0", "GROUP@ ALLOW 0x120089 flags 64",
        "EVERYONE@ ALLOW 0x120089 flags 64"}},
      {"INHERIT_ONLY alone reaches the default part",
       MakeAcl({{"OWNER@", false, 8, 0x1E01FF}}),
       {"OWNER@ ALLOW 0x1E0180 flags 0", "GROUP@ ALLOW 0x120080 flags 64",
        "OWNER@ ALLOW 0x1E01FF flags 11"}},
      {"a later DENY of EVERYONE@ takes READ from every allow",
       MakeAcl({{"EVERYONE@", false, 0, 0x120089},
                {"OWNER@", false, 0, 0x1E019F},
                {"EVERYONE@", true, 0, 0x1}}),
       {"OWNER@ ALLOW 0x1E019E flags 0", "GROUP@ ALLOW 0x120088 flags 64",
        "EVERYONE@ ALLOW 0x120088 flags 64"}},
      {"a group named like the owner is not the owner",
       MakeAcl({{"user1", false, 64, 0x1200BF}}),
       {"OWNER@ DENY 0x3F flags 0", "OWNER@ ALLOW 0x1E0180 flags 0",
        "GROUP@ ALLOW 0x120080 flags 64", "user1 ALLOW 0x1200BF flags 64", "access_mask 0x1200BF"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ForOwner(c.source, false), c.expected) << c.why;
}

TEST(OwnerAwareCanonicalizerTest, KeepingMasksWritesTheOwnerUnderItsName) {
  auto source = MakeAcl({{"OWNER@", false, 0, 0x1E019F}, {"user2", false, 0, 0x1200BF}});
  source.set_posix_access_mask(0x120089);
  // The mask limits user2 to 0x1200BF & 0x120089 = 0x120089 but leaves the owner's 0x1E019F alone.
  // No GROUP@, EVERYONE@ or mask line is written.
  EXPECT_EQ(ForOwner(source, true),
            (Lines{"user1 ALLOW 0x1E019F flags 0", "user2 ALLOW 0x120089 flags 0"}));
  // The owner is denied what a named user is granted and the owner is not.
  auto denied = MakeAcl({{"OWNER@", true, 0, 0x2}, {"user2", false, 0, 0x1200BF}});
  // This mask removes nothing from user2. The DENY grows from the source's 0x2 to 0x3F, the bits
  // of user2 missing from the owner's 0x1E0180.
  denied.set_posix_access_mask(0x1200BF);
  EXPECT_EQ(ForOwner(denied, true),
            (Lines{"user1 DENY 0x3F flags 0", "user1 ALLOW 0x1E0180 flags 0",
                   "user2 ALLOW 0x1200BF flags 0"}));
}

}  // namespace
}  // namespace norvane::testing
