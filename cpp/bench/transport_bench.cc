// Throughput of the socket transport against a raw asio socket pair on loopback moving the same
// bytes, in one run: frames with a 1 MiB data segment, received (a peer thread writes them, the
// transport cuts them out and delivers them) and sent (the transport writes requests, a peer
// thread drains them). The raw side reads each frame with blocking reads into a buffer made once
// and writes each with one gathered blocking write, the least any framing could do. The final
// table gives frames per second of both and the ratio transport / raw (1 means no overhead).

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "client/rpc/transport/asio_service.h"
#include "client/buffer/buffer_pool.h"
#include "client/buffer/buffer_view.h"
#include "client/rpc/wire/client_request.h"
#include "client/rpc/wire/record_marker.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/rpc/wire/target_descriptor.h"
#include "client/rpc/transport/transport_asio_implementation.h"
#include "client/options/ssl_options.h"
#include "ratio_reporter.h"

namespace norvane {
namespace {

using tcp = asio::ip::tcp;

constexpr uint32_t kHeaderLen = 46;
constexpr uint32_t kMessageLen = 30;
constexpr uint32_t kDataLen = 1 << 20;

// Marker, header and message of every frame; the data segment follows separately.
std::string FrameHead() {
  std::string head(RecordMarker::get_size(), '\0');
  RecordMarker(kHeaderLen, kMessageLen, kDataLen).Serialize(head.data());
  head.append(kHeaderLen + kMessageLen, 'h');
  return head;
}

const std::string& Data() {
  static const std::string data(kDataLen, 'd');
  return data;
}

// A connected loopback pair: `client` and `server` on one private I/O context used only for
// blocking calls.
struct SocketPair {
  SocketPair() : acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    client.set_option(tcp::no_delay(true));
    server.set_option(tcp::no_delay(true));
  }
  asio::io_context context;
  tcp::acceptor acceptor;
  tcp::socket client{context};
  tcp::socket server{context};
};

// Writes whole frames to `socket` until stopped or the socket fails.
void WriteFramesUntilStopped(tcp::socket* socket, const std::atomic<bool>* stop) {
  const std::string head = FrameHead();
  const std::vector<asio::const_buffer> frame = {asio::buffer(head), asio::buffer(Data())};
  std::error_code ec;
  while (!stop->load() && !ec) asio::write(*socket, frame, ec);
}

// Reads and discards everything until the socket fails.
void DrainUntilClosed(tcp::socket* socket) {
  std::vector<char> sink(1 << 20);
  std::error_code ec;
  while (!ec) socket->read_some(asio::buffer(sink), ec);
}

class TransportFixture {
 public:
  // `accept` receives the server side of the transport's connection.
  explicit TransportFixture(const std::function<void(tcp::socket*)>& peer)
      : acceptor_(peer_context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        service_(std::make_shared<rpc::AsioService>(rpc::SSLOptions(), 2)),
        target_("127.0.0.1", acceptor_.local_endpoint().port(), "bench", false, false) {
    transport_ = std::make_shared<rpc::TransportAsioImplementation>(service_, target_, 10);
    transport_->SetReceiveHandler([this](rpc::TransportInterface::TransportError kind,
                                         const std::string&, const BufferView&, const BufferView&,
                                         const BufferView& data, int64_t, int32_t, TraceLog*) {
      if (kind == rpc::TransportInterface::NO_ERROR && data.size() == kDataLen) {
        frames_.fetch_add(1);
        frames_.notify_one();
      }
    });
    std::atomic<bool> connected{false};
    transport_->AsyncConnect(
        [&connected](rpc::TransportInterface::TransportError kind, const std::string& text) {
          if (kind != rpc::TransportInterface::NO_ERROR) std::fprintf(stderr, "%s\n", text.c_str());
          connected.store(true);
          connected.notify_one();
        },
        [] {}, 0);
    acceptor_.accept(peer_socket_);
    peer_socket_.set_option(tcp::no_delay(true));
    connected.wait(false);
    peer_ = std::thread([this, peer] { peer(&peer_socket_); });
  }

  ~TransportFixture() {
    transport_->AsyncClose([] {});
    std::error_code ignored;
    peer_socket_.shutdown(tcp::socket::shutdown_both, ignored);
    peer_.join();
    transport_.reset();
  }

  rpc::TransportAsioImplementation* transport() { return transport_.get(); }
  const rpc::TargetDescriptor& target() const { return target_; }

  // Waits until more than `seen` frames were delivered; returns the new count.
  int64_t WaitForFrameAfter(int64_t seen) {
    frames_.wait(seen);
    return frames_.load();
  }

 private:
  asio::io_context peer_context_;
  tcp::acceptor acceptor_;
  tcp::socket peer_socket_{peer_context_};
  std::shared_ptr<rpc::AsioService> service_;
  rpc::TargetDescriptor target_;
  std::shared_ptr<rpc::TransportAsioImplementation> transport_;
  std::atomic<int64_t> frames_{0};
  std::thread peer_;
};

void ReceiveTransport(benchmark::State& state) {
  std::atomic<bool> stop{false};
  TransportFixture fixture(
      [&stop](tcp::socket* socket) { WriteFramesUntilStopped(socket, &stop); });
  int64_t seen = 0;
  for (auto _ : state) seen = fixture.WaitForFrameAfter(seen);
  stop.store(true);
  state.SetBytesProcessed(state.iterations() * int64_t{kDataLen});
}

void ReceiveRaw(benchmark::State& state) {
  SocketPair pair;
  std::atomic<bool> stop{false};
  std::thread writer([&] { WriteFramesUntilStopped(&pair.server, &stop); });
  std::vector<char> head(RecordMarker::get_size());
  std::vector<char> segments(kHeaderLen + kMessageLen);
  std::vector<char> data(kDataLen);
  for (auto _ : state) {
    asio::read(pair.client, asio::buffer(head));
    const RecordMarker marker(head.data());
    asio::read(pair.client,
               asio::buffer(segments.data(), marker.header_len() + marker.message_len()));
    asio::read(pair.client, asio::buffer(data.data(), marker.data_len()));
  }
  stop.store(true);
  // Closing with unread data resets the connection, which ends a write in progress.
  std::error_code ignored;
  pair.client.close(ignored);
  writer.join();
  state.SetBytesProcessed(state.iterations() * int64_t{kDataLen});
}

void SendTransport(benchmark::State& state) {
  TransportFixture fixture(DrainUntilClosed);
  const std::string head = FrameHead();
  BufferView head_view = BufferView::Allocate(GetBufferPool(), head.size());
  head_view.CopyIn(Range(0, head.size()), head.data());
  BufferView data_view = BufferView::ForceWrap(const_cast<char*>(Data().data()), kDataLen);
  auto request = std::make_shared<rpc::ClientRequest>(fixture.target(), 1, 0, false,
                                                      std::vector<BufferView>{head_view, data_view},
                                                      10000, nullptr, nullptr);
  std::atomic<int64_t> sent{0};
  for (auto _ : state) {
    const int64_t before = sent.load();
    fixture.transport()->AsyncSendRequest(
        {1}, {request},
        [&sent](const std::vector<uint32_t>&, rpc::TransportInterface::TransportError,
                const std::string&, int64_t) {
          sent.fetch_add(1);
          sent.notify_one();
        });
    sent.wait(before);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kDataLen});
}

void SendRaw(benchmark::State& state) {
  SocketPair pair;
  std::thread reader([&] { DrainUntilClosed(&pair.server); });
  const std::string head = FrameHead();
  const std::vector<asio::const_buffer> frame = {asio::buffer(head), asio::buffer(Data())};
  for (auto _ : state) asio::write(pair.client, frame);
  std::error_code ignored;
  pair.client.close(ignored);
  reader.join();
  state.SetBytesProcessed(state.iterations() * int64_t{kDataLen});
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) {
  using norvane::ScopedGlobalBufferPool;
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kMallocAllocator);
  benchmark::RegisterBenchmark("receive/raw_asio", norvane::ReceiveRaw)->UseRealTime();
  benchmark::RegisterBenchmark("receive/transport", norvane::ReceiveTransport)->UseRealTime();
  benchmark::RegisterBenchmark("send/raw_asio", norvane::SendRaw)->UseRealTime();
  benchmark::RegisterBenchmark("send/transport", norvane::SendTransport)->UseRealTime();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  norvane::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-9s %18s %18s %8s\n", "direction", "raw asio frames/s", "transport frames/s",
              "ratio");
  for (const char* direction : {"receive", "send"}) {
    const double raw = reporter.SecondsPerIteration(std::string(direction) + "/raw_asio/real_time");
    const double transport =
        reporter.SecondsPerIteration(std::string(direction) + "/transport/real_time");
    if (raw <= 0 || transport <= 0) continue;
    std::printf("%-9s %18.1f %18.1f %8.3f\n", direction, 1 / raw, 1 / transport, raw / transport);
  }
  benchmark::Shutdown();
  return 0;
}
