/*
 * Masks secret values while protobuf's text printer walks a message. A field's name is printed
 * before its value, so PrintFieldName records the field's mark in secret_, and PrintString or
 * PrintBytes reads it next. MessageToStringWithoutSecrets installs the printer and returns the
 * text.
 */
#include "client/pbrpc/secret_replace_printer.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "pbrpc/PBRPC.pb.h"

namespace norvane::rpc {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::TextFormat;

void SecretReplacePrinter::PrintString(const std::string& value,
                                       TextFormat::BaseTextGenerator* generator) const {
  // The marker has a fixed text, so the output does not show the length of the secret.
  FastFieldValuePrinter::PrintString(secret_ ? kSecretRemovedText : value, generator);
}

void SecretReplacePrinter::PrintBytes(const std::string& value,
                                      TextFormat::BaseTextGenerator* generator) const {
  FastFieldValuePrinter::PrintBytes(secret_ ? kSecretRemovedText : value, generator);
}

void SecretReplacePrinter::PrintFieldName(const Message& message, int field_index, int field_count,
                                          const Reflection* reflection,
                                          const FieldDescriptor* field,
                                          TextFormat::BaseTextGenerator* generator) const {
  // The flag is overwritten for each name, so an unmarked field after a secret one prints
  // normally.
  secret_ = field->options().GetExtension(pbrpc::is_secret);
  FastFieldValuePrinter::PrintFieldName(message, field_index, field_count, reflection, field,
                                        generator);
}

void SecretReplacePrinter::PrintFieldName(const Message& message, const Reflection* reflection,
                                          const FieldDescriptor* field,
                                          TextFormat::BaseTextGenerator* generator) const {
  // Both overloads must set the flag; otherwise a name printed through this one would leave the
  // previous field's mark in force.
  secret_ = field->options().GetExtension(pbrpc::is_secret);
  FastFieldValuePrinter::PrintFieldName(message, reflection, field, generator);
}

std::string MessageToStringWithoutSecrets(const Message& message, bool single_line) {
  TextFormat::Printer printer;
  // The printer takes ownership of the pointer.
  printer.SetDefaultFieldValuePrinter(new SecretReplacePrinter());
  printer.SetSingleLineMode(single_line);
  // An Any payload whose type can be resolved is printed field by field, so the marks inside it
  // apply too.
  printer.SetExpandAny(true);
  std::string text;
  printer.PrintToString(message, &text);
  return text;
}

}  // namespace norvane::rpc
