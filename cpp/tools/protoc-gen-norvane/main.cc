// protoc-gen-norvane: the protoc plugin that writes the service client classes.
//
//   protoc --plugin=protoc-gen-norvane=<this program> --norvane_out=<dir> -I <root> <files>
//   protoc ... --norvane_out=ids_table:<dir> <files>   (the table for the id test)

#include <google/protobuf/compiler/plugin.h>

#include "tools/protoc-gen-norvane/client_generator.h"

int main(int argc, char* argv[]) {
  norvane::protoc_gen::ClientGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
