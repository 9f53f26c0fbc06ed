// rpc::AsioService: one asio I/O context with a fixed set of named worker threads ("N-asio-0",
// "N-asio-1", ...) that run every socket, resolver, timer and posted completion of its users
// (the socket transports, the ping client, the endpoint monitor), the client's TLS options, and
// the factory of socket channels, TCP or TLS by those options.
//
// A keep-alive timer gives the context work, so the threads run while no socket is open. The
// service ends when its last holder lets go: it stops the keep-alive and joins its threads, which
// return once the context runs out of work. Users must therefore have closed their channels and
// cancelled their timers before they release the service.
//
// Thread-safety: GetIoContext and CreateChannel may be called from any thread. Completions run
// on any of the worker threads, without a strand. The last reference may be released on one of
// the service's own worker threads (a completion that held the last transport): the threads are
// then left to finish by themselves, and the last of them destroys the I/O context.

#ifndef NORVANE_RPC_TRANSPORT_ASIO_SERVICE_H_
#define NORVANE_RPC_TRANSPORT_ASIO_SERVICE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "options/ssl_options.h"

namespace asio {
class io_context;
}  // namespace asio

namespace norvane::rpc {

class AbstractSocketChannel;

class AsioService {
 public:
  // Starts `nr_threads` worker threads before it returns.
  // REQUIRES: nr_threads > 0 (fatal otherwise).
  AsioService(const SSLOptions& ssl_options, int32_t nr_threads);
  // Stops the keep-alive and joins the worker threads (or, on a worker thread, detaches them).
  ~AsioService();
  AsioService(const AsioService&) = delete;
  AsioService& operator=(const AsioService&) = delete;

  asio::io_context& GetIoContext();

  // A new, unconnected channel on the service's context: TLS when the TLS options are enabled
  // (`traffic_encryption` then says that the target requires encryption, and `peer_name` is the
  // host the server certificate must name), plain TCP otherwise.
  // REQUIRES: without TLS options, `traffic_encryption` is false (fatal "Target requires
  // encryption, but TLS setup" otherwise).
  std::shared_ptr<AbstractSocketChannel> CreateChannel(bool traffic_encryption,
                                                       const std::string& peer_name = "");

  const SSLOptions& ssl_options() const;

 private:
  // What the worker threads use; they share it with the service, so that it outlives them.
  struct Core;

  const std::shared_ptr<Core> core_;
  std::vector<std::thread> threads_;
};

}  // namespace norvane::rpc

#endif  // NORVANE_RPC_TRANSPORT_ASIO_SERVICE_H_
