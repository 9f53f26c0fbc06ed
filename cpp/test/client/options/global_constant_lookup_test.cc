/*
 * Exercises setting global constants by name from a text, and the length check for ACL principals
 * that depends on such a constant. The constants defined here are registered under their own
 * names, which the tests then pass to the lookup functions. They live as long as the process, so
 * the tests set them back at the end to keep a changed value from reaching other tests.
 */
#include "client/options/global_constant_lookup.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/base/global_constant.h"
#include "client/options/acl_principal.h"

namespace norvane {
namespace {

GlobalConstant<std::string> lookupText("options_lookup_test.text", "start", "A text");
GlobalConstant<int> lookupNumber("options_lookup_test.number", 24, "A number", 1, 100);
GlobalConstant<bool> lookupSwitch("options_lookup_test.switch", false, "A switch");
GlobalConstant<int> lookupByName("options_lookup_test.featureManager", 3, "Set by name only", 0,
                                  kConstantLargestInt);

TEST(GlobalConstantLookupTest, SetsByExactName) {
  EXPECT_EQ(GetGlobalConstantDefaultValue("options_lookup_test.number"), "24");
  EXPECT_TRUE(SetGlobalConstantFromString("options_lookup_test.number", "30"));
  EXPECT_EQ(lookupNumber.Get(), 30);
  EXPECT_FALSE(lookupNumber.IsDefault());
  // Names are compared byte by byte.
  EXPECT_FALSE(SetGlobalConstantFromString("Options_Lookup_Test.Number", "40"));
  EXPECT_FALSE(SetGlobalConstantFromString("options_lookup_test.number ", "40"));
  EXPECT_FALSE(SetGlobalConstantFromString("no.such.constant", "1"));
  // A text the type does not take, or a number outside the range, leaves the value.
  for (const char* text : {"abc", "0", "101", "-1"}) {
    EXPECT_FALSE(SetGlobalConstantFromString("options_lookup_test.number", text)) << text;
    EXPECT_EQ(lookupNumber.Get(), 30) << text;
  }
  EXPECT_TRUE(SetGlobalConstantFromString("options_lookup_test.number", "100"));
  EXPECT_TRUE(SetGlobalConstantFromString("options_lookup_test.number", "24"));
  // Being at the default is a matter of the value: setting "24" explicitly counts as default
  // again.
  EXPECT_TRUE(lookupNumber.IsDefault());
}

TEST(GlobalConstantLookupTest, BoolTakesAnyTextAndFeatureManagerConstantsAreSettable) {
  // The result says that the text was accepted, not that the switch is on: "yes" is taken and
  // yields false.
  EXPECT_TRUE(SetGlobalConstantFromString("options_lookup_test.switch", "yes"));
  EXPECT_FALSE(lookupSwitch.Get());
  EXPECT_TRUE(SetGlobalConstantFromString("options_lookup_test.switch", "true"));
  EXPECT_TRUE(lookupSwitch.Get());
  EXPECT_TRUE(SetGlobalConstantFromString("options_lookup_test.switch", "0"));

  EXPECT_TRUE(SetGlobalConstantFromString("options_lookup_test.featureManager", "9"));
  EXPECT_EQ(lookupByName.Get(), 9);
  EXPECT_TRUE(SetGlobalConstantFromString("options_lookup_test.featureManager", "3"));
}

TEST(GlobalConstantLookupDeathTest, DefaultOfAnUnknownNameIsFatal) {
  // Setting an unknown name merely returns false, but asking for its default ends the process. The
  // expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(GetGlobalConstantDefaultValue("no.such.constant"),
               "Assertion has failed constant != GetGlobalConstants\\(\\)->end\\(\\): "
               "no.such.constant");
}

TEST(GlobalConstantLookupTest, OverridesDoNotDisturbReaders) {
  // The two values differ in length and letter, so a mixture of them would equal neither.
  const std::string first(100, 'a');
  const std::string second(200, 'b');
  std::atomic<bool> done{false};
  std::atomic<int> odd_values{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string value = lookupText.Get();
      // The default is allowed because the reader may run before the first override.
      if (value != first && value != second && value != lookupText.GetDefault()) ++odd_values;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    SetGlobalConstantFromString("options_lookup_test.text", i % 2 == 0 ? first : second);
  }
  // The reader loops until it sees this flag, so it must be set before the join.
  done = true;
  reader.join();
  EXPECT_EQ(odd_values.load(), 0);
  lookupText.Set(lookupText.GetDefault());
}

TEST(AclPrincipalLengthTest, LimitInBytes) {
  EXPECT_EQ(GetGlobalConstantDefaultValue("check-acl-principal-max-length"), "0");
  // A limit of 0 means no limit.
  EXPECT_TRUE(IsAclPrincipalLengthAllowed(std::string(10000, 'u')));
  ASSERT_TRUE(SetGlobalConstantFromString("check-acl-principal-max-length", "8"));
  EXPECT_TRUE(IsAclPrincipalLengthAllowed("abcdefgh"));
  EXPECT_FALSE(IsAclPrincipalLengthAllowed("abcdefghi"));
  // Four two-byte characters and an "x" are only five characters, but their 9 bytes exceed the
  // limit of 8.
  EXPECT_FALSE(IsAclPrincipalLengthAllowed("\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4x"));  // 9 bytes
  EXPECT_TRUE(IsAclPrincipalLengthAllowed(""));
  ASSERT_TRUE(SetGlobalConstantFromString("check-acl-principal-max-length", "0"));
}

}  // namespace
}  // namespace norvane
