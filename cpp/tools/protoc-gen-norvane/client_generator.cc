#include "tools/protoc-gen-norvane/client_generator.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

namespace norvane::protoc_gen {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
using google::protobuf::Reflection;
using google::protobuf::ServiceDescriptor;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;
using google::protobuf::compiler::GeneratorContext;

// Numbers of the options declared in "pbrpc/PBRPC.proto".
constexpr int kProcIdOption = 50001;
constexpr int kInterfaceIdOption = 50002;
constexpr int kDataOutOption = 50003;
constexpr int kDataInOption = 50004;

constexpr char kIdsTableParameter[] = "ids_table";
constexpr char kIdsTableFile[] = "service_client_ids.cc";

// Reads option `number` of `options`. In the plugin the schema that declares the options is not
// linked, so the runtime keeps them among the unknown fields (where, as in the wire format, the
// last occurrence wins); a program that links it sees them as extensions.
bool ReadOption(const Message& options, int number, UnknownField::Type wire_type, uint64_t* value) {
  const Reflection* reflection = options.GetReflection();
  const FieldDescriptor* extension = reflection->FindKnownExtensionByNumber(number);
  if (extension != nullptr) {
    if (!reflection->HasField(options, extension)) return false;
    switch (extension->cpp_type()) {
      case FieldDescriptor::CPPTYPE_UINT32:
        *value = reflection->GetUInt32(options, extension);
        return true;
      case FieldDescriptor::CPPTYPE_BOOL:
        *value = reflection->GetBool(options, extension) ? 1 : 0;
        return true;
      default:
        return false;
    }
  }
  const UnknownFieldSet& fields = reflection->GetUnknownFields(options);
  bool found = false;
  for (int i = 0; i < fields.field_count(); ++i) {
    const UnknownField& field = fields.field(i);
    if (field.number() != number || field.type() != wire_type) continue;
    *value = wire_type == UnknownField::TYPE_FIXED32 ? field.fixed32() : field.varint();
    found = true;
  }
  return found;
}

bool ReadFixed32Option(const Message& options, int number, uint32_t* value) {
  uint64_t raw = 0;
  if (!ReadOption(options, number, UnknownField::TYPE_FIXED32, &raw)) return false;
  *value = static_cast<uint32_t>(raw);
  return true;
}

bool ReadBoolOption(const Message& options, int number) {
  uint64_t raw = 0;
  return ReadOption(options, number, UnknownField::TYPE_VARINT, &raw) && raw != 0;
}

bool IsCppKeyword(const std::string& name) {
  static const std::set<std::string> keywords = {"alignas",       "alignof",     "and",
                                                 "and_eq",        "asm",         "auto",
                                                 "bitand",        "bitor",       "bool",
                                                 "break",         "case",        "catch",
                                                 "char",          "char8_t",     "char16_t",
                                                 "char32_t",      "class",       "compl",
                                                 "concept",       "const",       "consteval",
                                                 "constexpr",     "constinit",   "const_cast",
                                                 "continue",      "co_await",    "co_return",
                                                 "co_yield",      "decltype",    "default",
                                                 "delete",        "do",          "double",
                                                 "dynamic_cast",  "else",        "enum",
                                                 "explicit",      "export",      "extern",
                                                 "false",         "float",       "for",
                                                 "friend",        "goto",        "if",
                                                 "inline",        "int",         "long",
                                                 "mutable",       "namespace",   "new",
                                                 "noexcept",      "not",         "not_eq",
                                                 "nullptr",       "operator",    "or",
                                                 "or_eq",         "private",     "protected",
                                                 "public",        "register",    "reinterpret_cast",
                                                 "requires",      "return",      "short",
                                                 "signed",        "sizeof",      "static",
                                                 "static_assert", "static_cast", "struct",
                                                 "switch",        "template",    "this",
                                                 "thread_local",  "throw",       "true",
                                                 "try",           "typedef",     "typeid",
                                                 "typename",      "union",       "unsigned",
                                                 "using",         "virtual",     "void",
                                                 "volatile",      "wchar_t",     "while",
                                                 "xor",           "xor_eq"};
  return keywords.count(name) > 0;
}

// "a.b.c" -> "a::b::c".
std::string NamespaceOfPackage(const std::string& package) {
  std::string result;
  for (char c : package) {
    if (c == '.') {
      result += "::";
    } else {
      result += c;
    }
  }
  return result;
}

// The generated class of a message: nested messages are joined to their parents with '_'.
std::string QualifiedClassName(const Descriptor* message) {
  std::string name = message->name();
  for (const Descriptor* parent = message->containing_type(); parent != nullptr;
       parent = parent->containing_type()) {
    name = parent->name() + "_" + name;
  }
  const std::string ns = NamespaceOfPackage(message->file()->package());
  return ns.empty() ? "::" + name : "::" + ns + "::" + name;
}

// "connectQueuePair" -> "kConnectQueuePairProcId", "get_xattr" -> "kGetXattrProcId".
std::string ProcConstantName(const std::string& method) {
  std::string result = "k";
  bool upper_next = true;
  for (char c : method) {
    if (c == '_') {
      upper_next = true;
      continue;
    }
    result += upper_next ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper_next = false;
  }
  return result + "ProcId";
}

bool CheckCppName(const std::string& name, const std::string& what, std::string* error) {
  if (IsCppKeyword(name)) {
    *error = what + " \"" + name + "\" is a C++ keyword and cannot name generated code";
    return false;
  }
  return true;
}

bool ReadService(const ServiceDescriptor* service, ServiceModel* model, std::string* error) {
  model->name = service->name();
  model->full_name = service->full_name();
  model->cpp_namespace = NamespaceOfPackage(service->file()->package());
  if (!CheckCppName(model->name, "service", error)) return false;
  const std::string& package = service->file()->package();
  for (size_t begin = 0; begin < package.size();) {
    const size_t end = std::min(package.find('.', begin), package.size());
    if (!CheckCppName(package.substr(begin, end - begin), "package component", error)) return false;
    begin = end + 1;
  }
  if (!ReadFixed32Option(service->options(), kInterfaceIdOption, &model->interface_id)) {
    *error = "service " + model->full_name + " sets no interface_id";
    return false;
  }
  std::map<uint32_t, std::string> methods_by_proc_id;
  std::set<std::string> constants;
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* method = service->method(i);
    MethodModel m;
    m.name = method->name();
    if (!CheckCppName(m.name, "method", error)) return false;
    m.proc_constant = ProcConstantName(m.name);
    if (!ReadFixed32Option(method->options(), kProcIdOption, &m.proc_id)) {
      *error = "method " + method->full_name() + " sets no proc_id";
      return false;
    }
    auto [it, inserted] = methods_by_proc_id.emplace(m.proc_id, m.name);
    if (!inserted) {
      *error = "methods " + it->second + " and " + m.name + " of " + model->full_name +
               " share proc_id " + std::to_string(m.proc_id);
      return false;
    }
    if (!constants.insert(m.proc_constant).second || m.proc_constant == "kInterfaceId" ||
        m.name == "GetChannel") {
      *error = "method " + method->full_name() + " clashes with a name of the client class";
      return false;
    }
    if (method->client_streaming() || method->server_streaming()) {
      *error = "method " + method->full_name() + " streams, which the RPC layer does not support";
      return false;
    }
    m.data_in = ReadBoolOption(method->options(), kDataInOption);
    m.data_out = ReadBoolOption(method->options(), kDataOutOption);
    m.request_class = QualifiedClassName(method->input_type());
    m.response_class = QualifiedClassName(method->output_type());
    m.request_file = method->input_type()->file()->name();
    m.response_file = method->output_type()->file()->name();
    model->methods.push_back(std::move(m));
  }
  return true;
}

std::string HeaderGuard(const std::string& stem) {
  std::string guard = "NORVANE_GEN_";
  for (char c : stem) {
    guard += std::isalnum(static_cast<unsigned char>(c))
                 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                 : '_';
  }
  return guard + "_CLIENT_H_";
}

std::string OpenNamespace(const std::string& ns) {
  return ns.empty() ? "" : "namespace " + ns + " {\n\n";
}

std::string CloseNamespace(const std::string& ns) {
  return ns.empty() ? "" : "}  // namespace " + ns + "\n";
}

// `head` + "(" + the arguments joined by ", " + `tail`, broken after "(" and between arguments
// where the line would pass 100 columns; continuation lines are indented by `indent` + 4.
std::string Wrap(const std::string& indent, const std::string& head,
                 const std::vector<std::string>& arguments, const std::string& tail) {
  std::string joined;
  for (size_t i = 0; i < arguments.size(); ++i) {
    joined += (i == 0 ? "" : ", ") + arguments[i];
  }
  std::string line = indent + head + "(" + joined + tail;
  if (line.size() <= 100) return line + "\n";
  const std::string continuation = indent + "    ";
  std::string out = indent + head + "(\n";
  std::string current = continuation;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string piece = arguments[i] + (i + 1 < arguments.size() ? "," : tail);
    if (current.size() > continuation.size() && current.size() + 1 + piece.size() > 100) {
      out += current + "\n";
      current = continuation;
    }
    current += (current.size() > continuation.size() ? " " : "") + piece;
  }
  return out + current + "\n";
}

// The parameters of the operation for `method`.
std::vector<std::string> OperationParameters(const MethodModel& method) {
  std::vector<std::string> params = {"::norvane::RpcControl* control",
                                     "const " + method.request_class + "* request",
                                     method.response_class + "* response"};
  if (method.data_in) params.push_back("const std::vector<::norvane::BufferView>* data");
  if (method.data_out) params.push_back("uint32_t expected_response_data_size");
  return params;
}

std::string HeaderText(const FileDescriptor* file, const std::vector<ServiceModel>& services) {
  const std::string stem = StripProtoSuffix(file->name());
  std::string out;
  out +=
      "// Service client classes of " + file->name() +
      ", written by protoc-gen-norvane. Do not edit.\n"
      "//\n"
      "// Each class calls its service through the RPC channel that it owns. An operation\n"
      "// registers the response with the call's RpcControl, hands the request to the channel\n"
      "// and returns at once; the outcome reaches the caller through the RpcControl, never\n"
      "// through the operation. Request, response and control must live until the call has\n"
      "// completed.\n"
      "//\n"
      "// Thread safety: a client keeps no per-call state; any number of threads may call it at\n"
      "// once, relying on the channel's own locking, with one RpcControl per call.\n\n";
  const std::string guard = HeaderGuard(stem);
  out += "#ifndef " + guard + "\n#define " + guard + "\n\n";
  out += "#include <cstdint>\n#include <vector>\n\n";
  out +=
      "namespace norvane {\n"
      "class BufferView;\n"
      "class RpcChannel;\n"
      "class RpcControl;\n"
      "}  // namespace norvane\n\n";

  std::map<std::string, std::set<std::string>> declarations;  // namespace -> classes
  for (const ServiceModel& service : services) {
    for (const MethodModel& method : service.methods) {
      for (const std::string& qualified : {method.request_class, method.response_class}) {
        const size_t split = qualified.rfind("::");
        declarations[qualified.substr(2, split < 2 ? 0 : split - 2)].insert(
            qualified.substr(split + 2));
      }
    }
  }
  for (const auto& [ns, classes] : declarations) {
    if (!ns.empty()) out += "namespace " + ns + " {\n";
    for (const std::string& name : classes) out += "class " + name + ";\n";
    if (!ns.empty()) out += "}  // namespace " + ns + "\n";
    out += "\n";
  }

  for (const ServiceModel& service : services) {
    const std::string& name = service.name;
    out += OpenNamespace(service.cpp_namespace);
    out += "// Client of the service " + service.full_name + ".\n";
    out += "class " + name + " {\n public:\n";
    out += "  static constexpr uint32_t kInterfaceId = " + std::to_string(service.interface_id) +
           ";\n";
    for (const MethodModel& method : service.methods) {
      out += "  static constexpr uint32_t " + method.proc_constant + " = " +
             std::to_string(method.proc_id) + ";\n";
    }
    out += "\n  // Takes ownership of `channel`, which is deleted with this object.\n";
    out += "  explicit " + name + "(::norvane::RpcChannel* channel);\n";
    out += "  " + name + "(const " + name + "&) = delete;\n";
    out += "  " + name + "& operator=(const " + name + "&) = delete;\n";
    out += "  virtual ~" + name + "();\n\n";
    out += "  // The channel of every call; ownership stays with this object.\n";
    out += "  virtual ::norvane::RpcChannel* GetChannel();\n";
    for (const MethodModel& method : service.methods) {
      out += "\n  // Sends \"" + name + "::" + method.name + "\".";
      if (method.data_in) out += " `data` is sent after the request.";
      if (method.data_out) {
        out +=
            " `expected_response_data_size` is the number of bulk-data bytes expected in "
            "the answer, 0 for none.";
      }
      out += "\n" + Wrap("  ", "virtual void " + method.name, OperationParameters(method), ");");
    }
    out +=
        "\n private:\n  ::norvane::RpcChannel* const channel_;\n"
        "  // The bulk data of every call that sends none; stays empty.\n"
        "  const std::vector<::norvane::BufferView> empty_data_;\n};\n\n";
    out += CloseNamespace(service.cpp_namespace);
    out += "\n";
  }
  out += "#endif  // " + guard + "\n";
  return out;
}

std::string SourceText(const FileDescriptor* file, const std::vector<ServiceModel>& services) {
  const std::string stem = StripProtoSuffix(file->name());
  std::string out = "// Written by protoc-gen-norvane from " + file->name() + ". Do not edit.\n\n";
  out += "#include \"" + stem + ".client.h\"\n";
  if (services.empty()) return out;
  out += "\n";
  std::set<std::string> message_headers;
  for (const ServiceModel& service : services) {
    for (const MethodModel& method : service.methods) {
      message_headers.insert(StripProtoSuffix(method.request_file) + ".pb.h");
      message_headers.insert(StripProtoSuffix(method.response_file) + ".pb.h");
    }
  }
  for (const std::string& header : message_headers) out += "#include \"" + header + "\"\n";
  out += "#include \"client/buffer/buffer_view.h\"\n#include \"client/rpc/channel/rpc_channel.h\"\n"
         "#include \"client/rpc/channel/rpc_control.h\"\n\n";

  for (const ServiceModel& service : services) {
    const std::string& name = service.name;
    out += OpenNamespace(service.cpp_namespace);
    out += name + "::" + name + "(::norvane::RpcChannel* channel) : channel_(channel) {}\n\n";
    out += name + "::~" + name + "() { delete channel_; }\n\n";
    out += "::norvane::RpcChannel* " + name + "::GetChannel() { return channel_; }\n";
    for (const MethodModel& method : service.methods) {
      // Methods without bulk data pass the client's empty list.
      const std::string data = method.data_in ? "data" : "&empty_data_";
      const std::string size = method.data_out ? "expected_response_data_size" : "0";
      out +=
          "\n" + Wrap("", "void " + name + "::" + method.name, OperationParameters(method), ") {");
      out += "  control->SetResponseMessage(response);\n";
      out += Wrap("  ", "channel_->SendRequest",
                  {"\"" + name + "::" + method.name + "\"", "kInterfaceId", method.proc_constant,
                   "request", data, "control", size},
                  ");");
      out += "}\n";
    }
    out += "\n" + CloseNamespace(service.cpp_namespace);
  }
  return out;
}

std::string IdsTableText(const std::vector<const FileDescriptor*>& files,
                         const std::vector<std::vector<ServiceModel>>& services_per_file) {
  std::string out =
      "// The table of every generated service client class, written by protoc-gen-norvane.\n"
      "// Do not edit.\n\n"
      "#include \"testing/service_client_ids.h\"\n\n";
  std::set<std::string> headers;
  for (size_t i = 0; i < files.size(); ++i) {
    if (services_per_file[i].empty()) continue;
    headers.insert(StripProtoSuffix(files[i]->name()) + ".client.h");
    for (const ServiceModel& service : services_per_file[i]) {
      for (const MethodModel& method : service.methods) {
        headers.insert(StripProtoSuffix(method.request_file) + ".pb.h");
        headers.insert(StripProtoSuffix(method.response_file) + ".pb.h");
      }
    }
  }
  for (const std::string& header : headers) out += "#include \"" + header + "\"\n";
  out +=
      "\nnamespace norvane::testing {\n\n"
      "const std::vector<ServiceClientIds>& AllServiceClientIds() {\n"
      "  static const std::vector<ServiceClientIds> table = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    for (const ServiceModel& service : services_per_file[i]) {
      const std::string cls =
          (service.cpp_namespace.empty() ? "::" : "::" + service.cpp_namespace + "::") +
          service.name;
      out += "      {\"" + service.full_name + "\", \"" + files[i]->name() + "\", " + cls +
             "::kInterfaceId,\n       {\n";
      for (const MethodModel& method : service.methods) {
        out += "           {\"" + method.name + "\", " + cls + "::" + method.proc_constant + ", " +
               (method.data_in ? "true" : "false") + ", " + (method.data_out ? "true" : "false") +
               ",\n";
        out +=
            "            [](::norvane::RpcChannel* channel, ::norvane::RpcControl* control,\n"
            "               const std::vector<::norvane::BufferView>* data,\n"
            "               uint32_t expected_response_data_size) {\n";
        out += "              " + cls + " client(channel);\n";
        out += "              " + method.request_class + " request;\n";
        out += "              " + method.response_class + " response;\n";
        out += "              client." + method.name + "(control, &request, &response";
        if (method.data_in) out += ", data";
        if (method.data_out) out += ", expected_response_data_size";
        out += ");\n            }},\n";
      }
      out += "       }},\n";
    }
  }
  out +=
      "  };\n"
      "  return table;\n"
      "}\n\n"
      "}  // namespace norvane::testing\n";
  return out;
}

void WriteFile(GeneratorContext* context, const std::string& name, const std::string& text) {
  std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> output(context->Open(name));
  google::protobuf::io::Printer printer(output.get(), '$');
  printer.PrintRaw(text);
}

}  // namespace

std::string StripProtoSuffix(const std::string& file_name) {
  const std::string suffix = ".proto";
  if (file_name.size() >= suffix.size() &&
      file_name.compare(file_name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return file_name.substr(0, file_name.size() - suffix.size());
  }
  return file_name;
}

bool ReadServices(const FileDescriptor* file, std::vector<ServiceModel>* services,
                  std::string* error) {
  for (int i = 0; i < file->service_count(); ++i) {
    ServiceModel service;
    if (!ReadService(file->service(i), &service, error)) return false;
    services->push_back(std::move(service));
  }
  return true;
}

bool ClientGenerator::Generate(const FileDescriptor* file, const std::string& parameter,
                               GeneratorContext* context, std::string* error) const {
  if (!parameter.empty()) {
    *error = "unknown parameter \"" + parameter + "\"";
    return false;
  }
  std::vector<ServiceModel> services;
  if (!ReadServices(file, &services, error)) return false;
  const std::string stem = StripProtoSuffix(file->name());
  WriteFile(context, stem + ".client.h", HeaderText(file, services));
  WriteFile(context, stem + ".client.cc", SourceText(file, services));
  return true;
}

bool ClientGenerator::GenerateAll(const std::vector<const FileDescriptor*>& files,
                                  const std::string& parameter, GeneratorContext* context,
                                  std::string* error) const {
  if (parameter != kIdsTableParameter) {
    for (const FileDescriptor* file : files) {
      if (!Generate(file, parameter, context, error)) {
        *error = file->name() + ": " + *error;
        return false;
      }
    }
    return true;
  }
  std::vector<std::vector<ServiceModel>> services_per_file(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (!ReadServices(files[i], &services_per_file[i], error)) {
      *error = files[i]->name() + ": " + *error;
      return false;
    }
  }
  WriteFile(context, kIdsTableFile, IdsTableText(files, services_per_file));
  return true;
}

uint64_t ClientGenerator::GetSupportedFeatures() const {
  return FEATURE_PROTO3_OPTIONAL;
}

}  // namespace norvane::protoc_gen
