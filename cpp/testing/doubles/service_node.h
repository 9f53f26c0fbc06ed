// ServiceNode: the services behind one address of the test cluster (the registry, or the metadata
// service of one volume), what a test scripts on top of their answers, and whether the node is up.
// A hosting (WireHosting, InProcessRpcChannelFactory) hands every call to Dispatch and sends the
// Response it returns.
//
// Scripts apply to the calls of one (interface id, procedure id), oldest script first, each for a
// number of calls:
//   - Script: the scripted Response replaces the service's answer (an error of any type, no answer
//     at all, a late answer, a broken frame on the wire); the service never sees the call.
//   - ScriptDelivery: the service serves the call and its answer is sent the way the shape says
//     (late, paced as over a slow link, never, held back, with the connection closed afterwards):
//     the change is made but not, or not yet, acknowledged.
//   - ScriptRewrite: the service serves the call and a function rewrites its answer before it is
//     sent (a hostile or broken service: fields dropped, changed or added).
//
// Stop takes the node down (its services drop their streams; the state they keep stays) and
// Start brings it back: together a restart, as a real service's process would go through.
//
// Thread safety: every operation may be called from any thread; state listeners run on the thread
// that calls Start or Stop, without the node's lock held.

#ifndef NORVANE_TESTING_DOUBLES_SERVICE_NODE_H_
#define NORVANE_TESTING_DOUBLES_SERVICE_NODE_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testing/doubles/service_double.h"
#include "testing/loopback_rpc_server.h"

namespace norvane::testing {

class ServiceNode {
 public:
  using StateListener = std::function<void(bool running)>;

  // A node that is up and serves nothing yet.
  explicit ServiceNode(std::string name);
  ServiceNode(const ServiceNode&) = delete;
  ServiceNode& operator=(const ServiceNode&) = delete;

  const std::string& name() const { return name_; }

  // Serves the interfaces of `service` from now on; a later service takes over an interface id
  // an earlier one served.
  void AddService(std::shared_ptr<ServiceDouble> service);

  // The next `times` calls of (interface_id, proc_id) are answered with `response` instead of
  // the service's answer; `times` 0 means every call from now on.
  void Script(uint32_t interface_id, uint32_t proc_id, Response response, int times = 1);
  // The next `times` calls of (interface_id, proc_id) are served, and the service's answer is
  // sent with the delivery fields of `shape` (delay_ms, spacing_ms, pace_bytes_per_s, never,
  // hold, close_after).
  void ScriptDelivery(uint32_t interface_id, uint32_t proc_id, Response shape, int times = 1);
  // The next `times` calls of (interface_id, proc_id) are served, and `rewrite` changes the
  // service's answer before it is sent. It runs on the dispatching thread, without the node's
  // lock held.
  using Rewrite = std::function<void(const RecordedRequest& request, Response* answer)>;
  void ScriptRewrite(uint32_t interface_id, uint32_t proc_id, Rewrite rewrite, int times = 1);
  // ScriptRewrite for an answer message of type `Message`: `rewrite` changes the parsed message
  // (and may change the answer's data), which is then serialized again. Error answers pass
  // unchanged.
  template <typename Message>
  void ScriptRewriteMessage(uint32_t interface_id, uint32_t proc_id,
                            std::function<void(Message* message, std::string* data)> rewrite,
                            int times = 1) {
    ScriptRewrite(
        interface_id, proc_id,
        [rewrite = std::move(rewrite)](const RecordedRequest&, Response* answer) {
          if (answer->error.has_value()) return;
          Message message;
          if (!message.ParseFromString(answer->final_part.message)) return;
          rewrite(&message, &answer->final_part.data);
          answer->final_part.message = message.SerializeAsString();
        },
        times);
  }
  void ClearScripts();
  // The scripts not used up yet.
  int ScriptsLeft() const;

  // The answer to one call: a scripted one, the service's, or, for an interface no service
  // serves, INVALID_INTERFACE_ID. Records the call. Calls reach the services while the node is
  // down too: the hosting decides what a caller of a node that is down sees.
  Response Dispatch(const RecordedRequest& request);
  // Dispatch for a call whose request the caller gives up: its service may take the request's
  // data (ServiceDouble::HandleTaking). A call whose answer a ScriptRewrite changes is served as
  // Dispatch serves it, since the rewrite sees the request.
  Response DispatchTaking(RecordedRequest* request);

  // Takes the node down: its services drop their streams. Listeners hear of it.
  void Stop();
  // Brings the node up again. Listeners hear of it.
  void Start();
  bool running() const;
  // Called with the new state after every Start and Stop, until removed with the id returned.
  int AddStateListener(StateListener listener);
  void RemoveStateListener(int id);

  // Whether calls are kept for requests() (on by default; off for long runs, whose memory must
  // not grow with what callers send). Calls are counted either way.
  void set_recording(bool recording);

  // Every call dispatched so far, oldest first.
  std::vector<RecordedRequest> requests() const;
  // The calls of (interface_id, proc_id) dispatched so far.
  int CallCount(uint32_t interface_id, uint32_t proc_id) const;
  // The calls of every procedure of `interface_id` dispatched so far.
  int CallCount(uint32_t interface_id) const;
  // True once `count` calls of (interface_id, proc_id) were dispatched; false after `timeout_ms`.
  bool WaitForCalls(uint32_t interface_id, uint32_t proc_id, int count,
                    int64_t timeout_ms = 10000) const;

 private:
  struct ScriptEntry {
    uint32_t interface_id;
    uint32_t proc_id;
    Response response;
    bool call_service;
    int remaining;  // 0: no limit
    Rewrite rewrite;
  };

  // Dispatch and DispatchTaking; `taken` is null or the request the caller gives up.
  Response DispatchCall(const RecordedRequest& request, RecordedRequest* taken);
  // Takes the script for the call, if any. REQUIRES: mutex_ is held.
  bool TakeScriptUnmutexed(uint32_t interface_id, uint32_t proc_id, ScriptEntry* out);
  void NotifyListeners(bool running);

  const std::string name_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<uint32_t, std::shared_ptr<ServiceDouble>> services_;
  std::vector<std::shared_ptr<ServiceDouble>> all_services_;
  std::vector<ScriptEntry> scripts_;
  std::vector<RecordedRequest> requests_;
  std::map<std::pair<uint32_t, uint32_t>, int> counts_;
  std::map<int, StateListener> listeners_;
  int next_listener_id_ = 1;
  bool running_ = true;
  bool recording_ = true;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_DOUBLES_SERVICE_NODE_H_
