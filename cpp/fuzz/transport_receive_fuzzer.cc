// Feeds arbitrary byte streams to the socket transport's receive path: each input arrives on a
// freshly connected transport, which must cut it into frames (or fail the connection) and report
// the end of the connection exactly once, whatever the record markers say.
//
// One input must cost microseconds, so nothing here touches a socket or a thread per input: the
// transport's I/O service has no worker thread and its context runs on the fuzzer's own thread,
// its channels are in-memory pipes that hand out the input, timers are only recorded (the fuzzer
// fires the receive deadline itself, on a fake clock), and one buffer pool serves the whole run.
// The pool is disabled (every buffer is allocated at its exact size and freed on release): it
// keeps no free lists whose tagged pointers the per-input leak check could not follow, and an
// access past a frame's end lands outside its allocation, where the sanitizer sees it.
//
// The input: byte 0 picks the read chunk size; byte 1 how many bytes the peer sends at a time
// (low 7 bits times 7, at least a 32nd of the input; 0: all at once) and, in its top bit, whether
// the peer then falls silent instead of closing (a frame cut short must then end by the receive
// deadline); the rest is the stream. Frames are capped at 1 MiB, so that inputs cannot ask for
// large buffers.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "client/base/clock.h"
#include "client/buffer/buffer_constants.h"
#include "client/buffer/buffer_view.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/log/logging.h"
#include "client/net/socket/socket_channel.h"
#include "client/options/ssl_options.h"
#include "client/rpc/transport/asio_service.h"
#include "client/rpc/transport/transport_asio_implementation.h"
#include "client/rpc/transport/transport_constants.h"
#include "client/rpc/wire/target_descriptor.h"
#include "client/threads/registered_timer.h"
#include "client/threads/timer_wheel_executor.h"

namespace {

using norvane::rpc::AbstractSocketChannel;
using norvane::rpc::TransportInterface;

constexpr size_t kMaxInput = 1 << 20;
constexpr unsigned long kMaxFrame = 1 << 20;
constexpr uint16_t kPort = 7;
constexpr int64_t kReceiveTimeoutMs = 60000;

// The peer's side of one connection: the bytes it will send, in bursts of `burst` bytes, and
// whether it closes its side after them or falls silent.
struct PeerStream {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t burst = 0;  // 0: everything at once
  bool silent = false;
};

// A connected byte pipe in memory. Bytes "arrive" one burst at a time: a burst arrives when a
// read finds nothing waiting, so that the transport sees both bytes already waiting
// (`available`) and bytes that come later. After the last byte, reads end with end of file, or
// (silent peer) wait until the channel is closed. Completions are posted to the context, as a
// socket's are. Used on the context's thread only.
class MemoryChannel : public AbstractSocketChannel,
                      public std::enable_shared_from_this<MemoryChannel> {
 public:
  MemoryChannel(asio::io_context& io_context, PeerStream stream)
      : io_context_(io_context), stream_(stream) {}

  void async_connect(const asio::ip::tcp::endpoint&, ConnectCallback callback) override {
    Post([this, callback = std::move(callback)] {
      callback(closed_ ? asio::error::operation_aborted : std::error_code());
    });
  }
  void async_read(const MutableBuffers& buffers, IoCallback callback) override {
    StartRead(buffers, true, std::move(callback));
  }
  void async_read(const asio::mutable_buffer& buffer, IoCallback callback) override {
    StartRead({buffer}, true, std::move(callback));
  }
  // A read completes in one step here: no piece arrives before the one that completes it.
  void async_read(const MutableBuffers& buffers, ProgressCallback, IoCallback callback) override {
    StartRead(buffers, true, std::move(callback));
  }
  void async_read_some(const MutableBuffers& buffers, IoCallback callback) override {
    StartRead(buffers, false, std::move(callback));
  }
  void async_read_some(const asio::mutable_buffer& buffer, IoCallback callback) override {
    StartRead({buffer}, false, std::move(callback));
  }
  size_t read(const MutableBuffers& buffers, std::error_code& ec) override {
    return BlockingRead(buffers, true, ec);
  }
  size_t read(const asio::mutable_buffer& buffer, std::error_code& ec) override {
    return BlockingRead({buffer}, true, ec);
  }
  size_t read_some(const MutableBuffers& buffers, std::error_code& ec) override {
    return BlockingRead(buffers, false, ec);
  }
  size_t read_some(const asio::mutable_buffer& buffer, std::error_code& ec) override {
    return BlockingRead({buffer}, false, ec);
  }
  void async_write(const ConstBuffers& buffers, IoCallback callback) override {
    Post([this, size = asio::buffer_size(buffers), callback = std::move(callback)] {
      callback(closed_ ? asio::error::operation_aborted : std::error_code(), closed_ ? 0 : size);
    });
  }
  void write(const ConstBuffers&, std::error_code& ec) override {
    ec = closed_ ? asio::error::broken_pipe : std::error_code();
  }
  size_t available(std::error_code& ec) override {
    ec = closed_ ? asio::error::bad_descriptor : std::error_code();
    return closed_ ? 0 : arrived_ - read_;
  }

  norvane::ValueOrError<uint16_t> local_port() override { return Value<uint16_t>(kPort); }
  norvane::ValueOrError<std::string> local_address() override {
    return Value<std::string>("127.0.0.1");
  }
  norvane::ValueOrError<uint16_t> remote_port() override { return Value<uint16_t>(kPort); }
  norvane::ValueOrError<std::string> remote_address() override {
    return Value<std::string>("127.0.0.1");
  }
  norvane::ValueOrError<std::string> native_handle_text() override {
    return Value<std::string>("-1");
  }
  norvane::ValueOrError<norvane::ChannelSecurityInformation> security_information() override {
    return Value(norvane::ChannelSecurityInformation());
  }

  // A read waiting for a silent peer completes as aborted.
  void close() override {
    closed_ = true;
    for (IoCallback& callback : std::exchange(waiting_, {})) {
      Post([callback = std::move(callback)] { callback(asio::error::operation_aborted, 0); });
    }
  }

 private:
  template <typename T>
  static norvane::ValueOrError<T> Value(T value) {
    return norvane::ValueOrError<T>::Value(std::move(value));
  }

  template <typename Handler>
  void Post(Handler handler) {
    asio::post(io_context_,
               [self = shared_from_this(), handler = std::move(handler)]() mutable { handler(); });
  }

  // Makes the next burst arrive; false when the peer has nothing more to send.
  bool Arrive() {
    const size_t rest = stream_.size - arrived_;
    if (rest == 0) return false;
    arrived_ += stream_.burst == 0 ? rest : std::min(rest, stream_.burst);
    return true;
  }

  std::error_code EndError() const {
    if (closed_) return asio::error::operation_aborted;
    if (stream_.silent) return asio::error::would_block;
    return asio::error::eof;
  }

  // Copies arrived bytes into `buffers`, letting bursts arrive while nothing is waiting: until
  // the buffers are full (`all`) or some bytes were copied. False when the peer's bytes ran out
  // first (`*bytes` then holds what was copied).
  bool Transfer(const MutableBuffers& buffers, bool all, size_t* bytes) {
    *bytes = 0;
    if (closed_) return false;
    const size_t wanted = asio::buffer_size(buffers);
    size_t buffer = 0;
    size_t offset = 0;
    while (*bytes < wanted) {
      if (arrived_ == read_) {
        if (!all && *bytes > 0) return true;
        if (!Arrive()) return false;
      }
      while (buffers[buffer].size() == offset) {
        ++buffer;
        offset = 0;
      }
      const size_t size = std::min(buffers[buffer].size() - offset, arrived_ - read_);
      std::memcpy(static_cast<char*>(buffers[buffer].data()) + offset, stream_.data + read_, size);
      read_ += size;
      offset += size;
      *bytes += size;
    }
    return true;
  }

  // The blocking reads never wait: a silent peer's missing bytes give "would block".
  size_t BlockingRead(const MutableBuffers& buffers, bool all, std::error_code& ec) {
    size_t bytes = 0;
    ec = Transfer(buffers, all, &bytes) ? std::error_code() : EndError();
    return bytes;
  }

  void StartRead(MutableBuffers buffers, bool all, IoCallback callback) {
    Post([this, buffers = std::move(buffers), all, callback = std::move(callback)]() mutable {
      size_t bytes = 0;
      if (Transfer(buffers, all, &bytes)) {
        callback(std::error_code(), bytes);
      } else if (!closed_ && stream_.silent) {
        // The bytes copied so far stay delivered only once a read completes: a silent peer's
        // read can only end aborted, so they are dropped with it.
        waiting_.push_back(std::move(callback));
      } else {
        callback(EndError(), bytes);
      }
    });
  }

  asio::io_context& io_context_;
  const PeerStream stream_;
  size_t arrived_ = 0;
  size_t read_ = 0;
  bool closed_ = false;
  std::vector<IoCallback> waiting_;
};

// An I/O service whose one context the fuzzer runs, and whose channels carry the current input.
class MemoryService : public norvane::rpc::AsioService {
 public:
  MemoryService() : AsioService(norvane::rpc::SSLOptions(), kDrivenByCaller) {}

  void set_stream(PeerStream stream) { stream_ = stream; }

 protected:
  std::shared_ptr<AbstractSocketChannel> NewChannel(asio::io_context& io_context, bool,
                                                    const std::string&) override {
    return std::make_shared<MemoryChannel>(io_context, stream_);
  }

 private:
  PeerStream stream_;
};

// The process's timer service during the run: it only keeps what is scheduled, so that the
// fuzzer fires the receive deadline when it chooses and each input's timers go with it.
class RecordingTimers : public norvane::TimerExecutor {
 public:
  void Start() override {}
  void Stop() override {}
  void Schedule(const std::shared_ptr<norvane::RegisteredTimer>& timer,
                int64_t call_after_ms) override {
    timer->Reschedule(call_after_ms);
    std::lock_guard<std::mutex> lock(mutex_);
    scheduled_.push_back(timer);
  }
  std::vector<std::pair<std::string, int64_t>> GetTimers() override { return {}; }

  // Takes the timers scheduled since the last call.
  std::vector<std::shared_ptr<norvane::RegisteredTimer>> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(scheduled_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<norvane::RegisteredTimer>> scheduled_;
};

struct Environment {
  Environment()
      : pool((norvane::disableBufferPool.Set(true),
              norvane::ScopedGlobalBufferPool::kMallocAllocator)),
        service(std::make_shared<MemoryService>()) {
    norvane::UseFakeClock();
    norvane::SetDefaultTimer(&timers);
    norvane::transportAsioMaxFrameSize.Set(kMaxFrame);
    norvane::transportAsioFrameReceiveTimeoutMs.Set(kReceiveTimeoutMs);
  }
  RecordingTimers timers;
  norvane::ScopedGlobalBufferPool pool;
  std::shared_ptr<MemoryService> service;
  int64_t now_ms = 1;
};

// What the transport reported for one input; touched only on the fuzzer's thread.
struct Reports {
  int failures = 0;
  bool connected = false;
  bool connect_failed = false;
};

Environment* environment = nullptr;

std::atomic<unsigned> byte_sum_sink{0};

// Runs the context until `done` holds; false when it runs out of work first.
template <typename Predicate>
bool RunUntil(asio::io_context& io_context, Predicate done) {
  while (!done()) {
    if (io_context.stopped()) io_context.restart();
    if (io_context.run_one() == 0 && !done()) return false;
  }
  return true;
}

// Moves the fake clock past the receive deadline and fires the receive timers scheduled so far.
void FireReceiveDeadline() {
  environment->now_ms += kReceiveTimeoutMs;
  norvane::SetFakeTimeMs(environment->now_ms);
  for (const std::shared_ptr<norvane::RegisteredTimer>& timer : environment->timers.Take()) {
    if (timer->IsUnscheduled()) continue;
    timer->Reschedule(0);
    timer->Execute(norvane::GetClock()->GetSteadyTimeNs());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// The environment lives from before the first input to the exit. The transport's complaints
// about the inputs are not printed (nor queued for a log sink that never comes), and a first
// input made here creates what the process makes once (metrics, monitors), so that every fuzzed
// input gives back all it allocates and the per-input leak check stays quiet.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  norvane::GetLogging().InitStdout(norvane::kLogCritical);
  environment = new Environment();
  std::atexit([] { delete environment; });
  // One complete frame, then the start of one whose peer falls silent.
  const uint8_t warm_up[] = {0,   0x81, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 'a',
                             'b', 'c',  0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 'a'};
  LLVMFuzzerTestOneInput(warm_up, sizeof(warm_up));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kMaxInput) return 0;
  norvane::transportAsioChunkReadSize.Set(16u + 64u * data[0]);
  // At most about 32 bursts, so that a long input costs what its frames cost, not a read per
  // handful of bytes.
  const size_t burst =
      (data[1] & 0x7fu) == 0 ? 0 : std::max<size_t>((data[1] & 0x7fu) * 7u, size / 32);
  const PeerStream stream{data + 2, size - 2, burst, (data[1] & 0x80u) != 0};
  environment->service->set_stream(stream);
  // Time moves on between inputs, so that each starts long after the last read of the one before.
  environment->now_ms += 2 * kReceiveTimeoutMs;
  norvane::SetFakeTimeMs(environment->now_ms);
  asio::io_context& io_context = environment->service->GetIoContext();

  auto reports = std::make_shared<Reports>();
  const norvane::rpc::TargetDescriptor target("127.0.0.1", kPort, "fuzz", false, false);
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
        ++reports->failures;
      });
  transport->AsyncConnect(
      [reports](TransportInterface::TransportError kind, const std::string&) {
        (kind == TransportInterface::NO_ERROR ? reports->connected : reports->connect_failed) =
            true;
      },
      [] {}, 0);
  const auto failed = [&] { return reports->failures > 0 || reports->connect_failed; };
  if (!RunUntil(io_context, failed)) {
    // Only a silent peer may leave the transport waiting. A frame cut short ends by the receive
    // deadline; a connection idle between frames waits until its owner resets it.
    if (!stream.silent) std::abort();
    FireReceiveDeadline();
    if (!RunUntil(io_context, failed)) {
      int64_t generation = 0;
      transport->AsyncReset(&generation, [] {});
      if (!RunUntil(io_context, failed)) std::abort();
    }
  }
  if (!reports->connected) std::abort();
  // Deliveries posted before the failure still run; after them nothing may be outstanding, so
  // the close does not wait.
  if (!RunUntil(io_context, [&] { return transport->outstanding_operations() == 0; })) {
    std::abort();
  }
  transport->AsyncClose([] {});
  // The last completions still hold the transport, and with it read buffers of the pool.
  std::weak_ptr<norvane::rpc::TransportAsioImplementation> weak = transport;
  transport.reset();
  if (!RunUntil(io_context, [&] { return weak.expired(); })) std::abort();
  // What is left (the release of replaced channels) runs before the input ends.
  RunUntil(io_context, [] { return false; });
  environment->timers.Take();
  if (reports->failures != 1) std::abort();
  return 0;
}
