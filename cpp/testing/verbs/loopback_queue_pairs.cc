/*
 * Builds a connected client and server queue pair in one process and plays the roles around them:
 * client transport, request limiter and server. The constructor brings up a fake device, a
 * registered buffer pool and the loopback double, in that order, then posts the shared receives
 * and connects both sides. A request sent by the client reaches RouteRequest, which can record it
 * and echo its data, and the response comes back through HandleReceivedMessage. Nothing moves on
 * until completions are handled, by RunUntilIdle or the poller thread. The destructor drains both
 * sides before taking the layers down again.
 */
#include "testing/verbs/loopback_queue_pairs.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <utility>

#include "client/buffer/buffer_pool.h"
#include "client/log/logging.h"
#include "client/rpc/rdma/messages/message_format.h"
#include "client/rpc/rdma/messages/work_request_id.h"
#include "client/rpc/rdma/queue_pair.h"
#include "client/rpc/rdma/verbs/gid.h"
#include "client/rpc/rdma/verbs/rdma_config.h"
#include "client/rpc/rdma/verbs/rdma_constants.h"
#include "client/rpc/rdma/verbs/registered_buffer_allocator.h"
#include "client/rpc/rdma/verbs/scoped_rdma_buffer_pool.h"
#include "client/rpc/rdma/verbs/verbs_context.h"
#include "client/rpc/wire/client_request_data.h"
#include "pbrpc/RPC.pb.h"
#include "pbrpc/VERBS.pb.h"
#include "testing/verbs/fake_verbs_devices.h"

namespace norvane::testing {
namespace {

// Together with the process id this gives each instance its own sysfs directory, also when several
// test processes run at once.
std::atomic<int> instance_counter{0};

// Gives 0 when the response header cannot be parsed or verified, so a recorded call id of 0 can
// also stand for a malformed frame.
uint32_t CallIdOf(const BufferView& header, const BufferView& message) {
  pbrpc::RPCHeader rpc_header;
  std::string error;
  if (rpc::ParseAndVerifyResponse(header, message, "loopback", &rpc_header, &error) != 0) return 0;
  return rpc_header.call_id();
}

std::string Bytes(const BufferView& view) {
  return view.size() == 0 ? std::string() : std::string(view.data(), view.size());
}

}  // namespace

LoopbackQueuePairs::LoopbackQueuePairs() : LoopbackQueuePairs(Options()) {}

LoopbackQueuePairs::LoopbackQueuePairs(Options options) : options_(options) {
  sysfs_root_ = (std::filesystem::temp_directory_path() /
                 ("loopback_sysfs-" + std::to_string(getpid()) + "-" +
                  std::to_string(instance_counter.fetch_add(1))))
                    .string();
  std::filesystem::create_directories(sysfs_root_);
  // Process-wide settings, this one and the memlock limit below, are changed here and put back by
  // the destructor, so two instances must not overlap.
  SetInfinibandSysfsRootForTest(sysfs_root_);
  rdmaMemlockLimitCheckBytes.Set(0);
  FakePort port;
  port.gids = {GidBytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  port.lid = 17;
  devices_ = std::make_unique<FakeVerbsDevices>(std::vector<FakeDevice>{{"ib0", {port}}});
  RdmaConfig config;
  config.enabled_ = true;
  pool_ = std::make_unique<ScopedRdmaBufferPool>(config);
  VerbsContext* const context = VerbsContext::GetGlobal();
  CHECK(context != nullptr) << "the fake device did not come up";
  // The double replaces functions in the verbs table and in the context's operations. It has to be
  // in place before the receives are posted and the queue pairs are created below, or those calls
  // would bypass it.
  verbs_ = std::make_unique<LoopbackVerbs>(context);

  ibv_srq_init_attr srq_attr;
  std::memset(&srq_attr, 0, sizeof(srq_attr));
  srq_attr.attr.max_wr = static_cast<uint32_t>(options_.server_receives);
  srq_attr.attr.max_sge = 1;
  srq_ = IbVerbs::Get()->ibv_create_srq(context->pd(), &srq_attr);
  CHECK(srq_ != nullptr);
  // Sized once, before the first post: each work request id is made from the address of its slot,
  // so the vector must not reallocate while receives are posted.
  server_slots_.resize(static_cast<size_t>(options_.server_receives));
  for (BufferView& slot : server_slots_) PostServerReceive(&slot);

  // The client has no shared receive queue, while the server takes its receives from srq_.
  ibv_qp* const client_qp = CreateVerbsQueuePair(context, nullptr, nullptr);
  ibv_qp* const server_qp = CreateVerbsQueuePair(context, nullptr, srq_);
  CHECK(client_qp != nullptr && server_qp != nullptr);
  client_ =
      QueuePair::CreateForClient(context, client_qp, "loopback:1", options_.client_fifo, QosSettings());
  client_->SetTransport(nullptr, this);
  // The server does not own its limiter: this object is both.
  server_ = QueuePair::CreateForServer(this, context, server_qp, "loopback:2",
                                       options_.server_fifo, QosSettings(),
                                       std::shared_ptr<RequestLimiterInterface>(
                                           std::shared_ptr<void>(), this));
  // The comma operator makes sure the sequence number is set before the address is read.
  const pbrpc::QueuePairAddress client_address = (client_->SetPsn(4711), client_->GetAddress());
  // The server connects first. The double accepts a send only when the peer is ready to receive
  // and points back at the sender, so the client can send as soon as it has connected.
  CHECK(server_->Connect(client_address, 0) == QueuePair::ConnectResult::SUCCESS);
  ConnectClient();
}

LoopbackQueuePairs::~LoopbackQueuePairs() {
  // With the poller stopped, this thread alone handles the completions that closing produces.
  StopPoller();
  client_->Close(true);
  server_->Close(true);
  // Closing leaves completions to be handled. Without this run the queue pairs would not see them
  // and the checks below could fail.
  RunUntilIdle();
  CHECK(client_->IsFullyClosed()) << client_->DebugString();
  CHECK(server_->IsFullyClosed()) << server_->DebugString();
  ClearRecordings();
  client_.reset();
  // The server queue pair goes before the shared receive queue it uses, since verbs refuses to
  // destroy such a queue while a queue pair is attached.
  server_.reset();
  server_slots_.clear();
  CHECK(IbVerbs::Get()->ibv_destroy_srq(srq_) == 0);
  // The double goes before the pool and the fake devices, because its destructor still writes to
  // the device context and the verbs table.
  verbs_.reset();
  pool_.reset();
  devices_.reset();
  SetInfinibandSysfsRootForTest("");
  rdmaMemlockLimitCheckBytes.Set(rdmaMemlockLimitCheckBytes.GetDefault());
  std::filesystem::remove_all(sysfs_root_);
}

// The returned function holds raw pointers and matches on queue pair numbers at call time. It must
// not be called once client_ or server_ has been released.
QueuePairLookup LoopbackQueuePairs::Lookup() const {
  QueuePair* const client = client_.get();
  QueuePair* const server = server_.get();
  return [client, server](uint32_t qp_num) -> QueuePair* {
    if (qp_num == client->GetQpNum()) return client;
    if (qp_num == server->GetQpNum()) return server;
    return nullptr;
  };
}

int LoopbackQueuePairs::RunUntilIdle() {
  // The qualifier is needed: inside the class the plain name finds this member, which would call
  // for no arguments.
  return testing::RunUntilIdle(verbs_.get(), Lookup());
}

void LoopbackQueuePairs::StartPoller() {
  // A second start while a poller is running does nothing, so there is at most one poller thread.
  if (poller_ == nullptr) poller_ = std::make_unique<LoopbackPoller>(verbs_.get(), Lookup());
}

void LoopbackQueuePairs::StopPoller() {
  poller_.reset();
}

void LoopbackQueuePairs::ConnectClient() {
  client_->SetPsn(4711);
  // The address and the generation are read on each call, so reconnecting after a reset uses the
  // current values.
  const pbrpc::QueuePairAddress server_address = server_->GetAddress();
  CHECK(client_->Connect(server_address, client_->GetGenerationId()) ==
        QueuePair::ConnectResult::SUCCESS);
}

std::vector<BufferView> LoopbackQueuePairs::MakeRequest(uint32_t call_id,
                                                        const std::vector<BufferView>& data,
                                                        uint32_t estimated_response_size) {
  pbrpc::QueuePairAddress message;
  // The address message serves merely as a small protobuf body; its number repeats the call id.
  message.set_qpn(call_id);
  rpc::ClientRequestData request(2, 1, call_id, 1, nullptr, &message, data, 0, false,
                                 estimated_response_size);
  CHECK(request.SerializeToInternalBuffer());
  return request.CopyBuffers();
}

std::vector<BufferView> LoopbackQueuePairs::MakeResponse(uint32_t call_id,
                                                         const std::vector<BufferView>& data) {
  pbrpc::RPCHeader header;
  header.set_call_id(call_id);
  header.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
  pbrpc::QueuePairAddress message;
  message.set_qpn(call_id);
  // The frame has to announce the size of the data that follows as separate views. Views of 100
  // and 50 bytes give 150 here and three buffers in the result.
  int64_t data_size = 0;
  for (const BufferView& view : data) data_size += view.size();
  BufferView frame;
  CHECK(rpc::ClientRequestData::SerializeRpcMessageToBuffer(
      header, &message, static_cast<uint64_t>(data_size), &frame));
  std::vector<BufferView> buffers{frame};
  buffers.insert(buffers.end(), data.begin(), data.end());
  return buffers;
}

std::vector<BufferView> LoopbackQueuePairs::MakeData(int count, int64_t size, uint8_t seed) {
  std::vector<BufferView> views;
  // The counter runs on across buffers and wraps at 256. Two buffers of 3 bytes with seed 254 hold
  // 254, 255, 0 and 1, 2, 3, so swapped buffers show up in a comparison.
  uint8_t value = seed;
  for (int i = 0; i < count; ++i) {
    BufferView view = BufferView::Allocate(GetBufferPool(), size);
    for (int64_t j = 0; j < size; ++j) view.data()[j] = static_cast<char>(value++);
    views.push_back(std::move(view));
  }
  return views;
}

std::string LoopbackQueuePairs::Concatenate(const std::vector<BufferView>& views) {
  std::string bytes;
  for (const BufferView& view : views) bytes += Bytes(view);
  return bytes;
}

// The callback captures this and must not run after the object is gone. A report covering three
// call ids becomes three entries with the same error, text and generation.
rpc::TransportInterface::SendCallback LoopbackQueuePairs::RecordClientSend() {
  return [this](const std::vector<uint32_t>& call_ids, rpc::TransportInterface::TransportError error,
                const std::string& text, int64_t generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint32_t call_id : call_ids) client_sends_.push_back({call_id, error, text, generation});
  };
}

rpc::TransportInterface::SendCallback LoopbackQueuePairs::RecordServerSend() {
  return [this](const std::vector<uint32_t>& call_ids, rpc::TransportInterface::TransportError error,
                const std::string& text, int64_t generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint32_t call_id : call_ids) server_sends_.push_back({call_id, error, text, generation});
  };
}

std::vector<ReceivedAtClient> LoopbackQueuePairs::client_received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_received_;
}

std::vector<ReceivedAtServer> LoopbackQueuePairs::server_received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_received_;
}

std::vector<SendOutcome> LoopbackQueuePairs::client_sends() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_sends_;
}

std::vector<SendOutcome> LoopbackQueuePairs::server_sends() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_sends_;
}

int LoopbackQueuePairs::resets_completed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resets_completed_;
}

int64_t LoopbackQueuePairs::receives_reposted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return receives_reposted_;
}

// Empties the four lists only. The counts of resets, reposted receives and routed requests keep
// running.
void LoopbackQueuePairs::ClearRecordings() {
  std::lock_guard<std::mutex> lock(mutex_);
  client_received_.clear();
  server_received_.clear();
  client_sends_.clear();
  server_sends_.clear();
}

void LoopbackQueuePairs::HandleReceivedMessage(rpc::TransportInterface::TransportError error,
                                               const std::string& error_text,
                                               const BufferView& header, const BufferView& message,
                                               const BufferView& data, int64_t generation,
                                               int32_t response_number) {
  // With recording off, successful receptions are dropped, but errors are still kept so that a
  // test can see them.
  if (!options_.record && error == rpc::TransportInterface::NO_ERROR) return;
  const uint32_t call_id = header.size() > 0 ? CallIdOf(header, message) : 0;
  std::lock_guard<std::mutex> lock(mutex_);
  client_received_.push_back(
      {error, error_text, generation, response_number, call_id, Bytes(data)});
}

void LoopbackQueuePairs::NotifyResetComplete() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++resets_completed_;
}

void LoopbackQueuePairs::NotifyCloseComplete() {}

void LoopbackQueuePairs::RouteRequest(QueuePair* queue_pair, const BufferView& header,
                                      const BufferView& message, const BufferView& data,
                                      int64_t memory_estimate, bool has_shard_id,
                                      int64_t shard_id) {
  requests_routed_.fetch_add(1);
  if (!options_.record && !options_.echo) return;
  const uint32_t call_id = CallIdOf(header, message);
  if (options_.record) {
    // The lock ends with this block, before SendMessage below. Its callback locks the same
    // non-recursive mutex and would deadlock if it ran during that call.
    std::lock_guard<std::mutex> lock(mutex_);
    server_received_.push_back({call_id, memory_estimate, has_shard_id, shard_id, Bytes(data)});
  }
  if (!options_.echo) return;
  std::vector<BufferView> response_data;
  // A request without data is answered by the frame alone, with no empty view behind it.
  if (data.size() > 0) response_data.push_back(data);
  queue_pair->SendMessage(MakeResponse(call_id, response_data), call_id, 0, RecordServerSend());
}

std::string LoopbackQueuePairs::DebugString() const {
  return "loopback limiter receive verbs posted: " + std::to_string(server_slots_.size());
}

bool LoopbackQueuePairs::ReturnReceiveBuffer(BufferView* buffer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++receives_reposted_;
  }
  // The slot goes straight back to the shared queue, so the number of posted receives returns to
  // server_receives.
  PostServerReceive(buffer);
  return true;
}

// The slot gets a new buffer on every post, so a message still held through its view is not
// overwritten by the next packet. The slot must stay at its address until the receive completes.
void LoopbackQueuePairs::PostServerReceive(BufferView* slot) {
  *slot = BufferView::Allocate(GetBufferPool(), kVerbsPacketSize);
  ibv_sge sge;
  sge.addr = reinterpret_cast<uint64_t>(slot->data());
  sge.length = static_cast<uint32_t>(slot->size());
  sge.lkey = RegisteredBufferAllocator::LocalKeyOf(*slot);
  ibv_recv_wr wr;
  std::memset(&wr, 0, sizeof(wr));
  wr.wr_id = WorkRequestId::ForServerReceive(slot).GetValue();
  // The scatter entry and the request live on the stack, which is enough because the double copies
  // both before the post returns.
  wr.sg_list = &sge;
  wr.num_sge = 1;
  ibv_recv_wr* bad_wr = nullptr;
  CHECK(ibv_post_srq_recv(srq_, &wr, &bad_wr) == 0);
}

}  // namespace norvane::testing
