// The secret-masking printer over a test schema whose fields of every kind carry is_secret.

#include "client/pbrpc/secret_replace_printer.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>

#include "clientgen_test/CLIENTGEN_TEST.pb.h"
#include "pbrpc/PBRPC.pb.h"
#include "pbrpc/RPC.pb.h"

namespace norvane::rpc {
namespace {

using clientgen_test::Credentials;
using clientgen_test::Envelope;

// The marker as it stands in printed output, with the double quotes that text format puts around
// string and bytes values. The expectations below splice it in wherever a value has to disappear.
constexpr char kMasked[] = "\"-----SECRET_REMOVED-----\"";

// Pins the exact text: five dashes, the fourteen characters of SECRET_REMOVED and five more dashes
// make 24.
TEST(SecretReplacePrinterTest, MarkerTextIsTwentyFourCharacters) {
  EXPECT_EQ(std::string(kSecretRemovedText), "-----SECRET_REMOVED-----");
  EXPECT_EQ(std::string(kSecretRemovedText).size(), 24u);
}

TEST(SecretReplacePrinterTest, MasksMarkedStringAndLeavesItsNeighbour) {
  Credentials credentials;
  credentials.set_user("alice");
  credentials.set_password("abc");
  credentials.set_comment("visible");
  EXPECT_EQ(MessageToStringWithoutSecrets(credentials, false),
            std::string("user: \"alice\"\npassword: ") + kMasked + "\ncomment: \"visible\"\n");
}

TEST(SecretReplacePrinterTest, MasksEveryElementOfARepeatedBytesField) {
  Credentials credentials;
  credentials.add_keys(std::string("\x01\x02\xff", 3));
  // An empty element still gets its own masked line, so the output shows how many keys there are
  // but not which of them are empty.
  credentials.add_keys("");
  credentials.add_keys("k3");
  // The blob field is the unmasked counterpart: its bytes 0x01 and 0xff come out as the octal
  // escapes \001 and \377.
  credentials.set_blob(std::string("\x01\xff", 2));
  EXPECT_EQ(MessageToStringWithoutSecrets(credentials, false),
            std::string("keys: ") + kMasked + "\nkeys: " + kMasked + "\nkeys: " + kMasked +
                "\nblob: \"\\001\\377\"\n");
}

TEST(SecretReplacePrinterTest, MasksEmptyMarkedStringAndPrintsNothingForAbsentOne) {
  Credentials credentials;
  // Setting the field to an empty string makes it present, so it is printed and masked like a
  // longer value. Only a field that was never set leaves no line, as the default message further
  // down shows.
  credentials.set_password("");
  EXPECT_EQ(MessageToStringWithoutSecrets(credentials, false),
            std::string("password: ") + kMasked + "\n");
  EXPECT_EQ(MessageToStringWithoutSecrets(Credentials(), false), "");
}

TEST(SecretReplacePrinterTest, LeavesNumbersEnumsBoolsAndNestedMessagesToTheirOwnFields) {
  Credentials credentials;
  credentials.set_pin(1234);
  credentials.set_kind(clientgen_test::KIND_USER);
  credentials.set_enabled(true);
  // The nested message is not masked as a whole. The printer descends into it and decides for each
  // field, so label stays readable while token beside it is replaced.
  credentials.mutable_inner()->set_label("shown");
  credentials.mutable_inner()->set_token("hidden");
  credentials.set_unmarked_false("plain");
  // Single-line mode ends each field with a space instead of a newline, which is why the expected
  // text has a trailing space.
  EXPECT_EQ(MessageToStringWithoutSecrets(credentials, true),
            std::string("pin: 1234 kind: KIND_USER enabled: true inner { label: \"shown\" "
                        "token: ") +
                kMasked + " } unmarked_false: \"plain\" ");
}

TEST(SecretReplacePrinterTest, MasksInsideRepeatedMessagesAndExpandedAny) {
  Envelope envelope;
  envelope.mutable_credentials()->set_password("p1");
  envelope.add_inners()->set_token("t1");
  envelope.add_inners()->set_label("l2");
  Credentials packed;
  packed.set_password("p2");
  packed.set_user("bob");
  // PackFrom stores the message as serialized bytes under a type URL. The printer has to expand
  // them back into fields for the masking to reach the password inside; the bracketed URL in the
  // expected text shows that it did.
  envelope.mutable_payload()->PackFrom(packed);
  EXPECT_EQ(MessageToStringWithoutSecrets(envelope, true),
            std::string("credentials { password: ") + kMasked + " } inners { token: " + kMasked +
                " } inners { label: \"l2\" } payload { "
                "[type.googleapis.com/norvane.clientgen_test.Credentials] { user: \"bob\" "
                "password: " +
                kMasked + " } } ");
}

// The expectation comes from the stock printer instead of a literal, so both modes must agree with
// it byte for byte, including the escaped quotes in the error message.
TEST(SecretReplacePrinterTest, UnmarkedMessagesPrintAsTheTextFormatDoes) {
  pbrpc::RPCHeader header;
  header.set_call_id(3);
  header.set_message_type(pbrpc::RPC_RESPONSE_ERROR);
  header.mutable_error_response()->set_error_type(pbrpc::ERRNO);
  header.mutable_error_response()->set_error_message("no such \"file\"");
  header.mutable_request_header()->mutable_delegation_credentials()->set_access_key_id("AK");
  for (bool single_line : {false, true}) {
    google::protobuf::TextFormat::Printer plain;
    plain.SetSingleLineMode(single_line);
    std::string expected;
    plain.PrintToString(header, &expected);
    EXPECT_EQ(MessageToStringWithoutSecrets(header, single_line), expected);
  }
}

TEST(SecretReplacePrinterTest, OptionReadsFalseOnFieldsThatNeverMentionIt) {
  const auto* field = pbrpc::UserCredentials::descriptor()->FindFieldByName("access_key_id");
  ASSERT_NE(field, nullptr);
  EXPECT_FALSE(field->options().HasExtension(pbrpc::is_secret));
  // Reading an extension that was never set yields its default, false, so an unmarked field can be
  // queried without asking for presence first. The password check that follows shows that the same
  // lookup does find a set option.
  EXPECT_FALSE(field->options().GetExtension(pbrpc::is_secret));
  EXPECT_TRUE(Credentials::descriptor()
                  ->FindFieldByName("password")
                  ->options()
                  .GetExtension(pbrpc::is_secret));
}

}  // namespace
}  // namespace norvane::rpc
