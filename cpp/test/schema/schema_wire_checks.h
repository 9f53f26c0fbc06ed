// Checks that every schema wire test makes: a message encodes to its golden bytes and parses
// back to itself, an unknown value (enum number outside its enum, wrong wire type, reserved or
// undeclared number) survives parsing, copying and merging and is written after the known fields,
// input that is read differently from how it is written (packed lists, booleans other than 1,
// repeated scalars and sub-messages) is written in the message's own form, malformed input is
// refused, and an absent field reads its declared default. Tests keep their cases in tables built
// with Empty() and Filled() and run each table through one test. The walks over a schema's
// messages and fields and the lists of what a descriptor declares serve the tests of a schema's
// shape.

#ifndef NORVANE_TEST_SCHEMA_SCHEMA_WIRE_CHECKS_H_
#define NORVANE_TEST_SCHEMA_SCHEMA_WIRE_CHECKS_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include <cctype>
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

struct GoldenEncoding {
  const char* name;
  std::function<MessagePtr()> make;
  const char* hex;
};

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

// A message read from `input` is written as `output`: a packed list goes out unpacked, a boolean
// other than 1 as 1, a scalar given twice as its last value, a sub-message given twice as one.
// Every field of the input is known to the message.
struct Rewrite {
  const char* name;
  std::function<MessagePtr()> make;
  const char* input;
  const char* output;
};

inline void ExpectRewrites(std::span<const Rewrite> cases) {
  for (const Rewrite& c : cases) {
    SCOPED_TRACE(c.name);
    MessagePtr m = c.make();
    ASSERT_TRUE(m->ParseFromString(Bytes(c.input))) << c.input;
    EXPECT_EQ(Encode(*m), c.output) << c.input;
    EXPECT_TRUE(m->GetReflection()->GetUnknownFields(*m).empty()) << c.input;
  }
}

// A message merged from another is written as `output`: lists append, sub-messages merge field
// by field, a scalar present in the source overwrites the target's.
struct Merge {
  const char* name;
  std::function<MessagePtr()> into;
  std::function<MessagePtr()> from;
  const char* output;
};

inline void ExpectMerges(std::span<const Merge> cases) {
  for (const Merge& c : cases) {
    SCOPED_TRACE(c.name);
    MessagePtr into = c.into();
    into->MergeFrom(*c.from());
    EXPECT_EQ(Encode(*into), c.output);
  }
}

// Input that the message must refuse as a whole.
struct Malformed {
  const char* name;  // what is wrong with the input
  std::function<MessagePtr()> make;
  const char* input;
};

inline void ExpectMalformedInputsFail(std::span<const Malformed> cases) {
  for (const Malformed& c : cases) {
    MessagePtr m = c.make();
    EXPECT_FALSE(m->ParseFromString(Bytes(c.input)))
        << c.name << ": " << m->GetTypeName() << " from " << c.input;
  }
}

// The value of a singular field in text: an enum's value name, a number in decimal, a boolean as
// true or false, a string as it is.
inline std::string FieldText(const google::protobuf::Message& m,
                             const google::protobuf::FieldDescriptor* f) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(r->GetInt32(m, f));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(r->GetUInt32(m, f));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(r->GetUInt64(m, f));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return std::to_string(r->GetDouble(m, f));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return std::to_string(r->GetFloat(m, f));
    case FieldDescriptor::CPPTYPE_BOOL:
      return r->GetBool(m, f) ? "true" : "false";
    case FieldDescriptor::CPPTYPE_ENUM:
      return r->GetEnum(m, f)->name();
    case FieldDescriptor::CPPTYPE_STRING:
      return r->GetString(m, f);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return r->GetMessage(m, f).ShortDebugString();
  }
  return "";
}

// Sets the singular scalar field `f` of `m` to a value other than its default.
inline void SetOtherThanDefault(google::protobuf::Message* m,
                                const google::protobuf::FieldDescriptor* f) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* r = m->GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      r->SetInt32(m, f, f->default_value_int32() + 1);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      r->SetInt64(m, f, f->default_value_int64() + 1);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      r->SetUInt32(m, f, f->default_value_uint32() + 1);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      r->SetUInt64(m, f, f->default_value_uint64() + 1);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      r->SetDouble(m, f, f->default_value_double() + 1);
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      r->SetFloat(m, f, f->default_value_float() + 1);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      r->SetBool(m, f, !f->default_value_bool());
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      r->SetString(m, f, f->default_value_string() + "x");
      break;
    case FieldDescriptor::CPPTYPE_ENUM: {
      const google::protobuf::EnumDescriptor* e = f->enum_type();
      r->SetEnum(m, f,
                 e->value(0) == f->default_value_enum() && e->value_count() > 1 ? e->value(1)
                                                                                : e->value(0));
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
}

// Adds one element of its type's default value to the repeated field `f` of `m`.
inline void AddOneElement(google::protobuf::Message* m,
                          const google::protobuf::FieldDescriptor* f) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* r = m->GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      r->AddInt32(m, f, 0);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      r->AddInt64(m, f, 0);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      r->AddUInt32(m, f, 0);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      r->AddUInt64(m, f, 0);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      r->AddDouble(m, f, 0);
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      r->AddFloat(m, f, 0);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      r->AddBool(m, f, false);
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      r->AddString(m, f, "");
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      r->AddEnum(m, f, f->enum_type()->value(0));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      r->AddMessage(m, f);
      break;
  }
}

// A field that reads `value` (in the text of FieldText) while it and every message on the way to
// it are absent (an enum's value by its name or its number). `path` names singular fields from
// `message` down, separated by dots; the last may be a repeated field, whose `value` is its number
// of elements.
struct AbsentDefault {
  const google::protobuf::Descriptor* message;
  const char* path;
  const char* value;
};

// Reads the case in a message as it is made, as it is parsed from no bytes, and as it is after
// the fields on the path were set and the message cleared again; every field on the path reads
// as absent.
inline void ExpectAbsentDefault(const AbsentDefault& c) {
  SCOPED_TRACE(c.message->full_name() + "." + c.path);
  MessagePtr made = NewMessage(c.message);
  MessagePtr parsed = NewMessage(c.message);
  ASSERT_TRUE(parsed->ParsePartialFromString(""));
  MessagePtr cleared = NewMessage(c.message);
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  {
    const google::protobuf::Descriptor* d = c.message;
    google::protobuf::Message* set = cleared.get();
    const std::string path = c.path;
    for (size_t begin = 0; begin <= path.size();) {
      size_t end = path.find('.', begin);
      if (end == std::string::npos) end = path.size();
      const google::protobuf::FieldDescriptor* f =
          d->FindFieldByName(path.substr(begin, end - begin));
      ASSERT_NE(f, nullptr) << path.substr(begin, end - begin);
      ASSERT_TRUE(!f->is_repeated() || end == path.size()) << f->full_name();
      fields.push_back(f);
      if (!f->is_repeated() &&
          f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
        set = set->GetReflection()->MutableMessage(set, f);
        d = f->message_type();
      }
      begin = end + 1;
    }
    // Everything on the path is set, the leaf to a value other than its default.
    if (fields.back()->is_repeated()) {
      AddOneElement(set, fields.back());
    } else if (fields.back()->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      SetOtherThanDefault(set, fields.back());
    }
    cleared->Clear();
  }
  for (const MessagePtr* m : {&made, &parsed, &cleared}) {
    const google::protobuf::Message* at = m->get();
    for (const google::protobuf::FieldDescriptor* f : fields) {
      if (f->is_repeated()) {
        EXPECT_EQ(std::to_string(at->GetReflection()->FieldSize(*at, f)), c.value)
            << f->full_name();
        break;
      }
      EXPECT_FALSE(at->GetReflection()->HasField(*at, f)) << f->full_name();
      if (f == fields.back()) {
        // An enum's default may be given by its number.
        const bool by_number = f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_ENUM &&
                               std::isdigit(static_cast<unsigned char>(c.value[0]));
        const std::string value = by_number
                                      ? std::to_string(at->GetReflection()->GetEnumValue(*at, f))
                                      : FieldText(*at, f);
        EXPECT_EQ(value, c.value) << f->full_name();
      } else {
        at = &at->GetReflection()->GetMessage(*at, f);
      }
    }
  }
}

inline void ExpectAbsentDefaults(std::span<const AbsentDefault> cases) {
  for (const AbsentDefault& c : cases) ExpectAbsentDefault(c);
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

// Runs every case of the GoldenEncoding table `cases` through ExpectGoldenEncoding, as the test
// suite.EncodesAndParsesBack; a failure names its case.
#define NORVANE_GOLDEN_ENCODING_TESTS(suite, cases)                  \
  TEST(suite, EncodesAndParsesBack) {                                \
    for (const ::norvane::testing::GoldenEncoding& golden : cases) { \
      SCOPED_TRACE(golden.name);                                     \
      ::norvane::testing::ExpectGoldenEncoding(golden);              \
    }                                                                \
  }

// Runs every case of the UnknownValue table `cases` through ExpectUnknownValueSurvives, as the
// test suite.UnknownValuesSurviveParseCopyMergeAndEncode; a failure names its case.
#define NORVANE_UNKNOWN_VALUE_TESTS(suite, cases)                   \
  TEST(suite, UnknownValuesSurviveParseCopyMergeAndEncode) {        \
    for (const ::norvane::testing::UnknownValue& unknown : cases) { \
      SCOPED_TRACE(unknown.name);                                   \
      ::norvane::testing::ExpectUnknownValueSurvives(unknown);      \
    }                                                               \
  }

#endif  // NORVANE_TEST_SCHEMA_SCHEMA_WIRE_CHECKS_H_
