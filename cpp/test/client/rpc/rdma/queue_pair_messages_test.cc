// Messages between a client and a server queue pair over the data-moving verbs double: sending,
// completions, receiving, routing, failures and packets of a hostile peer.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/base/clock.h"
#include "client/base/scope_guard.h"
#include "client/buffer/buffer_pool.h"
#include "client/rpc/rdma/messages/message_format.h"
#include "client/rpc/rdma/messages/multi_part_receive_budget.h"
#include "client/rpc/rdma/queue_pair.h"
#include "client/rpc/rdma/queue_pair_metrics.h"
#include "client/rpc/rdma/verbs/registered_buffer_allocator.h"
#include "client/rpc/wire/record_marker.h"
#include "test/client/log/logged_messages.h"
#include "testing/verbs/loopback_queue_pairs.h"

namespace norvane {
namespace {

using testing::LoggedMessages;
using testing::LoopbackQueuePairs;
using Error = rpc::TransportInterface::TransportError;

bool TextHas(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The first two characters of `level_and_part` are the level letter and a space, which the line
// must begin with; the rest may stand anywhere in that line. "E qp=" thus matches any line that
// starts with "E " and contains "qp=". The argument needs at least two characters, because
// `substr(2)` throws on a shorter one.
bool Logged(const LoggedMessages& logged, const std::string& level_and_part) {
  for (const std::string& line : logged.GetWithLevels()) {
    if (line.rfind(level_and_part.substr(0, 2), 0) == 0 &&
        TextHas(line, level_and_part.substr(2))) {
      return true;
    }
  }
  return false;
}

// Every slot given back and nothing of the generation in flight; a connected client holds its
// 20 receives.
void ExpectAtRest(QueuePair* queue_pair, int posted_receives) {
  // The checks here are EXPECTs, so one call reports every counter that is off instead of stopping
  // at the first. Call this only once the pair is idle: work still under way would legitimately
  // hold slots.
  EXPECT_EQ(queue_pair->GetSendVerbQueue()->GetInFlight(), 0);
  EXPECT_EQ(queue_pair->GetSendVerbQueue()->GetQueued(), 0);
  EXPECT_EQ(queue_pair->GetRdmaReadVerbQueue()->GetInFlight(), 0);
  EXPECT_EQ(queue_pair->GetRdmaReadVerbQueue()->GetQueued(), 0);
  EXPECT_EQ(queue_pair->GetAckIdVerbQueue()->GetInFlight(), 0);
  EXPECT_EQ(queue_pair->GetAckIdVerbQueue()->GetQueued(), 0);
  QueuePairGeneration* generation = queue_pair->GetGeneration();
  EXPECT_EQ(generation->GetNumOperationsInProgress(QueuePairGeneration::SEND_WITH_RDMA_IN_PROGRESS),
            0);
  EXPECT_EQ(generation->GetNumOperationsInProgress(
                QueuePairGeneration::RECEIVE_WITH_RDMA_PARTS_IN_PROGRESS),
            0);
  EXPECT_EQ(generation->GetNumOperationsInProgress(QueuePairGeneration::SEND_VERBS_POSTED), 0);
  EXPECT_EQ(generation->GetNumOperationsInProgress(QueuePairGeneration::RECEIVE_VERBS_POSTED),
            posted_receives);
  // One owner remains for the generation itself and one for each posted receive: 21 for a
  // connected client, 1 after a drained reset. A message that kept its hold on the generation
  // shows up here even if the counters above are zero.
  EXPECT_EQ(generation->GetNumOwners(), 1 + posted_receives);
}

// The bytes of a direct-only packet with `id` carrying `frame`.
std::string DirectPacket(uint32_t id, int32_t response_number, const std::string& frame) {
  MessageFormat header;
  // Zeroing the whole header leaves the part count and the total RDMA size at 0, which is what
  // makes the packet direct-only. It must come before the fields are set.
  std::memset(&header, 0, sizeof(header));
  header.SetVersion(MessageFormat::kVersion);
  header.id = id;
  header.response_number = response_number;
  return std::string(reinterpret_cast<const char*>(&header), sizeof(header)) + frame;
}

// Immediate data announcing that message `id` wants an acknowledgement. Packets with RDMA parts
// need it, direct-only packets must arrive without it, and callers normally pass the same id as in
// the packet's header.
uint32_t MessageImmediate(uint32_t id) {
  return AckId::CreateForMessage(id).ToImmediateData();
}

TEST(QueuePairMessagesTest, SmallRequestGoesToTheServerAndItsResponseComesBack) {
  LoopbackQueuePairs pairs;
  // The metrics are shared by all tests of the process, so tests compare against a value taken
  // beforehand and never against an absolute count.
  const int64_t inline_before = clientQueuePairMetrics.inline_messages.Get();
  // A request without data is built first only to learn the size of its frame. The data then fills
  // the message up to 100 bytes: a 60-byte frame, for example, would get 40 bytes of data.
  std::vector<BufferView> request = LoopbackQueuePairs::MakeRequest(7, {});
  const int64_t frame_size = request[0].size();
  ASSERT_LT(frame_size, 100);
  const std::vector<BufferView> data = LoopbackQueuePairs::MakeData(1, 100 - frame_size, 3);
  request = LoopbackQueuePairs::MakeRequest(7, data);
  // Confirms that the frame did not change its size when the data was added, since the fill above
  // was computed from the empty request.
  ASSERT_EQ(LoopbackQueuePairs::Concatenate(request).size(), 100u);

  pairs.client()->SendMessage(request, 7, rpc::TransportInterface::NO_RESPONSE_NUMBER,
                              pairs.RecordClientSend());
  // Checked before any completion is handled: the choice to send inline is made and counted within
  // SendMessage.
  EXPECT_EQ(clientQueuePairMetrics.inline_messages.Get(), inline_before + 1);
  pairs.RunUntilIdle();

  const auto sends = pairs.client_sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].error, Error::NO_ERROR);
  EXPECT_EQ(sends[0].text, "");
  const auto requests = pairs.server_received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].call_id, 7u);
  EXPECT_EQ(requests[0].data, LoopbackQueuePairs::Concatenate(data));
  const auto responses = pairs.client_received();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].error, Error::NO_ERROR);
  EXPECT_GE(responses[0].response_number, 0);
  EXPECT_EQ(responses[0].call_id, 7u);
  EXPECT_EQ(responses[0].data, LoopbackQueuePairs::Concatenate(data));
  ExpectAtRest(pairs.client(), QueuePairGeneration::kNumClientReceiveBuffers);
  // The server's generation counts no posted receives even while it is connected, hence 0 here
  // where the client has 20.
  ExpectAtRest(pairs.server(), 0);
}

TEST(QueuePairMessagesTest, RequestOf639DataBuffersArrivesByteForByteThroughTheExtendedTable) {
  LoopbackQueuePairs pairs;
  // The frame and 638 data buffers: 639 parts, two of them behind the packet's 637 in a table.
  const std::vector<BufferView> data = LoopbackQueuePairs::MakeData(638, 4096, 11);
  const std::vector<BufferView> request = LoopbackQueuePairs::MakeRequest(21, data);
  ASSERT_EQ(request.size(), 639u);
  // Every buffer of the message is a part, read from the sender, as is the 32-byte table.
  const int64_t message_size = static_cast<int64_t>(LoopbackQueuePairs::Concatenate(request).size());
  // The expected growth is the full message plus 32 bytes of table: 639 parts less the 637
  // described in the packet leaves 2 entries of 16 bytes each.
  const int64_t read_before = serverQueuePairMetrics.bytes_remote_read.Get();

  pairs.client()->SendMessage(request, 21,
                              rpc::TransportInterface::NO_RESPONSE_NUMBER,
                              pairs.RecordClientSend());
  pairs.RunUntilIdle();

  EXPECT_EQ(serverQueuePairMetrics.bytes_remote_read.Get(), read_before + message_size + 32);
  const auto requests = pairs.server_received();
  ASSERT_EQ(requests.size(), 1u);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both strings, each 638 * 4096 =
  // 2613248 bytes long.
  EXPECT_TRUE(requests[0].data == LoopbackQueuePairs::Concatenate(data));
  const auto sends = pairs.client_sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].error, Error::NO_ERROR);
  // The echoed data comes back as one RDMA part read by the client.
  const auto responses = pairs.client_received();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_TRUE(responses[0].data == LoopbackQueuePairs::Concatenate(data));
  EXPECT_EQ(pairs.server_sends().size(), 1u);
  ExpectAtRest(pairs.client(), QueuePairGeneration::kNumClientReceiveBuffers);
  ExpectAtRest(pairs.server(), 0);
}

TEST(QueuePairMessagesTest, SeventeenthMultiPartMessageWaitsForTheFirstAcknowledgement) {
  LoopbackQueuePairs::Options options;
  // Without echoes the server sends no responses, so the client's counts below come from its own
  // messages and their acknowledgements alone.
  options.echo = false;
  LoopbackQueuePairs pairs(options);
  const std::vector<BufferView> data = LoopbackQueuePairs::MakeData(1, 65536, 5);
  for (uint32_t call_id = 1; call_id <= 17; ++call_id) {
    pairs.client()->SendMessage(LoopbackQueuePairs::MakeRequest(call_id, data), call_id,
                                rpc::TransportInterface::NO_RESPONSE_NUMBER,
                                pairs.RecordClientSend());
  }
  // Nothing has been polled yet, so these counts are exact. The seventeenth message waits for an
  // acknowledgement slot and has not reached the send queue, which therefore holds 16 work
  // requests and not 17.
  EXPECT_EQ(pairs.client()->GetAckIdVerbQueue()->GetInFlight(), 16);
  EXPECT_EQ(pairs.client()->GetAckIdVerbQueue()->GetQueued(), 1);
  EXPECT_EQ(pairs.client()->GetSendVerbQueue()->GetInFlight(), 16);

  // Handle completions one at a time until the first acknowledgement has completed a message.
  const testing::QueuePairLookup lookup = pairs.Lookup();
  // Polling single completions stops the test right at the first finished message; a larger batch
  // could finish several and hide the handover of the slot. The size assertion ends the loop if
  // the double runs dry before any message completes.
  while (pairs.client_sends().empty()) {
    const std::vector<ibv_wc> one = pairs.verbs()->Poll(1);
    ASSERT_EQ(one.size(), 1u);
    testing::DispatchCompletions(one, lookup);
  }
  // The freed slot goes straight to the waiting message: 16 - 1 + 1 leaves 16 in flight and nobody
  // queued.
  EXPECT_EQ(pairs.client()->GetAckIdVerbQueue()->GetQueued(), 0);
  EXPECT_EQ(pairs.client()->GetAckIdVerbQueue()->GetInFlight(), 16);
  pairs.RunUntilIdle();
  const auto sends = pairs.client_sends();
  ASSERT_EQ(sends.size(), 17u);
  for (const auto& send : sends) EXPECT_EQ(send.error, Error::NO_ERROR) << send.text;
  EXPECT_EQ(pairs.server_received().size(), 17u);
  ExpectAtRest(pairs.client(), QueuePairGeneration::kNumClientReceiveBuffers);
}

// Leaves the client with messages in three states when Reset runs: 1 to 3 delivered but
// unacknowledged, 4 posted, 5 and 6 in the backlog. Each must get its callback exactly once, and
// the texts tell which path completed it.
TEST(QueuePairMessagesTest, ResetFailsMessagesAwaitingAcknowledgementAndBackloggedOnes) {
  LoopbackQueuePairs::Options options;
  options.echo = false;
  LoopbackQueuePairs pairs(options);
  const std::vector<BufferView> data = LoopbackQueuePairs::MakeData(1, 65536, 9);
  // Must be set before the sends. The server still receives all three messages, but the client
  // never hears of it, so their callbacks stay outstanding.
  pairs.verbs()->LoseAcknowledgements(3);
  for (uint32_t call_id = 1; call_id <= 3; ++call_id) {
    pairs.client()->SendMessage(LoopbackQueuePairs::MakeRequest(call_id, data), call_id,
                                rpc::TransportInterface::NO_RESPONSE_NUMBER,
                                pairs.RecordClientSend());
  }
  pairs.RunUntilIdle();
  EXPECT_EQ(pairs.server_received().size(), 3u);
  EXPECT_TRUE(pairs.client_sends().empty());

  // A send queue with room for one work request: two more messages wait in the backlog.
  LoggedMessages logged;
  pairs.verbs()->SetSendQueueCapacity(pairs.client()->GetQpNum(), 1);
  for (uint32_t call_id = 4; call_id <= 6; ++call_id) {
    pairs.client()->SendMessage(LoopbackQueuePairs::MakeRequest(call_id, {}), call_id,
                                rpc::TransportInterface::NO_RESPONSE_NUMBER,
                                pairs.RecordClientSend());
  }
  // Message 4 takes the only place in the send queue, which leaves 5 and 6 behind it.
  EXPECT_EQ(pairs.client()->GetSendVerbQueue()->GetQueued(), 2);
  EXPECT_TRUE(Logged(logged, "W Unexpected send queue full "));
  // The flushed receives come first, so the drain ends while the two still wait.
  pairs.verbs()->SetReorderCompletions(true);
  // A value no generation has, so the later comparison with 1 proves that Reset filled it in.
  int64_t next_generation = -1;
  pairs.client()->Reset(&next_generation);
  pairs.RunUntilIdle();
  pairs.verbs()->SetReorderCompletions(false);
  // Puts the capacity back before the reconnect. Zero is the setting under which message 7 below
  // gets through.
  pairs.verbs()->SetSendQueueCapacity(pairs.client()->GetQpNum(), 0);

  EXPECT_EQ(pairs.resets_completed(), 1);
  const auto sends = pairs.client_sends();
  ASSERT_EQ(sends.size(), 6u);
  int waiting_for_ack = 0;
  int canceled = 0;
  int delivered = 0;
  // The callbacks are sorted by their text, not by position, because completions were reordered.
  // The three counts must add up to the six messages: 3 waiting, 2 canceled, 1 delivered.
  for (const auto& send : sends) {
    if (send.text == "Request was waiting for ACK when QueuePair Generation ended") {
      EXPECT_EQ(send.error, Error::CONNECTION_FAILED);
      EXPECT_LE(send.call_id, 3u);
      // The callback reports the generation the message was sent in, which is 0 here although the
      // queue pair has moved on to 1.
      EXPECT_EQ(send.generation, 0);
      ++waiting_for_ack;
    } else if (send.text == "Canceled while in queue for PostSend") {
      EXPECT_EQ(send.error, Error::CONNECTION_FAILED);
      ++canceled;
    } else {
      EXPECT_EQ(send.error, Error::NO_ERROR) << send.text;
      ++delivered;
    }
  }
  EXPECT_EQ(waiting_for_ack, 3);
  EXPECT_EQ(canceled, 2);
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(next_generation, 1);
  // After the reset no receive is posted; ConnectClient posts them again, which is why the last
  // check of this test expects the full number.
  ExpectAtRest(pairs.client(), 0);

  // The next generation works again.
  pairs.ConnectClient();
  pairs.client()->SendMessage(LoopbackQueuePairs::MakeRequest(7, data), 7,
                              rpc::TransportInterface::NO_RESPONSE_NUMBER,
                              pairs.RecordClientSend());
  pairs.RunUntilIdle();
  ASSERT_EQ(pairs.client_sends().size(), 7u);
  EXPECT_EQ(pairs.client_sends()[6].error, Error::NO_ERROR);
  EXPECT_EQ(pairs.client_sends()[6].generation, 1);
  ExpectAtRest(pairs.client(), QueuePairGeneration::kNumClientReceiveBuffers);
}

// The counterpart to canceling the backlog: with room for two work requests and six messages, the
// waiting ones must be posted as earlier completions free places, without any further call by the
// sender.
TEST(QueuePairMessagesTest, AFullSendQueueHoldsMessagesBackUntilCompletionsMakeRoom) {
  LoopbackQueuePairs pairs;
  pairs.verbs()->SetSendQueueCapacity(pairs.client()->GetQpNum(), 2);
  for (uint32_t call_id = 1; call_id <= 6; ++call_id) {
    pairs.client()->SendMessage(LoopbackQueuePairs::MakeRequest(call_id, {}), call_id,
                                rpc::TransportInterface::NO_RESPONSE_NUMBER,
                                pairs.RecordClientSend());
  }
  pairs.RunUntilIdle();
  const auto sends = pairs.client_sends();
  ASSERT_EQ(sends.size(), 6u);
  for (const auto& send : sends) EXPECT_EQ(send.error, Error::NO_ERROR) << send.text;
  EXPECT_EQ(pairs.client_received().size(), 6u);
  ExpectAtRest(pairs.client(), QueuePairGeneration::kNumClientReceiveBuffers);
}

TEST(QueuePairMessagesTest, VersionTwoPacketFailsTheClientsConnection) {
  LoopbackQueuePairs pairs;
  std::string packet = DirectPacket(1, 0, std::string(40, 'x'));
  // The version sits in the upper four bits of the first byte, so 2 << 4 = 0x20 announces version
  // 2 with no flags set. The rest of the packet stays well-formed.
  packet[0] = static_cast<char>(2 << 4);
  LoggedMessages logged;
  pairs.verbs()->InjectPacket(pairs.client()->GetQpNum(), packet, false, 0);
  pairs.RunUntilIdle();
  const auto received = pairs.client_received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].error, Error::CONNECTION_FAILED);
  // An unsupported version is reported with the same text as a packet that is too short, so this
  // message alone does not tell the two apart.
  EXPECT_EQ(received[0].error_text,
            "Packet too short qp=" + std::to_string(pairs.client()->GetQpNum()));
  EXPECT_TRUE(Logged(logged, "E Packet too short "));
  // The failure is reported upward, but the receives stay posted. They would go only with a reset
  // or a move of the verbs queue pair to ERR.
  ExpectAtRest(pairs.client(), QueuePairGeneration::kNumClientReceiveBuffers);
}

TEST(QueuePairMessagesTest, AcknowledgementOfAnEarlierGenerationIsDiscarded) {
  LoopbackQueuePairs pairs;
  // Each round raises the generation by one, from 0 to 4. The run between Reset and ConnectClient
  // lets the flushed receives drain before the next generation starts.
  for (int i = 0; i < 4; ++i) {
    int64_t next = -1;
    pairs.client()->Reset(&next);
    pairs.RunUntilIdle();
    pairs.ConnectClient();
  }
  ASSERT_EQ(pairs.client()->GetGenerationId(), 4);
  LoggedMessages logged;
  // Posts with generation 3 while the queue pair is in 4, as a receiver would that finished
  // reading only after a reset. Sent anyway, the acknowledgement could hit an unrelated message of
  // the new connection that reuses id 1.
  pairs.client()->GetSendVerbQueue()->PostAck(AckId::CreateForAck(AckId::CreateForMessage(1)), 3);
  EXPECT_TRUE(Logged(logged, "I discarding RDMA ACK 1 for generation 3 because QueuePair is now "
                             "in generation 4"));
  pairs.RunUntilIdle();
  ExpectAtRest(pairs.client(), QueuePairGeneration::kNumClientReceiveBuffers);
}

TEST(QueuePairMessagesTest, FifoQueuePairRoutesInMessageIdOrder) {
  for (const bool fifo : {true, false}) {
    LoopbackQueuePairs::Options options;
    options.server_fifo = fifo;
    options.echo = false;
    LoopbackQueuePairs pairs(options);
    // Packet 2 arrives before packet 1. Running until idle after each injection lets the server
    // deal with one packet fully before the next, so the routing order depends on the queue pair's
    // mode alone.
    for (const uint32_t id : {2u, 1u, 3u}) {
      // Call ids are 100 above the packet ids, so the list below shows routed requests and cannot
      // be mistaken for packet numbers.
      const std::string frame =
          LoopbackQueuePairs::Concatenate(LoopbackQueuePairs::MakeRequest(100 + id, {}));
      pairs.verbs()->InjectPacket(pairs.server()->GetQpNum(), DirectPacket(id, -1, frame), false,
                                  0);
      pairs.RunUntilIdle();
    }
    std::vector<uint32_t> routed;
    for (const auto& request : pairs.server_received()) routed.push_back(request.call_id);
    // In FIFO mode request 102 is held back until 101 has been routed, which gives 101, 102, 103.
    // Otherwise requests are routed as they arrive: 102, 101, 103.
    EXPECT_EQ(routed, fifo ? std::vector<uint32_t>({101, 102, 103})
                           : std::vector<uint32_t>({102, 101, 103}));
  }
}

TEST(QueuePairMessagesTest, ServerGetsTheMemoryEstimateOfDataAndExpectedResponse) {
  LoopbackQueuePairs pairs;
  pairs.client()->SendMessage(
      LoopbackQueuePairs::MakeRequest(5, LoopbackQueuePairs::MakeData(1, 1000, 1), 4096), 5,
      rpc::TransportInterface::NO_RESPONSE_NUMBER, pairs.RecordClientSend());
  pairs.RunUntilIdle();
  const auto requests = pairs.server_received();
  ASSERT_EQ(requests.size(), 1u);
  // The 1000 bytes of request data plus the 4096 bytes the client expects in the response: 5096.
  EXPECT_EQ(requests[0].memory_estimate, 5096);
  EXPECT_FALSE(requests[0].has_shard_id);
}

TEST(QueuePairMessagesTest, KeepAliveIsOfferedOnlyAfterMoreThanOneSecondIdle) {
  LoopbackQueuePairs pairs;
  UseFakeClock();
  // The time is set before the exchange, so the idle period is measured from exactly 5000 ms.
  SetFakeTimeMs(5000);
  // The server's response completes at 5 s.
  pairs.client()->SendMessage(LoopbackQueuePairs::MakeRequest(1, {}), 1,
                              rpc::TransportInterface::NO_RESPONSE_NUMBER,
                              pairs.RecordClientSend());
  pairs.RunUntilIdle();
  ASSERT_EQ(pairs.client_received().size(), 1u);
  const int64_t keep_alives_before = clientQueuePairMetrics.keep_alive_received.Get();

  // The argument is in nanoseconds: 6000 ms is exactly one second after the last activity and
  // still not enough, while 6001 ms below is. The LL suffix matters, as 6000 * 1000000 does not
  // fit into a 32-bit int.
  pairs.server()->SendKeepAliveIfIdle(6000LL * 1000000);
  pairs.RunUntilIdle();
  EXPECT_EQ(pairs.client_received().size(), 1u);
  pairs.server()->SendKeepAliveIfIdle(6001LL * 1000000);
  pairs.RunUntilIdle();
  UseRealClock();

  const auto received = pairs.client_received();
  ASSERT_EQ(received.size(), 2u);
  // A keep-alive reaches the receiver as an entry without error, response number or call, so
  // receivers must tell it from a real response by NO_RESPONSE_NUMBER.
  EXPECT_EQ(received[1].error, Error::NO_ERROR);
  EXPECT_EQ(received[1].response_number, rpc::TransportInterface::NO_RESPONSE_NUMBER);
  EXPECT_EQ(received[1].call_id, 0u);
  EXPECT_EQ(clientQueuePairMetrics.keep_alive_received.Get(), keep_alives_before + 1);
  // A client never offers one: a server would end the connection over it.
  pairs.client()->SendKeepAlive();
  pairs.RunUntilIdle();
  // The server is still ready to send, so nothing that ends the connection reached it.
  EXPECT_EQ(pairs.server()->GetQueuePairState(), IBV_QPS_RTS);
  ExpectAtRest(pairs.client(), QueuePairGeneration::kNumClientReceiveBuffers);
  ExpectAtRest(pairs.server(), 0);
}

// The stages share one pair of queue pairs, so `client_sends()` grows by one per stage and the
// indexes 0 to 3 name the stages' messages. Each stage must leave the client usable for the next.
TEST(QueuePairMessagesTest, FaultsOfTheFabricFailOrPassMessagesCleanly) {
  LoopbackQueuePairs::Options options;
  options.echo = false;
  LoopbackQueuePairs pairs(options);
  const std::vector<BufferView> data = LoopbackQueuePairs::MakeData(1, 65536, 9);

  // Reordered completions: the send completion of a multi-part message after its ack.
  pairs.verbs()->SetReorderCompletions(true);
  pairs.client()->SendMessage(LoopbackQueuePairs::MakeRequest(1, data), 1,
                              rpc::TransportInterface::NO_RESPONSE_NUMBER,
                              pairs.RecordClientSend());
  pairs.RunUntilIdle();
  pairs.verbs()->SetReorderCompletions(false);
  ASSERT_EQ(pairs.client_sends().size(), 1u);
  EXPECT_EQ(pairs.client_sends()[0].error, Error::NO_ERROR);
  ExpectAtRest(pairs.client(), QueuePairGeneration::kNumClientReceiveBuffers);

  // A doubled acknowledgement: the second copy finds nothing waiting.
  {
    LoggedMessages logged;
    pairs.verbs()->DoubleAcknowledgements(1);
    pairs.client()->SendMessage(LoopbackQueuePairs::MakeRequest(2, data), 2,
                                rpc::TransportInterface::NO_RESPONSE_NUMBER,
                                pairs.RecordClientSend());
    pairs.RunUntilIdle();
    ASSERT_EQ(pairs.client_sends().size(), 2u);
    EXPECT_EQ(pairs.client_sends()[1].error, Error::NO_ERROR);
    EXPECT_TRUE(Logged(logged, "E received ACK packet for invalid ID "));
    // The surplus acknowledgement is only logged. An entry here would mean that it had failed the
    // connection.
    EXPECT_TRUE(pairs.client_received().empty());
    ExpectAtRest(pairs.client(), QueuePairGeneration::kNumClientReceiveBuffers);
  }

  // Transport retries exceeded: the message fails, then the connection.
  const int64_t retry_errors_before =
      clientQueuePairMetrics.closed_connection_transport_retry_counter_errors.Get();
  // Applies to the client's next work request, so it has to come directly before the message that
  // is meant to fail.
  pairs.verbs()->FailNextSendQueueRequest(pairs.client()->GetQpNum(), IBV_WC_RETRY_EXC_ERR);
  pairs.client()->SendMessage(LoopbackQueuePairs::MakeRequest(3, {}), 3,
                              rpc::TransportInterface::NO_RESPONSE_NUMBER,
                              pairs.RecordClientSend());
  pairs.RunUntilIdle();
  ASSERT_EQ(pairs.client_sends().size(), 3u);
  EXPECT_EQ(pairs.client_sends()[2].error, Error::CONNECTION_FAILED);
  EXPECT_TRUE(TextHas(pairs.client_sends()[2].text, "Received IBV_WC_RETRY_EXC_ERR for wr "));
  // The failure shows up twice: in the callback of the message, and once on the receiving side,
  // where the transport learns that the whole connection is gone.
  ASSERT_EQ(pairs.client_received().size(), 1u);
  EXPECT_EQ(pairs.client_received()[0].error, Error::CONNECTION_FAILED);
  EXPECT_EQ(clientQueuePairMetrics.closed_connection_transport_retry_counter_errors.Get(),
            retry_errors_before + 1);
  // Its receives were flushed by the move to ERR; the transport resets and reconnects.
  int64_t next = -1;
  pairs.client()->Reset(&next);
  pairs.RunUntilIdle();
  pairs.ConnectClient();
  pairs.client()->SendMessage(LoopbackQueuePairs::MakeRequest(4, data), 4,
                              rpc::TransportInterface::NO_RESPONSE_NUMBER,
                              pairs.RecordClientSend());
  pairs.RunUntilIdle();
  ASSERT_EQ(pairs.client_sends().size(), 4u);
  EXPECT_EQ(pairs.client_sends()[3].error, Error::NO_ERROR);
  ExpectAtRest(pairs.client(), QueuePairGeneration::kNumClientReceiveBuffers);
}

TEST(QueuePairMessagesTest, MessagesFromManyThreadsWithAPollingThread) {
  LoopbackQueuePairs::Options options;
  // Nothing is recorded per message here; the test counts callbacks itself and reads the number of
  // routed requests from the pair.
  options.record = false;
  LoopbackQueuePairs pairs(options);
  pairs.StartPoller();
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  const std::vector<BufferView> big = LoopbackQueuePairs::MakeData(3, 8192, 1);
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads start. The rest is
    // captured by reference, which holds because the threads are joined before those variables go
    // out of scope.
    senders.emplace_back([&, t] {
      for (uint32_t i = 0; i < 50; ++i) {
        // Thread 3 uses 3000 to 3049, for example, so the ids of the four threads never overlap.
        const uint32_t call_id = static_cast<uint32_t>(t * 1000) + i;
        // Alternates between requests with three buffers of 8192 bytes and requests without data,
        // so messages with and without bulk data mix within every thread.
        const std::vector<BufferView> data = i % 2 == 0 ? big : std::vector<BufferView>();
        pairs.client()->SendMessage(
            LoopbackQueuePairs::MakeRequest(call_id, data), call_id,
            rpc::TransportInterface::NO_RESPONSE_NUMBER,
            [&](const std::vector<uint32_t>&, Error error, const std::string&, int64_t) {
              // Failures are counted before `done`, so once `done` has reached 200 the value of
              // `failed` is final.
              if (error != Error::NO_ERROR) failed.fetch_add(1);
              done.fetch_add(1);
            });
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Both counts are needed, since a finished send does not mean that the request has been routed
  // yet. The deadline turns a lost message into failed expectations instead of a test that hangs.
  while ((done.load() < 200 || pairs.requests_routed() < 200) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // The poller has to stop first, so that this thread alone handles what is left, such as
  // responses still on their way, before the counters are checked.
  pairs.StopPoller();
  pairs.RunUntilIdle();
  EXPECT_EQ(done.load(), 200);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(pairs.requests_routed(), 200);
  ExpectAtRest(pairs.client(), QueuePairGeneration::kNumClientReceiveBuffers);
  ExpectAtRest(pairs.server(), 0);
}

// A crafted packet, delivered to the client or the server as if its peer had sent it.
struct HostilePacket {
  const char* name;
  bool at_server;
  // Called only once a LoopbackQueuePairs exists, because building the frames needs its buffer
  // pool.
  std::function<std::string()> bytes;
  bool with_imm;
  // Counts only if `with_imm` is set; the cases without immediate data pass 0.
  uint32_t imm_data;
  // In the form Logged() takes: level letter, space, then a part of the line.
  const char* logged;
};

// `num_parts` and `total` go into the header as given and are not derived from `entries`, so a
// caller can make them disagree. The layout is header, entries, then the direct bytes. For an
// extended table the caller overwrites the first byte afterwards.
std::string MultiPartPacket(uint32_t id, uint16_t num_parts, uint64_t total,
                            const std::vector<MessageFormatRdmaEntry>& entries,
                            const std::string& direct) {
  MessageFormat header;
  std::memset(&header, 0, sizeof(header));
  header.SetVersion(MessageFormat::kVersion);
  header.num_rdma_parts = num_parts;
  header.id = id;
  // Marks the packet as a response, which is what a client accepts; the tests inject these packets
  // at the client.
  header.response_number = 0;
  header.total_rdma_data_size = total;
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
  for (const MessageFormatRdmaEntry& entry : entries) {
    bytes.append(reinterpret_cast<const char*>(&entry), sizeof(entry));
  }
  return bytes + direct;
}

TEST(QueuePairMessagesTest, HostilePeerPacketsFailTheConnectionAndReadNothingBeyondABuffer) {
  // Built once a pool exists: the frames of a request and a response.
  const auto request = [] {
    return LoopbackQueuePairs::Concatenate(LoopbackQueuePairs::MakeRequest(1, {}));
  };
  const auto response = [] {
    return LoopbackQueuePairs::Concatenate(LoopbackQueuePairs::MakeResponse(1, {}));
  };
  // The record marker of a request announcing 50 bytes of data that are not there.
  const auto short_data = [&] {
    std::string frame = request();
    const RecordMarker marker(frame.data());
    // Written over the old marker with the header and message lengths unchanged; only the
    // announced data length becomes 50.
    RecordMarker(marker.header_len(), marker.message_len(), 50).Serialize(frame.data());
    // Two bytes follow the frame where the marker promises 50. Response number 0 lets the packet
    // pass as a response, so the client gets as far as comparing the lengths.
    return DirectPacket(1, 0, frame + "xy");
  };
  // Each case breaks one rule and keeps the others, so the expected log line names the check that
  // caught it. The entries are address, length and remote key; 0x1000 is never read, because every
  // packet is refused before a read is posted.
  const std::vector<HostilePacket> cases = {
      {"part longer than the total", false,
       [&] { return MultiPartPacket(1, 1, 100, {{0x1000, 200, 43}}, response()); }, true,
       MessageImmediate(1), "E Packet too short "},
      {"zero-length part", false,
       [&] {
         // The second part alone makes up the announced 100 bytes, so the sum is right and only
         // the empty part is wrong.
         return MultiPartPacket(1, 2, 100, {{0x1000, 0, 43}, {0x1000, 100, 43}}, response());
       },
       true, MessageImmediate(1), "E Packet too short "},
      {"wrong table length", false,
       [&] {
         // The packet has 638 entries: the first describes the table, the other 637 are one-byte
         // parts. The part count includes the table itself, so 640 means 1 + 637 + 2 further
         // entries, which take 32 bytes.
         std::vector<MessageFormatRdmaEntry> entries(638, MessageFormatRdmaEntry{0x1000, 1, 43});
         entries[0].length = 48;  // two entries follow (640 parts), not three
         std::string packet = MultiPartPacket(1, 640, 639, entries, "");
         // The first byte holds the version in its upper half and the flags below, so setting the
         // flag means writing the version again.
         packet[0] = static_cast<char>((MessageFormat::kVersion << 4) |
                                       MessageFormat::kExtendedPartsTableFlag);
         return packet;
       },
       true, MessageImmediate(1), "E Packet too short "},
      {"byte count against the record marker", false, short_data, false, 0, "E qp="},
      {"keep-alive at a server", true, [] { return std::string(); }, true, 0,
       "E Received keep-alive as server"},
      {"response at a server", true, [&] { return DirectPacket(1, 0, response()); }, false, 0,
       "E Received response as server"},
      {"request at a client", false, [&] { return DirectPacket(1, -1, request()); }, false, 0,
       "E Received request as client"},
      {"direct-only packet with an ACK id", false, [&] { return DirectPacket(1, 0, response()); },
       true, MessageImmediate(2), "E Messages without RDMA are not acknowledged by ACK"},
      {"multi-part packet without an ACK id", false,
       [&] { return MultiPartPacket(1, 1, 100, {{0x1000, 100, 43}}, response()); }, false, 0,
       "E Messages with RDMA parts need to be acknowledged"},
      {"acknowledgement with bytes", false, [] { return std::string(8, 'a'); }, true,
       AckId(3).ToImmediateData(), "E Received ACK 3 carrying 8 bytes"},
  };
  for (const HostilePacket& hostile : cases) {
    SCOPED_TRACE(hostile.name);
    LoopbackQueuePairs::Options options;
    options.echo = false;
    LoopbackQueuePairs pairs(options);
    LoggedMessages logged;
    QueuePair* target = hostile.at_server ? pairs.server() : pairs.client();
    pairs.verbs()->InjectPacket(target->GetQpNum(), hostile.bytes(), hostile.with_imm,
                                hostile.imm_data);
    pairs.RunUntilIdle();
    EXPECT_TRUE(Logged(logged, hostile.logged));
    EXPECT_TRUE(pairs.server_received().empty());
    // No RDMA read took place: the packet was turned down on its own contents, before any address
    // in it was used.
    EXPECT_EQ(pairs.verbs()->bytes_read(), 0);
    // The two sides fail differently. The server moves its verbs queue pair to ERR, while the
    // client reports CONNECTION_FAILED to its receiver and keeps its receives posted until a
    // reset.
    if (hostile.at_server) {
      EXPECT_EQ(pairs.server()->GetQueuePairState(), IBV_QPS_ERR);
    } else {
      const auto received = pairs.client_received();
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(received[0].error, Error::CONNECTION_FAILED);
      ExpectAtRest(pairs.client(), QueuePairGeneration::kNumClientReceiveBuffers);
    }
  }
}

TEST(QueuePairMessagesTest, PartsOfAReceivedMessageLandBackToBackInEntryOrder) {
  LoopbackQueuePairs::Options options;
  options.echo = false;
  LoopbackQueuePairs pairs(options);
  // A peer's response: its frame in the packet, 4096, 100 and 8000 bytes of data as parts.
  const std::vector<BufferView> parts = {LoopbackQueuePairs::MakeData(1, 4096, 1)[0],
                                         LoopbackQueuePairs::MakeData(1, 100, 2)[0],
                                         LoopbackQueuePairs::MakeData(1, 8000, 3)[0]};
  const BufferView frame = LoopbackQueuePairs::MakeResponse(9, parts)[0];
  std::vector<MessageFormatRdmaEntry> entries;
  for (const BufferView& part : parts) {
    // An entry carries only a bare address. `parts` is what keeps the memory alive, and it has to
    // last until the reads have run.
    entries.push_back({reinterpret_cast<uint64_t>(part.data()), static_cast<uint32_t>(part.size()),
                       RegisteredBufferAllocator::RemoteKeyOf(part)});
  }
  // The total is the sum of the parts, 4096 + 100 + 8000 = 12196; the frame travels in the packet
  // and does not count.
  const std::string packet =
      MultiPartPacket(1, 3, 12196, entries, std::string(frame.data(), frame.size()));
  const int64_t read_before = clientQueuePairMetrics.bytes_remote_read.Get();
  pairs.verbs()->InjectPacket(pairs.client()->GetQpNum(), packet, true, MessageImmediate(1));
  pairs.RunUntilIdle();
  EXPECT_EQ(clientQueuePairMetrics.bytes_remote_read.Get(), read_before + 12196);
  const auto received = pairs.client_received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].error, Error::NO_ERROR);
  EXPECT_EQ(received[0].call_id, 9u);
  EXPECT_EQ(received[0].response_number, 0);
  // The concatenation in entry order must match exactly, so a gap, an overlap or a swapped part
  // would show.
  EXPECT_TRUE(received[0].data == LoopbackQueuePairs::Concatenate(parts));
  ExpectAtRest(pairs.client(), QueuePairGeneration::kNumClientReceiveBuffers);
}

TEST(QueuePairMessagesTest, ExtendedTableEntriesBeyondTheAnnouncedSizeAreCheckedBeforeAnyRead) {
  LoopbackQueuePairs::Options options;
  options.echo = false;
  LoopbackQueuePairs pairs(options);
  // The "peer's" memory: 637 one-byte parts and a table of two entries of 1000 bytes each,
  // although the packet announces 639 bytes in all.
  BufferView parts = BufferView::Allocate(GetBufferPool(), 637);
  // Large enough for both entries of 1000 bytes and given with its correct key, so a read of it
  // would succeed. Only the size check can keep it from happening.
  BufferView far = BufferView::Allocate(GetBufferPool(), 4000);
  BufferView table = BufferView::Allocate(GetBufferPool(), 32);
  const uint32_t parts_rkey = RegisteredBufferAllocator::RemoteKeyOf(parts);
  const uint32_t far_rkey = RegisteredBufferAllocator::RemoteKeyOf(far);
  MessageFormatRdmaEntry table_entries[2] = {
      {reinterpret_cast<uint64_t>(far.data()), 1000, far_rkey},
      {reinterpret_cast<uint64_t>(far.data()) + 1000, 1000, far_rkey}};
  std::memcpy(table.data(), table_entries, sizeof(table_entries));
  std::vector<MessageFormatRdmaEntry> entries;
  // The first entry of an extended packet points to the table; the parts held in the packet follow
  // it.
  entries.push_back({reinterpret_cast<uint64_t>(table.data()), 32,
                     RegisteredBufferAllocator::RemoteKeyOf(table)});
  for (int i = 0; i < 637; ++i) {
    entries.push_back({reinterpret_cast<uint64_t>(parts.data()) + i, 1, parts_rkey});
  }
  // The 639 announced bytes less the 637 one-byte parts leave 2 for the table's entries, which
  // claim 2000. That can be seen only after the table has been fetched, so checking the packet
  // alone is not enough.
  std::string packet = MultiPartPacket(1, 640, 639, entries, "");
  packet[0] = static_cast<char>((MessageFormat::kVersion << 4) |
                                MessageFormat::kExtendedPartsTableFlag);
  // The header and 638 entries fill an extended packet exactly. With any other size the packet
  // could be refused for its length, before the table is looked at.
  ASSERT_EQ(static_cast<int64_t>(packet.size()), kExtendedPartsTablePacketSize);

  const int64_t read_before = pairs.verbs()->bytes_read();
  LoggedMessages logged;
  pairs.verbs()->InjectPacket(pairs.client()->GetQpNum(), packet, true, MessageImmediate(1));
  pairs.RunUntilIdle();
  // The table and the 637 parts of the packet were read; none of the table's entries.
  EXPECT_EQ(pairs.verbs()->bytes_read() - read_before, 32 + 637);
  const auto received = pairs.client_received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].error, Error::CONNECTION_FAILED);
  EXPECT_TRUE(TextHas(received[0].error_text, "Invalid extended parts table"));
  ExpectAtRest(pairs.client(), QueuePairGeneration::kNumClientReceiveBuffers);
}

TEST(QueuePairMessagesTest, ReadWithAWrongRemoteKeyFailsTheMessageAndTheConnection) {
  LoopbackQueuePairs::Options options;
  options.echo = false;
  LoopbackQueuePairs pairs(options);
  BufferView memory = BufferView::Allocate(GetBufferPool(), 100);
  // Total and entry agree on 200 bytes, so the packet passes the checks of its contents and the
  // error can come only from the read itself, whose remote key is wrong.
  const std::string packet = MultiPartPacket(
      1, 1, 200,
      {{reinterpret_cast<uint64_t>(memory.data()), 200,
        RegisteredBufferAllocator::RemoteKeyOf(memory) + 1000000}},
      LoopbackQueuePairs::Concatenate(LoopbackQueuePairs::MakeResponse(1, {})));
  pairs.verbs()->InjectPacket(pairs.client()->GetQpNum(), packet, true, MessageImmediate(1));
  pairs.RunUntilIdle();
  const auto received = pairs.client_received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].error, Error::CONNECTION_FAILED);
  EXPECT_TRUE(TextHas(received[0].error_text, "IBV_WC_REM_ACCESS_ERR"));
  // The read's failure put the verbs queue pair into ERR and flushed the receives.
  EXPECT_EQ(pairs.client()->GetQueuePairState(), IBV_QPS_ERR);
  // Unlike a packet refused for its contents, a failed read takes the receives with it, so none
  // are posted any more.
  ExpectAtRest(pairs.client(), 0);
}

// Polls the double and hands every completion but those of RDMA reads to the queue pairs; the
// reads' completions are added to `reads`, so that their messages stay unfinished.
void DispatchAllButReads(LoopbackQueuePairs* pairs, std::vector<ibv_wc>* reads) {
  // Handling a batch can post new work, so polling goes on until a poll returns nothing.
  for (std::vector<ibv_wc> batch = pairs->verbs()->Poll(); !batch.empty();
       batch = pairs->verbs()->Poll()) {
    std::vector<ibv_wc> others;
    for (const ibv_wc& completion : batch) {
      (completion.opcode == IBV_WC_RDMA_READ ? reads : &others)->push_back(completion);
    }
    // Everything else is delivered as usual, so a message gets as far as it can without learning
    // that its reads are done.
    testing::DispatchCompletions(others, pairs->Lookup());
  }
}

TEST(QueuePairMessagesTest, UnfinishedMultiPartReceivesAreBoundedPerQueuePairAndProcess) {
  struct Case {
    const char* name;
    // In each case one limit is 20000 and the other 2^40 bytes, so only the limit under test can
    // refuse. One message of 12196 bytes fits, two make 24392 and do not.
    int64_t queue_pair_limit;
    int64_t process_limit;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"the queue pair's limit", 20000, int64_t{1} << 40,
       "the queue pair's unfinished multi-part receives would hold 24392 bytes, more than 20000"},
      {"the process's limit", int64_t{1} << 40, 20000,
       "the process's unfinished multi-part receives would hold 24392 bytes, more than 20000"},
  };
  // The limits belong to the whole process, so they must go back to their defaults for later
  // tests, also when an ASSERT leaves this one early.
  const ScopeGuard restore([] {
    MultiPartReceiveBudget::SetLimits(MultiPartReceiveBudget::kDefaultQueuePairLimit,
                                      MultiPartReceiveBudget::kDefaultProcessLimit);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultiPartReceiveBudget::SetLimits(c.queue_pair_limit, c.process_limit);
    LoopbackQueuePairs::Options options;
    options.echo = false;
    LoopbackQueuePairs pairs(options);
    // Taken as a baseline, so the checks below measure only what this client reserves.
    const int64_t reserved_before = MultiPartReceiveBudget::ProcessReserved();
    // Two responses of a peer, each announcing 12196 bytes of parts.
    std::vector<std::string> packets;
    for (uint32_t id : {1u, 2u}) {
      const std::vector<BufferView> parts = {LoopbackQueuePairs::MakeData(1, 4096, 1)[0],
                                             LoopbackQueuePairs::MakeData(1, 8100, 2)[0]};
      const BufferView frame = LoopbackQueuePairs::MakeResponse(id, parts)[0];
      std::vector<MessageFormatRdmaEntry> entries;
      for (const BufferView& part : parts) {
        entries.push_back({reinterpret_cast<uint64_t>(part.data()),
                           static_cast<uint32_t>(part.size()),
                           RegisteredBufferAllocator::RemoteKeyOf(part)});
      }
      packets.push_back(
          MultiPartPacket(id, 2, 12196, entries, std::string(frame.data(), frame.size())));
    }
    LoggedMessages logged;
    std::vector<ibv_wc> reads;
    pairs.verbs()->InjectPacket(pairs.client()->GetQpNum(), packets[0], true, MessageImmediate(1));
    DispatchAllButReads(&pairs, &reads);
    // The reservation covers all parts of the first message and lasts as long as its reads are
    // unfinished.
    EXPECT_EQ(MultiPartReceiveBudget::ProcessReserved(), reserved_before + 12196);
    // The second message would pass the limit while the first one's parts are still read.
    pairs.verbs()->InjectPacket(pairs.client()->GetQpNum(), packets[1], true, MessageImmediate(2));
    DispatchAllButReads(&pairs, &reads);
    // Hands over the withheld completions only after the second message has been refused. The
    // first one can then finish and give its reservation back.
    testing::DispatchCompletions(reads, pairs.Lookup());
    pairs.RunUntilIdle();
    EXPECT_TRUE(Logged(logged, std::string("E Refusing the 12196 bytes of RDMA parts of "
                                           "packet_id=2: ") +
                                   c.refusal));
    // The connection fails with the refusal; nothing of the second message is delivered.
    bool refused = false;
    // The first message may be delivered or fail together with the connection; both are accepted.
    // A delivered one must be call 1, and at least one failure has to carry the reason for the
    // refusal.
    for (const auto& one : pairs.client_received()) {
      if (one.error == Error::NO_ERROR) {
        EXPECT_EQ(one.call_id, 1u);
      } else {
        EXPECT_EQ(one.error, Error::CONNECTION_FAILED);
        refused = refused || TextHas(one.error_text, c.refusal);
      }
    }
    EXPECT_TRUE(refused);
    // Neither the finished nor the refused message may leave bytes reserved. Otherwise the process
    // limit would shrink for every later connection.
    EXPECT_EQ(MultiPartReceiveBudget::ProcessReserved(), reserved_before);
    ExpectAtRest(pairs.client(), QueuePairGeneration::kNumClientReceiveBuffers);
  }
}

}  // namespace
}  // namespace norvane
