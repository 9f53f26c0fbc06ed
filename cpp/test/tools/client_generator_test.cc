// The service model that protoc-gen-norvane reads from schema descriptors: ids and flags from the
// RPC descriptor options, C++ names, and the schema faults it refuses to generate code for.

#include "tools/protoc-gen-norvane/client_generator.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pbrpc/PBRPC.pb.h"

namespace norvane::protoc_gen {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;
using google::protobuf::MethodDescriptorProto;
using google::protobuf::ServiceDescriptorProto;

// A file in package norvane.gen_test with messages Req and Outer.Inner and one service "Svc".
FileDescriptorProto BaseFile() {
  FileDescriptorProto file;
  file.set_name("gen_test/GEN.proto");
  file.set_package("norvane.gen_test");
  file.set_syntax("proto2");
  file.add_message_type()->set_name("Req");
  auto* outer = file.add_message_type();
  outer->set_name("Outer");
  outer->add_nested_type()->set_name("Inner");
  // The service starts without methods, and it is the file's only service, which is why AddMethod
  // can address it as index 0.
  ServiceDescriptorProto* service = file.add_service();
  service->set_name("Svc");
  service->mutable_options()->SetExtension(pbrpc::interface_id, 31001);
  return file;
}

// Appends a method to the file's first service, so the file must already have one, as BaseFile's
// does. The returned pointer belongs to `file`; callers use it to set further options or to
// replace what is set here.
MethodDescriptorProto* AddMethod(FileDescriptorProto* file, const std::string& name,
                                 uint32_t proc_id) {
  MethodDescriptorProto* method = file->mutable_service(0)->add_method();
  method->set_name(name);
  // The leading dot makes the name absolute, package included. A test that renames the package
  // must therefore rewrite both type names.
  method->set_input_type(".norvane.gen_test.Req");
  method->set_output_type(".norvane.gen_test.Outer.Inner");
  method->mutable_options()->SetExtension(pbrpc::proc_id, proc_id);
  return method;
}

// What Read hands back. It outlives the descriptor pool, which is local to Read, so a model in
// `services` must hold its own strings and no pointers into descriptors.
struct ReadResult {
  bool ok = false;
  std::vector<ServiceModel> services;
  std::string error;
};

ReadResult Read(const FileDescriptorProto& proto) {
  // A fresh pool for each call lets every case build a file of the same name without clashing with
  // an earlier one.
  DescriptorPool pool;
  const FileDescriptor* file = pool.BuildFile(proto);
  // An ASSERT can't be used in a function that returns a value, so a file that protobuf itself
  // rejects is recorded as a failure here and then skipped, leaving `ok` false and `error` empty.
  EXPECT_NE(file, nullptr);
  ReadResult result;
  if (file != nullptr) result.ok = ReadServices(file, &result.services, &result.error);
  return result;
}

TEST(ClientGeneratorTest, ReadsIdsFlagsAndNamesInDeclarationOrder) {
  FileDescriptorProto file = BaseFile();
  // The ids run 9, 2, 5, so a reader that sorted methods by id would fail the order check below.
  AddMethod(&file, "getThing", 9)->mutable_options()->SetExtension(pbrpc::data_out, true);
  AddMethod(&file, "put_thing_now", 2)->mutable_options()->SetExtension(pbrpc::data_in, true);
  AddMethod(&file, "plain", 5);

  const ReadResult result = Read(file);
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.services.size(), 1u);
  const ServiceModel& service = result.services[0];
  EXPECT_EQ(service.name, "Svc");
  EXPECT_EQ(service.full_name, "norvane.gen_test.Svc");
  EXPECT_EQ(service.cpp_namespace, "norvane::gen_test");
  EXPECT_EQ(service.interface_id, 31001u);
  // Stops the test here on a wrong count, since the loop below indexes three methods.
  ASSERT_EQ(service.methods.size(), 3u);

  struct Expected {
    const char* name;
    const char* constant;
    uint32_t proc_id;
    bool data_in;
    bool data_out;
  };
  // Camel case and underscores both end in the same style of constant: getThing gives
  // kGetThingProcId, put_thing_now gives kPutThingNowProcId.
  const Expected expected[] = {
      {"getThing", "kGetThingProcId", 9, false, true},
      {"put_thing_now", "kPutThingNowProcId", 2, true, false},
      {"plain", "kPlainProcId", 5, false, false},
  };
  for (size_t i = 0; i < 3; ++i) {
    const MethodModel& method = service.methods[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(method.name, expected[i].name);
    EXPECT_EQ(method.proc_constant, expected[i].constant);
    EXPECT_EQ(method.proc_id, expected[i].proc_id);
    EXPECT_EQ(method.data_in, expected[i].data_in);
    EXPECT_EQ(method.data_out, expected[i].data_out);
    EXPECT_EQ(method.request_class, "::norvane::gen_test::Req");
    // protobuf's C++ classes for nested messages join the names with an underscore, so Outer.Inner
    // becomes Outer_Inner.
    EXPECT_EQ(method.response_class, "::norvane::gen_test::Outer_Inner");
    EXPECT_EQ(method.request_file, "gen_test/GEN.proto");
  }
}

TEST(ClientGeneratorTest, RefusesSchemasWhoseClientWouldBeWrong) {
  struct Case {
    const char* what;
    std::function<void(FileDescriptorProto*)> change;
    // Part of the expected message; the last case gives only its end.
    const char* error;
  };
  const Case cases[] = {
      {"no interface id",
       [](FileDescriptorProto* f) {
         f->mutable_service(0)->mutable_options()->ClearExtension(pbrpc::interface_id);
         AddMethod(f, "a", 1);
       },
       "service norvane.gen_test.Svc sets no interface_id"},
      {"no proc id",
       [](FileDescriptorProto* f) {
         // AddMethod always sets an id, so it has to be cleared afterwards.
         AddMethod(f, "a", 1)->mutable_options()->ClearExtension(pbrpc::proc_id);
       },
       "method norvane.gen_test.Svc.a sets no proc_id"},
      {"shared proc id",
       [](FileDescriptorProto* f) {
         AddMethod(f, "a", 3);
         AddMethod(f, "b", 3);
       },
       "methods a and b of norvane.gen_test.Svc share proc_id 3"},
      {"keyword method", [](FileDescriptorProto* f) { AddMethod(f, "delete", 1); },
       "method \"delete\" is a C++ keyword"},
      {"keyword package",
       [](FileDescriptorProto* f) {
         f->set_package("norvane.new");
         // AddMethod wrote types of the old package, which no longer resolve; without these two
         // replacements the pool would reject the file before ReadServices saw it.
         AddMethod(f, "a", 1)->set_input_type(".norvane.new.Req");
         f->mutable_service(0)->mutable_method(0)->set_output_type(".norvane.new.Req");
       },
       "package component \"new\" is a C++ keyword"},
      {"clashing constants",
       [](FileDescriptorProto* f) {
         // Two distinct names to protobuf, but both turn into kGetXProcId. The ids differ so that
         // the shared-id refusal can't answer instead.
         AddMethod(f, "getX", 1);
         AddMethod(f, "get_x", 2);
       },
       "method norvane.gen_test.Svc.get_x clashes with a name of the client class"},
      {"method named like the accessor",
       [](FileDescriptorProto* f) { AddMethod(f, "GetChannel", 1); },
       "clashes with a name of the client class"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileDescriptorProto file = BaseFile();
    c.change(&file);
    const ReadResult result = Read(file);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
  }
}

TEST(ClientGeneratorTest, StripsOnlyTheProtoSuffix) {
  EXPECT_EQ(StripProtoSuffix("pbrpc/VERBS.proto"), "pbrpc/VERBS");
  // One suffix goes, not every repetition, and a name without it comes back unchanged.
  EXPECT_EQ(StripProtoSuffix("a.proto.proto"), "a.proto");
  EXPECT_EQ(StripProtoSuffix("noext"), "noext");
}

}  // namespace
}  // namespace norvane::protoc_gen
