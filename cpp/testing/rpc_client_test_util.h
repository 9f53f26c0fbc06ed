// Test helpers for the socket RPC client and its connections: attempts built from a real request
// record, a callback that records every outcome (with the thread it ran on), and a driver that
// runs a test-owned I/O context on the test thread, so that a connection's handlers run one at a
// time between the test's own steps.

#ifndef NORVANE_TESTING_RPC_CLIENT_TEST_UTIL_H_
#define NORVANE_TESTING_RPC_CLIENT_TEST_UTIL_H_

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "client/base/global_constant.h"
#include "client/buffer/buffer_view.h"
#include "client/rpc/wire/client_request.h"
#include "client/rpc/wire/client_request_data.h"
#include "client/rpc/wire/target_descriptor.h"
#include "pbrpc/RPC.pb.h"
#include "testing/recording_timer_executor.h"
#include "client/threads/registered_timer.h"

namespace norvane::rpc::testing {

// One outcome reported to a RecordingCallback.
struct Outcome {
  enum Kind { kFinish, kInterim, kFailed };
  Kind kind;
  int32_t error_type = 0;
  std::string error_message;
  // The message and data sections of a response (the message with its checksum record).
  std::string message;
  std::string data;
  std::string thread_name;
};

inline std::string ViewBytes(const BufferView& view) {
  return view.empty() ? std::string() : std::string(view.data(), static_cast<size_t>(view.size()));
}

// Sets a global constant for the life of the object.
template <typename T>
class ScopedConstant {
 public:
  ScopedConstant(GlobalConstant<T>* constant, T value)
      : constant_(constant), previous_(constant->Get()) {
    constant_->Set(std::move(value));
  }
  ~ScopedConstant() { constant_->Set(previous_); }
  ScopedConstant(const ScopedConstant&) = delete;
  ScopedConstant& operator=(const ScopedConstant&) = delete;

 private:
  GlobalConstant<T>* constant_;
  T previous_;
};

// Whether any of `lines` contains `text`.
inline bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// A successful response frame for `call_id` (record marker, header and an empty message) as a
// server writes it, for the forged frames of some tests.
inline BufferView ResponseFrameView(uint32_t call_id, bool interim = false) {
  pbrpc::RPCHeader header;
  header.set_call_id(call_id);
  header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
  if (interim) header.set_interim_response(true);
  const pbrpc::UserCredentials message;
  BufferView frame;
  EXPECT_TRUE(ClientRequestData::SerializeRpcMessageToBuffer(header, &message, 0, &frame));
  return frame;
}

inline std::string ResponseFrame(uint32_t call_id) {
  return ViewBytes(ResponseFrameView(call_id));
}

// Records every outcome; safe from many threads. `on_outcome` (optional) runs on the reporting
// thread right before each outcome is recorded.
class RecordingCallback : public ClientRequestCallback {
 public:
  void Finish(const BufferView&, const BufferView& message, const BufferView& data, bool) override {
    Record(Outcome{Outcome::kFinish, 0, "", ViewBytes(message), ViewBytes(data), ThreadName()});
  }
  void InterimResponse(const BufferView&, const BufferView& message, const BufferView& data,
                       bool) override {
    Record(Outcome{Outcome::kInterim, 0, "", ViewBytes(message), ViewBytes(data), ThreadName()});
  }
  void RequestFailed(const pbrpc::RPCHeader_ErrorResponse& error, bool) override {
    Record(
        Outcome{Outcome::kFailed, error.error_type(), error.error_message(), "", "", ThreadName()});
  }
  void RequestCancel() override {}

  std::vector<Outcome> outcomes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_.size();
  }
  // The attempt has ended (Finish or RequestFailed).
  bool done() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !outcomes_.empty() && outcomes_.back().kind != Outcome::kInterim;
  }
  // Waits for the end of the attempt on another thread; false after `timeout_ms`.
  bool WaitDone(int64_t timeout_ms = 10000) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] {
      return !outcomes_.empty() && outcomes_.back().kind != Outcome::kInterim;
    });
  }
  const Outcome& last() const { return outcomes_.back(); }

  std::function<void(const Outcome&)> on_outcome;

 private:
  static std::string ThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
  }
  void Record(Outcome outcome) {
    if (on_outcome) on_outcome(outcome);
    // Recorded and announced under the lock, and nothing touched after: a waiter that sees the
    // outcome may destroy the callback at once.
    std::lock_guard<std::mutex> lock(mutex_);
    outcomes_.push_back(std::move(outcome));
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Outcome> outcomes_;
};

// One attempt of a call to interface 30004, procedure `proc_id`, with its callback.
class TestCall {
 public:
  TestCall(const TargetDescriptor& target, uint32_t call_id, int32_t priority = 0,
           uint32_t proc_id = 1, int64_t data_size = 0, int32_t timeout_ms = 30000) {
    if (data_size > 0) {
      data_ = BufferView::AllocateUnpooled(data_size);
      data_.FillRange(Range(0, data_size), 'd');
    }
    request_data_ = std::make_unique<ClientRequestData>(
        30004, proc_id, call_id, 0, nullptr, &message_,
        data_size > 0 ? std::vector<BufferView>{data_} : std::vector<BufferView>{}, priority, false,
        0);
    request_data_->SerializeToInternalBuffer();
    request_ = std::make_shared<ClientRequest>(target, call_id, priority, false,
                                               request_data_->CopyBuffers(), timeout_ms, &callback_,
                                               nullptr);
  }

  ClientRequest* get() const { return request_.get(); }
  const std::shared_ptr<ClientRequest>& shared() const { return request_; }
  RecordingCallback& callback() { return callback_; }

 private:
  pbrpc::UserCredentials message_;
  BufferView data_;
  std::unique_ptr<ClientRequestData> request_data_;
  RecordingCallback callback_;
  std::shared_ptr<ClientRequest> request_;
};

// Runs a test-owned I/O context on the calling thread.
class IoDriver {
 public:
  IoDriver() : io_context_(std::make_shared<asio::io_context>(1)) {}

  const std::shared_ptr<asio::io_context>& io_context() const { return io_context_; }

  // Runs handlers one at a time until `done` holds; false when no handler could make it hold
  // (the context ran out of work) or after `timeout_ms`.
  bool RunUntil(const std::function<bool()>& done, int64_t timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_context_->restart();
      if (io_context_->run_one_for(std::chrono::milliseconds(100)) == 0 && io_context_->stopped()) {
        return done();
      }
    }
    return true;
  }
  // Runs every handler that is ready now.
  void Poll() {
    io_context_->restart();
    io_context_->poll();
  }
  // Runs until no work is left (after the test closed what it opened).
  void Drain() {
    io_context_->restart();
    io_context_->run_for(std::chrono::seconds(10));
  }

 private:
  std::shared_ptr<asio::io_context> io_context_;
};

using ::norvane::testing::RecordingTimerExecutor;
using ::norvane::testing::RunTimerNow;

}  // namespace norvane::rpc::testing

#endif  // NORVANE_TESTING_RPC_CLIENT_TEST_UTIL_H_
