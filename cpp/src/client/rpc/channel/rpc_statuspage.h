// RpcStatusPage: the diary of the RPCs this process sends, and the "/rpc" status page that shows
// it. One record per RPC, keyed by (call id of its first attempt, steady-clock start in ns), holds
// one entry per attempt with its target, times and error, the masked texts of request and
// response, and whether the RPC streams. Finished RPCs are kept in two bounded histories (with
// retries or error, and without), each "rpc_trace_size" long.
//
// Who records: the retry context reports attempts (RegisterRpcAttempt), attempt ends
// (CompleteAttempt), stuck RPCs (RegisterStuckRpc, RemoveRpc); the RPC control reports each
// response handed to its caller (RpcCompleted); the channel factory drops everything when it
// stops (Clear). How much is recorded depends on the recording mode (RpcStatusVerbosity), which
// is 0 (off) until the client applies "rpc_status_page_verbosity" and which a request for
// "/rpc/off", "/rpc/retried", "/rpc/ondemand" or "/rpc/verbose" changes.
//
// The page lists the records in four groups (stuck, in flight, finished with retries or error,
// finished without retries) as HTML, or as JSON under "/rpc/json". Request, response and header
// texts are printed through the secret-masking printer; the HTML form escapes every text.
//
// Thread-safety: internal synchronisation; every operation is safe from any thread at once. The
// records live in a lock-striped map: each operation holds the stripe of its key while it changes
// the record (texts are printed under that stripe only), and the page visits one stripe at a
// time. The mode is an atomic read without a lock; an operation that saw recording on completes
// its step even when recording is switched off meanwhile.

#ifndef NORVANE_RPC_CHANNEL_RPC_STATUSPAGE_H_
#define NORVANE_RPC_CHANNEL_RPC_STATUSPAGE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/sync/concurrent_hashmap.h"
#include "client/sync/sharded_queue.h"
#include "client/status/status_server_page.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace norvane {

namespace pbrpc {
class RPCHeader_ErrorResponse;
}  // namespace pbrpc

namespace rpc {
class ClientRequestData;
}  // namespace rpc

// The recording mode. Values outside 0..3 are kept as they are and record like
// kRpcStatusOnDemand, without the verbose and retried behaviours.
enum RpcStatusVerbosity : int32_t {
  kRpcStatusOff = 0,       // "off": nothing is recorded
  kRpcStatusRetried = 1,   // "retried": retries and attempts that end with an error
  kRpcStatusOnDemand = 2,  // "ondemand": every attempt, texts when they matter
  kRpcStatusVerbose = 3,   // "verbose": every attempt with request and response texts
};

// One attempt of an RPC.
struct RpcAttemptInfo {
  // The target descriptor's text, or "unknown target" / "unknown" for marker attempts.
  std::string target;
  // Steady-clock ns when the attempt was added, and when it ended (0 while it waits).
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  // The call id the attempt was sent with.
  uint32_t call_id = 0;
  // The multi-line text of the error response that ended the attempt; empty on success.
  std::string error_text;
  // The attempt's request timeout; 0 for marker attempts.
  int64_t timeout_ms = 0;
};

// The record of one RPC.
struct RpcStatusInfo {
  // `name` is a static text ("Service::method"); it is not copied.
  RpcStatusInfo(const char* name, std::shared_ptr<rpc::ClientRequestData> request_data);

  // Appends an attempt that starts now.
  void AddAttempt(uint32_t attempt_call_id, const std::string& attempt_target,
                  int64_t attempt_timeout_ms);
  // Prints the request message (masked, multi-line) into `request_text` and takes the data size.
  void FillRequest();
  // FillRequest when `request_text` is empty.
  void FillRequestIfEmpty();
  // Prints `response` (masked, multi-line) into `response_text`, then fills the request when
  // empty.
  void SetResponse(const google::protobuf::Message& response);

  // The last attempt has not ended. REQUIRES: at least one attempt.
  bool InFlight() const;
  // More than one attempt, or the last one ended with an error. REQUIRES: at least one attempt.
  bool WithRetriesOrError() const;

  const char* name;
  std::shared_ptr<rpc::ClientRequestData> request_data;
  std::string request_text;
  // The bulk data size of the request; -1 until the request is filled.
  int64_t data_size = -1;
  // An interim response of the RPC was handed out.
  bool streaming = false;
  std::vector<RpcAttemptInfo> attempts;
  std::string response_text;
};

// The record key: call id of the RPC's first attempt and the RPC's steady-clock start.
struct RpcStatusKey {
  uint32_t call_id = 0;
  int64_t start_ns = 0;

  bool operator==(const RpcStatusKey& other) const {
    return call_id == other.call_id && start_ns == other.start_ns;
  }
};

struct RpcStatusKeyHash {
  size_t operator()(const RpcStatusKey& key) const;
};

class RpcStatusPage : public StatusServerPage {
 public:
  // The process's page: made on first use, destroyed at exit.
  // REQUIRES: the process-wide buffer pool is installed when it is first made (fatal otherwise).
  static RpcStatusPage* GetInstance();

  // A page of its own with recording off ("/rpc", "RPCs"). The process uses GetInstance().
  // REQUIRES: the process-wide buffer pool is installed (fatal otherwise).
  RpcStatusPage();
  ~RpcStatusPage() override;

  // Sets the mode to the value of "rpc_status_page_verbosity".
  void ApplyConfiguredVerbosity();
  RpcStatusVerbosity verbosity() const { return verbosity_.load(); }

  // An attempt of the RPC (call_id, start_ns) was sent under `attempt_call_id` to `target`.
  // `name` is a static text.
  void RegisterRpcAttempt(uint32_t call_id, int64_t start_ns, const char* name,
                          uint32_t attempt_call_id, const std::string& target,
                          const std::shared_ptr<rpc::ClientRequestData>& request_data,
                          int64_t timeout_ms);
  // The last attempt of the RPC ended at `end_ns`, with `error` (may be null on success).
  void CompleteAttempt(uint32_t call_id, int64_t start_ns, const char* name,
                       const std::shared_ptr<rpc::ClientRequestData>& request_data, int64_t end_ns,
                       const pbrpc::RPCHeader_ErrorResponse* error);
  // The RPC is considered stuck: an "unknown" attempt is added and waits.
  void RegisterStuckRpc(uint32_t call_id, int64_t start_ns, const char* name,
                        const std::shared_ptr<rpc::ClientRequestData>& request_data);
  // A response (may be null) was handed to the caller; `interim` for a streamed one. A final one
  // moves the RPC into its finished history, trimming the oldest entry beyond "rpc_trace_size".
  void RpcCompleted(uint32_t call_id, int64_t start_ns, bool interim,
                    const google::protobuf::Message* response);
  // Forgets the RPC (an RPC that had been stuck has ended).
  void RemoveRpc(uint32_t call_id, int64_t start_ns);
  // Forgets every RPC; the finished histories keep their keys.
  void Clear();

  // JSON for "/json", HTML otherwise.
  StatusPageContentType GetContentType(const std::string& sub_path) const override;
  // The shared style sheet, then rules that wrap long texts inside the window.
  std::string GetStyleSheet() const override;
  // Switches the mode for "/off", "/retried", "/ondemand" and "/verbose", then renders.
  std::string GenerateStatusPage(const std::string& sub_path) const override;
  std::string GenerateJson(const std::string& sub_path) const override;
  // The sub-paths that switch the recording mode.
  bool ChangesState(const std::string& sub_path) const override;
  // Not in the landing page's menu.
  bool IsHidden() const override;

 private:
  using RecordMap = ConcurrentHashmap<RpcStatusKey, RpcStatusInfo, RpcStatusKeyHash>;

  // The mode switch of GenerateStatusPage for `sub_path`.
  void SwitchMode(const std::string& sub_path) const;

  mutable std::atomic<RpcStatusVerbosity> verbosity_{kRpcStatusOff};
  mutable RecordMap records_;
  mutable ShardedQueue<RpcStatusKey> finished_with_retries_;
  mutable ShardedQueue<RpcStatusKey> finished_without_retries_;
};

}  // namespace norvane

#endif  // NORVANE_RPC_CHANNEL_RPC_STATUSPAGE_H_
