// RPC over RDMA end to end: calls to "rdma:" targets through the channel factory's queue-pair
// client, its completion loops and the loopback verbs double, to the metadata double behind a
// queue-pair server of the same process; the same calls over sockets for comparison.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "client/rpc/multicore/connection_handle.h"
#include "client/rpc/rdma/completion_handler.h"
#include "client/rpc/rdma/queue_pair.h"
#include "client/rpc/rdma/queue_pair_metrics.h"
#include "client/rpc/rdma/verbs/rdma_constants.h"
#include "client/rpc/wire/client_request.h"
#include "client/rpc/wire/rpc_client.h"
#include "client/threads/rpc_mode.h"
#include "client/threads/thread_pool_executor.h"
#include "metadata/MRCLOWLEVEL.client.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "test/client/log/logged_messages.h"
#include "test/client/rpc/rdma/messages/fake_queue_pair.h"
#include "testing/doubles/metadata_double.h"
#include "testing/rdma_hosting.h"
#include "testing/verbs/loopback_verbs.h"

namespace norvane {
namespace rdma_end_to_end_test {
namespace {

constexpr int64_t kRoot = testing::MetadataDouble::kRootId;
const char kVolume[] = "rdma-volume";

// The metadata double's POSIX interface over one target, as root.
class Client {
 public:
  Client(rpc::RpcChannelFactory* factory, const std::string& target)
      : service_(factory->CreateChannel({target}).release()) {
    credentials_.set_username("root");
    credentials_.add_groups("root");
  }

  // One call; 0 on success, else the errno (or the negative error type).
  template <typename Request, typename Response>
  int Call(void (pbrpc::PosixFileService::*method)(RpcControl*, const Request*, Response*),
           Request request, Response* response) {
    request.set_volume_uuid(kVolume);
    RpcControl control;
    control.SetUserCredentials(credentials_);
    (service_.*method)(&control, &request, response);
    try {
      control.Wait();
      return 0;
    } catch (const PosixErrorException& e) {
      return e.GetErrno();
    } catch (const ErrorResponseException& e) {
      return -e.GetErrorType();
    }
  }

  int64_t Mkdir(int64_t parent, const std::string& name) {
    pbrpc::MkdirRequest request;
    request.set_parent_id(parent);
    request.set_name(name);
    request.set_mode(0755);
    pbrpc::MkdirResponse response;
    return Call(&pbrpc::PosixFileService::mkdir, request, &response) == 0
               ? response.stat().file_id()
               : 0;
  }

  int64_t Create(int64_t parent, const std::string& name) {
    pbrpc::CreateOrOpenRequest request;
    request.set_parent_id(parent);
    request.set_file_name(name);
    request.set_flags(pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
    request.set_mode(0644);
    pbrpc::openResponse response;
    return Call(&pbrpc::PosixFileService::createOrOpen, request, &response) == 0
               ? response.stat().file_id()
               : 0;
  }

 private:
  pbrpc::PosixFileService service_;
  pbrpc::UserCredentials credentials_;
};

std::string Pattern(size_t size, char seed) {
  std::string value(size, '\0');
  for (size_t i = 0; i < size; ++i) value[i] = static_cast<char>(seed + i * 7 + (i >> 9));
  return value;
}

class RdmaEndToEndTest : public ::testing::Test {
 protected:
  static testing::MetadataDoubleOptions DoubleOptions() {
    testing::MetadataDoubleOptions options;
    options.volume_uuid = kVolume;
    return options;
  }

  RPCOptions Options() {
    RPCOptions options;
    options.retry_delay_s = 1;
    options.request_timeout_s = 10;
    return options;
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const std::string& line : logged_.GetWithLevels()) std::cerr << line << "\n";
    }
  }

  testing::LoggedMessages logged_;
  testing::MetadataDouble double_{DoubleOptions()};
};

// The answers of one table of calls, serialized, in order.
//
// A readdir sets the directory's access time, and its first chunk lists the directory itself
// ("."): a table read in a later second than the directory's last access would show another
// atime. So each table first sets the directory's atime and ctime to fixed values, and both
// tables list the same "." whatever the clock did in between.
std::vector<std::string> ReadTable(Client* client, int64_t directory, int64_t file) {
  pbrpc::SetAttrRequest times;
  times.set_file_or_directory_id(directory);
  times.mutable_stbuf()->mutable_posix_attrs()->set_atime_s(1000);
  times.mutable_stbuf()->mutable_posix_attrs()->set_ctime_s(2000);
  times.set_to_set(pbrpc::SETATTR_ATIME | pbrpc::SETATTR_CTIME);
  pbrpc::SetAttrResponse set_times;
  EXPECT_EQ(client->Call(&pbrpc::PosixFileService::setAttr, times, &set_times), 0);

  std::vector<std::string> answers;
  pbrpc::GetAttrRequest get_attr;
  get_attr.set_file_or_directory_id(file);
  pbrpc::GetAttrResponse attr;
  EXPECT_EQ(client->Call(&pbrpc::PosixFileService::getAttr, get_attr, &attr), 0);
  answers.push_back(attr.SerializeAsString());

  std::string cursor;
  int chunks = 0;
  do {
    pbrpc::ReaddirRequest readdir;
    readdir.set_directory_id(directory);
    readdir.set_limit_directory_entries_count(3);
    readdir.set_iteration_cursor(cursor);
    pbrpc::ReaddirResponse listing;
    EXPECT_EQ(client->Call(&pbrpc::PosixFileService::readdir, readdir, &listing), 0);
    EXPECT_LE(listing.entries_size(), 3);
    answers.push_back(listing.SerializeAsString());
    cursor = listing.iteration_cursor();
  } while (!cursor.empty() && ++chunks < 20);

  for (const char* name : {"user.small", "user.big"}) {
    pbrpc::GetXattrRequest get;
    get.set_file_or_directory_id(file);
    get.set_name(name);
    pbrpc::GetXattrResponse value;
    EXPECT_EQ(client->Call(&pbrpc::PosixFileService::getXattr, get, &value), 0);
    answers.push_back(value.SerializeAsString());
  }
  return answers;
}

TEST_F(RdmaEndToEndTest, MetadataCallsAnswerAsOverSocketsOnOneConnection) {
  testing::RdmaHosting hosting(&double_, Options());
  Client sockets(hosting.factory(), hosting.direct_target());
  Client rdma(hosting.factory(), hosting.rdma_target());
  const int64_t established = rdmaConnectionEstablished.Get();
  const int64_t bytes_tx = clientQueuePairMetrics.bytes_tx.Get();

  const int64_t directory = rdma.Mkdir(kRoot, "d");
  ASSERT_NE(directory, 0);
  for (int i = 0; i < 7; ++i) ASSERT_NE(rdma.Create(directory, "f" + std::to_string(i)), 0);
  const int64_t file = rdma.Create(directory, "f0");
  ASSERT_NE(file, 0);
  EXPECT_EQ(rdmaConnectionEstablished.Get(), established + 1);
  const int64_t after_setup = clientQueuePairMetrics.bytes_tx.Get();
  EXPECT_GT(after_setup, bytes_tx);

  const std::string small = Pattern(64 << 10, 'a');
  const std::string big = Pattern(1 << 20, 'b');
  for (const auto& [name, value] : {std::pair{"user.small", &small}, std::pair{"user.big", &big}}) {
    pbrpc::SetXattrRequest set;
    set.set_file_or_directory_id(file);
    set.set_name(name);
    set.set_value(*value);
    pbrpc::SetXattrResponse response;
    ASSERT_EQ(rdma.Call(&pbrpc::PosixFileService::setXattr, set, &response), 0) << name;
  }
  // The large values went out over the queue pair: its sends carry the parts tables, and the
  // server read the values from the client's memory.
  EXPECT_GT(clientQueuePairMetrics.bytes_tx.Get(), after_setup);
  EXPECT_GT(hosting.verbs()->bytes_read(), (1 << 20) + (64 << 10));

  const std::vector<std::string> over_rdma = ReadTable(&rdma, directory, file);
  const std::vector<std::string> over_sockets = ReadTable(&sockets, directory, file);
  // getAttr, three readdir chunks (".", ".." and 7 files, 3 at a time), two xattrs.
  ASSERT_EQ(over_rdma.size(), 6u);
  ASSERT_EQ(over_rdma.size(), over_sockets.size());
  for (size_t i = 0; i < over_rdma.size(); ++i) {
    // Not EXPECT_EQ: a difference would print megabytes.
    EXPECT_TRUE(over_rdma[i] == over_sockets[i])
        << "answer " << i << ": " << over_rdma[i].size() << " bytes over RDMA, "
        << over_sockets[i].size() << " over sockets";
  }
  pbrpc::GetXattrResponse big_value;
  ASSERT_TRUE(big_value.ParseFromString(over_rdma[5]));
  EXPECT_TRUE(big_value.value() == big);
  pbrpc::GetXattrResponse small_value;
  ASSERT_TRUE(small_value.ParseFromString(over_rdma[4]));
  EXPECT_TRUE(small_value.value() == small);

  // One connection key, one connection; the queue-pair server served the calls.
  EXPECT_EQ(rdmaConnectionEstablished.Get(), established + 1);
  EXPECT_EQ(hosting.connections_accepted(), 1);
  EXPECT_EQ(hosting.requests_over_rdma(), 9 + 2 + 1 + 6);
  EXPECT_EQ(hosting.ServerQueuePairs().size(), 1u);
  // The answers with the values came back the same way.
  EXPECT_GT(hosting.verbs()->bytes_read(), 2 * ((1 << 20) + (64 << 10)));
}

TEST_F(RdmaEndToEndTest, AQueuePairInErrorMidStreamReconnectsAndTheCallsInFlightComplete) {
  const RpcRetryMode process_mode = GetCurrentRpcRetryMode();
  RPCOptions options = Options();
  options.retry_mode = kRpcRetryForever;
  // Retried at once while the endpoint's fail-over budget lasts, then after the short delay of a
  // second, on the process-wide timer wheel.
  options.retry_delay_s = 0;
  {
    testing::RdmaHosting hosting(&double_, options);
    Client rdma(hosting.factory(), hosting.rdma_target());
    const int64_t file = rdma.Create(kRoot, "f");
    ASSERT_NE(file, 0);
    ASSERT_EQ(hosting.ClientQueuePairs().size(), 1u);
    ASSERT_EQ(hosting.ServerQueuePairs().size(), 1u);
    const std::shared_ptr<QueuePair> client = hosting.ClientQueuePairs()[0];
    const std::weak_ptr<QueuePair> old_server = hosting.ServerQueuePairs()[0];
    const int64_t generation = client->GetGenerationId();
    const int64_t established = rdmaConnectionEstablished.Get();

    // The next request's send fails: the queue pair goes to ERR with the calls in flight.
    hosting.verbs()->FailNextSendQueueRequest(client->GetQpNum(), IBV_WC_RETRY_EXC_ERR);
    constexpr int kCalls = 8;
    std::vector<int> results(kCalls, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back([&, i] {
        Client caller(hosting.factory(), hosting.rdma_target());
        pbrpc::SetXattrRequest set;
        set.set_file_or_directory_id(file);
        set.set_name("user.k" + std::to_string(i));
        set.set_value(Pattern(static_cast<size_t>(i) * 4096 + 1, static_cast<char>('a' + i)));
        pbrpc::SetXattrResponse response;
        results[static_cast<size_t>(i)] =
            caller.Call(&pbrpc::PosixFileService::setXattr, set, &response);
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(results[static_cast<size_t>(i)], 0) << i;

    // Reconnected under a new generation, to a new server queue pair.
    EXPECT_GT(client->GetGenerationId(), generation);
    EXPECT_EQ(rdmaConnectionEstablished.Get(), established + 1);
    EXPECT_EQ(hosting.connections_accepted(), 2);
    // Every acknowledged change is there, read back over the new connection.
    for (int i = 0; i < kCalls; ++i) {
      pbrpc::GetXattrRequest get;
      get.set_file_or_directory_id(file);
      get.set_name("user.k" + std::to_string(i));
      pbrpc::GetXattrResponse value;
      ASSERT_EQ(rdma.Call(&pbrpc::PosixFileService::getXattr, get, &value), 0);
      EXPECT_TRUE(value.value() ==
                  Pattern(static_cast<size_t>(i) * 4096 + 1, static_cast<char>('a' + i)))
          << i;
    }
    // A new server queue pair serves the new generation. The old one learns of it when its
    // keep-alive finds no peer: it goes to ERR and leaves the repository, closed.
    std::shared_ptr<QueuePair> new_server;
    for (const std::shared_ptr<QueuePair>& server : hosting.ServerQueuePairs()) {
      if (server != old_server.lock()) new_server = server;
    }
    ASSERT_NE(new_server, nullptr);
    const int64_t later = GetClock()->SteadyCoarseNowNs() + 2 * QueuePair::kKeepAliveIdleNs;
    hosting.SendKeepAlives(later);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (hosting.ServerQueuePairs().size() > 1 && std::chrono::steady_clock::now() < deadline) {
      hosting.SendKeepAlives(later);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(old_server.lock(), nullptr) << "the old server queue pair was not closed";
    EXPECT_EQ(hosting.ServerQueuePairs(), std::vector<std::shared_ptr<QueuePair>>{new_server});
    // The new connection still serves.
    pbrpc::GetAttrRequest get_attr;
    get_attr.set_file_or_directory_id(file);
    pbrpc::GetAttrResponse attr;
    EXPECT_EQ(rdma.Call(&pbrpc::PosixFileService::getAttr, get_attr, &attr), 0);
  }
  SetProcessRpcRetryMode(process_mode);
}

// A send that was on its way when the queue pair failed reaches it while the reconnect's
// handshake is under way: it fails alone, in the generation it was sent for, and the connection
// is made once, to one new server queue pair.
TEST_F(RdmaEndToEndTest, ASendThatMeetsTheQueuePairReconnectingDoesNotResetItAgain) {
  testing::RdmaHosting hosting(&double_, Options());
  Client rdma(hosting.factory(), hosting.rdma_target());
  const int64_t file = rdma.Create(kRoot, "f");
  ASSERT_NE(file, 0);
  ASSERT_EQ(hosting.ClientQueuePairs().size(), 1u);
  const std::shared_ptr<QueuePair> client = hosting.ClientQueuePairs()[0];
  const std::shared_ptr<rpc::ConnectionHandle> connection = client->GetTransport();
  ASSERT_NE(connection, nullptr);
  ASSERT_EQ(connection->reset_generation(), 0);
  const int64_t established = rdmaConnectionEstablished.Get();

  // The connection of generation 0 fails; the reconnect's answer is held at the server.
  hosting.HoldConnectAnswers(true);
  connection->ResetGeneration(pbrpc::NETWORK_ERROR, "the queue pair failed", 0);
  ASSERT_TRUE(hosting.server().WaitForHeld(1));
  hosting.HoldConnectAnswers(false);
  EXPECT_EQ(hosting.connections_accepted(), 2);
  EXPECT_EQ(connection->state(), rpc::ConnectionHandle::CONNECTING);
  EXPECT_EQ(connection->reset_generation(), 1);
  EXPECT_EQ(client->GetState(), QueuePair::State::INIT);
  EXPECT_EQ(client->GetGenerationId(), 1);

  // The late send, completed as the connection completes its sends: a failure resets the
  // generation it carries.
  struct Outcome {
    int error = -1;
    int64_t generation = -1;
  } outcome;
  auto completion = [&](const std::vector<uint32_t>&, rpc::TransportInterface::TransportError error,
                        const std::string& text, int64_t generation) {
    outcome = {error, generation};
    if (error != rpc::TransportInterface::NO_ERROR) {
      connection->ResetGeneration(pbrpc::NETWORK_ERROR, "Failed to send: " + text, generation);
    }
  };
  client->SendMessage(testing::MakeFramedMessage({100}), 99,
                      rpc::TransportInterface::NO_RESPONSE_NUMBER, completion);
  EXPECT_EQ(outcome.error, rpc::TransportInterface::CONNECTION_FAILED);
  EXPECT_EQ(outcome.generation, 0);
  EXPECT_EQ(connection->state(), rpc::ConnectionHandle::CONNECTING);
  EXPECT_EQ(connection->reset_generation(), 1);

  // The held answer connects generation 1; calls go over it.
  hosting.server().ReleaseHeld();
  pbrpc::GetAttrRequest get_attr;
  get_attr.set_file_or_directory_id(file);
  pbrpc::GetAttrResponse attr;
  EXPECT_EQ(rdma.Call(&pbrpc::PosixFileService::getAttr, get_attr, &attr), 0);
  EXPECT_EQ(attr.stat().file_id(), file);
  EXPECT_EQ(connection->state(), rpc::ConnectionHandle::ALIVE);
  EXPECT_EQ(connection->reset_generation(), 1);
  EXPECT_EQ(client->GetGenerationId(), 1);
  EXPECT_EQ(rdmaConnectionEstablished.Get(), established + 1);
  EXPECT_EQ(hosting.connections_accepted(), 2);
}

class RecordingCallback : public rpc::ClientRequestCallback {
 public:
  void Finish(const BufferView&, const BufferView&, const BufferView&, bool) override {}
  void InterimResponse(const BufferView&, const BufferView&, const BufferView&, bool) override {}
  void RequestFailed(const pbrpc::RPCHeader_ErrorResponse& error, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(error);
    changed_.notify_all();
  }
  void RequestCancel() override {}
  std::vector<pbrpc::RPCHeader_ErrorResponse> WaitForErrors(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return errors_.size() >= count; });
    return errors_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<pbrpc::RPCHeader_ErrorResponse> errors_;
};

TEST_F(RdmaEndToEndTest, StopWhileAConnectAnswerIsHeldFailsThePendingRequests) {
  testing::RdmaHosting hosting(&double_, Options());
  hosting.HoldConnectAnswers(true);
  RecordingCallback callback;
  rpc::TargetDescriptor descriptor("127.0.0.1", hosting.server().port(), "t", false, true);
  for (uint32_t call_id = 1; call_id <= 3; ++call_id) {
    hosting.factory()->GetRpcClient()->sendRequest(std::make_shared<rpc::ClientRequest>(
        descriptor, call_id, 0, false, std::vector<BufferView>(), 10000, &callback, nullptr));
  }
  // One connection key: one handshake, whose answer (with the server's new queue pair) is held.
  ASSERT_TRUE(hosting.server().WaitForHeld(1));
  EXPECT_EQ(hosting.connections_accepted(), 1);

  hosting.StopFactory();
  const std::vector<pbrpc::RPCHeader_ErrorResponse> errors = callback.WaitForErrors(3);
  ASSERT_EQ(errors.size(), 3u);
  for (const pbrpc::RPCHeader_ErrorResponse& error : errors) {
    EXPECT_EQ(error.error_type(), pbrpc::NETWORK_ERROR);
    EXPECT_EQ(error.error_message(), "QueuePairClient was stopped");
  }
  // The completion loops had returned before the handler released its queue and channel (the
  // double checks that every event was acknowledged when the queue goes).
  ThreadPoolExecutor* const executor = hosting.factory()->completion_handler_executor();
  ASSERT_NE(executor, nullptr);
  EXPECT_TRUE(executor->GetTasks().empty());
  EXPECT_EQ(hosting.factory()->completion_handler()->completion_queue(), nullptr);

  // The late answer goes to a handshake call that already ended; the hosting's teardown then
  // finds everything closed (ASan watches the rest).
  hosting.server().ReleaseHeld();
  EXPECT_EQ(callback.WaitForErrors(3).size(), 3u);
}

}  // namespace
}  // namespace rdma_end_to_end_test
}  // namespace norvane
