/*
 * Drives VerbsContext::Initialize through its stages: enabled flag, library load, locked memory
 * limit, port and GID index, device selection and protection domain. Apart from a disabled config,
 * a refusal returns false and leaves a log line that tells which stage stopped it. Counters of the
 * fake devices show that contexts, PDs and device lists are given back. The library name, sysfs
 * root and memlock threshold are process-wide, so the fixture sets and resets them. Further tests
 * tie the context to the buffer pool, which must be gone before the context shuts down.
 */
#include "client/rpc/rdma/verbs/verbs_context.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client/buffer/buffer_pool.h"
#include "client/buffer/buffer_view.h"
#include "client/buffer/scoped_global_buffer_pool.h"
#include "client/rpc/rdma/verbs/gid.h"
#include "client/rpc/rdma/verbs/ib_verbs.h"
#include "client/rpc/rdma/verbs/rdma_config.h"
#include "client/rpc/rdma/verbs/rdma_constants.h"
#include "client/rpc/rdma/verbs/registered_buffer_allocator.h"
#include "client/rpc/rdma/verbs/scoped_rdma_buffer_pool.h"
#include "test/client/log/logged_messages.h"
#include "testing/verbs/fake_verbs_devices.h"
#include "testing/verbs/mock_ibverbs.h"

namespace norvane {
namespace {

using testing::FakeDevice;
using testing::FakePort;
using testing::FakeVerbsDevices;
using testing::LoggedMessages;

// For both parameters -1 means unspecified and leaves the choice to Initialize; other negative
// values are refused.
RdmaConfig Enabled(int port = -1, int gid_index = -1) {
  RdmaConfig config;
  config.enabled_ = true;
  config.port_ = port;
  config.gid_index_ = gid_index;
  return config;
}

// Compares whole lines, level letter included. It suits tests where other lines may be logged too
// and their number does not matter.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// The memlock check lowered (hosts rarely allow 8 GiB) and an empty sysfs tree, so that the NIC
// counters find nothing.
class VerbsContextTest : public ::testing::Test {
 protected:
  // The process id in the path keeps test processes running at the same time out of each other's
  // tree.
  VerbsContextTest() : sysfs_(std::filesystem::path(::testing::TempDir()) /
                                ("verbs_ctx_sysfs-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(sysfs_);
    SetInfinibandSysfsRootForTest(sysfs_.string());
    // With a threshold of 0 any soft limit passes, so the tests get beyond the memlock check on
    // every host.
    rdmaMemlockLimitCheckBytes.Set(0);
  }
  ~VerbsContextTest() override {
    // The threshold outlives the fixture, so the default is put back for whatever runs next in
    // this process.
    rdmaMemlockLimitCheckBytes.Set(rdmaMemlockLimitCheckBytes.GetDefault());
    IbVerbs::SetLibraryNameForTest("");
    SetInfinibandSysfsRootForTest("");
  }

  std::filesystem::path sysfs_;
};

TEST_F(VerbsContextTest, DisabledLoadsAndLogsNothing) {
  // Clearing the table first gives the last check its meaning: a null table afterwards shows that
  // Initialize did not load the library.
  IbVerbs::Set(nullptr);
  LoggedMessages logged;
  VerbsContext context;
  EXPECT_FALSE(context.Initialize(RdmaConfig()));
  EXPECT_TRUE(logged.Get().empty());
  EXPECT_EQ(IbVerbs::Get(), nullptr);
}

TEST_F(VerbsContextTest, AMissingLibraryDisablesRdma) {
  IbVerbs::SetLibraryNameForTest("libnorvane-no-such-verbs.so.1");
  LoggedMessages logged;
  VerbsContext context;
  EXPECT_FALSE(context.Initialize(Enabled()));
  // Two lines are expected in this order: the loader reports the name it tried, then Initialize
  // reports that it gives up on RDMA.
  EXPECT_EQ(logged.GetWithLevels(),
            (std::vector<std::string>{"E Failed to load library libnorvane-no-such-verbs.so.1",
                                      "W Could not load libibverbs.so. Disabling RDMA support."}));
}

// Depends on the host: libibverbs must be installed and no RDMA device present, or the expected
// warning changes.
TEST_F(VerbsContextTest, TheRealLibraryOnThisHostFindsNoDevice) {
  LoggedMessages logged;
  VerbsContext context;
  EXPECT_FALSE(context.Initialize(Enabled()));
  EXPECT_EQ(logged.GetWithLevels(),
            (std::vector<std::string>{
                "W Did not find a RocE/Infiniband device. Disabling RDMA support."}));
  EXPECT_NE(IbVerbs::Get(), nullptr);  // the table stays installed
}

// Run in a child process: lowers nothing in the test process itself.
void InitializeWithMemlockJustBelowEightGiB() {
  rlimit limit;
  // 8 GiB is 8589934592 bytes, so this limit is one byte short of the default requirement.
  limit.rlim_cur = 8589934591UL;
  limit.rlim_max = 8589934591UL;
  // Lowering the limit works, but an unprivileged process may not raise its hard limit. If the
  // call fails, the limits in force are read back, as the expected message quotes them. A lowered
  // hard limit could not be raised again without privilege, hence the child process.
  if (setrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
    getrlimit(RLIMIT_MEMLOCK, &limit);
  }
  LoggedMessages logged;
  VerbsContext context;
  const bool initialized = context.Initialize(Enabled());
  const std::string expected =
      "W Locked memory limit too low for RDMA, disabling functionality. We assume needing at "
      "least 8.00 GiB for lockable memory (memlock). Current settings are " +
      std::to_string(limit.rlim_cur) + ", maximum " + std::to_string(limit.rlim_max) +
      ". Use ulimit -l 10000000 to increase it.";
  std::exit(!initialized && logged.GetWithLevels() == std::vector<std::string>{expected} ? 0 : 1);
}

TEST_F(VerbsContextTest, TheLockableMemoryCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fixture has set the threshold to 0. The child runs this test body up to the EXPECT_EXIT,
  // so the default restored here applies there too.
  rdmaMemlockLimitCheckBytes.Set(rdmaMemlockLimitCheckBytes.GetDefault());
  EXPECT_EXIT(InitializeWithMemlockJustBelowEightGiB(), ::testing::ExitedWithCode(0), "");

  // A soft limit equal to the required amount passes (this host cannot raise it to unlimited).
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
  // Using the process's own soft limit as the threshold tests the boundary: equal must pass. The
  // proof is the warning below, which comes from the device stage and not from the memory check.
  rdmaMemlockLimitCheckBytes.Set(static_cast<unsigned long>(limit.rlim_cur));
  FakeVerbsDevices fake({});
  fake.SetNoDeviceList();
  LoggedMessages logged;
  VerbsContext context;
  EXPECT_FALSE(context.Initialize(Enabled()));
  EXPECT_EQ(logged.GetWithLevels(),
            (std::vector<std::string>{
                "W Did not find a RocE/Infiniband device. Disabling RDMA support."}));
}

TEST_F(VerbsContextTest, InvalidPortOrGidIndexDisablesRdma) {
  FakeVerbsDevices fake({});
  struct Case {
    int port;
    int gid_index;
    std::string warning;
  };
  // Port 0 lies just below the first valid port and is not the default marker. GID index 0 is
  // valid, so -2 is the first refused value there, paired with the valid port 1 so that the port
  // check lets it through.
  const std::vector<Case> cases = {
      {0, -1,
       "W Invalid InfiniBand port 0. Must be 1 or greater, or -1 for default. Disabling RDMA "
       "support."},
      {-2, -1,
       "W Invalid InfiniBand port -2. Must be 1 or greater, or -1 for default. Disabling RDMA "
       "support."},
      {1, -2,
       "W Invalid InfiniBand GID index -2. Must be 0 or greater, or -1 for default. Disabling "
       "RDMA support."},
  };
  for (const Case& c : cases) {
    LoggedMessages logged;
    VerbsContext context;
    EXPECT_FALSE(context.Initialize(Enabled(c.port, c.gid_index)));
    // Exactly one line means Initialize stopped before device selection, which would have added
    // its own warnings on a fake without devices.
    EXPECT_EQ(logged.GetWithLevels(), std::vector<std::string>{c.warning});
  }
}

TEST_F(VerbsContextTest, NoDeviceListAndAnEmptyOne) {
  {
    FakeVerbsDevices fake({});
    // A null list and an empty one end differently. Null stops with the device warning, while the
    // empty list below goes on to GID selection and fails there with two lines.
    fake.SetNoDeviceList();
    LoggedMessages logged;
    VerbsContext context;
    EXPECT_FALSE(context.Initialize(Enabled()));
    EXPECT_EQ(logged.GetWithLevels(),
              (std::vector<std::string>{
                  "W Did not find a RocE/Infiniband device. Disabling RDMA support."}));
  }
  FakeVerbsDevices fake({});
  LoggedMessages logged;
  VerbsContext context;
  EXPECT_FALSE(context.Initialize(Enabled()));
  const std::vector<std::string> lines = logged.GetWithLevels();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "W Did not find a usable GID. Disabling RDMA support");
  EXPECT_EQ(lines[1].rfind("W Failed to select a usable GID: No ibverbs device found.", 0), 0u);
  // Even a list without devices was handed out by the library and has to be freed.
  EXPECT_EQ(fake.outstanding_device_lists(), 0);
}

FakeDevice TwoPortDevice(const std::string& name) {
  FakePort port;
  // Each port has this one GID, fe80::1, so 0 is the only index that can be selected.
  port.gids = {GidBytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  port.lid = 17;
  FakePort second = port;
  // The ports are alike except for this MTU, which a test can read back to tell that the second
  // port was opened.
  second.active_mtu = IBV_MTU_2048;
  return {name, {port, second}};
}

TEST_F(VerbsContextTest, InitializeOpensTheChosenDeviceAndShutdownReleasesIt) {
  FakeVerbsDevices fake({TwoPortDevice("ib0")});
  LoggedMessages logged;
  auto context = std::make_unique<VerbsContext>();
  // The port is given and the GID index left to Initialize, which must settle on 0.
  ASSERT_TRUE(context->Initialize(Enabled(2)));
  EXPECT_NE(context->context(), nullptr);
  EXPECT_NE(context->pd(), nullptr);
  EXPECT_EQ(context->ib_port(), 2);
  EXPECT_EQ(context->gid_index(), 0);
  EXPECT_EQ(context->active_mtu(), IBV_MTU_2048);
  EXPECT_EQ(context->link_layer(), IBV_LINK_LAYER_INFINIBAND);
  EXPECT_NE(context->hardware_metrics(), nullptr);
  EXPECT_EQ(fake.open_contexts(), 1);
  EXPECT_EQ(fake.outstanding_pds(), 1);
  // The device list is already freed here while the context stays open, so an opened device does
  // not depend on the list.
  EXPECT_EQ(fake.outstanding_device_lists(), 0);
  const std::vector<std::string> lines = logged.GetWithLevels();
  // The MTU is logged as its enum value, not in bytes: IBV_MTU_2048 is 4.
  EXPECT_TRUE(Contains(lines, "I Using device ib0 port 2 gid index 0 mtu type 4"));
  EXPECT_TRUE(Contains(lines,
                       "I Device has 2 ports with limits max_qp 1024, max_qp_wr 4096, max_cq "
                       "1024, max_cqe 65536, max_srq 0, max_srq_wr 0, max_sge 0, "
                       "max_qp_rd_atom 0, max_res_rd_atom 0, max_qp_init_rd_atom 0, max_mr "
                       "4096, max_mr_size 1099511627776"));

  // Called explicitly while the object still exists, so the counts below show the work of Shutdown
  // and not of the destructor.
  context->Shutdown();
  EXPECT_EQ(fake.open_contexts(), 0);
  EXPECT_EQ(fake.outstanding_pds(), 0);
  EXPECT_EQ(context->hardware_metrics(), nullptr);
}

TEST_F(VerbsContextTest, FailuresAfterSelectionReleaseWhatWasOpened) {
  {
    FakeVerbsDevices fake({TwoPortDevice("ib0")});
    LoggedMessages logged;
    VerbsContext context;
    // Port 3 passes the check for 1 or greater. It is refused later, when the device turns out to
    // have 2 ports.
    EXPECT_FALSE(context.Initialize(Enabled(3)));
    EXPECT_EQ(logged.GetWithLevels()[0], "W Did not find a usable GID. Disabling RDMA support");
    EXPECT_EQ(logged.GetWithLevels()[1].rfind(
                  "W Failed to select a usable GID: Port 3 was specified in config, but device "
                  "ib0 has only 2 ports.",
                  0),
              0u);
  }
  FakeVerbsDevices fake({TwoPortDevice("ib0")});
  // The PD is allocated after the device is opened, so this failure leaves an open context for
  // Initialize to close.
  fake.SetAllocPdFails();
  LoggedMessages logged;
  VerbsContext context;
  EXPECT_FALSE(context.Initialize(Enabled()));
  // Only the last line is compared, because selecting the device succeeds first and may log lines
  // of its own.
  EXPECT_EQ(logged.GetWithLevels().back(), "E Could not allocate PD");
  // The context object is still alive here, so the release was done by Initialize itself and not
  // left to the destructor.
  EXPECT_EQ(fake.open_contexts(), 0);
  EXPECT_EQ(fake.outstanding_device_lists(), 0);
}

TEST_F(VerbsContextTest, InitializeForTestUsesTheInProcessProvider) {
  VerbsContext context;
  // The returned mock must stay in scope, as the context points at the very object it holds.
  testing::MockContext mock = testing::InitializeForTest(&context);
  EXPECT_EQ(context.context(), mock.get());
  EXPECT_EQ(context.ib_port(), 1);
  EXPECT_EQ(context.gid_index(), 3);
  EXPECT_EQ(context.active_mtu(), 5);
  EXPECT_EQ(context.link_layer(), 0);
  ASSERT_NE(context.pd(), nullptr);
  EXPECT_EQ(context.pd()->context, mock.get());
  EXPECT_EQ(context.hardware_metrics(), nullptr);
  // Saved before Shutdown, because the test releases the PD itself afterwards.
  ibv_pd* const pd = context.pd();
  // The provider's table has no PD release: Shutdown leaves the PD to its owner.
  context.Shutdown();
  EXPECT_EQ(testing::DoDeallocPd(pd), 0);
}

TEST_F(VerbsContextTest, ThePoolRegistersItsMemoryWithTheContextsProtectionDomain) {
  // Declared before the block so that the fake is still there when the pool deregisters its memory
  // and the device is closed.
  FakeVerbsDevices fake({TwoPortDevice("ib0")});
  {
    ScopedRdmaBufferPool scoped(Enabled());
    VerbsContext* const context = VerbsContext::GetGlobal();
    ASSERT_NE(context, nullptr);
    EXPECT_FALSE(GetBufferPool()->allocator()->CanUseForeignMemory());
    // The view is declared after the scoped pool and so is destroyed first, returning its buffer
    // while the pool exists.
    BufferView view = BufferView::Allocate(GetBufferPool(), 100);
    ASSERT_EQ(fake.registrations().size(), 1u);
    EXPECT_EQ(fake.registrations()[0].pd, context->pd());
    EXPECT_NE(RegisteredBufferAllocator::GetLocalKey(view),
              RegisteredBufferAllocator::kUnregisteredLocalKey);
  }
  EXPECT_EQ(VerbsContext::GetGlobal(), nullptr);
  // The one buffer is deregistered when the pool goes down, and neither a PD nor a device context
  // remains.
  EXPECT_EQ(fake.deregistrations().size(), 1u);
  EXPECT_EQ(fake.open_contexts(), 0);
  EXPECT_EQ(fake.outstanding_pds(), 0);
}

TEST_F(VerbsContextTest, WithoutRdmaThePoolUsesPlainMemory) {
  // A default RdmaConfig is not enabled, so no device is looked for and the allocator accepts
  // caller memory.
  ScopedRdmaBufferPool scoped(RdmaConfig{});
  EXPECT_EQ(VerbsContext::GetGlobal(), nullptr);
  EXPECT_TRUE(GetBufferPool()->allocator()->CanUseForeignMemory());
}

TEST(VerbsContextDeathTest, AccessorsAndShutdownGuardTheirOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The port is unspecified until Initialize has succeeded, and reading it before then ends the
  // process instead of returning the marker.
  EXPECT_DEATH(VerbsContext().ib_port(), "ib_port_ != RdmaConfig::PORT_UNSPECIFIED");
  // Shutdown refuses to run while any global pool is active, since pool buffers could still be
  // registered with its PD. The check does not ask which allocator is in use, so a malloc pool is
  // enough to trigger it.
  EXPECT_DEATH(
      {
        VerbsContext context;
        testing::MockContext mock = testing::InitializeForTest(&context);
        ScopedGlobalBufferPool scoped(ScopedGlobalBufferPool::kMallocAllocator);
        context.Shutdown();
      },
      "Buffer pool should not be active on VerbsContext shutdown");
}

}  // namespace
}  // namespace norvane
