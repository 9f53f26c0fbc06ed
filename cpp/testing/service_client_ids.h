// The table of every generated service client class, written by protoc-gen-norvane from the
// schema files that the test program links (see norvane_protoc_service_client_table). It lets a
// test walk the services registered with the protobuf runtime and check each against its class:
// the ids the class sends and what each operation hands to the channel.
//
// Thread safety: the table is built on first use and read-only afterwards.

#ifndef NORVANE_TESTING_SERVICE_CLIENT_IDS_H_
#define NORVANE_TESTING_SERVICE_CLIENT_IDS_H_

#include <cstdint>
#include <vector>

namespace norvane {
class BufferView;
class RpcChannel;
class RpcControl;
}  // namespace norvane

namespace norvane::testing {

struct ServiceClientMethodIds {
  const char* method;  // as the schema spells it
  uint32_t proc_id;    // the class's constant
  bool data_in;        // the operation takes a data list
  bool data_out;       // the operation takes an expected response data size
  // Makes a client over `channel` (which the client owns and deletes when the call returns) and
  // calls the method once with default-constructed request and response, passing `data` and
  // `expected_response_data_size` where the operation takes them.
  void (*call)(RpcChannel* channel, RpcControl* control, const std::vector<BufferView>* data,
               uint32_t expected_response_data_size);
};

struct ServiceClientIds {
  const char* service;                          // full name, e.g. "norvane.pbrpc.VerbsService"
  const char* file;                             // the schema file that declares it
  uint32_t interface_id;                        // the class's constant
  std::vector<ServiceClientMethodIds> methods;  // in declaration order
};

const std::vector<ServiceClientIds>& AllServiceClientIds();

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_SERVICE_CLIENT_IDS_H_
