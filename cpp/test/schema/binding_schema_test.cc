// The messages of the Java binding: the schema's shape, the error-code enum's unknown values and
// the one-line text form of the rebuild state that the file layer returns as an attribute value.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JNI/JNI.pb.h"
#include "test/schema/schema_wire_checks.h"

namespace norvane::jni::binding_schema_tests {
namespace {

using google::protobuf::FileDescriptor;
using norvane::testing::Empty;
using norvane::testing::ExpectUnknownValueSurvives;

// Pins what other code can see of the schema: file name, package, message order and field rules.
// The list of names follows declaration order, so moving a message within the proto file fails
// here too.
TEST(BindingSchemaTest, FileShape) {
  const FileDescriptor* file = EcRebuildState::descriptor()->file();
  EXPECT_EQ(file->name(), "JNI/JNI.proto");
  EXPECT_EQ(file->package(), "norvane.jni");
  EXPECT_EQ(file->dependency_count(), 0);
  // The has_ form asks whether the option was written at all, so spelling it out with either value
  // would fail.
  EXPECT_FALSE(file->options().has_cc_enable_arenas());
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  const std::vector<std::string> messages = {"OpenResponse", "XattrKeyValue", "SetXattrRequest",
                                             "EcRebuildState", "JniEcError",
                                             "ValidateFileSizeResponse"};
  // An assertion rather than an expectation, because the loop below indexes messages[i] and a
  // seventh message in the schema would read past the end of the vector.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->name(), messages[i]);
    for (int f = 0; f < file->message_type(i)->field_count(); ++f) {
      // With no required field, parsing never fails because a field is missing.
      EXPECT_FALSE(file->message_type(i)->field(f)->is_required());
      EXPECT_FALSE(file->message_type(i)->field(f)->has_default_value());
    }
  }
  EXPECT_EQ(SetXattrRequest::descriptor()->field(0)->message_type(),
            XattrKeyValue::descriptor());
}

TEST(BindingSchemaTest, ErrorCodesAreExactlyTheDeclaredFifteen) {
  const std::set<int> declared = {0, 1, 2, 3, 4, 5, 10, 11, 20, 21, 22, 23, 24, 25, 26};
  // The range runs past both ends and through the gaps: 7 and 15 must be refused, 10 and 26
  // accepted, and -1 and 27 to 40 refused.
  for (int value = -1; value <= 40; ++value) {
    EXPECT_EQ(JniEcError::EcErrorCode_IsValid(value), declared.count(value) > 0) << value;
  }
  EXPECT_EQ(JniEcError::LEASE_LOCKED, 26);
  EXPECT_EQ(JniEcError::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT, 23);
}

TEST(BindingSchemaTest, UndeclaredErrorCodeReadsNoErrorAndIsKept) {
  EXPECT_EQ(JniEcError().ec_error_code(), JniEcError::NO_EC_ERROR);
  // 08 07 is field 1 with value 7, which lies in the gap between 5 and 10, and 12 01 6D is field 2
  // holding "m". The 7 is kept as an unknown field, so it comes back after field 2.
  ExpectUnknownValueSurvives(
      {"ErrorCode7", Empty<JniEcError>(), "08 07 12 01 6D", 1, true, "12 01 6D 08 07"});
}

TEST(BindingSchemaTest, RebuildStateTextForm) {
  EcRebuildState state;
  // Set before the stripes but printed after them, since the text form goes by field number and
  // not by the order of the calls.
  state.set_required_number_of_stripes(2);
  for (int stripe : {0, 1, 2}) state.add_healthy_stripes(stripe);
  EXPECT_EQ(state.ShortDebugString(),
            "healthy_stripes: 0 healthy_stripes: 1 healthy_stripes: 2 "
            "required_number_of_stripes: 2");
  state.set_has_unavailable_stripes(true);
  EXPECT_EQ(state.ShortDebugString(),
            "healthy_stripes: 0 healthy_stripes: 1 healthy_stripes: 2 "
            "required_number_of_stripes: 2 has_unavailable_stripes: true");
  // Unset fields are left out, so an empty state gives an empty string rather than a list of
  // defaults.
  EXPECT_EQ(EcRebuildState().ShortDebugString(), "");
}

}  // namespace
}  // namespace norvane::jni::binding_schema_tests
