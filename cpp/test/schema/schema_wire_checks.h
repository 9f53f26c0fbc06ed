// Checks that every schema wire test makes: a message encodes to its golden bytes and parses
// back to itself, and an unknown value (enum number outside its enum, wrong wire type, reserved
// or undeclared number) survives parsing, copying and merging and is written after the known
// fields. Tests keep their cases in tables and run them through these functions.

#ifndef NORVANE_TEST_SCHEMA_SCHEMA_WIRE_CHECKS_H_
#define NORVANE_TEST_SCHEMA_SCHEMA_WIRE_CHECKS_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/pbrpc/wire_bytes.h"

namespace norvane::testing {

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

// The serialized message in the notation of Hex().
inline std::string Encode(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return Hex(out);
}

template <typename T>
MessagePtr Make(std::function<void(T&)> fill) {
  auto m = std::make_unique<T>();
  fill(*m);
  return m;
}

template <typename T>
std::function<MessagePtr()> Empty() {
  return [] { return std::make_unique<T>(); };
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

}  // namespace norvane::testing

#endif  // NORVANE_TEST_SCHEMA_SCHEMA_WIRE_CHECKS_H_
