// The protoc plugin that writes the service client classes: for a schema file "dir/NAME.proto"
// it writes "dir/NAME.client.h" and "dir/NAME.client.cc" with one class per declared service,
// named as the service, in the namespace of the schema's package. Interface and procedure ids
// are read from the service and method options of "pbrpc/PBRPC.proto" and written into the
// classes as constants, so that they cannot drift from the schema.
//
// With the parameter "ids_table" the plugin instead writes one file, "service_client_ids.cc",
// over all files it is given: the table behind testing/service_client_ids.h, which lets a test
// compare every generated class with the descriptors the program registered.
//
// Thread safety: protoc runs the generator once, on one thread.

#ifndef NORVANE_TOOLS_PROTOC_GEN_NORVANE_CLIENT_GENERATOR_H_
#define NORVANE_TOOLS_PROTOC_GEN_NORVANE_CLIENT_GENERATOR_H_

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/compiler/code_generator.h>

namespace norvane::protoc_gen {

// One method of a service as the client class sees it.
struct MethodModel {
  std::string name;           // as the schema spells it, e.g. "connectQueuePair"
  std::string proc_constant;  // e.g. "kConnectQueuePairProcId"
  uint32_t proc_id = 0;
  bool data_in = false;
  bool data_out = false;
  std::string request_class;  // fully qualified C++ class, e.g. "::norvane::pbrpc::Foo"
  std::string response_class;
  std::string request_file;  // schema file that declares the request message
  std::string response_file;
};

// One service as the client class sees it.
struct ServiceModel {
  std::string name;           // e.g. "VerbsService"
  std::string full_name;      // e.g. "norvane.pbrpc.VerbsService"
  std::string cpp_namespace;  // e.g. "norvane::pbrpc"; empty for the global namespace
  uint32_t interface_id = 0;
  std::vector<MethodModel> methods;  // in declaration order
};

class ClientGenerator : public google::protobuf::compiler::CodeGenerator {
 public:
  ClientGenerator() = default;
  ClientGenerator(const ClientGenerator&) = delete;
  ClientGenerator& operator=(const ClientGenerator&) = delete;

  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context,
                std::string* error) const override;
  bool GenerateAll(const std::vector<const google::protobuf::FileDescriptor*>& files,
                   const std::string& parameter,
                   google::protobuf::compiler::GeneratorContext* context,
                   std::string* error) const override;
  uint64_t GetSupportedFeatures() const override;
};

// Reads the services of `file`. Fails with a text in `error` when a service lacks its interface
// id, a method lacks its procedure id, two methods share a procedure id, or a name cannot become
// a C++ name.
bool ReadServices(const google::protobuf::FileDescriptor* file, std::vector<ServiceModel>* services,
                  std::string* error);

// "dir/NAME.proto" -> "dir/NAME".
std::string StripProtoSuffix(const std::string& file_name);

}  // namespace norvane::protoc_gen

#endif  // NORVANE_TOOLS_PROTOC_GEN_NORVANE_CLIENT_GENERATOR_H_
