/*
 * Carries the RPCs of one connection: it connects, sends requests in batches, matches responses by
 * call id and reconnects with a growing delay. A request goes straight or through
 * requests_to_send_ into request_table_ just before it is written, and whoever erases its entry
 * completes it. The states lead from INITIALIZED through CONNECTING to ALIVE, through
 * WAIT_FOR_RECONNECT after a reset, and end with WAIT_FOR_CLOSE and CLOSED. Close must have
 * finished before destruction. Transport callbacks carry the generation they began in, so that a
 * late one does not reset a newer connection.
 */
#include "client/rpc/multicore/connection_handle.h"

#include <optional>
#include <utility>


#include "client/base/clock.h"
#include "client/util/system_probes.h"
#include "client/rpc/wire/client_request.h"
#include "client/rpc/wire/client_request_data.h"
#include "client/rpc/multicore/message_sorter.h"
#include "client/rpc/multicore/multi_core_client.h"
#include "client/rpc/multicore/multicore_constants.h"
#include "client/rpc/multicore/multicore_metrics.h"
#include "client/rpc/wire/rpc_client_metrics.h"
#include "client/rpc/wire/record_marker.h"
#include "client/rpc/wire/response_header_arena.h"
#include "client/rpc/wire/target_descriptor.h"
#include "pbrpc/RPC.pb.h"
#include "client/pbrpc/secret_replace_printer.h"
#include "client/sync/concurrent_hashmap-inl.h"
#include "client/threads/registered_timer.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/metrics/latency_log.h"
#include "client/log/logging.h"

namespace norvane::rpc {
namespace {

constexpr int64_t kRequestTableSize = 256;
constexpr int64_t kRequestTableLocks = 32;
constexpr int64_t kSendQueueLanesPerCpu = 10;
// 500000 polls of 10 microseconds make the destructor wait about 5 s for outstanding operations
// before it logs them and goes on.
constexpr int kDestructionPolls = 500000;
constexpr int64_t kDestructionPollMicroseconds = 10;

int64_t CoarseNowNs() {
  return GetClock()->SteadyCoarseNowNs();
}

std::string HeaderText(const pbrpc::RPCHeader& header) {
  return MessageToStringWithoutSecrets(header, true);
}

pbrpc::RPCHeader_ErrorResponse MakeError(pbrpc::ErrorType error, const std::string& message) {
  pbrpc::RPCHeader_ErrorResponse response;
  response.set_error_type(error);
  response.set_posix_errno(pbrpc::POSIX_ERROR_NONE);
  response.set_error_message(message);
  return response;
}

}  // namespace

ConnectionHandle::ConnectionHandle(const TargetDescriptor& descriptor,
                                   std::shared_ptr<EndpointMonitor>&& endpoint_monitor,
                                   std::shared_ptr<TransportInterface>&& transport,
                                   int64_t max_reconnect_delay_s, int32_t batch_minimum,
                                   bool complete_inline, MultiCoreClient* client,
                                   std::function<void()>&& release_callback)
    : target_name_(descriptor.target()),
      request_table_(kRequestTableLocks, kRequestTableSize),
      requests_to_send_(kSendQueueLanesPerCpu * std::max(GetNumberOfCpus(), 1)),
      max_reconnect_delay_s_(max_reconnect_delay_s),
      batch_minimum_(batch_minimum),
      complete_inline_(complete_inline),
      last_activity_ns_(CoarseNowNs()),
      endpoint_monitor_(std::move(endpoint_monitor)),
      last_receive_ns_(CoarseNowNs()),
      transport_(std::move(transport)),
      is_rdma_(transport_->IsRdma()),
      latency_log_(std::make_unique<LatencyLog>(
          "rpc_connection_handle" + descriptor.server() + "_" + std::to_string(descriptor.port()),
          "", enableLatencyLogRpcConnectionHandle)),
      multi_core_client_(client),
      release_callback_(std::move(release_callback)) {
  // The handle counts as a connection from the first moment.
  rpcClientRefactoredConnectionState.IncrementBy(ALIVE, 1);
  // From here on SetState moves the handle's single count from state to state, and the destructor
  // takes it off the last one.
  SetState(INITIALIZED);
}

// Requires that CloseHandler has run; any state but CLOSED is fatal. Requests that slipped in
// since are failed as cancelled, and then the queue and the table must be empty, because a request
// left in either would get no answer.
ConnectionHandle::~ConnectionHandle() {
  CHECK(connection_state_.load() == CLOSED) << static_cast<int>(connection_state_.load());
  FailAllRequests(pbrpc::CANCELLED, "Connection to " + GetTargetAddress() + " closing.");
  CHECK(requests_to_send_.Size() <= 0) << requests_to_send_.Size();
  CHECK(request_table_.size() == 0) << request_table_.size();
  // The wait is bounded, so an operation that does not report leaves a log line and not a hanging
  // destructor.
  for (int i = 0; i < kDestructionPolls && async_operations_.load() > 0; ++i) {
    SleepForMicroseconds(kDestructionPollMicroseconds);
  }
  const int32_t remaining = async_operations_.load();
  if (remaining > 0) LOG(ERROR) << remaining << " async operations did not finish";
  // A timer in flight has no due time: it may be the timer's own callback that releases the
  // handle, and Cancel would wait for it. Its callback holds only a weak reference and finds the
  // handle gone.
  if (connect_timer_ != nullptr && !connect_timer_->IsUnscheduled()) connect_timer_->Cancel();
  rpcClientRefactoredConnectionState.IncrementBy(connection_state_.load(), -1);
}

// CLOSED is final and WAIT_FOR_CLOSE can only become CLOSED; other changes are then ignored
// silently, so a caller cannot assume that its state was taken. Load and store are separate steps,
// which is why callers hold mutex_, except the constructor.
void ConnectionHandle::SetState(ConnectionState new_state) {
  const ConnectionState current = connection_state_.load();
  if (current == CLOSED) return;
  if (current == WAIT_FOR_CLOSE && new_state != CLOSED) return;
  rpcClientRefactoredConnectionState.IncrementBy(current, -1);
  rpcClientRefactoredConnectionState.IncrementBy(new_state, 1);
  connection_state_.exchange(new_state);
}

int64_t ConnectionHandle::reset_generation() {
  return last_reset_generation_.load();
}

int64_t ConnectionHandle::reconnect_delay_s() {
  MutexLock lock(&mutex_);
  return reconnect_delay_s_;
}

std::string ConnectionHandle::GetTargetAddress() {
  return transport_->GetTargetAddress();
}

ValueOrError<uint16_t> ConnectionHandle::GetLocalPort() {
  return transport_->GetLocalPort();
}

std::shared_ptr<MonitoredEndpoint> ConnectionHandle::GetMonitoredEndpoint() {
  MutexLock lock(&mutex_);
  return monitored_endpoint_;
}

std::string ConnectionHandle::DescribeEndpoint() {
  const ValueOrError<uint16_t> local_port = transport_->GetLocalPort();
  std::shared_ptr<MonitoredEndpoint> endpoint = GetMonitoredEndpoint();
  // The endpoint is asked about one connection by its local port, so both the port and the
  // subscription are needed.
  if (!local_port.has_value() || endpoint == nullptr) return "No debug info";
  return endpoint->Describe(local_port.value());
}

// Connecting, resets and closing.

void ConnectionHandle::Connect() {
  // Counted before the state is looked at and given back on the early return below. Otherwise
  // PostConnect gives it back with the final outcome of the attempt.
  async_operations_.fetch_add(1);
  int64_t generation;
  bool first = false;
  {
    MutexLock lock(&mutex_);
    const ConnectionState state = connection_state_.load();
    // A call during an attempt or after closing began does nothing, which covers a reconnect timer
    // that fires late. A call while ALIVE is fatal at the check below.
    if (state == CONNECTING || state == WAIT_FOR_CLOSE || state == CLOSED) {
      async_operations_.fetch_sub(1);
      return;
    }
    CHECK(state == INITIALIZED || state == WAIT_FOR_RECONNECT)
        << "Connecting to " << GetTargetAddress() << " unexpected state: " << state;
    // True once in the life of a handle, since no transition leads back to INITIALIZED.
    first = state == INITIALIZED;
    SetState(CONNECTING);
    connect_start_s_ = GetClock()->GetSteadyCoarseTimeS();
    // Marks the attempt with the generation it starts in. PostConnect ignores a success whose
    // generation a reset has passed since.
    generation = last_reset_generation_.load();
  }
  std::weak_ptr<ConnectionHandle> weak = weak_from_this();
  if (first) {
    // Installed here rather than at construction: the handler holds a weak reference, which
    // exists only once the handle is owned.
    transport_->SetReceiveHandler([weak](TransportInterface::TransportError error,
                                         const std::string& error_text, const BufferView& header,
                                         const BufferView& message, const BufferView& data,
                                         int64_t reset_generation, int32_t response_number,
                                         TraceLog* /*trace*/) {
      if (std::shared_ptr<ConnectionHandle> self = weak.lock()) {
        self->ReceiveHandler(error, error_text, header, message, data, reset_generation,
                             response_number);
      }
    });
  }
  transport_->AsyncConnect(
      [weak, generation](TransportInterface::TransportError error, const std::string& text) {
        if (std::shared_ptr<ConnectionHandle> self = weak.lock()) {
          self->PostConnect(error, text, generation);
        }
      },
      [weak] {
        if (std::shared_ptr<ConnectionHandle> self = weak.lock()) self->OnResolved();
      },
      generation);
}

// Called from the resolve hook of the connect: subscribes to the endpoint, and fails the waiting
// requests at once when the endpoint is known to be dead. The attempt itself is not stopped here
// and the state stays as it is, so a later success still brings the connection up. Does nothing
// without a monitor.
void ConnectionHandle::OnResolved() {
  if (endpoint_monitor_ == nullptr) return;
  const ValueOrError<uint16_t> port = transport_->GetEndpointPort();
  const ValueOrError<std::string> address = transport_->GetEndpointAddress();
  if (!port.has_value() || !address.has_value()) {
    FailAllRequests(pbrpc::NETWORK_ERROR,
                    "Endpoint " + GetTargetAddress() + " was reset during resolve. Resetting.");
    return;
  }
  // Subscribed outside mutex_, so that the monitor's locks and the handle's never nest; the
  // first subscription stored wins.
  std::shared_ptr<MonitoredEndpoint> endpoint = GetMonitoredEndpoint();
  if (endpoint == nullptr) {
    std::shared_ptr<MonitoredEndpoint> subscribed = endpoint_monitor_->GetAndSubscribe(
        address.value(), port.value(), static_cast<EndpointSubscriber*>(this), weak_from_this());
    MutexLock lock(&mutex_);
    if (monitored_endpoint_ == nullptr) monitored_endpoint_ = std::move(subscribed);
    endpoint = monitored_endpoint_;
  }
  if (endpoint->IsAlive()) return;
  FailAllRequests(pbrpc::NETWORK_ERROR, "Endpoint " + address.value() + ":" +
                                            std::to_string(port.value()) +
                                            " is probably dead, aborting to avoid connect timeout");
}

// Takes the outcome of a connect in three ways. CONNECTION_CLOSED is only logged, because the
// reset or close behind it has set the next state already; NO_ERROR makes the handle ALIVE if the
// attempt is still the current one; anything else, a time-out included, resets the connection
// unless it is closing.
void ConnectionHandle::PostConnect(TransportInterface::TransportError error,
                                   const std::string& error_text, int64_t reset_generation) {
  // A time-out is reported while the attempt goes on; its final outcome ends the operation.
  const bool final_outcome = error != TransportInterface::CONNECT_TIMED_OUT;
  if (error == TransportInterface::CONNECTION_CLOSED) {
    LOG(INFO) << "ConnectionHandle connect stopped because of Reset during connect";
  } else if (error == TransportInterface::NO_ERROR) {
    bool send_queued = false;
    std::string monitoring_error;
    // The attempt is checked under mutex_, the transport and the monitor are called without it
    // (a send may wait for the peer), and the state is set only when no reset or close came in
    // between.
    std::shared_ptr<MonitoredEndpoint> endpoint;
    if (IsCurrentConnectAttempt(reset_generation, &endpoint)) {
      ValueOrError<void> announced = ValueOrError<void>::Value();
      // Outside RDMA an empty frame goes out before the handle becomes ALIVE, and a failure to
      // send it is treated like a failed connect.
      if (!is_rdma_) announced = transport_->SendEmptyRPC();
      if (!announced.has_value()) {
        monitoring_error = announced.error().empty() ? "unknown error" : announced.error();
      } else {
        const ValueOrError<uint16_t> port = transport_->GetLocalPort();
        if (port.has_value()) {
          const ValueOrError<ChannelSecurityInformation> security =
              transport_->GetSecurityInformation();
          if (endpoint != nullptr) {
            // Missing security information does not fail the connect; the endpoint then gets an
            // empty record.
            endpoint->AddConnection(
                static_cast<EndpointSubscriber*>(this), port.value(), target_name_,
                security.has_value() ? security.value() : ChannelSecurityInformation());
          } else {
            LOG(WARNING) << "monitored_endpoint_ is null at PostConnect. This can happen if a "
                            "Reset is triggered at the same time.";
          }
        }
        MutexLock lock(&mutex_);
        // Checked a second time, because mutex_ was free during the calls above. If a reset raised
        // the generation from 3 to 4 meanwhile, the success of generation 3 changes nothing.
        if (connection_state_.load() == CONNECTING &&
            last_reset_generation_.load() == reset_generation) {
          // A success starts the back-off afresh, so the next failure begins with a delay of 1 s.
          reconnect_delay_s_ = 1;
          SetState(ALIVE);
          send_queued = true;
        }
      }
    }
    // Both follow-ups run after mutex_ is released, since ResetGeneration takes it, and so does
    // SendHandler by way of GetMonitoredEndpoint.
    if (!monitoring_error.empty()) {
      ResetGeneration(pbrpc::NETWORK_ERROR,
                      "Failed to enable connection monitoring to host '" + GetTargetAddress() +
                          "': " + monitoring_error,
                      reset_generation);
    } else if (send_queued) {
      // With 0 synchronous sends, the requests queued while connecting leave through an
      // asynchronous write.
      InternalSendRequest(nullptr, 0);
    }
  } else {
    const ConnectionState state = connection_state_.load();
    if (state != WAIT_FOR_CLOSE && state != CLOSED) {
      ResetGeneration(pbrpc::NETWORK_ERROR,
                      "Connecting to " + GetTargetAddress() +
                          " failed, trying to reconnect: " + error_text,
                      reset_generation);
    }
  }
  // After CONNECT_TIMED_OUT the count stays up; a decrement here would count the attempt down
  // twice.
  if (final_outcome) async_operations_.fetch_sub(1);
}

// Answers true, and fills endpoint, only for the attempt that is still in progress. Generations
// grow, so an older one was overtaken by a reset, while one newer than the current is fatal.
bool ConnectionHandle::IsCurrentConnectAttempt(int64_t reset_generation,
                                               std::shared_ptr<MonitoredEndpoint>* endpoint) {
  MutexLock lock(&mutex_);
  const ConnectionState state = connection_state_.load();
  if (state == WAIT_FOR_CLOSE || state == CLOSED) return false;
  const int64_t current = last_reset_generation_.load();
  CHECK(current >= reset_generation) << "last_reset_generation_ >= reset_generation";
  if (reset_generation == current && state == CONNECTING) {
    *endpoint = monitored_endpoint_;
    return true;
  }
  LOG(INFO) << "Ignoring successful connect to " << GetTargetAddress()
            << " because it was already superseded when the callback was run. ("
            << "last reset generation: " << current << ", operation generation: "
            << reset_generation << ", connection state: " << state << ")";
  return false;
}

// Takes the connection to WAIT_FOR_RECONNECT and starts the way back. Of several reports of one
// failure the first does the work, and the others return at the state or generation check. A
// reset_generation of -1 skips the generation check and so applies to whatever connection is
// current. Must not be called with mutex_ held, and a call in INITIALIZED is fatal.
void ConnectionHandle::ResetGeneration(pbrpc::ErrorType error, const std::string& message,
                                       int64_t reset_generation, bool broken_frame) {
  // Counted before the checks, so a broken frame is recorded even when its generation is over and
  // nothing is reset.
  if (broken_frame) broken_frames_.fetch_add(1);
  {
    MutexLock lock(&mutex_);
    const ConnectionState state = connection_state_.load();
    CHECK(state != INITIALIZED) << "connection_state_.get() != INITIALIZED";
    if (state == WAIT_FOR_CLOSE || state == CLOSED || state == WAIT_FOR_RECONNECT ||
        (reset_generation != -1 && reset_generation != last_reset_generation_.load())) {
      return;
    }
    // Set before the transport is called, so that SendRequest turns new requests away while the
    // channel is being replaced.
    SetState(WAIT_FOR_RECONNECT);
    LOG(INFO) << "Resetting connection due to error " << pbrpc::ErrorType_Name(error) << " "
              << message;
  }
  // The transport raises the generation with the channel swap, and completions of the old
  // channel carry the old generation: they reset nothing more, even once the handle connects
  // again in the new one. Its `done` may run under a transport lock: the requests are failed
  // after the call returns, when `done` has run.
  int64_t new_generation = 0;
  // new_generation lives in this stack frame and the callback reads it, so the callback has to run
  // before AsyncReset returns.
  transport_->AsyncReset(&new_generation,
                         [this, &new_generation] { last_reset_generation_.store(new_generation); });
  ResetHandler(error, message, broken_frame);
}

// Fails the requests of the broken connection, then arranges the reconnect. The order matters: a
// wait of 0 calls Connect directly, and requests queued for the new attempt would otherwise be
// failed along with the old ones.
void ConnectionHandle::ResetHandler(pbrpc::ErrorType error, const std::string& message,
                                    bool broken_frame) {
  FailAllRequests(error, message, broken_frame);
  int64_t wait_s;
  {
    MutexLock lock(&mutex_);
    const int64_t now_s = GetClock()->GetSteadyCoarseTimeS();
    // Time since the attempt began counts towards the delay. With a delay of 4 s, an attempt begun
    // 1 s ago leaves 3 s. A connection that came up with delay 1 and is reset 60 s after its
    // connect began gives max(1 - 60, 0) = 0 and reconnects at once.
    if (now_s > connect_start_s_) {
      wait_s = std::max<int64_t>(reconnect_delay_s_ - (now_s - connect_start_s_), 0);
    } else {
      wait_s = reconnect_delay_s_;
    }
    // Doubled after this wait was computed, so it takes effect with the next failure: 1, 2, 4, 8
    // and so on, up to max_reconnect_delay_s_.
    reconnect_delay_s_ = std::min(2 * reconnect_delay_s_, max_reconnect_delay_s_);
  }
  const int64_t in_flight = request_table_.size();
  const int64_t queued = requests_queued();
  if (in_flight > 0 || queued > 0) {
    LOG(INFO) << "Resetting connection to " << GetTargetAddress() << " with " << in_flight
              << " in-flight, " << queued << ": " << pbrpc::ErrorType_Name(error) << " " << message
              << ". Reconnect in " << wait_s << "s";
  }
  if (wait_s == 0) {
    Connect();
    return;
  }
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&mutex_);
    if (connect_timer_ == nullptr) {
      // Made on the first reset, when the handle is owned: the callback holds a weak reference,
      // so that a handle released by its owner does not reconnect.
      std::weak_ptr<ConnectionHandle> weak = weak_from_this();
      connect_timer_ = std::make_shared<RegisteredTimer>(
          "ConnectionHandle::Connect",
          [weak] {
            if (std::shared_ptr<ConnectionHandle> self = weak.lock()) self->Connect();
          },
          true);
    }
    timer = connect_timer_;
  }
  // The timer counts in milliseconds, so a wait of 3 s is passed as 3000, before the jitter that
  // keeps handles which failed together from reconnecting together.
  GetDefaultTimer()->ScheduleWithDefaultJitter(timer, wait_s * 1000);
}

// Only the first call gets past the state check. WAIT_FOR_CLOSE at once bars new requests, resets
// and reconnects, while requests already taken are failed later, in CloseHandler.
void ConnectionHandle::Close(pbrpc::ErrorType error, const std::string& message) {
  std::shared_ptr<MonitoredEndpoint> endpoint;
  {
    MutexLock lock(&mutex_);
    const ConnectionState state = connection_state_.load();
    if (state == WAIT_FOR_CLOSE || state == CLOSED) return;
    SetState(WAIT_FOR_CLOSE);
    endpoint = monitored_endpoint_;
  }
  // Outside mutex_: the monitor's locks and the handle's never nest.
  if (endpoint != nullptr) endpoint->Unsubscribe(static_cast<EndpointSubscriber*>(this));
  transport_->AsyncClose([this, error, message] { CloseHandler(error, message); });
}

void ConnectionHandle::CloseHandler(pbrpc::ErrorType error, const std::string& message) {
  // Comes before the lock, because failing a table entry takes mutex_ in GetMonitoredEndpoint.
  FailAllRequests(error, message);
  MutexLock lock(&mutex_);
  CHECK(connection_state_.load() == WAIT_FOR_CLOSE) << "connection_state_.get() == WAIT_FOR_CLOSE";
  // Moved out and cleared, so that the callback runs at most once. CLOSED is set before it runs,
  // which is the state the destructor demands.
  std::function<void()> release = std::move(release_callback_);
  release_callback_ = nullptr;
  SetState(CLOSED);
  if (release) release();
}

void ConnectionHandle::OnEndpointEvent(bool alive, bool restarted) {
  const ConnectionState state = connection_state_.load();
  if (state == WAIT_FOR_CLOSE || state == CLOSED) return;
  // A restart is tested first: the service may be alive again, yet the connection belongs to its
  // earlier run. An event that is alive and not restarted changes nothing.
  if (restarted) {
    rpcClientCloseDueToServerRestart.Increment();
    ResetGeneration(pbrpc::NETWORK_ERROR, "Server " + GetTargetAddress() + " has been restarted");
  } else if (!alive) {
    rpcClientCloseDueToEndpointMonitor.Increment();
    ResetGeneration(pbrpc::NETWORK_ERROR, "Endpoint is not available");
  }
}

// True only when the handle is CLOSED already. The call that finds the handle idle starts the
// close and still answers false, so the caller learns of the end on a later call. A request queued
// or in flight keeps the connection open whatever its age.
bool ConnectionHandle::CloseIfInactive(int64_t deadline_ns) {
  if (connection_state_.load() == CLOSED) return true;
  // last_activity_ns_ moves with successful sends, not with what is received. An activity exactly
  // at the deadline still counts as recent.
  if (last_activity_ns_.load() >= deadline_ns || request_table_.size() > 0 ||
      requests_to_send_.Size() > 0) {
    return false;
  }
  Close(pbrpc::NETWORK_ERROR, "Connection was inactive for too long");
  return false;
}

// An address and its port are printed only when both are known, otherwise as unavailable, whereas
// an unknown file handle is left out. Does not take mutex_ itself.
std::string ConnectionHandle::ToString() {
  std::string text = target_name_ + "(remote{" + GetTargetAddress() + "}";
  const ValueOrError<std::string> local_address = transport_->GetLocalAddress();
  const ValueOrError<uint16_t> local_port = transport_->GetLocalPort();
  if (local_address.has_value() && local_port.has_value()) {
    text += " local{" + local_address.value() + ":" + std::to_string(local_port.value()) + "}";
  } else {
    text += " local{unavailable}";
  }
  const ValueOrError<std::string> endpoint_address = transport_->GetEndpointAddress();
  const ValueOrError<uint16_t> endpoint_port = transport_->GetEndpointPort();
  if (endpoint_address.has_value() && endpoint_port.has_value()) {
    text += " target_remote{" + endpoint_address.value() + ":" +
            std::to_string(endpoint_port.value()) + "}";
  } else {
    text += " target_remote{unavailable}";
  }
  const ValueOrError<std::string> remote_address = transport_->GetRemoteAddress();
  const ValueOrError<uint16_t> remote_port = transport_->GetRemotePort();
  if (remote_address.has_value() && remote_port.has_value()) {
    text += " real_remote{" + remote_address.value() + ":" + std::to_string(remote_port.value()) +
            "}";
  } else {
    text += " real_remote{unavailable}";
  }
  const ValueOrError<std::string> handle_text = transport_->GetNativeHandleText();
  if (handle_text.has_value()) text += " filehandle{" + handle_text.value() + "}";
  return text + ")";
}

// Sending.

namespace {

// How deep the calling thread is in SendRequest: failures found there (a closed or resetting
// connection, a failed synchronous write) are not completed inline, as the caller may hold locks
// its callback takes.
thread_local int send_request_depth = 0;

// Counts rather than sets a flag, because a callback run within SendRequest may send again on the
// same thread, and the outer call must still be noticed when the inner one ends. The destructor
// covers the early returns.
class SendRequestScope {
 public:
  SendRequestScope() { ++send_request_depth; }
  ~SendRequestScope() { --send_request_depth; }
  SendRequestScope(const SendRequestScope&) = delete;
  SendRequestScope& operator=(const SendRequestScope&) = delete;
};

}  // namespace

// Synchronous batches of queued requests a caller's thread writes after its own request.
constexpr int32_t kCallerSendRounds = 4;

// A closing or resetting connection fails the request at once, before it is counted or given a
// deadline, so those paths have nothing to undo. While connecting, the request is queued.
// Otherwise it is written directly if possible and queued if not, which also holds for a handle
// that has yet to connect.
void ConnectionHandle::SendRequest(const std::shared_ptr<ClientRequest>& request) {
  const SendRequestScope scope;
  const ConnectionState state = connection_state_.load();
  if (state == WAIT_FOR_CLOSE || state == CLOSED) {
    FailRequest(request, pbrpc::NETWORK_ERROR, "Connection to '" + GetTargetAddress() + "' closed");
    return;
  }
  if (state == WAIT_FOR_RECONNECT) {
    FailRequest(request, pbrpc::NETWORK_ERROR,
                "Connection to '" + GetTargetAddress() + "' failed, waiting for reconnect");
    return;
  }
  // Balanced where a request leaves this stage: InternalSendRequest takes off the size of its
  // batch, FailAllRequests one for each request it pops.
  rpcClientRpcsReadyForSend.IncrementBy(1);
  // Has to come before the request can reach the table, as InternalSendRequest and CheckTimeouts
  // treat a request without a deadline as fatal.
  request->RequestSent();
  if (state == CONNECTING) {
    // Queued before the endpoint is looked at. The resolve hook subscribes, then fails what is
    // queued when the endpoint is dead: a request queued after that is failed here, or it would
    // wait out the connect time-out.
    requests_to_send_.Push(request);
    std::shared_ptr<MonitoredEndpoint> endpoint = GetMonitoredEndpoint();
    if (endpoint != nullptr && !endpoint->IsAlive()) {
      FailAllRequests(pbrpc::NETWORK_ERROR,
                      "Endpoint " + ToString() +
                          " is currently trying to connect but is probably dead, aborting "
                          "requests to avoid connect timeout");
      return;
    }
  } else {
    // Tried only with an empty queue, so that the request does not overtake those waiting. False
    // means it was not taken, because another thread is sending or the connection is not ALIVE,
    // and it is queued below.
    if (requests_to_send_.Size() <= 0 && InternalSendRequest(request, 1, kCallerSendRounds)) {
      return;
    }
    requests_to_send_.Push(request);
  }
  // Sends what is queued, also when a connection that was connecting has come up meanwhile.
  InternalSendRequest(nullptr, 1, kCallerSendRounds);
}

// Collects one batch, enters it in request_table_ and hands it to the transport. nr_sync_sends
// above 0 asks for a synchronous write and 0 for an asynchronous one; caller_rounds above 0 limits
// how many synchronous batches follow each other. True means that a batch was handed over. On
// false, a request passed in remains the caller's to queue.
bool ConnectionHandle::InternalSendRequest(std::shared_ptr<ClientRequest> request,
                                           int32_t nr_sync_sends, int32_t caller_rounds) {
  TransportInterface::Requests batch;
  batch.reserve(static_cast<size_t>(std::max(batch_minimum_, 1)));
  if (request != nullptr) batch.push_back(std::move(request));
  if (!is_rdma_) {
    bool expected = false;
    // Outside RDMA one batch is written at a time. A caller turned away here can leave its queued
    // request to the current sender, whose SendHandler looks at the queue again.
    if (!sending_.compare_exchange_strong(expected, true)) return false;
  }
  async_operations_.fetch_add(1);
  // Read again after the flag is won, since a reset or close may have come after the caller saw
  // ALIVE.
  if (connection_state_.load() != ALIVE) {
    sending_.store(false);
    async_operations_.fetch_sub(1);
    return false;
  }
  size_t wanted_sync = static_cast<size_t>(std::max(nr_sync_sends, 0));
  // With the caller's request in the batch and 5 more queued, wanted_sync becomes max(1, 1 + 5) =
  // 6.
  if (caller_rounds > 0 && nr_sync_sends > 0) {
    // A caller's round takes everything queued now.
    wanted_sync = std::max(wanted_sync,
                           batch.size() + static_cast<size_t>(std::max<int64_t>(
                                              requests_to_send_.Size(), 0)));
  }
  std::shared_ptr<ClientRequest> queued;
  // Fills up to the larger of the two limits or until the queue is empty. With batch_minimum_ 4,
  // no synchronous sends and 10 queued, 4 are taken; with 2 queued, those 2 go out without waiting
  // for more.
  while ((nr_sync_sends != 0 && batch.size() < wanted_sync) ||
         batch.size() < static_cast<size_t>(std::max(batch_minimum_, 0))) {
    if (!requests_to_send_.Pop(&queued)) break;
    batch.push_back(std::move(queued));
  }
  if (batch.empty()) {
    sending_.store(false);
    async_operations_.fetch_sub(1);
    // A request may have arrived after the pop found none.
    if (requests_to_send_.Size() > 0) {
      // The sender of that request may have found sending_ set and gone away, so this thread has
      // to try again or the request would lie in the queue.
      return InternalSendRequest(nullptr, nr_sync_sends, caller_rounds);
    }
    return false;
  }
  // After an idle spell the last receive may be long past. Restarting the clock for the first
  // request in flight keeps CheckKeepAlive from timing out a connection that had nothing to
  // receive.
  if (request_table_.size() == 0) last_receive_ns_.store(CoarseNowNs());
  std::vector<uint32_t> call_ids;
  call_ids.reserve(batch.size());
  for (const std::shared_ptr<ClientRequest>& rq : batch) {
    CHECK(rq->deadline_ms() != 0) << "rq->deadline_ms() != steady_ms_t(0)";
    // Entered before the transport is called, because a response can arrive before the write is
    // reported. A call id already in the table is fatal, as its response could belong to either
    // request.
    const bool inserted = request_table_.Insert(rq->call_id(), RequestTableEntry{rq, nullptr});
    CHECK(inserted) << "inserted: call id " << rq->call_id() << " is in flight already";
    rq->TraceEvent(nr_sync_sends > 0 ? "rpc::ConnectionHandle::SendRequest sync"
                                     : "rpc::ConnectionHandle::SendRequest async");
    call_ids.push_back(rq->call_id());
  }
  const int32_t size = static_cast<int32_t>(batch.size());
  rpcClientRpcsReadyForSend.IncrementBy(-size);
  rpcClientRpcsInFlight.IncrementBy(size);
  rpcBatchSend.Add(size, 1);
  num_sending_.fetch_add(size);
  // One operation was counted above. A batch of 3 adds 2 more, and SendHandler takes off one for
  // each call id it is given, so a batch may be reported in parts.
  async_operations_.fetch_add(size - 1);
  CHECK(nr_sync_sends >= 0) << "nr_sync_sends >= 0";
  std::weak_ptr<ConnectionHandle> weak = weak_from_this();
  if (nr_sync_sends == 0) {
    // The completion continues with this many synchronous sends. With batch_minimum_ 4, an
    // asynchronous batch is followed by a synchronous one of 4, which leaves 0, and the next is
    // asynchronous again.
    const int32_t next_sync = batch_minimum_;
    transport_->AsyncSendRequest(
        call_ids, batch,
        [weak, next_sync](const std::vector<uint32_t>& ids, TransportInterface::TransportError error,
                          const std::string& text, int64_t generation) {
          if (std::shared_ptr<ConnectionHandle> self = weak.lock()) {
            self->SendHandler(ids, error, text, generation, next_sync);
          }
        });
  } else {
    const int32_t rounds = std::max(caller_rounds - 1, 0);
    // While rounds remain, at least one more synchronous send is granted whatever the batch size.
    // SendRequest starts with 4, and the rounds go 4, 3, 2, 1. The last passes on 0 rounds, and
    // with a batch of 6 for 1 send it leaves 1 - 6 = -5, which SendHandler raises to 0, so the
    // rest goes out asynchronously.
    const int32_t left = rounds > 0 ? std::max(nr_sync_sends - size, 1) : nr_sync_sends - size;
    transport_->SyncSendRequest(
        call_ids, batch,
        [weak, left, rounds](const std::vector<uint32_t>& ids,
                             TransportInterface::TransportError error, const std::string& text,
                             int64_t generation) {
          if (std::shared_ptr<ConnectionHandle> self = weak.lock()) {
            self->SendHandler(ids, error, text, generation, left, rounds);
          }
        });
  }
  return true;
}

// Ends the write of some or all requests of a batch. Success frees the sender and goes on with the
// queue. Failure fails those requests that are still in the table and resets the connection,
// unless it is closing anyway.
void ConnectionHandle::SendHandler(const std::vector<uint32_t>& call_ids,
                                   TransportInterface::TransportError error,
                                   const std::string& error_text, int64_t reset_generation,
                                   int32_t nr_sync_sends_left, int32_t caller_rounds) {
  const int32_t n = static_cast<int32_t>(call_ids.size());
  // Tells whether the batch is finished. If 3 requests are reported as 2 and then 1, fetch_sub
  // answers 3 and then 1, and only the second answer equals its n and frees sending_.
  const int32_t previous = num_sending_.fetch_sub(n);
  CHECK(previous >= n) << "previous_num_sending >= num_completed: Completed more requests than "
                          "were sending in the first place";
  if (error == TransportInterface::NO_ERROR) {
    if (std::shared_ptr<MonitoredEndpoint> endpoint = GetMonitoredEndpoint()) {
      endpoint->RequestsSent(n);
    }
    rpcClientRpcSent.IncrementBy(n);
    last_activity_ns_.store(CoarseNowNs());
    if (previous == n && !is_rdma_) sending_.store(false);
    // Has to follow the clearing of sending_, which this call must win for itself; otherwise the
    // queue would stop after each batch.
    InternalSendRequest(nullptr, std::max(nr_sync_sends_left, 0), caller_rounds);
    // Taken off only after a follow-up send has been counted, so async_operations_ does not touch
    // 0 while one send leads to the next.
    async_operations_.fetch_sub(n);
    return;
  }
  if (previous == n && !is_rdma_) sending_.store(false);
  const ConnectionState state = connection_state_.load();
  const bool closing = state == WAIT_FOR_CLOSE || state == CLOSED;
  const std::string message = closing ? "Closed during send" : "Failed to send: " + error_text;
  for (const uint32_t call_id : call_ids) {
    RequestTableEntry entry;
    // A missing entry means that the request was completed elsewhere in the meantime, and it is
    // passed over.
    if (request_table_.Erase(call_id, &entry)) {
      FailRequestEntry(entry, pbrpc::NETWORK_ERROR, message);
    }
  }
  if (closing) {
    rpcClientDroppedConnections.IncrementBy(n);
  } else {
    // Passes the generation of the write, so that a failure reported late for an old channel
    // leaves the new one alone.
    ResetGeneration(pbrpc::NETWORK_ERROR, message, reset_generation);
  }
  async_operations_.fetch_sub(n);
}

// Receiving.

void ConnectionHandle::ReceiveHandler(TransportInterface::TransportError error,
                                      const std::string& error_text, const BufferView& header,
                                      const BufferView& message, const BufferView& data,
                                      int64_t reset_generation, int32_t response_number) {
  if (error != TransportInterface::NO_ERROR) {
    const ConnectionState state = connection_state_.load();
    // INITIALIZED is excluded as well, because ResetGeneration is fatal in that state.
    if (state != WAIT_FOR_CLOSE && state != CLOSED && state != INITIALIZED) {
      ResetGeneration(pbrpc::NETWORK_ERROR, error_text, reset_generation,
                      error == TransportInterface::BROKEN_FRAME);
    }
    return;
  }
  std::shared_ptr<MonitoredEndpoint> endpoint = GetMonitoredEndpoint();
  // Set for each frame that arrives, before it is parsed: even a keep-alive or a bad frame shows
  // that the peer is sending.
  last_receive_ns_.store(CoarseNowNs());
  // Only the empty frame is a keep-alive; any other frame without a header fails the header
  // check below.
  if (header.size() == 0 && message.size() == 0 && data.size() == 0) {
    rpcClientKeepAliveReceived.Increment();
    if (endpoint != nullptr) endpoint->ResponseReceived(true);
    return;
  }
  rpcReceivedSize.Add(header.size() + message.size() + data.size() +
                          static_cast<int64_t>(RecordMarker::get_size()),
                      1);
  const int64_t receive_time_ns = GetClock()->SteadyNowNs();

  // The parsed header lives no longer than this call, which is why an error response is copied
  // into a message of its own before a sorter gets to hold it.
  ResponseHeaderArena arena;
  pbrpc::RPCHeader* rpc_header = arena.NewHeader();
  std::string check_error;
  const int32_t check =
      ParseResponseHeader(header, message, GetTargetAddress(), rpc_header, &check_error);
  // Without a valid header the call is not known, so the whole connection is reset and not one
  // request failed.
  if (check != 0) {
    ResetGeneration(static_cast<pbrpc::ErrorType>(check), check_error, reset_generation,
                    /*broken_frame=*/true);
    return;
  }
  const uint32_t call_id = rpc_header->call_id();
  RequestTableEntry entry;
  // Copies the entry and leaves it in the table. ProcessOrderedResponse erases it when the turn of
  // the final response has come.
  if (!request_table_.Get(call_id, &entry)) {
    UnknownResponse(call_id, HeaderText(*rpc_header), reset_generation);
    return;
  }
  // A response of the wrong message type ends its call with a protocol error, even one marked
  // interim.
  pbrpc::RPCHeader_ErrorResponse type_error;
  const bool wrong_type =
      IsResponseOfWrongMessageType(*rpc_header, GetTargetAddress(), &type_error);
  const bool interim = rpc_header->interim_response() && !wrong_type;
  std::shared_ptr<const pbrpc::RPCHeader_ErrorResponse> error_response;
  if (wrong_type) {
    broken_frames_.fetch_add(1);
    entry.request->SetFailedOnBrokenFrame();
    error_response = std::make_shared<pbrpc::RPCHeader_ErrorResponse>(std::move(type_error));
  } else if (rpc_header->has_error_response()) {
    error_response = std::make_shared<pbrpc::RPCHeader_ErrorResponse>(rpc_header->error_response());
  }
  // A final response with number 1 has none before it, and a response without a number has no
  // order to restore, so both go past the sorter.
  if ((!interim && response_number == 1) ||
      response_number == TransportInterface::NO_RESPONSE_NUMBER) {
    ProcessOrderedResponse(interim, call_id, header, message, data, entry.request, receive_time_ns,
                           error_response);
    return;
  }
  std::shared_ptr<MessageSorter> sorter = entry.sorter;
  if (sorter == nullptr) {
    // Looks at the entry itself, since the copy may be out of date and another response of this
    // call may have stored a sorter meanwhile. Both must use the same one, or their order would be
    // lost.
    const bool present = request_table_.Find(call_id, [&sorter](RequestTableEntry* value) {
      if (value->sorter == nullptr) value->sorter = std::make_shared<MessageSorter>();
      sorter = value->sorter;
    });
    if (!present) {
      LOG(ERROR) << "call_id=" << call_id
                 << ": Request no longer present in request table on sorter creation";
      return;
    }
  }
  std::weak_ptr<ConnectionHandle> weak = weak_from_this();
  // The closure may run after this call has returned, so it captures by value, keeps the request
  // alive and holds the handle weakly.
  sorter->Add(response_number, [weak, interim, call_id, header, message, data,
                                request = entry.request, receive_time_ns, error_response] {
    if (std::shared_ptr<ConnectionHandle> self = weak.lock()) {
      self->ProcessOrderedResponse(interim, call_id, header, message, data, request,
                                   receive_time_ns, error_response);
    }
  });
}

// Decides what a response without a table entry means. If another connection of the client has the
// call in flight, the response came over the wrong one and this connection is reset. Otherwise the
// request is presumed cancelled, and the connection stays up.
void ConnectionHandle::UnknownResponse(uint32_t call_id, const std::string& header_text,
                                       int64_t reset_generation) {
  const std::string text = ToString();
  // A peer can send such responses at will: the dump of the host's sockets is only requested,
  // and taken once at the monitor's next pass, off the I/O threads.
  if (endpoint_monitor_ != nullptr) endpoint_monitor_->RequestTcpStatisticsRefresh();
  const std::string details = DescribeEndpoint();
  // On RDMA the response is logged and nothing more: no other connection is asked and nothing is
  // reset.
  if (is_rdma_) {
    LOG(INFO) << "Queue pair client received response for unknown request "
              << "(probably cancelled by user) from " << text << " (call id = " << call_id << ")."
              << " Response: " << header_text;
    return;
  }
  // A handle outside a multi-core client has no other connection to ask.
  const bool elsewhere = multi_core_client_ != nullptr &&
                         multi_core_client_->MaybeCancelRequest(call_id, text, details, header_text);
  if (elsewhere) {
    rpcClientUnknownRequestDifferentConnection.Increment();
    ResetGeneration(pbrpc::NETWORK_ERROR,
                    "Unexpectedly received response " + std::to_string(call_id) +
                        " on wrong connection " + text,
                    reset_generation);
    return;
  }
  rpcClientUnknownRequestProbablyCancelled.Increment();
  LOG(INFO) << "Multi core client received response for unknown request "
            << "(probably cancelled by user) from " << text << " (call id = " << call_id << ")."
            << " Response: " << header_text;
}

// Delivers a response whose turn has come. A final response erases the table entry first, and only
// the thread that erased it runs the callback, so a response, a time-out and a reset that coincide
// complete the request once. An interim response leaves the entry for those that follow.
void ConnectionHandle::ProcessOrderedResponse(
    bool interim, uint32_t call_id, const BufferView& header, const BufferView& message,
    const BufferView& data, const std::shared_ptr<ClientRequest>& rq, int64_t receive_time_ns,
    const std::shared_ptr<const pbrpc::RPCHeader_ErrorResponse>& error) {
  std::shared_ptr<MonitoredEndpoint> endpoint = GetMonitoredEndpoint();
  RequestTableEntry entry;
  if (interim) {
    if (!request_table_.Get(call_id, &entry)) {
      LOG(INFO) << "Request call_id=" << call_id << " was originially"
                << " found but is no longer present while processing response";
      return;
    }
    // A call id that meanwhile belongs to a different request is fatal, since the response would
    // reach the wrong caller.
    CHECK(entry.request.get() == rq.get()) << "entry.request.get() == rq";
    rpcClientInterimResponses.Increment();
    if (endpoint != nullptr) endpoint->ResponseReceived(true);
    // The gauge goes up with the first interim response alone, which matches the single decrement
    // when the call ends here or in FailRequestEntry.
    if (!rq->interim_response_received()) {
      rpcClientStreamingRpcsInFlight.IncrementBy(1);
      rq->SetInterimResponseReceived();
    }
    rq->callback()->InterimResponse(header, message, data, complete_inline_);
    rpcResponseProcessingTime.Add(GetClock()->SteadyNowNs() - receive_time_ns, 1);
    return;
  }
  if (!request_table_.Erase(call_id, &entry)) {
    LOG(INFO) << "Request call_id=" << call_id << " was originially"
              << " found but is no longer present while processing response";
    return;
  }
  CHECK(entry.request.get() == rq.get()) << "entry.request.get() == rq";
  latency_log_->Add(rq->send_time_ns(), receive_time_ns, "");
  rpcClientRequestRoundtripLatency.Add(receive_time_ns - rq->send_time_ns(), 1);
  rq->TraceEvent("rpc::ConnectionHandle::ReceiveHandler Callback");
  rpcClientRpcsInFlight.IncrementBy(-1);
  // False is for a response that ends a request; keep-alives and interim responses pass true.
  if (endpoint != nullptr) endpoint->ResponseReceived(false);
  if (rq->interim_response_received()) rpcClientStreamingRpcsInFlight.IncrementBy(-1);
  if (error != nullptr) {
    rq->callback()->RequestFailed(*error, complete_inline_);
  } else {
    rq->callback()->Finish(header, message, data, true);
  }
  // Measured from the arrival of the frame, so it includes any wait in the sorter and the time
  // spent in the callback's method.
  rpcResponseProcessingTime.Add(GetClock()->SteadyNowNs() - receive_time_ns, 1);
}

// Answers whether this connection has the call in flight, for a response that another one
// received. If so, both connections are logged and this one is reset as well. The entry is only
// read here; the reset fails it with the others.
bool ConnectionHandle::ResponseOnWrongConnection(uint32_t call_id, const std::string& received_on,
                                                 const std::string& received_on_details,
                                                 const std::string& response) {
  RequestTableEntry entry;
  if (!request_table_.Get(call_id, &entry)) return false;
  const std::string details = DescribeEndpoint();
  const std::string text = ToString();
  AppendUnknownRequestDifferentConnectionInstance(std::to_string(call_id) + ": Sent on " + text + "; Received on " +
                              received_on + "\n");
  LOG(ERROR) << "Network Problems! Found request " << call_id << " in connection " << text << "("
             << details << ")"
             << " for response received on " << received_on << "(" << received_on_details
             << "), response: " << response << "\n"
             << "Request: " << entry.request->GetRPCHeaderAsString();
  ResetGeneration(pbrpc::NETWORK_ERROR,
                  "Request " + std::to_string(call_id) + " was received on a different connection.");
  return true;
}

// Checks and failures.

void ConnectionHandle::CheckKeepAlive() {
  // Silence counts only while requests are in flight, as an idle connection expects nothing. A gap
  // of exactly kKeepAliveLimitNs still passes.
  if (request_table_.size() == 0 || CoarseNowNs() - last_receive_ns_.load() <= kKeepAliveLimitNs) {
    return;
  }
  rpcClientCloseDueToMissingKeepAlive.Increment();
  // Restarted so that the next check does not count the same silence again.
  last_receive_ns_.store(CoarseNowNs());
  // Reset before the endpoint is declared dead: the requests fail with the reason of this check,
  // and the monitor's notification then finds this handle resetting already.
  ResetGeneration(pbrpc::NETWORK_ERROR, "Connection timed out, no responses or keep-alives");
  if (std::shared_ptr<MonitoredEndpoint> endpoint = GetMonitoredEndpoint()) endpoint->MarkDead();
}

// Treats the two cases differently: a cancelled request is dropped alone and the walk goes on,
// while a timed-out one resets the connection. That reset fails the remaining requests, so the
// walk ends there.
void ConnectionHandle::CheckTimeouts() {
  const int64_t now_ms = GetClock()->GetSteadyCoarseTimeMs();
  for (const uint32_t call_id : request_table_.Keys()) {
    RequestTableEntry entry;
    bool cancelled = false;
    bool dropped = false;
    // Judging and erasing are one step on the entry, so a response that arrives at the same moment
    // cannot complete the request as well.
    request_table_.UpdateAndMaybeErase(
        call_id,
        [now_ms, &cancelled, &dropped](RequestTableEntry* value) {
          const ClientRequest& rq = *value->request;
          CHECK(rq.deadline_ms() > 0)
              << "rq->deadline_ms() > steady_ms_t(0): RequestSent should have been called before";
          cancelled = rq.IsCancelled();
          // The same rule as every other connection's: a stream that had an interim response
          // keeps no deadline, any other request keeps its own.
          dropped = cancelled || rq.IsTimedOutAt(now_ms);
          return dropped;
        },
        &entry);
    // Also covers a call that was completed after the keys were copied: there is no entry to
    // judge, and the flag keeps its false.
    if (!dropped) continue;
    if (!cancelled) {
      rpcClientTimedOutRequests.IncrementBy(entry.request->target().target(), 1);
      FailRequestEntry(entry, pbrpc::NETWORK_ERROR, "Request timed out");
      ResetGeneration(pbrpc::NETWORK_ERROR, "Request on connection timed out");
      return;
    }
    rpcClientCancelledRequests.Increment();
    FailRequestEntry(entry, pbrpc::CANCELLED, "Request was canceled by user");
    LOG(INFO) << "Request call_id=" << call_id << " failed with: "
              << "Request was canceled by user";
  }
}

// For a request that has no table entry, because it was not entered or has just been erased. One
// still in the table is fatal here, since a later response could complete it a second time.
void ConnectionHandle::FailRequest(const std::shared_ptr<ClientRequest>& request,
                                   pbrpc::ErrorType error, const std::string& message,
                                   bool broken_frame) {
  const bool found = request_table_.Get(request->call_id(), nullptr);
  CHECK(!found) << "!found: Request ID to fail is present in request table: "
                << request->call_id();
  if (broken_frame) request->SetFailedOnBrokenFrame();
  // With complete_inline_ set, a failure on a thread that is inside SendRequest passes false, and
  // the same failure from a reset on another thread passes true.
  request->callback()->RequestFailed(MakeError(error, message),
                                     complete_inline_ && send_request_depth == 0);
}

// For entries just erased from the table: undoes the counts of a request in flight, which a queued
// request does not have, and then fails it. Takes mutex_ through GetMonitoredEndpoint, so callers
// must not hold it.
void ConnectionHandle::FailRequestEntry(RequestTableEntry& entry, pbrpc::ErrorType error,
                                        const std::string& message, bool broken_frame) {
  rpcClientRpcsInFlight.IncrementBy(-1);
  if (entry.request->interim_response_received()) rpcClientStreamingRpcsInFlight.IncrementBy(-1);
  if (std::shared_ptr<MonitoredEndpoint> endpoint = GetMonitoredEndpoint()) {
    endpoint->RequestDropped();
  }
  FailRequest(entry.request, error, message, broken_frame);
}

// Empties the queue first and then the table. Popping or erasing makes this thread the one that
// completes a request, so it can run beside responses and time-outs. The keys are copied
// beforehand, so a request entered during the walk may be left out.
void ConnectionHandle::FailAllRequests(pbrpc::ErrorType error, const std::string& message,
                                       bool broken_frame) {
  std::shared_ptr<ClientRequest> queued;
  while (requests_to_send_.Pop(&queued)) {
    rpcClientRpcsReadyForSend.IncrementBy(-1);
    FailRequest(queued, error, message, broken_frame);
    // Released at once, so that the last queued request is not kept alive through the walk over
    // the table.
    queued.reset();
  }
  for (const uint32_t call_id : request_table_.Keys()) {
    RequestTableEntry entry;
    if (request_table_.Erase(call_id, &entry)) {
      FailRequestEntry(entry, error, message, broken_frame);
    }
  }
}

}  // namespace norvane::rpc
