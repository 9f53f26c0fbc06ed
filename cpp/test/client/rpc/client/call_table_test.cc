// The connection's table of calls: requests and the on-socket marks by call id, slots that later
// calls reuse, and the array's growth, checked against a plain map over long random runs.

#include "client/rpc/client/call_table.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace norvane::rpc {
namespace {

// Distinct request addresses; the table never dereferences them.
ClientRequest* Request(uintptr_t n) { return reinterpret_cast<ClientRequest*>(n * 16); }

// `count` call ids from `first` on, `stride` apart.
std::vector<uint32_t> ManyIds(uint32_t first, int count, uint32_t stride) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < count; ++i) ids.push_back(first + static_cast<uint32_t>(i) * stride);
  return ids;
}

TEST(CallTableTest, RequestAndSocketMarkLiveAndLeaveIndependently) {
  CallTable table;
  EXPECT_EQ(table.FindRequest(7), nullptr);
  EXPECT_EQ(table.capacity(), 0u);  // nothing allocated before the first call

  table.SetRequest(7, Request(1));
  EXPECT_TRUE(table.SetOnSocket(7));
  EXPECT_FALSE(table.SetOnSocket(7));
  EXPECT_EQ(table.request_count(), 1u);
  EXPECT_EQ(table.on_socket_count(), 1u);

  // Cancelled while its answer travels: the request goes, the mark stays for the late answer.
  EXPECT_EQ(table.TakeRequest(7), Request(1));
  EXPECT_EQ(table.TakeRequest(7), nullptr);
  EXPECT_EQ(table.FindRequest(7), nullptr);
  EXPECT_TRUE(table.IsOnSocket(7));
  EXPECT_EQ(table.request_count(), 0u);

  EXPECT_TRUE(table.ClearOnSocket(7));
  EXPECT_FALSE(table.ClearOnSocket(7));
  EXPECT_FALSE(table.IsOnSocket(7));
  EXPECT_EQ(table.on_socket_count(), 0u);

  // A request set again for a held call id replaces the earlier one.
  table.SetRequest(8, Request(2));
  table.SetRequest(8, Request(3));
  EXPECT_EQ(table.request_count(), 1u);
  EXPECT_EQ(table.FindRequest(8), Request(3));
}

TEST(CallTableTest, ALateAnswerNeverFindsTheCallThatReusedItsSlot) {
  CallTable table;
  // Enough calls to fill most of the first array, so that the ids share runs of slots.
  const std::vector<uint32_t> old_ids = ManyIds(1000, 12, 1);
  for (const uint32_t id : old_ids) {
    table.SetRequest(id, Request(id));
    table.SetOnSocket(id);
  }
  const size_t capacity = table.capacity();
  // Each old call ends as it may: answered (both go), cancelled (the mark stays until its late
  // answer) or timed out with its connection reset (both go).
  for (const uint32_t id : old_ids) {
    table.TakeRequest(id);
    if (id % 3 != 1) table.ClearOnSocket(id);
  }
  // New calls take the freed slots without growing the array.
  const std::vector<uint32_t> new_ids = ManyIds(5000, 8, 1);
  for (const uint32_t id : new_ids) {
    table.SetRequest(id, Request(id));
    table.SetOnSocket(id);
  }
  EXPECT_EQ(table.capacity(), capacity);
  for (const uint32_t id : old_ids) {
    EXPECT_EQ(table.FindRequest(id), nullptr) << id;
    EXPECT_EQ(table.IsOnSocket(id), id % 3 == 1) << id;
  }
  for (const uint32_t id : new_ids) EXPECT_EQ(table.FindRequest(id), Request(id)) << id;
  // The late answers of the cancelled calls clear their own marks only.
  for (const uint32_t id : old_ids) {
    if (id % 3 == 1) EXPECT_TRUE(table.ClearOnSocket(id));
  }
  for (const uint32_t id : new_ids) {
    EXPECT_TRUE(table.IsOnSocket(id)) << id;
    EXPECT_EQ(table.FindRequest(id), Request(id)) << id;
  }
  EXPECT_EQ(table.on_socket_count(), new_ids.size());
}

TEST(CallTableTest, ListsRequestsAndCallsOnTheSocket) {
  CallTable table;
  for (const uint32_t id : {30u, 10u, 20u}) {
    table.SetRequest(id, Request(id));
    table.SetOnSocket(id);
  }
  table.SetRequest(40, Request(40));  // queued, not written yet
  table.TakeRequest(20);              // cancelled after writing
  std::vector<uint32_t> requests = table.RequestCallIds();
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<uint32_t>{10, 30, 40}));
  EXPECT_EQ(table.OnSocketCallIds(), (std::vector<uint32_t>{10, 20, 30}));
}

// Random runs against a map: every removal shifts the following slots of its run back, wraps
// around the array's end and survives growth, or a call would be lost or found twice.
TEST(CallTableTest, AgreesWithAMapOverLongRandomRuns) {
  struct Case {
    uint32_t id_range;  // few ids: long runs of collisions; many: growth
    int operations;
  };
  for (const Case& c : {Case{24, 20000}, Case{200, 20000}, Case{5000, 40000}}) {
    SCOPED_TRACE(c.id_range);
    std::mt19937 random(c.id_range);
    CallTable table;
    std::map<uint32_t, ClientRequest*> requests;
    std::map<uint32_t, bool> on_socket;
    for (int step = 0; step < c.operations; ++step) {
      // Spread ids apart as call ids of several connections are.
      const uint32_t id = (random() % c.id_range) * 2654435761u;
      switch (random() % 4) {
        case 0: {
          ClientRequest* request = Request(static_cast<uintptr_t>(step) + 1);
          table.SetRequest(id, request);
          requests[id] = request;
          break;
        }
        case 1: {
          ClientRequest* expected = requests.count(id) ? requests[id] : nullptr;
          ASSERT_EQ(table.TakeRequest(id), expected);
          requests.erase(id);
          break;
        }
        case 2:
          ASSERT_EQ(table.SetOnSocket(id), !on_socket[id]);
          on_socket[id] = true;
          break;
        case 3:
          ASSERT_EQ(table.ClearOnSocket(id), on_socket[id]);
          on_socket[id] = false;
          break;
      }
      const uint32_t probe = (random() % c.id_range) * 2654435761u;
      ASSERT_EQ(table.FindRequest(probe), requests.count(probe) ? requests[probe] : nullptr);
      ASSERT_EQ(table.IsOnSocket(probe), on_socket.count(probe) && on_socket[probe]);
    }
    ASSERT_EQ(table.request_count(), requests.size());
    size_t marked = 0;
    for (const auto& [id, mark] : on_socket) marked += mark ? 1 : 0;
    ASSERT_EQ(table.on_socket_count(), marked);
    // The array is sized by the calls held at a time, not by the calls ever seen.
    EXPECT_LE(table.capacity(), 4 * std::max<size_t>(16, c.id_range));
  }
}

}  // namespace
}  // namespace norvane::rpc
