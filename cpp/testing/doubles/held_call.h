// Holding one call at a service node while a test looks at what else goes on: the answer to the
// first call of one method that a filter accepts waits on the node's dispatching thread until
// another thread has run the test's `meanwhile`, or until 10 s have passed. The service has
// served the call by then (what it changes is changed); only its answer is late. A caller that
// holds a lock across the call keeps `meanwhile` waiting for that lock, and the answer goes when
// the 10 s are up, so a test fails instead of hanging.
//
// Thread-safety: RunWhileCallHeld runs `operation` on the calling thread; `meanwhile` runs on a
// thread of its own, joined before it returns.

#ifndef NORVANE_TESTING_DOUBLES_HELD_CALL_H_
#define NORVANE_TESTING_DOUBLES_HELD_CALL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <future>
#include <thread>

#include "client/base/scope_guard.h"
#include "testing/doubles/service_node.h"

namespace norvane::testing {

// Runs `meanwhile` on a thread of its own from construction; Ended says whether it ended within
// 10 s. The thread is joined when the object goes: a test whose code under test held what
// `meanwhile` needs lets the object go after that code has returned, so that the test fails
// instead of hanging.
class Meanwhile {
 public:
  explicit Meanwhile(std::function<void()> meanwhile)
      : thread_([this, meanwhile = std::move(meanwhile)] {
          meanwhile();
          done_.set_value();
        }) {}
  ~Meanwhile() { thread_.join(); }
  Meanwhile(const Meanwhile&) = delete;
  Meanwhile& operator=(const Meanwhile&) = delete;

  bool Ended() { return ended_.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }

 private:
  std::promise<void> done_;
  std::future<void> ended_ = done_.get_future();
  // Last: it starts once the members it uses exist.
  std::thread thread_;
};

struct HeldCall {
  bool held = false;             // a call was held
  bool meanwhile_ended = false;  // `meanwhile` ended while it was held (within 10 s)
};

// Runs `operation`, holding the answer to the first call of (interface_id, proc_id) at `node`
// that `hold` accepts (every one when `hold` is empty) while another thread runs `meanwhile`.
// The node's scripts are cleared afterwards.
inline HeldCall RunWhileCallHeld(ServiceNode* node, uint32_t interface_id, uint32_t proc_id,
                                 const std::function<bool(const RecordedRequest&)>& hold,
                                 const std::function<void()>& operation,
                                 const std::function<void()>& meanwhile) {
  // Calls of the method may be dispatched on several threads at once: one takes the hold.
  std::atomic<bool> held{false};
  std::atomic<bool> meanwhile_ended{false};
  std::unique_ptr<Meanwhile> other;
  node->ScriptRewrite(
      interface_id, proc_id,
      [&](const RecordedRequest& request, Response*) {
        if ((hold && !hold(request)) || held.exchange(true)) return;
        other = std::make_unique<Meanwhile>(meanwhile);
        meanwhile_ended = other->Ended();
      },
      0);
  {
    const ScopeGuard end([&] {
      node->ClearScripts();
      other.reset();
    });
    operation();
  }
  HeldCall result;
  result.held = held.load();
  result.meanwhile_ended = meanwhile_ended.load();
  return result;
}

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_DOUBLES_HELD_CALL_H_
