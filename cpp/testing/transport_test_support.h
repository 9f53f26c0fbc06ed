// Shared pieces of the socket channel and transport tests: waiting for a condition, recording
// what a transport or channel reports through its callbacks, configuration overrides and frames
// built byte by byte.

#ifndef NORVANE_TESTING_TRANSPORT_TEST_SUPPORT_H_
#define NORVANE_TESTING_TRANSPORT_TEST_SUPPORT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/base/global_constant.h"
#include "client/buffer/buffer_view.h"
#include "client/rpc/wire/record_marker.h"
#include "client/rpc/transport/transport_interface.h"
#include "testing/constant_override.h"

namespace norvane::testing {

// Polls `condition` until it holds or `timeout_ms` passed; for states that no event announces
// (counters of the code under test).
inline bool WaitUntil(const std::function<bool()>& condition, int64_t timeout_ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Events recorded from any thread, in arrival order, that a test can wait for. Held by
// std::shared_ptr and captured by the callbacks that add to it, so a late callback never outlives
// it.
template <typename T>
class EventLog : public std::enable_shared_from_this<EventLog<T>> {
 public:
  void Add(T event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  bool WaitFor(size_t count, int64_t timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return events_.size() >= count; });
  }

  std::vector<T> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> events_;
};

// What a transport handed to its receive handler.
struct Delivery {
  rpc::TransportInterface::TransportError kind;
  std::string text;
  BufferView header;
  BufferView message;
  BufferView data;
  int64_t generation;
  int32_t response_number;
  bool had_trace;
  std::thread::id thread;
};

using ReceiveLog = EventLog<Delivery>;

inline rpc::TransportInterface::ReceiveHandler RecordingHandler(
    const std::shared_ptr<ReceiveLog>& log) {
  return [log](rpc::TransportInterface::TransportError kind, const std::string& text,
               const BufferView& header, const BufferView& message, const BufferView& data,
               int64_t generation, int32_t response_number, TraceLog* trace) {
    log->Add({kind, text, header, message, data, generation, response_number, trace != nullptr,
              std::this_thread::get_id()});
  };
}

struct Outcome {
  rpc::TransportInterface::TransportError kind;
  std::string text;
};

// The outcomes of AsyncConnect calls, and how often the resolved hook ran.
struct ConnectLog {
  std::shared_ptr<EventLog<Outcome>> outcomes = std::make_shared<EventLog<Outcome>>();
  std::shared_ptr<EventLog<int>> resolved = std::make_shared<EventLog<int>>();

  rpc::TransportInterface::ConnectCallback Callback() const {
    return [log = outcomes](rpc::TransportInterface::TransportError kind, const std::string& text) {
      log->Add({kind, text});
    };
  }
  rpc::TransportInterface::ResolvedCallback Resolved() const {
    return [log = resolved] { log->Add(1); };
  }
  // The `index`th outcome; CONNECTION_FAILED "no outcome" when none arrives in time.
  Outcome Wait(size_t index = 0, int64_t timeout_ms = 10000) const {
    if (!outcomes->WaitFor(index + 1, timeout_ms)) {
      return {rpc::TransportInterface::CONNECTION_FAILED, "no outcome"};
    }
    return outcomes->Get()[index];
  }
};

struct SendOutcome {
  std::vector<uint32_t> call_ids;
  rpc::TransportInterface::TransportError kind;
  std::string text;
  int64_t generation;
  std::thread::id thread;
};

inline rpc::TransportInterface::SendCallback RecordingSendCallback(
    const std::shared_ptr<EventLog<SendOutcome>>& log) {
  return [log](const std::vector<uint32_t>& call_ids, rpc::TransportInterface::TransportError kind,
               const std::string& text, int64_t generation) {
    log->Add({call_ids, kind, text, generation, std::this_thread::get_id()});
  };
}

// A frame of the given segment lengths whose segment bytes are `fill`, `fill` + 1 and `fill` + 2
// (the transport does not look into segments).
inline std::string RawFrame(uint32_t header_len, uint32_t message_len, uint32_t data_len,
                            char fill = 'a') {
  std::string frame(RecordMarker::get_size(), '\0');
  RecordMarker(header_len, message_len, data_len).Serialize(frame.data());
  frame.append(header_len, fill);
  frame.append(message_len, static_cast<char>(fill + 1));
  frame.append(data_len, static_cast<char>(fill + 2));
  return frame;
}

inline std::string ViewBytes(const BufferView& view) {
  return view.empty() ? std::string() : std::string(view.data(), view.size());
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_TRANSPORT_TEST_SUPPORT_H_
