// rpc::TargetConnection: one client connection to one RPC target as its pool
// (client/rpc/multicore/target_connection_pool.h) sees it; rpc::ConnectionHandle
// (client/rpc/multicore/connection_handle.h) is its implementation. rpc::TargetConnectionFactory
// makes connections for a pool.
//
// Thread-safety: implementations are internally synchronised; every operation may be called
// from any thread.

#ifndef NORVANE_RPC_MULTICORE_TARGET_CONNECTION_H_
#define NORVANE_RPC_MULTICORE_TARGET_CONNECTION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace norvane {

namespace pbrpc {
enum ErrorType : int;
}  // namespace pbrpc

namespace rpc {

class ClientRequest;
class TargetDescriptor;

class TargetConnection {
 public:
  virtual ~TargetConnection() = default;

  // Closes the connection for good; every request not yet completed fails with `error` and
  // `message`. The connection's release callback runs once it has reached CLOSED.
  virtual void Close(pbrpc::ErrorType error, const std::string& message) = 0;
  // Takes over `request`; its outcome reaches the request's callback exactly once.
  virtual void SendRequest(const std::shared_ptr<ClientRequest>& request) = 0;
  // A response for `call_id` arrived on another connection (`received_on`): when this connection
  // holds a request with that call id, it records the incident, resets itself (failing the
  // request) and answers true.
  virtual bool ResponseOnWrongConnection(uint32_t call_id, const std::string& received_on,
                                         const std::string& received_on_details,
                                         const std::string& response) = 0;
  // 100 or more requests in flight.
  virtual bool IsBusy() = 0;
  // "<server>:<port>" of the target.
  virtual std::string GetTargetAddress() = 0;
  // True when the connection is CLOSED. Otherwise, when it had no activity since `deadline_ns`
  // (coarse monotonic) and holds no request, closes it with NETWORK_ERROR "Connection was
  // inactive for too long"; answers false.
  virtual bool CloseIfInactive(int64_t deadline_ns) = 0;
  // With requests outstanding and nothing received for more than 15 s, resets the connection.
  virtual void CheckKeepAlive() = 0;
  // Fails requests past their deadline or cancelled by the user.
  virtual void CheckTimeouts() = 0;
};

class TargetConnectionFactory {
 public:
  virtual ~TargetConnectionFactory() = default;
  // A new connection to `descriptor` that has started connecting, or none. `release_callback`
  // runs once, when the connection reaches CLOSED; it must not call into the connection.
  virtual std::shared_ptr<TargetConnection> CreateConnection(
      const TargetDescriptor& descriptor, std::function<void()>&& release_callback) = 0;
  // Whether the client has a TLS set-up (encrypted targets are refused without one).
  virtual bool HasTlsSetup() = 0;
};

}  // namespace rpc
}  // namespace norvane

#endif  // NORVANE_RPC_MULTICORE_TARGET_CONNECTION_H_
