// rpc::TransportInterface: the byte transport under one client connection. It connects to one
// target, sends batches of framed requests, hands every received frame to a receive handler, and
// can be reset (reconnected on a fresh socket) or closed. The connection handle is written against
// this interface only; the socket transport (client/rpc/transport/transport_asio_implementation.h)
// and the RDMA queue-pair transport implement it.
//
// Every asynchronous outcome is reported through a std::function with a TransportError and a
// text (empty on success), on the transport's threads and never under a transport lock (except
// `done` of AsyncReset). Completions carry the reset generation their operation was started in
// (a send: when it was handed over; a received frame or a receive failure: when its connection
// was made), not the one current when they run: an operation that a reset aborts completes in
// the generation that reset ended, so that the owner, already connecting again in the next one,
// takes it for the old failure it is.
//
// Thread-safety: implementations are internally synchronised; calls may come from any thread,
// also from within completions.

#ifndef NORVANE_RPC_TRANSPORT_TRANSPORT_INTERFACE_H_
#define NORVANE_RPC_TRANSPORT_TRANSPORT_INTERFACE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/buffer/buffer_view.h"
#include "client/net/socket/channel_security.h"
#include "client/net/socket/value_or_error.h"

namespace norvane {

class TraceLog;

// The result of an operation that has no value: success, or the text of what went wrong.
template <>
class ValueOrError<void> {
 public:
  static ValueOrError Value() { return ValueOrError(true, std::string()); }
  static ValueOrError Error(std::string error) { return ValueOrError(false, std::move(error)); }

  bool has_value() const { return ok_; }
  // Empty on success.
  const std::string& error() const { return error_; }

 private:
  ValueOrError(bool ok, std::string error) : ok_(ok), error_(std::move(error)) {}

  bool ok_;
  std::string error_;
};

namespace rpc {

class ClientRequest;

class TransportInterface {
 public:
  enum TransportError {
    NO_ERROR = 0,
    // The transport or its channel was closed or reset, or the peer went away.
    CONNECTION_CLOSED = 1,
    // Resolution, connect or I/O failed; the text says why.
    CONNECTION_FAILED = 2,
    CONNECT_TIMED_OUT = 4,
    TLS_ERROR = 5,
    // The peer sent bytes that cannot be cut into frames (a record marker of another version or
    // announcing more than the frame-size limit): the stream is lost; the text says why.
    BROKEN_FRAME = 6,
  };

  // The response number of transports that do not number their responses.
  static constexpr int32_t NO_RESPONSE_NUMBER = -1;

  using ConnectCallback = std::function<void(TransportError, const std::string&)>;
  // Called once the target address is resolved, just before each connection attempt.
  using ResolvedCallback = std::function<void()>;
  using SendCallback = std::function<void(const std::vector<uint32_t>& call_ids, TransportError,
                                          const std::string&, int64_t reset_generation)>;
  // One received frame (header and message views include their checksum records), or a failure
  // of the connection with three empty views and no trace log.
  using ReceiveHandler = std::function<void(
      TransportError, const std::string&, const BufferView& header, const BufferView& message,
      const BufferView& data, int64_t reset_generation, int32_t response_number, TraceLog*)>;
  using DoneCallback = std::function<void()>;
  using Requests = std::vector<std::shared_ptr<ClientRequest>>;

  TransportInterface() = default;
  virtual ~TransportInterface() = default;
  TransportInterface(const TransportInterface&) = delete;
  TransportInterface& operator=(const TransportInterface&) = delete;

  // Connects; `on_connected` runs later (more than once when a time-out fires before the
  // attempt ends). `reset_generation` is the caller's generation read just before the call.
  virtual void AsyncConnect(ConnectCallback on_connected, ResolvedCallback on_resolved,
                            int64_t reset_generation) = 0;
  // Sends the requests' buffer views as one gathered write; the callback gets the call ids.
  virtual void AsyncSendRequest(const std::vector<uint32_t>& call_ids, const Requests& requests,
                                SendCallback callback) = 0;
  // As AsyncSendRequest, on the calling thread; the callback has run when it returns.
  virtual void SyncSendRequest(const std::vector<uint32_t>& call_ids, const Requests& requests,
                               SendCallback callback) = 0;
  // Writes one empty frame synchronously.
  virtual ValueOrError<void> SendEmptyRPC() = 0;
  // REQUIRES: called once, before the first AsyncConnect.
  virtual void SetReceiveHandler(ReceiveHandler handler) = 0;
  // Stores the new reset generation in `*reset_generation` and swaps in a fresh unconnected
  // channel in one step; `done` has run when the call returns. Operations of the old channel
  // still complete, in the old generation.
  virtual void AsyncReset(int64_t* reset_generation, DoneCallback done) = 0;
  // Closes for good; `done` runs on the calling thread.
  virtual void AsyncClose(DoneCallback done) = 0;

  // "<host>:<port>" of the configured target.
  virtual std::string GetTargetAddress() = 0;
  // The resolved address being connected to, and its port.
  virtual ValueOrError<std::string> GetEndpointAddress() = 0;
  virtual ValueOrError<uint16_t> GetEndpointPort() = 0;
  virtual ValueOrError<std::string> GetRemoteAddress() = 0;
  virtual ValueOrError<uint16_t> GetRemotePort() = 0;
  virtual ValueOrError<std::string> GetLocalAddress() = 0;
  virtual ValueOrError<uint16_t> GetLocalPort() = 0;
  virtual ValueOrError<std::string> GetNativeHandleText() = 0;
  virtual ValueOrError<ChannelSecurityInformation> GetSecurityInformation() = 0;
  virtual bool IsRdma() = 0;
};

}  // namespace rpc
}  // namespace norvane

#endif  // NORVANE_RPC_TRANSPORT_TRANSPORT_INTERFACE_H_
