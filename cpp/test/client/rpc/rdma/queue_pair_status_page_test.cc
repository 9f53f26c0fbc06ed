/*
 * Renders the RDMA queue pair status page from hand-filled repositories and compares the HTML. The
 * page keeps the registered repositories in order and visits each one's queue pairs on every
 * request, so registering, adding and unregistering show up in the next body. Queue pairs are real
 * objects over mocked verbs. The last test uses fake devices instead, because hiding the page
 * depends on the global verbs context.
 */
#include "client/rpc/rdma/queue_pair_status_page.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/rpc/rdma/queue_pair.h"
#include "client/rpc/rdma/queue_pair_peers.h"
#include "client/rpc/rdma/verbs/gid.h"
#include "client/rpc/rdma/verbs/rdma_config.h"
#include "client/rpc/rdma/verbs/rdma_constants.h"
#include "client/rpc/rdma/verbs/scoped_rdma_buffer_pool.h"
#include "client/rpc/rdma/verbs/verbs_context.h"
#include "testing/verbs/fake_verbs_devices.h"
#include "testing/verbs/mock_ibverbs.h"

namespace norvane {
namespace {

// A repository over a list of queue pairs, visited in list order.
class ListedQueuePairs : public QueuePairRepositoryInterface {
 public:
  // Hands the visitor the address of the stored shared pointer, so the list must not change during
  // a visit.
  void ForEachQueuePair(const Visitor& visitor) override {
    for (const std::shared_ptr<QueuePair>& queue_pair : queue_pairs) {
      visitor(&queue_pair, queue_pair->GetQpNum());
    }
  }
  std::vector<std::shared_ptr<QueuePair>> queue_pairs;
};

class QueuePairStatusPageTest : public ::testing::Test {
 protected:
  ~QueuePairStatusPageTest() override {
    // Closes each queue pair in the destructor body, while the members, verbs_context_ among them,
    // are still alive. None of them was connected, so there are no posted receives to drain first.
    for (ListedQueuePairs* repository : {&first_, &second_}) {
      for (const std::shared_ptr<QueuePair>& queue_pair : repository->queue_pairs) {
        queue_pair->Close(true);
      }
    }
  }

  std::shared_ptr<QueuePair> AddQueuePair(ListedQueuePairs* repository, const std::string& target) {
    // The two null arguments stand in for the completion and receive queues, which a page that
    // just prints state does not need.
    ibv_qp* qp = CreateVerbsQueuePair(&verbs_context_, nullptr, nullptr);
    repository->queue_pairs.push_back(
        QueuePair::CreateForClient(&verbs_context_, qp, target, false, QosSettings()));
    return repository->queue_pairs.back();
  }

  // The start of a table row up to the queue pair number. The number is unique per queue pair, so
  // the position of this text in the body tells where the row is.
  static std::string Row(const std::shared_ptr<QueuePair>& queue_pair) {
    return "<tr class=\"mainTable\"><td>" + std::to_string(queue_pair->GetQpNum()) + "</td><td>";
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  VerbsContext verbs_context_;
  testing::MockContext mock_context_ = testing::InitializeForTest(&verbs_context_);
  QueuePairStatusPage page_;
  ListedQueuePairs first_;
  ListedQueuePairs second_;
};

TEST_F(QueuePairStatusPageTest, WithoutAClient) {
  EXPECT_EQ(page_.GetUri(), "/verbs");
  EXPECT_EQ(page_.GetTitle(), "RDMA Queue Pairs");
  EXPECT_EQ(page_.GenerateStatusPage(""), "No RDMA RPC client registered");
  // RDMA is not active: the main landing page lists the page.
  EXPECT_FALSE(page_.IsHidden());
  EXPECT_EQ(QueuePairStatusPage::GetInstance(), QueuePairStatusPage::GetInstance());
}

TEST_F(QueuePairStatusPageTest, OneTablePerRepositoryInRegistrationOrder) {
  page_.RegisterRepository(&first_);
  // A registered repository without queue pairs still gets its heading and an empty table, unlike
  // a page with no repository.
  EXPECT_EQ(page_.GenerateStatusPage(""),
            "<h2>Queue Pairs</h2>\n\n<p>\n<table class=\"mainTable\">\n</table>\n");

  auto a = AddQueuePair(&first_, "first<b>target</b>");
  // Both are added to second_ before it is registered, which shows that the page reads the list
  // when it renders.
  auto b = AddQueuePair(&second_, "second");
  auto c = AddQueuePair(&second_, "third");
  page_.RegisterRepository(&second_);
  const std::string body = page_.GenerateStatusPage("/ignored");
  const size_t row_a = body.find(Row(a));
  const size_t row_b = body.find(Row(b));
  const size_t row_c = body.find(Row(c));
  ASSERT_NE(row_a, std::string::npos) << body;
  ASSERT_NE(row_b, std::string::npos) << body;
  ASSERT_NE(row_c, std::string::npos) << body;
  EXPECT_LT(row_a, row_b);
  EXPECT_LT(row_b, row_c);
  // The end of one table joined to the start of the next. If it were absent, find would return
  // npos and the check that row_b lies behind it would fail.
  const size_t second_table = body.find("</table>\n\n<p>\n<table class=\"mainTable\">\n");
  EXPECT_LT(row_a, second_table);
  EXPECT_GT(row_b, second_table);
  // Rows follow each other without a separator.
  EXPECT_NE(body.find("</td></tr>" + Row(c)), std::string::npos);
  // The row is the queue pair's debug text, escaped.
  EXPECT_NE(body.find(Row(a) + "qp=" + std::to_string(a->GetQpNum()) +
                      " type=client state=INIT first&lt;b&gt;target&lt;/b&gt; ("),
            std::string::npos)
      << body;
  // The target name was given with markup in it, so a raw tag here would mean that a name can
  // alter the page.
  EXPECT_EQ(body.find("<b>"), std::string::npos);
  EXPECT_NE(body.find("generation number: 0, not draining"), std::string::npos);
  EXPECT_NE(body.find(", send verb queue ("), std::string::npos);
  EXPECT_NE(body.find(", rdma read queue ("), std::string::npos);

  // The first client goes: only the second's table remains. Unknown pointers change nothing.
  page_.UnregisterRepository(&first_);
  // The second call finds nothing to remove and must leave the other repository registered.
  page_.UnregisterRepository(&first_);
  const std::string after = page_.GenerateStatusPage("");
  EXPECT_EQ(after.find(Row(a)), std::string::npos);
  EXPECT_NE(after.find(Row(b)), std::string::npos);
  // The first and the last match are the same position, so there is exactly one table.
  EXPECT_EQ(after.find("<table"), after.rfind("<table"));
  page_.UnregisterRepository(&second_);
  EXPECT_EQ(page_.GenerateStatusPage(""), "No RDMA RPC client registered");
}

// With an active verbs context the page leaves the main landing page.
TEST(QueuePairStatusPageHiddenTest, HiddenWhileRdmaIsActive) {
  // The process id in the directory name keeps test processes that run at the same time apart.
  const std::filesystem::path sysfs = std::filesystem::path(::testing::TempDir()) /
                                      ("verbs_page_sysfs-" + std::to_string(getpid()));
  std::filesystem::create_directories(sysfs);
  SetInfinibandSysfsRootForTest(sysfs.string());
  rdmaMemlockLimitCheckBytes.Set(0);
  testing::FakePort port;
  port.gids = {GidBytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  port.lid = 17;
  testing::FakeVerbsDevices fake({{"ib0", {port}}});
  QueuePairStatusPage page;
  {
    RdmaConfig config;
    config.enabled_ = true;
    // The global verbs context exists while this pool does. Once the block ends the page is
    // visible again, so the answer is worked out at each call and not stored.
    ScopedRdmaBufferPool pool(config);
    ASSERT_NE(VerbsContext::GetGlobal(), nullptr);
    EXPECT_TRUE(page.IsHidden());
  }
  EXPECT_FALSE(page.IsHidden());
  // The setting and the sysfs root are global to the process and have to be put back for the tests
  // that follow.
  rdmaMemlockLimitCheckBytes.Set(rdmaMemlockLimitCheckBytes.GetDefault());
  SetInfinibandSysfsRootForTest("");
  std::filesystem::remove_all(sysfs);
}

}  // namespace
}  // namespace norvane
