/*
 * Routes each call to the service registered for its interface id, after counting it and taking at
 * most one matching script, which can replace the answer, reshape its delivery or rewrite it. One
 * mutex guards the tables; services, rewrites and state listeners run after it is released, on
 * copies taken under it, so they may call back into the node. Stop and Start flip a flag that
 * dispatching does not consult.
 */
#include "testing/doubles/service_node.h"

#include <chrono>
#include <utility>

namespace norvane::testing {

ServiceNode::ServiceNode(std::string name) : name_(std::move(name)) {}

void ServiceNode::AddService(std::shared_ptr<ServiceDouble> service) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A service that loses an interface id to a newer one stays in all_services_, so Stop still
  // reaches it.
  for (const uint32_t interface_id : service->InterfaceIds()) services_[interface_id] = service;
  all_services_.push_back(std::move(service));
}

void ServiceNode::Script(uint32_t interface_id, uint32_t proc_id, Response response, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.push_back({interface_id, proc_id, std::move(response), false, times, nullptr});
}

void ServiceNode::ScriptDelivery(uint32_t interface_id, uint32_t proc_id, Response shape,
                                 int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.push_back({interface_id, proc_id, std::move(shape), true, times, nullptr});
}

void ServiceNode::ScriptRewrite(uint32_t interface_id, uint32_t proc_id, Rewrite rewrite,
                                int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The empty Response is only a placeholder, since DispatchCall tests `rewrite` before it copies
  // delivery fields.
  scripts_.push_back({interface_id, proc_id, Response(), true, times, std::move(rewrite)});
}

void ServiceNode::ClearScripts() {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.clear();
}

int ServiceNode::ScriptsLeft() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(scripts_.size());
}

bool ServiceNode::TakeScriptUnmutexed(uint32_t interface_id, uint32_t proc_id, ScriptEntry* out) {
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    if (it->interface_id != interface_id || it->proc_id != proc_id) continue;
    *out = *it;
    // The entry is copied out first because erase invalidates `it`. With `times` 2 the first match
    // leaves 1 and the second reaches 0 and erases it; an entry that starts at 0 is never used up
    // and hides later scripts for the same procedure until ClearScripts.
    if (it->remaining > 0 && --it->remaining == 0) scripts_.erase(it);
    return true;
  }
  return false;
}

Response ServiceNode::Dispatch(const RecordedRequest& request) {
  return DispatchCall(request, nullptr);
}

Response ServiceNode::DispatchTaking(RecordedRequest* request) {
  return DispatchCall(*request, request);
}

Response ServiceNode::DispatchCall(const RecordedRequest& request, RecordedRequest* taken) {
  std::shared_ptr<ServiceDouble> service;
  ScriptEntry script;
  bool scripted = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the service runs, so WaitForCalls can return while the call is still being
    // served.
    ++counts_[{request.interface_id, request.proc_id}];
    // The copy has to be made here, before HandleTaking may move the data out of the request.
    if (recording_) requests_.push_back(request);
    changed_.notify_all();
    scripted = TakeScriptUnmutexed(request.interface_id, request.proc_id, &script);
    const auto found = services_.find(request.interface_id);
    if (found != services_.end()) service = found->second;
  }
  if (scripted && !script.call_service) return script.response;
  // A replacing script has already answered by now, so it works even for an interface that no
  // service serves.
  if (service == nullptr) {
    return Response::Error(pbrpc::INVALID_INTERFACE_ID,
                           name_ + " serves no interface " + std::to_string(request.interface_id));
  }
  const bool rewritten = scripted && script.rewrite;
  Response answer =
      taken != nullptr && !rewritten ? service->HandleTaking(taken) : service->Handle(request);
  if (rewritten) {
    script.rewrite(request, &answer);
  } else if (scripted) {
    // Only how the answer is sent comes from the script; a message, data or error set in the shape
    // is ignored.
    const Response& shape = script.response;
    answer.delay_ms = shape.delay_ms;
    answer.spacing_ms = shape.spacing_ms;
    answer.pace_bytes_per_s = shape.pace_bytes_per_s;
    answer.never = shape.never;
    answer.hold = shape.hold;
    answer.close_after = shape.close_after;
  }
  return answer;
}

void ServiceNode::Stop() {
  std::vector<std::shared_ptr<ServiceDouble>> services;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated Stop ends here, so services and listeners are told only when the state changes.
    if (!running_) return;
    running_ = false;
    services = all_services_;
    changed_.notify_all();
  }
  // Listeners hear of the stop after every service has returned from its own Stop.
  for (const auto& service : services) service->Stop();
  NotifyListeners(false);
}

void ServiceNode::Start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return;
    running_ = true;
    changed_.notify_all();
  }
  NotifyListeners(true);
}

bool ServiceNode::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

int ServiceNode::AddStateListener(StateListener listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int id = next_listener_id_++;
  listeners_[id] = std::move(listener);
  return id;
}

void ServiceNode::RemoveStateListener(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.erase(id);
}

void ServiceNode::NotifyListeners(bool running) {
  std::vector<StateListener> listeners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
  }
  // Calling from the copy lets a listener add or remove listeners without deadlock; the change
  // counts from the next notification.
  for (const StateListener& listener : listeners) listener(running);
}

void ServiceNode::set_recording(bool recording) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Switching recording off keeps the requests already stored.
  recording_ = recording;
}

std::vector<RecordedRequest> ServiceNode::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int ServiceNode::CallCount(uint32_t interface_id, uint32_t proc_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = counts_.find({interface_id, proc_id});
  return found == counts_.end() ? 0 : found->second;
}

int ServiceNode::CallCount(uint32_t interface_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (const auto& [key, calls] : counts_) {
    if (key.first == interface_id) count += calls;
  }
  return count;
}

bool ServiceNode::WaitForCalls(uint32_t interface_id, uint32_t proc_id, int count,
                               int64_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts are totals since the node was created, so earlier calls satisfy the wait: with `count`
  // 3 and two calls already made, one more ends it.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    const auto found = counts_.find({interface_id, proc_id});
    return found != counts_.end() && found->second >= count;
  });
}

}  // namespace norvane::testing
