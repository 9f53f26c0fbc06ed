/*
 * Builds a client and a server that speak RPC over RDMA inside one process, on fake devices. A
 * connect call arrives over the socket server and Connect turns it into a server queue pair;
 * requests on that queue pair reach Serve, which asks the service double and sends the framed
 * response back on the same queue pair. Client and server queue pairs share the factory's
 * repository and completion handler. Teardown therefore closes the server's queue pairs while the
 * factory still runs, and only then stops it and releases the layers below.
 */
#include "testing/rdma_hosting.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "client/buffer/buffer_pool.h"
#include "client/buffer/buffer_view.h"
#include "client/log/logging.h"
#include "client/options/ssl_options.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/rpc/rdma/completion_handler.h"
#include "client/rpc/rdma/queue_pair.h"
#include "client/rpc/rdma/queue_pair_repository.h"
#include "client/rpc/rdma/queue_pair_server.h"
#include "client/rpc/rdma/verbs/gid.h"
#include "client/rpc/rdma/verbs/rdma_config.h"
#include "client/rpc/rdma/verbs/rdma_constants.h"
#include "client/rpc/rdma/verbs/scoped_rdma_buffer_pool.h"
#include "client/rpc/rdma/verbs/verbs_context.h"
#include "pbrpc/VERBS.pb.h"
#include "testing/doubles/service_double.h"
#include "testing/verbs/fake_verbs_devices.h"
#include "testing/verbs/loopback_verbs.h"

namespace norvane::testing {
namespace {

// VerbsService::connectQueuePair.
constexpr uint32_t kVerbsInterfaceId = 2;
constexpr uint32_t kConnectQueuePairProcId = 1;

// Together with the pid it gives each hosting its own directory, also when several live in one
// process or test programs run side by side.
std::atomic<int> hosting_counter{0};

std::string BytesOf(const BufferView& view) {
  return view.size() == 0 ? std::string() : std::string(view.data(), view.size());
}

}  // namespace

RdmaHosting::RdmaHosting(ServiceDouble* service, const RPCOptions& options) : service_(service) {
  sysfs_root_ = (std::filesystem::temp_directory_path() /
                 ("rdma_hosting_sysfs-" + std::to_string(getpid()) + "-" +
                  std::to_string(hosting_counter.fetch_add(1))))
                    .string();
  std::filesystem::create_directories(sysfs_root_);
  SetInfinibandSysfsRootForTest(sysfs_root_);
  rdmaMemlockLimitCheckBytes.Set(0);
  FakePort port;
  port.gids = {GidBytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
  port.lid = 21;
  devices_ = std::make_unique<FakeVerbsDevices>(std::vector<FakeDevice>{{"ib0", {port}}});
  RdmaConfig config;
  config.enabled_ = true;
  pool_ = std::make_unique<ScopedRdmaBufferPool>(config);
  VerbsContext* const context = VerbsContext::GetGlobal();
  CHECK(context != nullptr) << "the fake device did not come up";
  verbs_ = std::make_unique<LoopbackVerbs>(context);

  // Connect uses qp_server_, which is made further down, so no client may be given the port before
  // the constructor has finished.
  server_.SetHandler([this](const RecordedRequest& request) {
    if (request.interface_id == kVerbsInterfaceId && request.proc_id == kConnectQueuePairProcId) {
      return Connect(request);
    }
    return service_->Handle(request);
  });
  server_.Start();

  factory_ = rpc::CreateStandaloneRpcChannelFactory(rpc::RpcConnectionTimeouts{5, 60}, options,
                                                    rpc::SSLOptions());
  CHECK(factory_->completion_handler_executor() != nullptr) << "RPC over RDMA did not come up";
  // The queue pair server uses objects that belong to the factory, so the destructor resets it
  // before the factory.
  qp_server_ = std::make_unique<QueuePairServer>(context, factory_->completion_handler(),
                                                 factory_->queue_pair_repository());
  // Set before the factory starts, so that the handler is in place when requests can arrive.
  qp_server_->SetRequestHandler(
      [this](QueuePair* queue_pair, const BufferView& header, const BufferView& message,
             const BufferView& data, int64_t /*size*/, bool /*has_shard_id*/,
             int64_t /*shard_id*/) { Serve(queue_pair, header, message, data); });
  factory_->Start();
}

// The steps run roughly in reverse of the constructor. The socket server still answers after
// qp_server_ is gone, which works because accepting_ is false by then and Connect no longer
// touches qp_server_. After an earlier StopFactory the first two calls return at once.
RdmaHosting::~RdmaHosting() {
  CloseServerQueuePairs();
  StopFactory();
  qp_server_->InitiateShutdown();
  CHECK(qp_server_->CheckShutdownComplete());
  qp_server_.reset();
  factory_.reset();
  server_.Stop();
  verbs_.reset();
  pool_.reset();
  devices_.reset();
  SetInfinibandSysfsRootForTest("");
  // Goes back to the flag's default, so a value set before the hosting was made is not restored.
  rdmaMemlockLimitCheckBytes.Set(rdmaMemlockLimitCheckBytes.GetDefault());
  std::filesystem::remove_all(sysfs_root_);
}

std::string RdmaHosting::rdma_target() const {
  return "rdma:127.0.0.1:" + std::to_string(server_.port());
}

std::string RdmaHosting::direct_target() const {
  return "direct:127.0.0.1:" + std::to_string(server_.port());
}

// Returns shared pointers, so a listed queue pair stays alive even if it leaves the repository
// meanwhile. The list is empty once the factory has stopped.
std::vector<std::shared_ptr<QueuePair>> RdmaHosting::QueuePairs(bool server) {
  std::vector<std::shared_ptr<QueuePair>> result;
  if (factory_stopped_) return result;
  factory_->queue_pair_repository()->Iterate(
      [&result, server](const std::shared_ptr<QueuePair>* entry, uint32_t /*qp_num*/) {
        if ((*entry)->IsServer() == server) result.push_back(*entry);
      });
  return result;
}

void RdmaHosting::SendKeepAlives(int64_t now_ns) {
  for (const std::shared_ptr<QueuePair>& queue_pair : ServerQueuePairs()) {
    queue_pair->SendKeepAliveIfIdle(now_ns);
  }
  factory_->queue_pair_repository()->CleanUpErrorQueuePairs();
}

// Closing comes first because draining needs the factory's completion loops. The flag is set last,
// since CloseServerQueuePairs does nothing once it is true. The factory object itself lives on
// until the destructor.
void RdmaHosting::StopFactory() {
  if (factory_stopped_) return;
  CloseServerQueuePairs();
  factory_->Stop();
  factory_stopped_ = true;
}

// Answers a connect call with the address of a new server queue pair. A refusal during teardown is
// still a successful response, only without an address, and is not counted as accepted.
Response RdmaHosting::Connect(const RecordedRequest& request) {
  pbrpc::ConnectQueuePairRequest connect;
  Response error;
  if (!ParseRequest(request, &connect, &error)) return error;
  AdmissionKey key;
  key.target = connect.rpc_target();
  key.priority = connect.priority();
  key.is_fifo = connect.is_fifo();
  pbrpc::ConnectQueuePairResponse response;
  {
    std::lock_guard<std::mutex> lock(accept_mutex_);
    // Once the teardown began, the answer is the one of a server that shuts down (no address): a
    // client that reconnects because its peer was just closed must not leave a new server queue
    // pair behind, which no completion loop would drain after the factory stopped.
    if (accepting_) {
      *response.mutable_address() = qp_server_->AcceptConnection(
          connect.address(), key, QosSettings::FromRpc(connect.qos_settings()));
    }
  }
  if (response.address().has_qpn()) connections_accepted_.fetch_add(1);
  Response answer = Response::Success(response);
  // Read after the queue pair was made, so a held answer leaves the server side connected while
  // the client still waits.
  answer.hold = hold_connects_.load();
  return answer;
}

// Handles one request from a server queue pair: the three segments are copied into a recorded
// request, so the double sees the same form as for a call over sockets.
void RdmaHosting::Serve(QueuePair* queue_pair, const BufferView& header, const BufferView& message,
                        const BufferView& data) {
  requests_over_rdma_.fetch_add(1);
  const RecordedRequest request =
      ParseRequestSegments(BytesOf(header), BytesOf(message), BytesOf(data));
  // Without a parsed header there is no call id to answer under, so the request is only logged; it
  // has already been counted.
  if (!request.header_parsed) {
    LOG(ERROR) << "RDMA hosting: a request whose header does not parse";
    return;
  }
  const Response response = service_->Handle(request);
  const std::string frame = FinalResponseFrame(request.call_id, response);
  // The record marker, header and message in one buffer, the data in another.
  const int64_t data_size = static_cast<int64_t>(response.final_part.data.size());
  // This split relies on the data being the last part of the frame. A frame of 100 bytes with 30
  // bytes of data gives a head of 70, and the body is copied from offset 70.
  const int64_t head_size = static_cast<int64_t>(frame.size()) - data_size;
  std::vector<BufferView> buffers;
  BufferView head = BufferView::Allocate(GetBufferPool(), head_size);
  std::memcpy(head.data(), frame.data(), static_cast<size_t>(head_size));
  buffers.push_back(std::move(head));
  // A response without data goes out as the head buffer alone.
  if (data_size > 0) {
    BufferView body = BufferView::Allocate(GetBufferPool(), data_size);
    std::memcpy(body.data(), frame.data() + head_size, static_cast<size_t>(data_size));
    buffers.push_back(std::move(body));
  }
  // Responses of a call are numbered from 1; the only one here is the final one.
  queue_pair->SendMessage(buffers, request.call_id, 1,
                          [](const std::vector<uint32_t>&, rpc::TransportInterface::TransportError,
                             const std::string&, int64_t) {});
}

// Closes the server's queue pairs and waits until they have left the repository. A second call
// finds none, because no new ones are accepted after the first.
void RdmaHosting::CloseServerQueuePairs() {
  if (factory_stopped_) return;
  {
    // Taking the lock waits for a Connect that is just making a queue pair, so that one is in the
    // list below.
    std::lock_guard<std::mutex> lock(accept_mutex_);
    accepting_ = false;
  }
  QueuePairRepository* const repository = factory_->queue_pair_repository();
  // Only the numbers are kept, so this function holds no reference to a queue pair while it waits
  // for it to go.
  std::vector<uint32_t> closing;
  for (const std::shared_ptr<QueuePair>& queue_pair : ServerQueuePairs()) {
    queue_pair->Close(true);
    closing.push_back(queue_pair->GetQpNum());
  }
  // The completion loops drain the closed queue pairs; a drained one in ERR leaves the repository.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (uint32_t qp_num : closing) {
    // A queue pair may be removed here or elsewhere; either way Find returns null and the wait
    // ends. The 10 seconds are shared by all of them, and overrunning them aborts the program.
    while (repository->Find(qp_num) != nullptr) {
      repository->CleanUpIfInErrorState(qp_num);
      CHECK(std::chrono::steady_clock::now() < deadline) << "qp=" << qp_num << " does not drain";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace norvane::testing
