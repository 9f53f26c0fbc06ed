// Feeds arbitrary byte streams to the socket transport's receive path: each input is written by
// a loopback peer to a freshly connected transport, which must cut it into frames (or fail the
// connection) and report the end of the stream exactly once, whatever the record markers say.
// Frames are capped at 1 MiB here, so that inputs cannot ask for large buffers.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "rpc/transport/asio_service.h"
#include "buffer/buffer_view.h"
#include "rpc/transport/transport_constants.h"
#include "buffer/scoped_global_buffer_pool.h"
#include "rpc/wire/target_descriptor.h"
#include "rpc/transport/transport_asio_implementation.h"
#include "options/ssl_options.h"

namespace {

using norvane::rpc::TransportInterface;
using tcp = asio::ip::tcp;

constexpr size_t kMaxInput = 1 << 20;

struct Environment {
  Environment()
      : service(std::make_shared<norvane::rpc::AsioService>(norvane::rpc::SSLOptions(), 2)),
        acceptor(peer_context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    norvane::transportAsioMaxFrameSize.Set(1 << 20);
  }
  std::shared_ptr<norvane::rpc::AsioService> service;
  asio::io_context peer_context;
  tcp::acceptor acceptor;
};

// What the transport reported for one input.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  int failures = 0;
  bool connected = false;
  bool connect_failed = false;
};

// Writes `data` to `socket` without blocking for good: a transport that stopped reading (after
// an oversized marker) leaves the rest unwritten.
void WriteAll(tcp::socket& socket, const uint8_t* data, size_t size) {
  socket.non_blocking(true);
  size_t done = 0;
  while (done < size) {
    std::error_code ec;
    done += socket.write_some(asio::buffer(data + done, size - done), ec);
    if (ec == asio::error::would_block) {
      pollfd p = {socket.native_handle(), POLLOUT, 0};
      if (poll(&p, 1, 1000) <= 0) return;
    } else if (ec) {
      return;
    }
  }
}

Environment* environment = nullptr;

std::atomic<unsigned> byte_sum_sink{0};

// Accepts the transport's connection; a signal that interrupts the wait is no failure.
void AcceptPeer(tcp::socket* peer) {
  for (;;) {
    std::error_code ec;
    environment->acceptor.accept(*peer, ec);
    if (!ec) return;
    if (ec != asio::error::interrupted) std::abort();
  }
}

}  // namespace

// The environment lives from before the first input to the exit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  environment = new Environment();
  std::atexit([] { delete environment; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  // A pool per input: its free lists hold tagged pointers that the per-input leak check cannot
  // follow, so it must be gone when the input ends.
  norvane::ScopedGlobalBufferPool pool(norvane::ScopedGlobalBufferPool::kMallocAllocator);
  // The first byte picks the read chunk size, so that frames split at many places.
  if (size > 0) norvane::transportAsioChunkReadSize.Set(16u + 64u * data[0]);

  auto reports = std::make_shared<Reports>();
  const norvane::rpc::TargetDescriptor target(
      "127.0.0.1", environment->acceptor.local_endpoint().port(), "fuzz", false, false);
  auto transport =
      std::make_shared<norvane::rpc::TransportAsioImplementation>(environment->service, target, 5);
  transport->SetReceiveHandler(
      [reports](TransportInterface::TransportError kind, const std::string&,
                const norvane::BufferView& header, const norvane::BufferView& message,
                const norvane::BufferView& data, int64_t, int32_t, norvane::TraceLog*) {
        // Touch every byte of every view: the sanitizer checks that the views lie in their buffers.
        unsigned sum = 0;
        for (const norvane::BufferView* view : {&header, &message, &data}) {
          for (int64_t i = 0; i < view->size(); ++i)
            sum += static_cast<unsigned char>(view->data()[i]);
        }
        // Stored where the optimiser cannot drop it, so that the reads stay.
        byte_sum_sink.fetch_add(sum, std::memory_order_relaxed);
        if (kind == TransportInterface::NO_ERROR) return;
        // A failure comes with empty views.
        if (!header.empty() || !message.empty() || !data.empty()) std::abort();
        std::lock_guard<std::mutex> lock(reports->mutex);
        ++reports->failures;
        reports->changed.notify_all();
      });
  transport->AsyncConnect(
      [reports](TransportInterface::TransportError kind, const std::string&) {
        std::lock_guard<std::mutex> lock(reports->mutex);
        (kind == TransportInterface::NO_ERROR ? reports->connected : reports->connect_failed) =
            true;
        reports->changed.notify_all();
      },
      [] {}, 0);
  tcp::socket peer(environment->peer_context);
  AcceptPeer(&peer);
  {
    std::unique_lock<std::mutex> lock(reports->mutex);
    reports->changed.wait(lock, [&] { return reports->connected || reports->connect_failed; });
    if (reports->connect_failed) std::abort();
  }
  WriteAll(peer, data, size);
  std::error_code ignored;
  peer.shutdown(tcp::socket::shutdown_send, ignored);
  {
    // The end of the stream (or an earlier failure) is reported once.
    std::unique_lock<std::mutex> lock(reports->mutex);
    if (!reports->changed.wait_for(lock, std::chrono::seconds(30),
                                   [&] { return reports->failures > 0; })) {
      std::abort();
    }
  }
  transport->AsyncClose([] {});
  if (reports->failures != 1) std::abort();
  peer.close(ignored);
  // The last completions may still hold the transport, and with it read buffers of the pool.
  std::weak_ptr<norvane::rpc::TransportAsioImplementation> weak = transport;
  transport.reset();
  while (!weak.expired()) std::this_thread::yield();
  return 0;
}
