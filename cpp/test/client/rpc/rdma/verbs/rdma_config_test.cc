/*
 * Covers how command-line options are merged into an RdmaConfig, the defaults and registration of
 * the RDMA constants, and the loading of the verbs library into a table of function pointers.
 * Options and the library name are process-wide, so the fixtures restore them in their
 * destructors. CreateRdmaConfigFromOptions reads the current option values on each call, which
 * lets a test change one option at a time and ask again.
 */
#include <gtest/gtest.h>

#include <string>

#include <boost/program_options.hpp>

#include "client/base/global_constant.h"
#include "client/rpc/rdma/verbs/ib_verbs.h"
#include "client/rpc/rdma/verbs/rdma_config.h"
#include "client/rpc/rdma/verbs/rdma_constants.h"
#include "test/client/log/logged_messages.h"

namespace norvane {
namespace {

// Puts the seven selection options back to their defaults after each test.
class RdmaOptionsTest : public ::testing::Test {
 protected:
  // GoogleTest destroys the fixture even when a test body stops at a failed assertion, so the next
  // test still starts from the defaults. An option newly set by a test has to be added here.
  ~RdmaOptionsTest() override {
    rdmaEnabled.Set(false);
    useRdma.Set(false);
    rdmaDevice.Set("");
    rdmaDeviceName.Set("");
    rdmaPort.Set(-1);
    rdmaDevicePort.Set(-1);
    rdmaGidIndex.Set(-1);
  }
};

// Walks through all four combinations of the two switches; only both off leaves RDMA disabled.
TEST_F(RdmaOptionsTest, EitherEnableOptionEnables) {
  EXPECT_FALSE(CreateRdmaConfigFromOptions().enabled_);
  useRdma.Set(true);
  EXPECT_TRUE(CreateRdmaConfigFromOptions().enabled_);
  rdmaEnabled.Set(true);
  EXPECT_TRUE(CreateRdmaConfigFromOptions().enabled_);
  useRdma.Set(false);
  EXPECT_TRUE(CreateRdmaConfigFromOptions().enabled_);
}

TEST_F(RdmaOptionsTest, NewDeviceOptionBeatsTheLegacyOne) {
  EXPECT_EQ(CreateRdmaConfigFromOptions().device_, "");
  rdmaDeviceName.Set("mlx5_1");
  EXPECT_EQ(CreateRdmaConfigFromOptions().device_, "mlx5_1");
  // The legacy option keeps its value here, so the result shows precedence and not mere
  // replacement.
  rdmaDevice.Set("mlx5_0");
  EXPECT_EQ(CreateRdmaConfigFromOptions().device_, "mlx5_0");
}

TEST_F(RdmaOptionsTest, PortFallsBackToTheLegacyOptionUnlessNonNegative) {
  struct Case {
    int port;
    int device_port;
    int expected;
  };
  for (const Case& c :
       {Case{2, 3, 2}, Case{-1, 3, 3}, Case{-5, -1, -1}, Case{0, 3, 0}, Case{-1, -1, -1}}) {
    rdmaPort.Set(c.port);
    rdmaDevicePort.Set(c.device_port);
    EXPECT_EQ(CreateRdmaConfigFromOptions().port_, c.expected) << c.port << " " << c.device_port;
  }
  rdmaGidIndex.Set(4);
  EXPECT_EQ(CreateRdmaConfigFromOptions().gid_index_, 4);
}

TEST(RdmaConstantsTest, DefaultsAndRegistration) {
  // 8589934592 bytes are 8 GiB.
  EXPECT_EQ(rdmaMemlockLimitCheckBytes.GetDefault(), 8589934592UL);
  EXPECT_EQ(rdmaRxDepth.GetDefault(), 100);
  EXPECT_EQ(rdmaCompletionBatchSize.GetDefault(), 15UL);
  EXPECT_EQ(rdmaHopLimit.GetDefault(), 10);
  EXPECT_EQ(rdmaNoAnswerRetries.GetDefault(), 7);
  EXPECT_EQ(rdmaMaxInlineData.GetDefault(), 128U);
  EXPECT_EQ(rdmaMaxReceiveVerbsPerTarget.GetDefault(), 10U);
  // The completion-handler threads of the channel factory are an RDMA setting, offered as an
  // option like the others.
  EXPECT_EQ(rdmaClientHandlerThreads.GetDefault(), 4);
  EXPECT_TRUE(rdmaClientHandlerThreads.IsDefault());
  // Passing false demands the full name instead of accepting a prefix, and the lookup returns null
  // for an unknown option instead of throwing.
  EXPECT_NE(GetInternalOptions().find_nothrow("rdma.client_handler_threads", false), nullptr);
  int rdma_constants = 0;
  for (const GlobalConstantInterface* constant : *GetGlobalConstants()) {
    const std::string name = constant->GetName();
    // use-rdma lacks the common prefix and has to be matched by its full name. Adding or removing
    // an RDMA constant changes the total expected below.
    if (name.rfind("rdma.", 0) == 0 || name == "use-rdma") ++rdma_constants;
  }
  EXPECT_EQ(rdma_constants, 15);
}

class IbVerbsLoadTest : public ::testing::Test {
 protected:
  // Undoes the library name, which would otherwise carry over to later Load calls in this process.
  ~IbVerbsLoadTest() override { IbVerbs::SetLibraryNameForTest(""); }
};

TEST_F(IbVerbsLoadTest, AMissingLibraryIsOneErrorAndNoTable) {
  IbVerbs::SetLibraryNameForTest("libnorvane-no-such-verbs.so.1");
  testing::LoggedMessages logged;
  EXPECT_EQ(IbVerbs::Load(), nullptr);
  ASSERT_EQ(logged.GetWithLevels().size(), 1u);
  EXPECT_EQ(logged.GetWithLevels()[0], "E Failed to load library libnorvane-no-such-verbs.so.1");
}

// Resolution stops at the first name that cannot be found: libc lacks the other verbs too, yet
// only one message is logged. The loader's own text after the colon is not compared.
TEST_F(IbVerbsLoadTest, ALibraryWithoutTheEntriesIsRejectedByTheFirstMissingName) {
  // libc is loadable but defines none of the verbs.
  IbVerbs::SetLibraryNameForTest("libc.so.6");
  testing::LoggedMessages logged;
  EXPECT_EQ(IbVerbs::Load(), nullptr);
  ASSERT_EQ(logged.Get().size(), 1u);
  EXPECT_EQ(logged.Get()[0].rfind("Failed to resolve function ibv_get_cq_event: ", 0), 0u)
      << logged.Get()[0];
}

// Needs the verbs library installed on the machine; without it Load returns null and the test
// fails instead of being skipped.
TEST_F(IbVerbsLoadTest, TheRealLibraryBindsEveryEntryAndSetReplacesTheTable) {
  std::unique_ptr<IbVerbs> verbs = IbVerbs::Load();
  ASSERT_NE(verbs, nullptr);
  EXPECT_NE(verbs->ibv_get_cq_event, nullptr);
  EXPECT_NE(verbs->ibv_query_port, nullptr);
  EXPECT_NE(verbs->ibv_reg_mr, nullptr);
  EXPECT_NE(verbs->ibv_wc_status_str, nullptr);
  // Calling through the table shows that the entry is bound to the right function, not merely
  // non-null.
  EXPECT_STREQ(verbs->ibv_wc_status_str(IBV_WC_SUCCESS), "success");

  // The address is taken before the move, because verbs is null afterwards.
  IbVerbs* const first = verbs.get();
  IbVerbs::Set(std::move(verbs));
  EXPECT_EQ(IbVerbs::Get(), first);
  auto empty = std::make_unique<IbVerbs>();
  IbVerbs* const second = empty.get();
  IbVerbs::Set(std::move(empty));
  EXPECT_EQ(IbVerbs::Get(), second);
  // A table that was not filled by Load has null entries, so code calling through it must first
  // have its functions assigned.
  EXPECT_EQ(IbVerbs::Get()->ibv_alloc_pd, nullptr);
}

}  // namespace
}  // namespace norvane
