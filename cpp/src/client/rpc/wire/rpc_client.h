// rpc::RpcClient: the abstract RPC client through which every wire attempt of an RPC leaves the
// process. The RPC channel factory holds one: the multi-client (client/rpc/client/multi_client.h)
// by default. An attempt (rpc::ClientRequest) goes in through sendRequest; its outcome comes back
// through the request's callback (rpc::ClientRequestCallback) exactly once, as Finish or
// RequestFailed after any number of InterimResponses.
//
// rpc::RpcTargetConnectionPool: a direct path to one target that a client may offer
// (GetConnection), so that a channel can send its later attempts straight to it.
//
// Thread-safety: implementations are internally synchronised; sendRequest and IsEndpointDead may
// be called from any thread. Start and Stop run on an owner's thread, never on a thread of the
// client itself (a request callback, for example).

#ifndef NORVANE_RPC_WIRE_RPC_CLIENT_H_
#define NORVANE_RPC_WIRE_RPC_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>

namespace norvane::rpc {

class ClientRequest;
class TargetDescriptor;

class RpcTargetConnectionPool {
 public:
  virtual ~RpcTargetConnectionPool() = default;
  // As RpcClient::sendRequest. A pool that was stopped fails the request through its callback
  // (NETWORK_ERROR, so that the channel resolves the target again); it never ends the process.
  virtual void sendRequest(const std::shared_ptr<ClientRequest>& request) = 0;
};

class RpcClient {
 public:
  virtual ~RpcClient() = default;

  // Takes one attempt for sending. The caller keeps the request alive until its callback has
  // run. Throws ClientStoppedException ("RPC client stopped") while the client is not started
  // or after it was stopped; nothing is queued then.
  virtual void sendRequest(const std::shared_ptr<ClientRequest>& request) = 0;
  // A direct path to `target`, or an empty pointer when the client offers none (the caller then
  // uses sendRequest).
  virtual std::shared_ptr<RpcTargetConnectionPool> GetConnection(
      const TargetDescriptor& target) = 0;
  // Whether the client's endpoint monitor considers host:port dead; false for an endpoint it
  // does not know.
  virtual bool IsEndpointDead(const std::string& host, uint16_t port) = 0;
  virtual void Start() = 0;
  // Stops sending, fails what is outstanding and releases the connections.
  virtual void Stop() = 0;
};

}  // namespace norvane::rpc

#endif  // NORVANE_RPC_WIRE_RPC_CLIENT_H_
