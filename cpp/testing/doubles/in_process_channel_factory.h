// InProcessRpcChannelFactory: an RPC channel factory whose channels hand every call straight to
// the ServiceNode that serves the channel's target, in the calling process and without sockets,
// for fast tests of the code above the RPC stack. The request is serialized and the answer parsed
// as on the wire, credentials travel with the call, and the answer completes the call's
// RpcControl the way the real channel does (interim responses first, then the final one).
//
// What a node's answer says is honoured: errors, late answers, no answer (the call completes when
// its controller cancels it), streams. Wire faults and closed connections are answered with
// NETWORK_ERROR. Error responses reach the caller as they are: the retry policy of the real
// channel (retried error types, delays, redirects) runs only over the wire hosting. The one retry
// emulated here is the one a restart needs: while a node is down, a call whose retry mode retries
// on network errors ("forever", "forever-unless-full", "maintenance") waits until the node is up
// again, and so does a call that was left unanswered when the node went down; any other call
// fails with NETWORK_ERROR, as a real channel that gives up would.
//
// The channel's prepare callback (or, without one, the call's own) runs once per call, before the
// request is serialized, with the call's target, as the real channel runs it before an attempt;
// an error it sets fails the call with that error, unsent. The error-response callback is told of
// every error answer.
//
// Targets are looked up when a call is made: a volume added to the cluster after the factory was
// made is reached once AddTarget names it.
//
// Only CreateChannel(targets) is served: the factory has no RPC client and no resolver, so it
// must not be started and the form of CreateChannel with options of its own does not apply.
//
// Thread safety: AddTarget before the channels are used; SendRequest from any number of threads.
// Calls are answered on the calling thread, late answers and retries on the factory's thread;
// after AnswerOnThreads, calls are answered on the factory's answer threads instead, so that
// calls made at once (a lease taken on every stripe of a segment) are served at once, as by a
// service that serves each connection on a thread of its own.
// REQUIRES: every node outlives the factory and does not start or stop while the factory is
// destroyed; every call has completed before its channel is destroyed (the factory's destructor
// fails what is still waiting with NETWORK_ERROR).

#ifndef NORVANE_TESTING_DOUBLES_IN_PROCESS_CHANNEL_FACTORY_H_
#define NORVANE_TESTING_DOUBLES_IN_PROCESS_CHANNEL_FACTORY_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client/options/rpc_options.h"
#include "client/rpc/channel/rpc_channel.h"
#include "client/rpc/factory/rpc_channel_factory.h"

namespace norvane {
class BufferView;
class RpcControl;
}  // namespace norvane

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace norvane::testing {

class ServiceNode;
struct Response;

class InProcessRpcChannelFactory : public rpc::RpcChannelFactory {
 public:
  explicit InProcessRpcChannelFactory(const std::string& name = "in_process",
                                      const RPCOptions& options = RPCOptions());
  ~InProcessRpcChannelFactory() override;

  // Calls to `target` (e.g. "volume:<uuid>", "registry:") go to `node`.
  void AddTarget(const std::string& target, ServiceNode* node);
  // Serves every call from now on on one of `count` threads of the factory, in the order the calls
  // are made; a call waits while all of them serve others. The calls' completions then run there.
  // REQUIRES: called once, before the first call; count > 0.
  void AnswerOnThreads(int count);

  std::unique_ptr<rpc::RpcChannelImpl> CreateChannel(
      const std::vector<std::string>& rpc_targets) override;

  // The callbacks a channel has installed.
  struct ChannelHooks {
    ::norvane::RpcPrepareCallback prepare;
    ::norvane::RpcChannel::ErrorResponseCallback on_error;
  };

  // Used by the factory's channels.
  void SendRequest(const std::string& target, const RPCOptions& channel_options,
                   const char* method_name, uint32_t interface_id, uint32_t proc_id,
                   const google::protobuf::Message* request, const std::vector<BufferView>* data,
                   RpcControl* control, const ChannelHooks& hooks = ChannelHooks());

 private:
  class Call;
  class Stream;
  friend class Call;
  friend class Stream;

  struct Timed {
    int64_t due_ms;
    uint64_t sequence;
    std::shared_ptr<Call> call;
    std::shared_ptr<Response> answer;
  };

  // Dispatches the call to its node (or parks it while the node is down) and delivers the
  // answer.
  void Run(const std::shared_ptr<Call>& call);
  void Deliver(const std::shared_ptr<Call>& call, const Response& answer);
  void Track(const std::shared_ptr<Call>& call);
  // Drops the factory's hold on a completed call and hands it to the caller, which may be its
  // last owner.
  std::shared_ptr<Call> Forget(const Call* call);
  void OnNodeState(ServiceNode* node, bool running);
  // Wakes the worker for a cancelled call. Called with the controller's mutex held.
  void CancelLater(const std::shared_ptr<Call>& call);
  void WorkerLoop();
  void AnswerLoop();

  const RPCOptions options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, ServiceNode*> targets_;
  // The nodes this factory listens to, with the listener's id.
  std::map<ServiceNode*, int> listener_ids_;
  // Calls that have not completed: unanswered, late or streaming. Keyed by the call, so that a
  // completed call is forgotten without a scan of the others.
  std::unordered_map<const Call*, std::shared_ptr<Call>> open_;
  // Calls waiting for their node to come up.
  std::vector<std::shared_ptr<Call>> parked_;
  // Calls whose controller asked to cancel.
  std::vector<std::shared_ptr<Call>> cancelled_;
  // Open calls of a node that went down.
  std::vector<std::shared_ptr<Call>> lost_;
  std::vector<Timed> timed_;
  uint64_t sequence_ = 0;
  bool stopping_ = false;
  std::thread worker_;
  // The answer threads' queue has a mutex of its own: a call handed over or taken there does not
  // wait for the bookkeeping of other calls under mutex_.
  std::mutex answer_mutex_;
  // Calls made and not yet taken by an answer thread; guarded by answer_mutex_.
  std::deque<std::shared_ptr<Call>> to_answer_;
  bool answer_stopping_ = false;  // guarded by answer_mutex_
  std::condition_variable answer_changed_;
  std::vector<std::thread> answer_threads_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TESTING_DOUBLES_IN_PROCESS_CHANNEL_FACTORY_H_
