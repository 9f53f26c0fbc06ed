// Renders protobuf messages as text for people (the RPC status page, trace events) with the value
// of every field that the schema marks with the field option is_secret replaced by
// "-----SECRET_REMOVED-----". Only string and bytes values are replaced; numbers, booleans, enums
// and nested messages print as usual (the fields of a nested message decide for themselves).
//
// Thread safety: MessageToStringWithoutSecrets builds its own printer per call and is safe from
// any thread. A SecretReplacePrinter carries the flag of the field being printed, so one instance
// serves one rendering at a time.

#ifndef NORVANE_PBRPC_SECRET_REPLACE_PRINTER_H_
#define NORVANE_PBRPC_SECRET_REPLACE_PRINTER_H_

#include <string>

#include <google/protobuf/text_format.h>

namespace norvane::rpc {

inline constexpr char kSecretRemovedText[] = "-----SECRET_REMOVED-----";

// The field value printer that masks secret fields. Each time the text format prints a field's
// name (once per element of a repeated field) it takes the field's is_secret mark; the string or
// bytes value that follows is printed as the marker text, quoted like any string value.
class SecretReplacePrinter : public google::protobuf::TextFormat::FastFieldValuePrinter {
 public:
  SecretReplacePrinter() = default;
  SecretReplacePrinter(const SecretReplacePrinter&) = delete;
  SecretReplacePrinter& operator=(const SecretReplacePrinter&) = delete;
  ~SecretReplacePrinter() override = default;

  void PrintString(const std::string& value,
                   google::protobuf::TextFormat::BaseTextGenerator* generator) const override;
  void PrintBytes(const std::string& value,
                  google::protobuf::TextFormat::BaseTextGenerator* generator) const override;
  void PrintFieldName(const google::protobuf::Message& message, int field_index, int field_count,
                      const google::protobuf::Reflection* reflection,
                      const google::protobuf::FieldDescriptor* field,
                      google::protobuf::TextFormat::BaseTextGenerator* generator) const override;
  void PrintFieldName(const google::protobuf::Message& message,
                      const google::protobuf::Reflection* reflection,
                      const google::protobuf::FieldDescriptor* field,
                      google::protobuf::TextFormat::BaseTextGenerator* generator) const override;

 private:
  // Whether the field whose name was printed last is secret. Printing is logically read-only,
  // the flag is the one piece of state that follows the printer through a message.
  mutable bool secret_ = false;
};

// `message` in the protobuf text format, on one line or on several, with secret values masked.
std::string MessageToStringWithoutSecrets(const google::protobuf::Message& message,
                                          bool single_line);

}  // namespace norvane::rpc

#endif  // NORVANE_PBRPC_SECRET_REPLACE_PRINTER_H_
