// rpc::AsioService: a fixed set of named worker threads ("N-asio-0", "N-asio-1", ...) that run
// every socket, resolver, timer and posted completion of its users (the socket transports, the
// ping client, the endpoint monitor), the client's TLS options, and the factory of socket
// channels, TCP or TLS by those options.
//
// Each worker thread runs an asio I/O context of its own, and every user is given one of them in
// turn: all completions of one socket then run on one thread, straight after the readiness that
// caused them, with no hand-off between threads, while the sockets of the service spread over all
// its threads.
//
// A keep-alive timer gives each context work, so the threads run while no socket is open. The
// service ends when its last holder lets go: it stops the keep-alives and joins its threads,
// which return once their context runs out of work. Users must therefore have closed their
// channels and cancelled their timers before they release the service.
//
// Thread-safety: GetIoContext and CreateChannel may be called from any thread. Completions of
// one context run on its thread, without a strand. Every worker thread is joined, never detached,
// so that none outlives the code it runs (the module may be unloaded): when the last reference
// is released on one of the service's own worker threads (a completion that held the last
// transport), that thread cannot wait for itself, and the workers are handed to a process-wide
// reaper instead; they end once the context runs out of work, and JoinReleasedWorkers joins them
// (the reaper's own destruction at unload or exit does so too).
//
// A service made with kDrivenByCaller has one context and no worker thread: its owner runs the
// context on a thread of its own choosing (fuzzers and tests that drive every completion on one
// thread). A subclass may make channels of another kind by overriding NewChannel.

#ifndef NORVANE_RPC_TRANSPORT_ASIO_SERVICE_H_
#define NORVANE_RPC_TRANSPORT_ASIO_SERVICE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/options/ssl_options.h"
#include "client/sync/mutex.h"

namespace asio {
class io_context;
}  // namespace asio

namespace norvane::rpc {

class AbstractSocketChannel;

class AsioService {
 public:
  // Selects the constructor whose one context runs only when its owner runs it.
  struct DrivenByCaller {};
  static constexpr DrivenByCaller kDrivenByCaller{};

  // Starts `nr_threads` worker threads before it returns.
  // REQUIRES: nr_threads > 0 (fatal otherwise).
  AsioService(const SSLOptions& ssl_options, int32_t nr_threads);
  // One context, no worker thread and no keep-alive: GetIoContext() always returns that context,
  // and nothing completes until the owner runs it (run, run_one or poll; restart it after it ran
  // out of work).
  AsioService(const SSLOptions& ssl_options, DrivenByCaller);
  // Stops the keep-alive and joins the worker threads (on a worker thread: hands them to the
  // reaper).
  virtual ~AsioService();

  // Stops the keep-alive and joins the worker threads once the context has run out of work (on
  // a worker thread: hands them to the reaper). Later calls do nothing. Users must have closed
  // their channels and cancelled their timers.
  void Stop();

  // Joins the workers of services released on their own threads; returns how many were joined.
  // Blocks until they have run out of work.
  static int JoinReleasedWorkers();
  AsioService(const AsioService&) = delete;
  AsioService& operator=(const AsioService&) = delete;

  // The context of the next worker thread in turn. A user keeps the one it was given for all
  // its I/O objects, so that their completions share one thread.
  asio::io_context& GetIoContext();
  int32_t thread_count() const;

  // A new, unconnected channel on `io_context` (one of this service's; by default the next in
  // turn): TLS when the TLS options are enabled (`traffic_encryption` then says that the target
  // requires encryption, and `peer_name` is the host the server certificate must name), plain
  // TCP otherwise.
  // REQUIRES: without TLS options, `traffic_encryption` is false (fatal "Target requires
  // encryption, but TLS setup" otherwise).
  std::shared_ptr<AbstractSocketChannel> CreateChannel(bool traffic_encryption,
                                                       const std::string& peer_name = "",
                                                       asio::io_context* io_context = nullptr);

  const SSLOptions& ssl_options() const;

 protected:
  // The channel CreateChannel hands out, on `io_context`: TLS or plain TCP by the options.
  virtual std::shared_ptr<AbstractSocketChannel> NewChannel(asio::io_context& io_context,
                                                            bool traffic_encryption,
                                                            const std::string& peer_name);

 private:
  // What the worker threads use; they share it with the service, so that it outlives them.
  struct Core;

  const std::shared_ptr<Core> core_;
  std::atomic<uint32_t> next_context_{0};
  Mutex threads_mutex_;
  // Empty once stopped.
  std::vector<std::thread> threads_ GUARDED_BY(threads_mutex_);
};

}  // namespace norvane::rpc

#endif  // NORVANE_RPC_TRANSPORT_ASIO_SERVICE_H_
