/*
 * Checks the object that collects the RDMA reads of one received message and hands the message on.
 * A test registers a context with the generation, gives it a read target, fills that target in
 * place of the network and reports each read. The report that accounts for the last missing part
 * cuts header, message and data out of the packet and the read target, then delivers them and
 * queues an acknowledgement. A failed read drops the message instead, and a record marker that
 * does not fit its buffers fails the connection. The fake queue pair records these outcomes.
 */
#include "client/rpc/rdma/messages/receive_message_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/buffer/buffer_pool.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/rpc/rdma/messages/message_format.h"
#include "client/rpc/rdma/messages/queue_pair_generation.h"
#include "client/rpc/wire/record_marker.h"
#include "test/client/rpc/rdma/messages/fake_queue_pair.h"

namespace norvane {
namespace {

using Op = QueuePairGeneration;

// A received packet with `num_entries` part entries whose direct data is `direct` (record
// marker first when the sender's first buffer went inline).
BufferView MakePacket(uint32_t id, int num_entries, const std::string& direct,
                      uint64_t total_rdma_data_size) {
  // Header, entries and direct data lie back to back: with one entry the direct data starts at 19
  // + 16 = 35.
  const int64_t size = static_cast<int64_t>(sizeof(MessageFormat)) +
                       num_entries * static_cast<int64_t>(sizeof(MessageFormatRdmaEntry)) +
                       static_cast<int64_t>(direct.size());
  BufferView packet = BufferView::Allocate(GetBufferPool(), size);
  // The entries stay zero, since these tests pass part lengths to the context themselves.
  packet.ZeroRange({0, size});
  auto* format = reinterpret_cast<MessageFormat*>(packet.data());
  format->SetVersion(MessageFormat::kVersion);
  // Must be set before the copy below, because GetDirectDataOffset() is computed from it.
  format->num_rdma_parts = static_cast<uint16_t>(num_entries);
  format->id = id;
  format->response_number = -1;
  format->total_rdma_data_size = total_rdma_data_size;
  // Without direct data the marker is expected at the start of the RDMA data.
  if (!direct.empty()) {
    packet.CopyIn({format->GetDirectDataOffset(), static_cast<int64_t>(direct.size())},
                  direct.data());
  }
  return packet;
}

std::string Marker(uint32_t header_len, uint32_t message_len, uint32_t data_len) {
  // The marker takes 12 bytes, which the sizes and offsets in the tests below include.
  std::string bytes(RecordMarker::get_size(), '\0');
  RecordMarker(header_len, message_len, data_len).Serialize(bytes.data());
  return bytes;
}

BufferView MakeBuffer(const std::string& bytes) {
  BufferView buffer = BufferView::Allocate(GetBufferPool(), static_cast<int64_t>(bytes.size()));
  if (!bytes.empty()) buffer.CopyIn({0, static_cast<int64_t>(bytes.size())}, bytes.data());
  return buffer;
}

std::string Text(const BufferView& view) {
  // An empty view may have no memory behind it, so its data pointer is not used.
  return view.empty() ? std::string() : std::string(view.data(), view.size());
}

class ReceiveMessageContextTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A count above zero means that some context was not finished, and its registration would also
    // keep the drain below from completing.
    EXPECT_EQ(generation_.GetNumOperationsInProgress(Op::RECEIVE_WITH_RDMA_PARTS_IN_PROGRESS), 0);
    generation_.StartDrain();
  }

  // A context registered with the generation, as the queue pair makes it.
  ReceiveMessageContext* Make(uint32_t id, int num_parts, BufferView packet, uint64_t rdma_size) {
    // Registered before the context exists; the context gives the registration up when it
    // finishes. The tests neither release it nor delete the context, and do not touch the context
    // after its last report.
    generation_.RegisterOwning(Op::RECEIVE_WITH_RDMA_PARTS_IN_PROGRESS);
    // num_parts is passed apart from the packet, whose header holds the number of entries actually
    // present: 638 there against 640 here when a table is used.
    auto* context = new ReceiveMessageContext(&generation_, id, AckId::CreateForMessage(5), -1,
                                              std::move(packet), num_parts);
    context->SetReadTarget(BufferView::Allocate(GetBufferPool(), static_cast<int64_t>(rdma_size)),
                           MultiPartReceiveBudget::Reservation());
    return context;
  }

  // Declared first and so destroyed last, after the queue pair and the generation that may hold
  // buffers from it.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  testing::FakeQueuePair queue_pair_{17};
  QueuePairGeneration generation_{&queue_pair_};
};

// Three parts of 100, 200 and 300 bytes: each read lands at its place whatever the order in
// which three threads report them, and only the last report delivers and acknowledges.
TEST_F(ReceiveMessageContextTest, PartsLandInEntryOrderWhateverTheOrderOfTheirReports) {
  const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}};
  for (const std::vector<int>& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    const std::string header = "HEADR", message = "MESSAGE!";
    ReceiveMessageContext* context =
        Make(9, 3, MakePacket(9, 3, Marker(5, 8, 600) + header + message, 600), 600);
    const char* const base = context->GetReadTargetBuffer().data();
    const uint32_t lengths[3] = {100, 200, 300};
    char* targets[3];
    // Each call hands out the next stretch of the target, so the offsets are the running sums 0,
    // 100 and 300. Calling in entry order fixes the places before any read is reported.
    for (int part = 0; part < 3; ++part) targets[part] = context->ConsumeReadTarget(lengths[part]);
    EXPECT_EQ(targets[0] - base, 0);
    EXPECT_EQ(targets[1] - base, 100);
    EXPECT_EQ(targets[2] - base, 300);

    // Makes the three threads report one after the other in the order under test, so the outcome
    // after each report is predictable.
    std::atomic<int> turn{0};
    std::vector<size_t> delivered_after(3);
    std::vector<std::thread> threads;
    for (int position = 0; position < 3; ++position) {
      const int part = order[position];
      // Part and position are captured by value because they change with the loop; the rest is
      // captured by reference and outlives the threads, which are joined below.
      threads.emplace_back([&, part, position] {
        while (turn.load() != position) std::this_thread::yield();
        // Stands for the network writing the part, and so must come before the report of its
        // success.
        std::memset(targets[part], 'a' + part, lengths[part]);
        context->RecordReadSuccess(false);
        // Recorded before the turn passes on; otherwise the next thread's report could already be
        // counted here.
        delivered_after[position] = queue_pair_.DeliveredCount();
        turn.store(position + 1);
      });
    }
    for (std::thread& thread : threads) thread.join();
    // Indexed by position in the order, not by part: whichever part reports last triggers the
    // delivery.
    EXPECT_EQ(delivered_after, (std::vector<size_t>{0, 0, 1}));

    ASSERT_EQ(queue_pair_.delivered.size(), 1u);
    const testing::FakeQueuePair::Delivered& got = queue_pair_.delivered[0];
    EXPECT_EQ(got.message_id, 9u);
    EXPECT_EQ(got.header, header);
    EXPECT_EQ(got.message, message);
    EXPECT_EQ(got.data, std::string(100, 'a') + std::string(200, 'b') + std::string(300, 'c'));
    const auto acks = queue_pair_.TakeAcks();
    ASSERT_EQ(acks.size(), 1u);
    // The acknowledgement has the id of message 5 without the message flag.
    EXPECT_EQ(acks[0].ack.GetValue(), 5u);
    EXPECT_EQ(acks[0].generation_id, 0);
    // The fake is shared by all orders, so its record is cleared for the next one. The reference
    // above is no longer used at this point.
    queue_pair_.delivered.clear();
    queue_pair_.send_queue.Release();
  }
}

// With an extended parts table (640 parts: the table, 637 packet parts, 2 table parts), the
// context completes when every read is accounted for, and a failed read drops the message.
TEST_F(ReceiveMessageContextTest, ExtendedPartsTableReadsAndFailures) {
  struct Case {
    const char* name;
    bool table_fails;
    bool data_read_fails;
    int packet_reads;
    int table_reads;
    bool delivered;
  };
  const Case cases[] = {
      {"all reads succeed", false, false, 637, 2, true},
      {"the table read fails", true, false, 637, 0, false},
      {"one data read fails", false, true, 637, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All buffers went as parts: the marker starts the RDMA data.
    const uint64_t rdma_size = 639 * 16;
    ReceiveMessageContext* context = Make(3, 640, MakePacket(3, 638, "", rdma_size), rdma_size);
    ASSERT_TRUE(context->HasExtendedPartsTable());
    // 640 parts less the 638 entries in the packet leave two table entries of 16 bytes.
    EXPECT_EQ(context->GetExtendedPartsTable().size(), 32);
    EXPECT_EQ(context->GetMissingParts(), 640);
    // Marker, header and message take 12 + 4 + 4 = 20 bytes, so the data is the remaining 10204.
    const std::string framed = Marker(4, 4, rdma_size - 20) + std::string(rdma_size - 12, 'x');
    BufferView target = context->GetReadTargetBuffer();
    // The content has to be in place before the last report, which reads the marker from it.
    target.CopyIn({0, static_cast<int64_t>(rdma_size)}, framed.data());

    if (c.table_fails) {
      context->RecordReadFailure(true);
      // Without the table its two parts cannot be read either, so the failure settles three parts
      // at once: 640 - 1 - 2 = 637.
      EXPECT_EQ(context->GetMissingParts(), 637);
    } else {
      context->RecordReadSuccess(true);
    }
    const int reads = c.packet_reads + c.table_reads;
    for (int read = 0; read < reads; ++read) {
      // The last read is left out, as the check concerns the time before everything is accounted
      // for.
      if (read + 1 < reads) {
        EXPECT_EQ(queue_pair_.DeliveredCount(), 0u);
      }
      // The failure comes early, so 538 more reports must still find the context alive.
      if (c.data_read_fails && read == 100) {
        context->RecordReadFailure(false);
      } else {
        context->RecordReadSuccess(false);
      }
    }
    EXPECT_EQ(queue_pair_.DeliveredCount(), c.delivered ? 1u : 0u);
    EXPECT_EQ(queue_pair_.TakeAcks().size(), c.delivered ? 1u : 0u);
    // A failed read drops the message without an acknowledgement, and the context itself does not
    // fail the connection.
    EXPECT_TRUE(queue_pair_.failures.empty());
    if (c.delivered) {
      EXPECT_EQ(queue_pair_.delivered[0].data.size(), rdma_size - 20);
      queue_pair_.send_queue.Release();
    }
    queue_pair_.delivered.clear();
  }
}

TEST_F(ReceiveMessageContextTest, ContextMisuseIsFatal) {
  BufferView packet = MakePacket(1, 638, "", 639);
  // 639 parts would be a table and 638 data parts, which fit in the packet without a table. The
  // constructor runs in the child process, so no registration is needed here.
  EXPECT_DEATH(new ReceiveMessageContext(&generation_, 1, AckId(), -1, packet, 639),
               "num_rdma_parts_ != kMaxNumRdmaEntriesInHeader \\+ 1");
}

// How the framed message is cut out of the packet's direct data and the RDMA data, and what a
// marker that does not fit its buffers gives: a clear reason, never a read beyond them.
TEST_F(ReceiveMessageContextTest, CutBufferListTable) {
  struct Case {
    const char* name;
    std::string direct;  // after the packet's header and one entry
    std::string rdma;
    bool ok;
    std::string header, message, data;  // when ok; else the error's beginning in `header`
  };
  const std::string data600(600, 'd');
  // In the packet the marker starts at 35 and the header at 47. A header of 9 bytes would end at
  // 56, but the packet ends at 54. In the RDMA data the marker starts at 0 and the message at 12 +
  // 3 = 15; 4 bytes from there reach 19, one more than the 18 of the last row. A marker cut after
  // 8 bytes leaves a packet of 43 bytes where 47 are needed. The data must lie within the second
  // buffer, so 601 bytes do not fit into 600.
  const Case cases[] = {
      {"first buffer inline", Marker(3, 4, 600) + "HHH" + "MMMM", data600, true, "HHH", "MMMM",
       data600},
      {"everything in the RDMA data", "", Marker(3, 4, 5) + "HHHMMMMddddd", true, "HHH", "MMMM",
       "ddddd"},
      {"no data", "", Marker(3, 4, 0) + "HHHMMMM", true, "HHH", "MMMM", ""},
      {"header beyond the direct data", Marker(9, 4, 600) + "HHHMMMM", data600, false,
       "Header buffer not fully contained (v0,9,4,600) 54 47", "", ""},
      {"message beyond the RDMA data", "", Marker(3, 40, 0) + "HHHMMMM", false,
       "Message buffer not fully contained (v0,3,40,0) 19 15", "", ""},
      {"data beyond the RDMA data", Marker(3, 4, 601) + "HHHMMMM", data600, false,
       "Data buffer not fully contained (v0,3,4,601) 35 47 50 54 1/2 600 0 54  packet id 7", "",
       ""},
      {"marker cut by the end of the direct data", Marker(3, 4, 5).substr(0, 8), "xxxx", false,
       "Record marker not fully contained 43 35 packet id 7", "", ""},
      {"data starting beyond both buffers", "", Marker(3, 4, 0) + "HHHMMM", false,
       "Message buffer not fully contained (v0,3,4,0) 18 15", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BufferView> buffers;
    // The packet comes first and the RDMA data second, the order in which CutBufferList() looks
    // for the pieces.
    buffers.push_back(MakePacket(7, 1, c.direct, c.rdma.size()));
    buffers.push_back(MakeBuffer(c.rdma));
    BufferView header, message, data;
    std::string error;
    const bool ok =
        ReceiveMessageContext::CutBufferList(&buffers, &header, &message, &data, &error);
    EXPECT_EQ(ok, c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(Text(header), c.header);
      EXPECT_EQ(Text(message), c.message);
      EXPECT_EQ(Text(data), c.data);
      EXPECT_TRUE(error.empty());
    } else {
      // For a failing row the header column holds the start of the expected error, so only that
      // much is compared.
      EXPECT_EQ(error.substr(0, c.header.size()), c.header);
    }
  }
}

// A peer whose marker does not fit gets no delivery and no acknowledgement; the connection fails
// with the reason.
TEST_F(ReceiveMessageContextTest, MisframedMessageFailsTheConnection) {
  ReceiveMessageContext* context =
      Make(4, 1, MakePacket(4, 1, Marker(3, 4, 900) + "HHHMMMM", 600), 600);
  context->ConsumeReadTarget(600);
  // The only part is now in, so this report cuts the buffers and finds the mismatch.
  context->RecordReadSuccess(false);
  EXPECT_EQ(queue_pair_.DeliveredCount(), 0u);
  EXPECT_TRUE(queue_pair_.TakeAcks().empty());
  ASSERT_EQ(queue_pair_.failures.size(), 1u);
  EXPECT_EQ(queue_pair_.failures[0].reason.rfind("Data buffer not fully contained", 0), 0u);
  EXPECT_EQ(queue_pair_.failures[0].generation_id, 0);
}

}  // namespace
}  // namespace norvane
