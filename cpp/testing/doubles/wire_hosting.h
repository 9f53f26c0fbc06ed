// WireHosting: a ServiceNode behind a LoopbackRpcServer on 127.0.0.1: every call the server
// receives is answered by the node, over real framing and sockets, so that the client's whole RPC
// stack runs. Stop closes the listener and every connection and takes the node down; Start
// listens again on the same port and brings the node up: a restart as a client sees one.
//
// Thread safety: Start, Stop and Restart on one thread at a time; the rest from any thread.

#ifndef NORVANE_TESTING_DOUBLES_WIRE_HOSTING_H_
#define NORVANE_TESTING_DOUBLES_WIRE_HOSTING_H_

#include <cstdint>
#include <string>

#include "testing/loopback_rpc_server.h"

namespace norvane::testing {

class ServiceNode;

class WireHosting {
 public:
  // `node` must outlive the hosting.
  explicit WireHosting(ServiceNode* node, LoopbackRpcServerOptions options = {});
  // Stop.
  ~WireHosting();
  WireHosting(const WireHosting&) = delete;
  WireHosting& operator=(const WireHosting&) = delete;

  // Listens (on an ephemeral port the first time) and brings the node up. Throws
  // std::runtime_error when the port cannot be bound.
  void Start();
  // Takes the node down, then closes the listener and every connection.
  void Stop();
  void Restart();

  uint16_t port() const { return server_.port(); }
  // "127.0.0.1:<port>".
  std::string address() const { return server_.address(); }
  // The server itself: its request records, resolver table and wire-level scripts.
  LoopbackRpcServer& server() { return server_; }

 private:
  ServiceNode* const node_;
  LoopbackRpcServer server_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_DOUBLES_WIRE_HOSTING_H_
