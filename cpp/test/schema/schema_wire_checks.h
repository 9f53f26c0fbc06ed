// Checks that every schema wire test makes: a message encodes to its golden bytes and parses
// back to itself, and an unknown value (enum number outside its enum, wrong wire type, reserved
// or undeclared number) survives parsing, copying and merging and is written after the known
// fields. Tests keep their cases in tables built with Empty() and Filled() and run them through
// these functions or the NORVANE_*_TESTS suites at the end. The walks over a schema's messages
// and fields and the lists of what a descriptor declares serve the tests of a schema's shape.

#ifndef NORVANE_TEST_SCHEMA_SCHEMA_WIRE_CHECKS_H_
#define NORVANE_TEST_SCHEMA_SCHEMA_WIRE_CHECKS_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/wire_bytes.h"

namespace norvane::testing {

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// The serialized message in the notation of Hex().
inline std::string Encode(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return Hex(out);
}

// Encode() for a message whose required fields may be missing.
inline std::string EncodePartial(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializePartialToString(&out));
  return Hex(out);
}

template <typename T>
MessagePtr Make(std::function<void(T&)> fill) {
  auto m = std::make_unique<T>();
  fill(*m);
  return m;
}

// The maker of a table case: a fresh T.
template <typename T>
std::function<MessagePtr()> Empty() {
  return [] { return std::make_unique<T>(); };
}

// The maker of a table case: a fresh T filled by `fill`.
template <typename T>
std::function<MessagePtr()> Filled(std::function<void(T&)> fill) {
  return [fill] { return Make<T>(fill); };
}

// A fresh message of the generated type `d`.
inline MessagePtr NewMessage(const google::protobuf::Descriptor* d) {
  return MessagePtr(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Names a parameterized case after the `name` of its table entry.
struct CaseName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return info.param.name;
  }
};

struct GoldenEncoding {
  const char* name;
  std::function<MessagePtr()> make;
  const char* hex;
};

// The fixture of NORVANE_GOLDEN_ENCODING_TESTS.
class GoldenEncodingTest : public ::testing::TestWithParam<GoldenEncoding> {};

inline void ExpectGoldenEncoding(const GoldenEncoding& golden) {
  const MessagePtr built = golden.make();
  EXPECT_EQ(Encode(*built), golden.hex);

  MessagePtr parsed(built->New());
  ASSERT_TRUE(parsed->ParseFromString(Bytes(golden.hex)));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*parsed, *built))
      << parsed->ShortDebugString();
  EXPECT_EQ(Encode(*parsed), golden.hex);
}

struct UnknownValue {
  const char* name;
  std::function<MessagePtr()> make;
  const char* input;
  int number;     // of the one unknown field that `input` carries
  bool declared;  // the number is a declared field, which must read as absent
  const char* output;
};

// The fixture of NORVANE_UNKNOWN_VALUE_TESTS.
class UnknownValueTest : public ::testing::TestWithParam<UnknownValue> {};

inline void ExpectUnknownValueSurvives(const UnknownValue& u) {
  using google::protobuf::FieldDescriptor;
  MessagePtr parsed = u.make();
  ASSERT_TRUE(parsed->ParseFromString(Bytes(u.input)));
  EXPECT_EQ(Encode(*parsed), u.output);

  const google::protobuf::Reflection* r = parsed->GetReflection();
  const FieldDescriptor* f = parsed->GetDescriptor()->FindFieldByNumber(u.number);
  EXPECT_EQ(f != nullptr, u.declared);
  if (f != nullptr && !f->is_repeated()) {
    EXPECT_FALSE(r->HasField(*parsed, f));
    if (f->type() == FieldDescriptor::TYPE_ENUM) {
      EXPECT_EQ(r->GetEnumValue(*parsed, f), f->default_value_enum()->number());
    }
  }
  const google::protobuf::UnknownFieldSet& unknown = r->GetUnknownFields(*parsed);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), u.number);

  MessagePtr copy(parsed->New());
  copy->CopyFrom(*parsed);
  EXPECT_EQ(Encode(*copy), u.output);
  MessagePtr merged(parsed->New());
  merged->MergeFrom(*parsed);
  EXPECT_EQ(Encode(*merged), u.output);

  merged->Clear();
  EXPECT_EQ(merged->ByteSizeLong(), 0u);
}

// A repeated scalar list given in packed form, and the unpacked form its message writes.
struct PackedList {
  MessagePtr empty;
  const char* packed;
  const char* unpacked;
};

inline void ExpectPackedListsReadUnpacked(std::span<const PackedList> cases) {
  for (const PackedList& c : cases) {
    SCOPED_TRACE(c.empty->GetDescriptor()->name());
    ASSERT_TRUE(c.empty->ParseFromString(Bytes(c.packed))) << c.packed;
    EXPECT_EQ(Encode(*c.empty), c.unpacked);
  }
}

// Calls fn for every message of the files, nested ones after their outer message.
inline void ForEachMessage(const std::vector<const google::protobuf::FileDescriptor*>& files,
                           const std::function<void(const google::protobuf::Descriptor*)>& fn) {
  std::function<void(const google::protobuf::Descriptor*)> walk =
      [&](const google::protobuf::Descriptor* d) {
        fn(d);
        for (int i = 0; i < d->nested_type_count(); ++i) walk(d->nested_type(i));
      };
  for (const google::protobuf::FileDescriptor* f : files) {
    for (int i = 0; i < f->message_type_count(); ++i) walk(f->message_type(i));
  }
}

// Calls fn for every field of every message of the files, in the order of ForEachMessage.
inline void ForEachField(const std::vector<const google::protobuf::FileDescriptor*>& files,
                         const std::function<void(const google::protobuf::FieldDescriptor*)>& fn) {
  ForEachMessage(files, [&](const google::protobuf::Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i) fn(d->field(i));
  });
}

// The fields of the files that declare a default and those marked deprecated, by full name in the
// order of ForEachField.
struct FieldMarks {
  std::vector<std::string> defaults;
  std::vector<std::string> deprecated;
};

// Checks that no message of the files has a oneof and no field is required or packed, and
// returns the fields' marks.
inline FieldMarks ExpectPlainFieldsAndCollectMarks(
    const std::vector<const google::protobuf::FileDescriptor*>& files) {
  FieldMarks marks;
  ForEachMessage(files, [&](const google::protobuf::Descriptor* d) {
    EXPECT_EQ(d->oneof_decl_count(), 0) << d->full_name();
    for (int i = 0; i < d->field_count(); ++i) {
      const google::protobuf::FieldDescriptor* f = d->field(i);
      EXPECT_FALSE(f->is_required()) << f->full_name();
      EXPECT_FALSE(f->is_packed()) << f->full_name();
      if (f->has_default_value()) marks.defaults.push_back(f->full_name());
      if (f->options().deprecated()) marks.deprecated.push_back(f->full_name());
    }
  });
  return marks;
}

// Checks that every message of the files parses from no bytes into a complete message with no
// field set and nothing to write. Returns the number of messages that passed the parse.
inline int ExpectEveryMessageStartsEmpty(
    const std::vector<const google::protobuf::FileDescriptor*>& files) {
  int messages = 0;
  ForEachMessage(files, [&](const google::protobuf::Descriptor* d) {
    MessagePtr m = NewMessage(d);
    ASSERT_TRUE(m->ParseFromString("")) << d->full_name();
    EXPECT_TRUE(m->IsInitialized()) << d->full_name();
    EXPECT_EQ(m->ByteSizeLong(), 0u) << d->full_name();
    std::vector<const google::protobuf::FieldDescriptor*> set;
    m->GetReflection()->ListFields(*m, &set);
    EXPECT_TRUE(set.empty()) << d->full_name();
    ++messages;
  });
  return messages;
}

// The names of the files that `file` imports, in declaration order.
inline std::vector<std::string> Imports(const google::protobuf::FileDescriptor* file) {
  std::vector<std::string> names;
  for (int i = 0; i < file->dependency_count(); ++i) names.push_back(file->dependency(i)->name());
  return names;
}

// The full names of the messages and enums nested in messages of `file`, in ForEachMessage order
// with each message's own enums after it.
inline std::vector<std::string> NestedTypeNames(const google::protobuf::FileDescriptor* file) {
  std::vector<std::string> names;
  ForEachMessage({file}, [&](const google::protobuf::Descriptor* d) {
    if (d->containing_type() != nullptr) names.push_back(d->full_name());
    for (int i = 0; i < d->enum_type_count(); ++i) names.push_back(d->enum_type(i)->full_name());
  });
  return names;
}

// The field numbers of `d` in declaration order.
inline std::vector<int> DeclaredFieldNumbers(const google::protobuf::Descriptor* d) {
  std::vector<int> numbers;
  for (int i = 0; i < d->field_count(); ++i) numbers.push_back(d->field(i)->number());
  return numbers;
}

// Every number that the reserved ranges of `d` hold, range by range.
inline std::vector<int> ReservedNumbers(const google::protobuf::Descriptor* d) {
  std::vector<int> numbers;
  for (int i = 0; i < d->reserved_range_count(); ++i) {
    for (int n = d->reserved_range(i)->start; n < d->reserved_range(i)->end; ++n) {
      numbers.push_back(n);
    }
  }
  return numbers;
}

// A field of `message` whose type is the message named `type` (a full name).
struct MessageTypedField {
  const google::protobuf::Descriptor* message;
  const char* field;
  const char* type;
};

inline void ExpectMessageTypedFields(std::span<const MessageTypedField> fields) {
  for (const MessageTypedField& t : fields) {
    const google::protobuf::FieldDescriptor* f = t.message->FindFieldByName(t.field);
    ASSERT_NE(f, nullptr) << t.field;
    ASSERT_NE(f->message_type(), nullptr) << f->full_name();
    EXPECT_EQ(f->message_type()->full_name(), t.type) << f->full_name();
  }
}

}  // namespace norvane::testing

// Runs every case of the GoldenEncoding table `cases` through ExpectGoldenEncoding, as the
// parameterized tests prefix/suite.EncodesAndParsesBack/<case name>.
#define NORVANE_GOLDEN_ENCODING_TESTS(prefix, suite, cases)           \
  using suite = ::norvane::testing::GoldenEncodingTest;               \
  TEST_P(suite, EncodesAndParsesBack) {                               \
    ::norvane::testing::ExpectGoldenEncoding(GetParam());             \
  }                                                                   \
  INSTANTIATE_TEST_SUITE_P(prefix, suite, ::testing::ValuesIn(cases), \
                           ::norvane::testing::CaseName())

// Runs every case of the UnknownValue table `cases` through ExpectUnknownValueSurvives, as the
// parameterized tests prefix/suite.SurvivesParseCopyMergeAndEncode/<case name>.
#define NORVANE_UNKNOWN_VALUE_TESTS(prefix, suite, cases)             \
  using suite = ::norvane::testing::UnknownValueTest;                 \
  TEST_P(suite, SurvivesParseCopyMergeAndEncode) {                    \
    ::norvane::testing::ExpectUnknownValueSurvives(GetParam());       \
  }                                                                   \
  INSTANTIATE_TEST_SUITE_P(prefix, suite, ::testing::ValuesIn(cases), \
                           ::norvane::testing::CaseName())

#endif  // NORVANE_TEST_SCHEMA_SCHEMA_WIRE_CHECKS_H_
