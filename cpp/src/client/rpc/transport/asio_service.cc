#include "client/rpc/transport/asio_service.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "client/base/alternate_signal_stack.h"
#include "client/net/tls/ssl_socket_channel.h"
#include "client/net/socket/tcp_socket_channel.h"
#include "client/sync/mutex.h"
#include "client/threads/request_deadline.h"
#include "client/threads/system.h"
#include "client/log/logging.h"

namespace norvane::rpc {
namespace {

// The workers of services released on one of their own threads, joined on request and, at the
// latest, when the reaper is destroyed with the module's or the process's static objects.
class WorkerReaper {
 public:
  ~WorkerReaper() { JoinAll(); }

  void Add(std::vector<std::thread> threads) {
    MutexLock lock(&mutex_);
    for (std::thread& thread : threads) threads_.push_back(std::move(thread));
  }

  int JoinAll() {
    std::vector<std::thread> threads;
    {
      MutexLock lock(&mutex_);
      threads.swap(threads_);
    }
    for (std::thread& thread : threads) thread.join();
    return static_cast<int>(threads.size());
  }

 private:
  Mutex mutex_;
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
};

WorkerReaper& Reaper() {
  static WorkerReaper reaper;
  return reaper;
}

}  // namespace

// One worker's context and the timer that keeps it busy while nothing else does, until stopped.
struct WorkerContext {
  WorkerContext() : keep_alive_timer(io_context) {}

  void KeepAlive() {
    MutexLock lock(&timer_mutex);
    if (stopped) return;
    keep_alive_timer.expires_after(std::chrono::seconds(1));
    keep_alive_timer.async_wait([this](const std::error_code&) { KeepAlive(); });
  }

  void Stop() {
    MutexLock lock(&timer_mutex);
    stopped = true;
    keep_alive_timer.cancel();
  }

  // A single thread runs the context, which lets asio run completions without queueing them for
  // other threads.
  asio::io_context io_context{1};
  asio::steady_timer keep_alive_timer;
  Mutex timer_mutex;
  bool stopped GUARDED_BY(timer_mutex) = false;
};

struct AsioService::Core {
  Core(const SSLOptions& options, int32_t nr_threads) : ssl_options(options) {
    for (int32_t i = 0; i < nr_threads; ++i) workers.push_back(std::make_unique<WorkerContext>());
  }

  void Stop() {
    for (const auto& worker : workers) worker->Stop();
  }

  // TLS channels refer to the options; they live as long as the contexts.
  const SSLOptions ssl_options;
  std::vector<std::unique_ptr<WorkerContext>> workers;
};

AsioService::AsioService(const SSLOptions& ssl_options, int32_t nr_threads)
    : core_(std::make_shared<Core>(ssl_options, std::max(nr_threads, 0))) {
  CHECK(nr_threads > 0);
  threads_.reserve(nr_threads);
  for (int32_t i = 0; i < nr_threads; ++i) {
    WorkerContext* worker = core_->workers[static_cast<size_t>(i)].get();
    worker->KeepAlive();
    threads_.emplace_back([core = core_, worker, i] {
      const ScopedClientThread client_thread("a thread of the I/O service");
      const ScopedBackgroundWork background("a thread of the I/O service");
      EnsureAlternateSignalStack();
      SetCurrentThreadName("N-asio-" + std::to_string(i));
      worker->io_context.run();
    });
  }
}

AsioService::AsioService(const SSLOptions& ssl_options, DrivenByCaller)
    : core_(std::make_shared<Core>(ssl_options, 1)) {}

AsioService::~AsioService() {
  Stop();
}

void AsioService::Stop() {
  core_->Stop();
  std::vector<std::thread> threads;
  {
    MutexLock lock(&threads_mutex_);
    threads.swap(threads_);
  }
  const bool on_worker_thread = std::any_of(
      threads.begin(), threads.end(),
      [](const std::thread& thread) { return thread.get_id() == std::this_thread::get_id(); });
  if (on_worker_thread) {
    // A worker cannot wait for itself: the threads end on their own once the context has no
    // work left (the last one releases it), and are joined by the reaper.
    Reaper().Add(std::move(threads));
    return;
  }
  for (std::thread& thread : threads) thread.join();
}

int AsioService::JoinReleasedWorkers() {
  return Reaper().JoinAll();
}

asio::io_context& AsioService::GetIoContext() {
  const uint32_t next = next_context_.fetch_add(1, std::memory_order_relaxed);
  return core_->workers[next % core_->workers.size()]->io_context;
}

int32_t AsioService::thread_count() const {
  return static_cast<int32_t>(core_->workers.size());
}

const SSLOptions& AsioService::ssl_options() const {
  return core_->ssl_options;
}

std::shared_ptr<AbstractSocketChannel> AsioService::CreateChannel(bool traffic_encryption,
                                                                  const std::string& peer_name,
                                                                  asio::io_context* io_context) {
  return NewChannel(io_context != nullptr ? *io_context : GetIoContext(), traffic_encryption,
                    peer_name);
}

std::shared_ptr<AbstractSocketChannel> AsioService::NewChannel(asio::io_context& io_context,
                                                               bool traffic_encryption,
                                                               const std::string& peer_name) {
  if (core_->ssl_options.enabled()) {
    return std::make_shared<SSLSocketChannel>(io_context, core_->ssl_options, traffic_encryption,
                                              peer_name);
  }
  CHECK(!traffic_encryption) << "Target requires encryption, but TLS setup";
  return std::make_shared<TCPSocketChannel>(io_context);
}

}  // namespace norvane::rpc
