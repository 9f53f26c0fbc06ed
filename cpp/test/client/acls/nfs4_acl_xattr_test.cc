/*
 * Converts ACLs to and from the binary value of the NFSv4 ACL attribute and checks the exact
 * bytes. Encoding is compared with values written in hexadecimal, decoding with the lines of
 * Describe. Malformed values are passed in blocks of their own size, so that a read past the end
 * is noticed. The last test joins both directions and expects canonical ACLs to give the same
 * bytes twice.
 */
#include "client/acls/nfs4_acl_xattr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "client/acls/acl_canonicalizer.h"
#include "metadata/GlobalTypes.pb.h"
#include "test/client/acls/acl_test_helpers.h"

namespace norvane::testing {
namespace {

using Lines = std::vector<std::string>;

// Decodes a copy of exactly the value's bytes: AddressSanitizer reports any read beyond them.
bool ParseExact(const std::string& bytes, pbrpc::AccessControlList* acl) {
  // The block has no terminator or spare room after a non-empty value. An empty value gets one
  // byte of storage, but the length passed on is still 0.
  std::unique_ptr<char[]> exact(new char[bytes.size() + (bytes.empty() ? 1 : 0)]);
  memcpy(exact.get(), bytes.data(), bytes.size());
  return ParseNfs4AclXattr(exact.get(), static_cast<int32_t>(bytes.size()), acl);
}

std::string Encode(const pbrpc::AccessControlList& acl) {
  char* buffer = nullptr;
  size_t size = 0;
  EncodeNfs4AclXattr(&buffer, &acl, &size);
  const std::unique_ptr<char[]> owned(buffer);
  return buffer == nullptr ? "<none>" : std::string(buffer, size);
}

// Big-endian words: count 1, type, flags, permissions and name length, then the name padded to a
// multiple of four, 28 bytes in all. The count is part of the constant, so tests that need another
// count or type cut off the first 4 or 8 bytes.
const std::string kOwnerEntry =
    FromHex("00000001 00000000 00000000 001E019F 00000006") + "OWNER@" + std::string(2, '\0');

TEST(Nfs4AclXattrTest, EncodesXdrWithPaddedPrincipals) {
  const auto acl = MakeAcl({{"OWNER@", false, 0, 0x1E019F}});
  EXPECT_EQ(Encode(acl), kOwnerEntry);
  size_t size = 0;
  ASSERT_TRUE(GetNfs4AclXattrSize(&acl, &size));
  EXPECT_EQ(size, 28u);

  // DENY encodes 1; a type never set is the message's ALLOW and encodes 0.
  pbrpc::AccessControlList types = MakeAcl({{"alice", true, 0, 2}});
  auto* untyped = types.add_entries();
  untyped->set_principal("bob");
  const std::string encoded = Encode(types);
  // The count takes 4 bytes. Each entry has 16 bytes of header plus its padded name: 16 + 8 for
  // alice, 16 + 4 for bob. The second entry therefore starts at 28.
  ASSERT_EQ(encoded.size(), 4u + 24 + 20);
  EXPECT_EQ(encoded.substr(4, 4), FromHex("00000001"));
  EXPECT_EQ(encoded.substr(28, 4), FromHex("00000000"));

  // Entries with an empty principal are left out of the value, though the size counts them.
  const auto with_empty = MakeAcl({{"", false, 0, 1}, {"OWNER@", false, 0, 0x1E019F}});
  EXPECT_EQ(Encode(with_empty), kOwnerEntry);
  ASSERT_TRUE(GetNfs4AclXattrSize(&with_empty, &size));
  // 4 + 16 for the entry without a name + 24 for OWNER@. The size is thus an upper bound here, and
  // the length of the value must be taken from the encoder.
  EXPECT_EQ(size, 44u);

  // No ACL: no size and no buffer.
  EXPECT_FALSE(GetNfs4AclXattrSize(nullptr, &size));
  EXPECT_EQ(size, 0u);
  // Starts as some non-null address, so the check below proves that the encoder resets the
  // pointer.
  char* buffer = reinterpret_cast<char*>(&size);
  EncodeNfs4AclXattr(&buffer, nullptr, &size);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST(Nfs4AclXattrTest, DecodesEntriesAndNormalizesTheGroupFlag) {
  pbrpc::AccessControlList acl;
  // A count of zero is a valid value, unlike a value too short to hold a count.
  ASSERT_TRUE(ParseExact(std::string(4, '\0'), &acl));
  EXPECT_EQ(acl.entries_size(), 0);

  const struct {
    const char* who;
    uint32_t flag;
    const char* expected;
  } cases[] = {
      {"GROUP@", 0x40, "GROUP@ ALLOW 0x120089 flags 64"},
      {"OWNER@", 0x40, "OWNER@ ALLOW 0x120089 flags 0"},
      {"EVERYONE@", 0, "EVERYONE@ ALLOW 0x120089 flags 64"},
      {"alice", 0x43, "alice ALLOW 0x120089 flags 67"},
  };
  for (const auto& c : cases) {
    const std::string who = c.who;
    std::string value = FromHex("00000001 00000000");
    const char flag[4] = {0, 0, 0, static_cast<char>(c.flag)};
    value.append(flag, 4);
    value += FromHex("00120089");
    const char length[4] = {0, 0, 0, static_cast<char>(who.size())};
    value.append(length, 4);
    // The outer remainder turns a padding of 4 into 0 for names whose length is already a multiple
    // of four; alice, with 5 bytes, gets 3.
    value += who + std::string((4 - who.size() % 4) % 4, '\0');
    pbrpc::AccessControlList decoded;
    ASSERT_TRUE(ParseExact(value, &decoded)) << c.who;
    EXPECT_EQ(Describe(decoded), Lines{c.expected});
  }

  // A principal ends at its first zero byte; bytes after the last entry are ignored.
  const std::string who_with_zero = FromHex("00000001 00000001 00000000 00000001 00000009") +
                                    std::string("user1\0xyz", 9) + std::string(3, '\0') + "junk";
  pbrpc::AccessControlList decoded;
  // The stated length 9 covers the bytes after the zero too, so the decoder must skip 9 + 3 bytes
  // although the name it keeps is "user1".
  ASSERT_TRUE(ParseExact(who_with_zero, &decoded));
  EXPECT_EQ(Describe(decoded), Lines{"user1 DENY 0x1 flags 0"});
}

// The two huge lengths aim at the rounding to four: in 32 bits, both 0xFFFFFFFF + 3 and 0xFFFFFFFD
// + 3 round down to 0, so a bounds check made on the padded length would let them pass. Other rows
// claim more entries or bytes than are there.
TEST(Nfs4AclXattrTest, MalformedValuesAreRefusedWithinTheirBytes) {
  const struct {
    const char* why;
    std::string bytes;
  } refused[] = {
      {"empty", ""},
      {"shorter than a count", std::string(3, '\0')},
      {"a count alone", FromHex("00000001")},
      {"count 2 with one entry", FromHex("00000002") + kOwnerEntry.substr(4)},
      {"who length 0xFFFFFFFF", FromHex("00000001 00000000 00000000 00000001 FFFFFFFF") + "ab"},
      {"who length 0xFFFFFFFD", FromHex("00000001 00000000 00000000 00000001 FFFFFFFD") + "abcd"},
      {"principal longer than the rest",
       FromHex("00000001 00000000 00000000 00000001 00000009") + "user1"},
      {"entry type 2", FromHex("00000001 00000002") + kOwnerEntry.substr(8)},
      {"empty principal at the end", FromHex("00000001 00000000 00000000 00000001 00000000")},
      {"truncated header", FromHex("00000001 00000000 00000000")},
  };
  for (const auto& bad : refused) {
    pbrpc::AccessControlList acl;
    EXPECT_FALSE(ParseExact(bad.bytes, &acl)) << bad.why;
  }
  pbrpc::AccessControlList acl;
  // The bytes themselves are valid, so the refusal must come from the negative size, and below
  // from the null destination.
  EXPECT_FALSE(ParseNfs4AclXattr(kOwnerEntry.data(), -1, &acl));
  EXPECT_FALSE(ParseNfs4AclXattr(kOwnerEntry.data(), 28, nullptr));
}

TEST(Nfs4AclXattrTest, CanonicalAclsSurviveEncodeDecodeEncode) {
  const pbrpc::AccessControlList sources[] = {
      MakeAcl({}),
      MakeAcl({{"EVERYONE@", false, 0, 0x1200A9},
               {"user1", true, 0, 0x2},
               {"OWNER@", false, 0, 0x1E019F},
               {"staff", false, 64, 0x1200BF},
               {"EVERYONE@ANONYMOUS", false, 0x80, 0x120089}}),
      MakeAcl({{"OWNER@", false, 3, 0x1E01FF}, {"bob", false, 0x13, 0x1200A9}}),
  };
  for (const auto& source : sources) {
    pbrpc::AccessControlList canonical;
    CanonicalizeAcl(source, &canonical, true);
    const std::string first = Encode(canonical);
    pbrpc::AccessControlList decoded;
    ASSERT_TRUE(ParseExact(first, &decoded));
    // Bytes are compared rather than messages, because different messages can encode alike: an
    // unset type and ALLOW both give 0.
    EXPECT_EQ(Encode(decoded), first);
  }
}

}  // namespace
}  // namespace norvane::testing
