// The records of the open-file table: counters, rates, roll-up and the open-file record's state.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/oft/hierarchical_counter.h"
#include "client/oft/oft_metrics.h"
#include "client/oft/open_file_info.h"
#include "client/oft/open_file_table_status_page.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace norvane {
namespace {

using ::testing::ElementsAre;

// Counter nodes and open-file records are driven directly here, under a fake clock, and their
// stored totals are read back. Nodes form a chain through their parent pointers: the upward
// additions change a node and its ancestors at once, while the Count* calls change one node and
// leave the rest to a later propagation. Rates come from comparing the totals with the last
// sample, so a test adds events, computes the rates and then reads them. The record tests reuse
// the clock fixture, because a record is itself a counter node of type File.
constexpr int64_t kStartMs = 100000;

using Node = std::shared_ptr<HierarchicalCounter>;

// A null parent makes the node a root. now_ms becomes both the start of the first rate window and
// the initial last access, so a test can compute rates without taking a sample first.
Node MakeNode(HierarchicalCounter::Type type, const std::string& name, int32_t id, Node parent,
              int64_t now_ms = kStartMs) {
  return std::make_shared<HierarchicalCounter>(type, name, id, std::move(parent),
                                               steady_ms_t(now_ms));
}

// Count* and StartIo take their time from the clock instead of an argument, so exact timestamps
// can be expected only while the clock is fake. TearDown puts the real clock back for whatever
// test runs next in the process.
class HierarchicalCounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFakeClock();
    SetFakeTimeMs(kStartMs);
  }
  void TearDown() override { UseRealClock(); }
};

// The limits themselves are not busy: 10 per second is idle and 11 is busy, and for throughput
// 1048576 is idle and 1048577 busy. Each pair of cases pins the comparison as strictly greater.
TEST_F(HierarchicalCounterTest, BusyOnlyAboveTheThresholdOfAKind) {
  struct Case {
    int kind;
    int64_t per_second;
    bool busy;
  };
  const Case cases[] = {
      {HierarchicalCounter::kIops, 10, false},
      {HierarchicalCounter::kIops, 11, true},
      {HierarchicalCounter::kThroughput, 1048576, false},
      {HierarchicalCounter::kThroughput, 1048577, true},
      {HierarchicalCounter::kOpens, 10, false},
      {HierarchicalCounter::kCreates, 11, true},
      {HierarchicalCounter::kDeletes, 11, true},
      {HierarchicalCounter::kStats, 11, true},
      {HierarchicalCounter::kReaddir, 10, false},
      {HierarchicalCounter::kReaddir, 11, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " at " << c.per_second << "/s");
    // A new node per case keeps the counts of earlier cases out of the rate. For 11 per second the
    // node gets 22 events over 2000 ms, and 22 * 1000 / 2000 gives 11.
    Node node = MakeNode(HierarchicalCounter::Process, "p", 7, nullptr);
    // Two seconds of events: the interval ends at the last access.
    node->AddUpward(2 * c.per_second, steady_ms_t(kStartMs + 2000), c.kind);
    node->ComputeRates();
    EXPECT_EQ(node->GetRate(c.kind), c.per_second);
    EXPECT_EQ(node->IsBusy(), c.busy);
  }
}

// A rate is the growth since the sample, times 1000, divided by the milliseconds from the sample
// to the last access. The time at which ComputeRates runs plays no part.
TEST_F(HierarchicalCounterTest, RatesFollowTheIntervalFromSampleToLastAccess) {
  Node node = MakeNode(HierarchicalCounter::Process, "p", 7, nullptr);
  // The window opened at creation, so 50 events in 500 ms make 100 per second.
  node->AddUpward(50, steady_ms_t(kStartMs + 500), HierarchicalCounter::kStats);
  node->ComputeRates();
  EXPECT_EQ(node->GetRate(HierarchicalCounter::kStats), 100);

  // 50 ms after a new window: too short, the rate stays; CurrentRate says so with -1.
  node->TakeSample(steady_ms_t(kStartMs + 1000));
  // Taken at face value, 7 events in 50 ms would be 140 per second. Intervals this short are not
  // trusted, so the stored 100 survives.
  node->AddUpward(7, steady_ms_t(kStartMs + 1050), HierarchicalCounter::kStats);
  node->ComputeRates();
  EXPECT_EQ(node->GetRate(HierarchicalCounter::kStats), 100);
  EXPECT_EQ(node->CurrentRate(HierarchicalCounter::kStats), -1);
  // At 99 ms still kept, from 100 ms computed (truncated).
  node->AddUpward(1, steady_ms_t(kStartMs + 1099), HierarchicalCounter::kStats);
  // The window now holds 7 + 1 = 8 events over 99 ms, which would give 80. Reading 100 shows that
  // the old value was kept.
  node->ComputeRates();
  EXPECT_EQ(node->GetRate(HierarchicalCounter::kStats), 100);
  // This access does two things: it adds the ninth event and stretches the interval to 100 ms, so
  // the result is 9 * 1000 / 100 = 90.
  node->AddUpward(1, steady_ms_t(kStartMs + 1100), HierarchicalCounter::kStats);
  node->ComputeRates();
  EXPECT_EQ(node->GetRate(HierarchicalCounter::kStats), 90);
  EXPECT_EQ(node->CurrentRate(HierarchicalCounter::kStats), 90);

  // A window newer than the last access: every rate is 0.
  node->TakeSample(steady_ms_t(kStartMs + 5000));
  // The last access was at +1100 and the window starts at +5000, so the interval is negative.
  // Unlike a short positive interval, this clears the rate; otherwise an idle node would keep
  // looking busy.
  EXPECT_EQ(node->CurrentRate(HierarchicalCounter::kStats), 0);
  node->ComputeRates();
  for (int kind = 0; kind < HierarchicalCounter::kKinds; ++kind) {
    EXPECT_EQ(node->GetRate(kind), 0) << kind;
  }
}

// CurrentRate returns the raw result, negative or not, while ComputeRates refuses to store a
// negative one. The two must be checked separately.
TEST_F(HierarchicalCounterTest, NegativeGrowthKeepsTheRate) {
  Node node = MakeNode(HierarchicalCounter::Process, "p", 7, nullptr);
  node->AddUpward(300, steady_ms_t(kStartMs + 1000), HierarchicalCounter::kIops);
  node->ComputeRates();
  ASSERT_EQ(node->GetRate(HierarchicalCounter::kIops), 300);
  // A sample of larger totals than the counters now hold: growth -300 over 1000 ms.
  node->TakeSample(steady_ms_t(kStartMs));
  // The sample holds 300 and the counter drops to 0. Because the sample time was set back to
  // kStartMs, the interval is a full 1000 ms, so it is the sign of the growth and not a short
  // interval that keeps the old rate.
  node->AddUpward(-300, steady_ms_t(kStartMs + 1000), HierarchicalCounter::kIops);
  EXPECT_EQ(node->CurrentRate(HierarchicalCounter::kIops), -300);
  node->ComputeRates();
  EXPECT_EQ(node->GetRate(HierarchicalCounter::kIops), 300);
}

TEST_F(HierarchicalCounterTest, AddingWalksUpAndZeroChangesNothing) {
  Node volume = MakeNode(HierarchicalCounter::Volume, "vol", 0, nullptr);
  Node user = MakeNode(HierarchicalCounter::User, "", 1000, volume);
  Node process = MakeNode(HierarchicalCounter::Process, "", 42, user);

  // A zero must not move the last access time either. That time ends the rate interval, so an
  // empty addition would otherwise stretch the interval and lower the rate.
  process->AddUpward(0, steady_ms_t(kStartMs + 10), HierarchicalCounter::kIops);
  process->AddAllUpward(KindCounts(), steady_ms_t(kStartMs + 10));
  for (const Node& node : {volume, user, process}) {
    EXPECT_EQ(node->GetLastAccessMs().get(), kStartMs);
    EXPECT_EQ(node->GetCount(HierarchicalCounter::kIops), 0);
  }

  KindCounts values;
  values.Set(HierarchicalCounter::kIops, 3);
  values.Set(HierarchicalCounter::kReaddir, 4);
  // The walk starts at the user, so the process below it gets nothing; its kIops count is still 0
  // further down.
  user->AddAllUpward(values, steady_ms_t(kStartMs + 20));
  process->AddUpward(5, steady_ms_t(kStartMs + 30), HierarchicalCounter::kStats);
  EXPECT_EQ(volume->GetCount(HierarchicalCounter::kIops), 3);
  EXPECT_EQ(volume->GetCount(HierarchicalCounter::kReaddir), 4);
  EXPECT_EQ(volume->GetCount(HierarchicalCounter::kStats), 5);
  EXPECT_EQ(user->GetCount(HierarchicalCounter::kStats), 5);
  EXPECT_EQ(process->GetCount(HierarchicalCounter::kIops), 0);
  EXPECT_EQ(volume->GetLastAccessMs().get(), kStartMs + 30);

  // The Count* operations touch the node itself only, at the clock's time.
  SetFakeTimeMs(kStartMs + 40);
  process->CountOpen();
  process->CountCreate();
  process->CountDelete();
  process->CountStat();
  process->CountReaddir();
  // 5 came from AddUpward and 1 from CountStat. The user stays at 5 because nothing has propagated
  // the process's own count yet.
  EXPECT_EQ(process->GetCount(HierarchicalCounter::kStats), 6);
  EXPECT_EQ(process->GetCount(HierarchicalCounter::kOpens), 1);
  EXPECT_EQ(user->GetCount(HierarchicalCounter::kStats), 5);
  EXPECT_EQ(user->GetCount(HierarchicalCounter::kOpens), 0);
  EXPECT_EQ(process->GetLastAccessMs().get(), kStartMs + 40);
}

// A node remembers per kind how much it has already handed to its parent, and each roll-up passes
// on the difference. Repeating a roll-up therefore cannot count an event twice.
TEST_F(HierarchicalCounterTest, PropagationHandsOnOnlyTheNewPart) {
  Node volume = MakeNode(HierarchicalCounter::Volume, "vol", 0, nullptr);
  Node process = MakeNode(HierarchicalCounter::Process, "p", 42, volume);
  SetFakeTimeMs(kStartMs + 5);
  process->CountStat();
  process->CountStat();
  process->CountReaddir();

  // Propagating a single kind leaves the others pending: the readdir stays on the process until
  // PropagateDeltas runs.
  process->PropagateDelta(steady_ms_t(kStartMs + 10), HierarchicalCounter::kStats);
  EXPECT_EQ(volume->GetCount(HierarchicalCounter::kStats), 2);
  EXPECT_EQ(volume->GetCount(HierarchicalCounter::kReaddir), 0);
  process->PropagateDeltas(steady_ms_t(kStartMs + 20));
  process->PropagateDeltas(steady_ms_t(kStartMs + 30));
  EXPECT_EQ(volume->GetCount(HierarchicalCounter::kStats), 2);
  EXPECT_EQ(volume->GetCount(HierarchicalCounter::kReaddir), 1);
  // The second roll-up had nothing new: the volume's last access is the first one's.
  EXPECT_EQ(volume->GetLastAccessMs().get(), kStartMs + 20);

  // Without a parent nothing is rolled up or remembered.
  Node orphan = MakeNode(HierarchicalCounter::Process, "o", 1, nullptr);
  orphan->CountStat();
  orphan->PropagateDeltas(steady_ms_t(kStartMs + 40));
  // The earlier propagation, made without a parent, did not mark the stat as handed on. Once a
  // parent is set, the stat is still pending and raises the volume from 2 to 3.
  orphan->SetParent(volume);
  orphan->PropagateDeltas(steady_ms_t(kStartMs + 50));
  EXPECT_EQ(volume->GetCount(HierarchicalCounter::kStats), 3);
}

// The key has five fixed positions, filled from the root down: volume, user, process, directory,
// file. Levels below the node stay empty.
TEST_F(HierarchicalCounterTest, MetricKeyTextsFillFromTheRoot) {
  Node volume = MakeNode(HierarchicalCounter::Volume, "vol", 0, nullptr);
  Node user = MakeNode(HierarchicalCounter::User, "", 1000, volume);
  // Without a name, a user or process shows its id as text, but user id 0 and process id -1 read
  // as "unknown". These two nodes cover both cases.
  Node root = MakeNode(HierarchicalCounter::User, "", 0, volume);
  Node process = MakeNode(HierarchicalCounter::Process, "", -1, root);
  Node directory = MakeNode(HierarchicalCounter::Directory, "/d/", 0, process);
  Node file = MakeNode(HierarchicalCounter::File, "f", 0, directory);
  Node beyond = MakeNode(HierarchicalCounter::File, "g", 0, file);

  EXPECT_THAT(volume->GetMetricKey(), ElementsAre("vol", "", "", "", ""));
  EXPECT_THAT(user->GetMetricKey(), ElementsAre("vol", "1000", "", "", ""));
  EXPECT_THAT(file->GetMetricKey(), ElementsAre("vol", "unknown", "unknown", "/d/", "f"));
  // All five positions are taken: a deeper node adds nothing.
  EXPECT_EQ(beyond->GetMetricKey(), file->GetMetricKey());

  // A published name replaces the id in the key. The second call has no effect, since the first
  // name stays for good.
  user->PublishName("alice");
  user->PublishName("bob");
  EXPECT_THAT(user->GetMetricKey(), ElementsAre("vol", "alice", "", "", ""));
}

TEST_F(HierarchicalCounterTest, NameIsPublishedOnce) {
  Node named = MakeNode(HierarchicalCounter::Directory, "/a/", 0, nullptr);
  EXPECT_TRUE(named->HasName());
  named->PublishName("/b/");
  EXPECT_EQ(named->GetName(), "/a/");

  Node unnamed = MakeNode(HierarchicalCounter::Directory, "", 0, nullptr);
  EXPECT_FALSE(unnamed->HasName());
  // An empty string counts as a name. Whether a node is named is thus tracked apart from the text,
  // and a node whose name could not be found can be marked as done.
  unnamed->PublishName("");
  EXPECT_TRUE(unnamed->HasName());
  unnamed->PublishName("/late/");
  EXPECT_EQ(unnamed->GetName(), "");
}

// A user becomes a candidate at an age of 31000 ms; at 30999 it is not settled yet. An active
// child also rules it out, until the children count is reset.
TEST_F(HierarchicalCounterTest, AgeAndCandidacy) {
  Node node = MakeNode(HierarchicalCounter::User, "u", 1, nullptr);
  EXPECT_EQ(node->GetAge(steady_ms_t(kStartMs + 30999)), 30999);
  EXPECT_FALSE(node->IsSettled(steady_ms_t(kStartMs + 30999)));
  EXPECT_FALSE(node->IsTopConsumerCandidate(steady_ms_t(kStartMs + 30999)));
  EXPECT_TRUE(node->IsTopConsumerCandidate(steady_ms_t(kStartMs + 31000)));
  node->AddActiveChild();
  EXPECT_FALSE(node->IsTopConsumerCandidate(steady_ms_t(kStartMs + 31000)));
  node->ResetActiveChildren();
  EXPECT_TRUE(node->IsTopConsumerCandidate(steady_ms_t(kStartMs + 31000)));
}

// ---- The open-file record ----

class OpenFileInfoTest : public HierarchicalCounterTest {
 protected:
  // The record receives a plain pointer to table_, so records belong in the test body, where they
  // are released before the fixture is destroyed.
  std::shared_ptr<OpenFileInfo> MakeRecord(Node parent = nullptr) {
    return std::make_shared<OpenFileInfo>(&table_, "f", "vol:1", std::move(parent),
                                          steady_ms_t(kStartMs));
  }

  OpenFileTableStatusPage table_;
};

TEST_F(OpenFileInfoTest, IoCountsOnTheRecordOnlyAndTracksInFlight) {
  Node directory = MakeNode(HierarchicalCounter::Directory, "/", 0, nullptr);
  std::shared_ptr<OpenFileInfo> record = MakeRecord(directory);
  SetFakeTimeMs(kStartMs + 7);
  record->StartIo(4096);
  record->StartIo(100);
  EXPECT_EQ(record->GetInFlight(), 2);
  EXPECT_EQ(record->GetMaxInFlight(), 2);
  record->FinishIo();
  record->FinishIo();
  EXPECT_EQ(record->GetInFlight(), 0);
  EXPECT_EQ(record->GetMaxInFlight(), 2);
  // An operation of 0 bytes still counts as one: the totals below are 3 operations and 4096 + 100
  // + 0 = 4196 bytes. With one operation in flight, the maximum of 2 is not lowered.
  record->StartIo(0);
  record->FinishIo();
  EXPECT_EQ(record->GetMaxInFlight(), 2);

  EXPECT_EQ(record->GetCount(HierarchicalCounter::kIops), 3);
  EXPECT_EQ(record->GetCount(HierarchicalCounter::kThroughput), 4196);
  EXPECT_TRUE(record->HasIo());
  EXPECT_EQ(record->GetLastAccessMs().get(), kStartMs + 7);
  // StartIo does not walk up, even though the record has a parent. The directory sees these
  // operations after a propagation.
  EXPECT_EQ(directory->GetCount(HierarchicalCounter::kIops), 0);
  EXPECT_EQ(record->type(), HierarchicalCounter::File);
  EXPECT_EQ(record->id(), 0);
}

TEST_F(OpenFileInfoTest, AccessPatternWindowsGrowAndCountChanges) {
  std::shared_ptr<OpenFileInfo> record = MakeRecord();
  // Setting index 5 on an empty record grows both lists to six entries, filled with Undecided and
  // 0. The filler entries are not changes; going from Undecided to Random at index 5 is the one
  // that counts.
  record->SetAccessPattern(5, AccessPattern::Random, 7);
  EXPECT_THAT(
      record->GetAccessPatterns(),
      ElementsAre(AccessPattern::Undecided, AccessPattern::Undecided, AccessPattern::Undecided,
                  AccessPattern::Undecided, AccessPattern::Undecided, AccessPattern::Random));
  EXPECT_THAT(record->GetPrefetchHorizons(), ElementsAre(0, 0, 0, 0, 0, 7));
  EXPECT_EQ(record->GetPatternChanges(), 1);

  // Here the pattern stays the same, so the change count does too, but the horizon is still
  // overwritten, from 7 to 9.
  record->SetAccessPattern(5, AccessPattern::Random, 9);
  record->SetAccessPattern(1, AccessPattern::Undecided, 3);
  EXPECT_EQ(record->GetPatternChanges(), 1);
  record->SetAccessPattern(1, AccessPattern::Sequential, 3);
  // A negative index is ignored: neither the lists nor the count move, which leaves the total at
  // 2.
  record->SetAccessPattern(-1, AccessPattern::Sequential, 3);
  EXPECT_EQ(record->GetPatternChanges(), 2);
  EXPECT_THAT(record->GetPrefetchHorizons(), ElementsAre(0, 3, 0, 0, 0, 9));

  std::shared_ptr<OpenFileInfo> undecided = MakeRecord();
  undecided->SetAccessPattern(5, AccessPattern::Undecided, 0);
  EXPECT_EQ(undecided->GetAccessPatterns().size(), 6u);
  EXPECT_EQ(undecided->GetPatternChanges(), 0);
}

TEST_F(OpenFileInfoTest, CapabilityModeLayoutAndLastError) {
  std::shared_ptr<OpenFileInfo> record = MakeRecord();
  EXPECT_EQ(record->GetAccessMode(), "");
  EXPECT_EQ(record->GetCapabilityUpdateMs(), 0);
  // Set before the capability arrives, so that the later check can show that
  // SetAccessModeAndLayout clears the error.
  record->SetLastUpdateError("ENOSPC");
  EXPECT_EQ(record->GetLastUpdateError(), "ENOSPC");

  pbrpc::FileLayout layout;
  layout.set_version(12);
  struct Case {
    pbrpc::FileAccessCapability::Mode mode;
    const char* shown;
  };
  for (const Case& c : {Case{pbrpc::FileAccessCapability::READ_ONLY, "R/O"},
                        Case{pbrpc::FileAccessCapability::READ_WRITE, "R/W"},
                        Case{pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND, "R/W"},
                        Case{pbrpc::FileAccessCapability::READ_ONLY_FROZEN, "R/W"},
                        Case{pbrpc::FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE, "R/W"}}) {
    record->SetAccessModeAndLayout(1700000000000, c.mode, layout);
    EXPECT_EQ(record->GetAccessMode(), c.shown) << c.mode;
  }
  EXPECT_EQ(record->GetLastUpdateError(), "");
  EXPECT_EQ(record->GetCapabilityExpirationMs(), 1700000000000);
  // The expiry is the caller's value, whereas the update time is read from the clock, here still
  // at kStartMs.
  EXPECT_EQ(record->GetCapabilityUpdateMs(), kStartMs);
  EXPECT_EQ(record->GetLayout().version(), 12);
}

TEST_F(OpenFileInfoTest, IoPolicyText) {
  struct Case {
    const char* policy;
    int32_t flags;
    const char* text;
  };
  // The last part of the text asks about invalidating, the policy about keeping, so
  // keep_page_cache true prints "no". When keep_page_cache_mode is set, as in the third case, its
  // name is printed in place of yes or no.
  const Case cases[] = {
      {"", 0,
       "O_DIRECT: ENABLE_ALWAYS, O_SYNC: ENABLE_ALWAYS, <br>Implicit locking: NO_LOCKING, "
       "<br>Invalidate page cache on open: yes"},
      {"direct_io: DISABLE_ALWAYS sync_writes: AS_REQUESTED implicit_locking_mode: IO_BLOCKING "
       "OBSOLETE_keep_page_cache: true",
       16,
       "O_DIRECT: DISABLE_ALWAYS, O_SYNC: AS_REQUESTED, <br>Implicit locking: IO_BLOCKING, "
       "<br>Invalidate page cache on open: no"},
      {"OBSOLETE_implicit_locking: true implicit_locking_mode: IO_BLOCKING "
       "OBSOLETE_keep_page_cache: true keep_page_cache_mode: USE_HEURISTIC",
       262144 | 16,
       "O_DIRECT: ENABLE_ALWAYS, O_SYNC: ENABLE_ALWAYS, <br>Implicit locking: FILE_NON_BLOCKING, "
       "<br>Invalidate page cache on open: USE_HEURISTIC"},
  };
  for (const Case& c : cases) {
    pbrpc::IoPolicy policy;
    // An assertion stops the test here, because a policy that failed to parse would make the text
    // comparison below meaningless.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.policy, &policy)) << c.policy;
    std::shared_ptr<OpenFileInfo> record = MakeRecord();
    record->SetIoPolicy(policy, c.flags);
    EXPECT_EQ(record->GetIoPolicyText(), c.text);
    EXPECT_EQ(record->GetOpenFlags(), c.flags);
  }
}

TEST_F(OpenFileInfoTest, LocksAndTheirTimeout) {
  std::shared_ptr<OpenFileInfo> record = MakeRecord();
  google::protobuf::RepeatedPtrField<osd::Lock> locks;
  osd::Lock* first = locks.Add();
  first->set_owner_id("client:1");
  first->set_offset(0);
  first->set_length(-1);
  locks.Add()->set_owner_id("client:2");
  record->SetLocks(locks, 5000);
  ASSERT_EQ(record->GetLocks().size(), 2u);
  EXPECT_EQ(record->GetLocks()[0].owner_id(), "client:1");
  EXPECT_EQ(record->GetLocks()[1].owner_id(), "client:2");
  EXPECT_EQ(record->GetLockTimeoutMs(), 5000);

  // An empty list replaces the old locks, but a timeout of 0 is not taken over. Zero and negative
  // timeouts leave the last positive value in place, through SetLocks and SetLockTimeout alike.
  record->SetLocks(google::protobuf::RepeatedPtrField<osd::Lock>(), 0);
  EXPECT_TRUE(record->GetLocks().empty());
  EXPECT_EQ(record->GetLockTimeoutMs(), 5000);
  record->SetLockTimeout(0);
  record->SetLockTimeout(-3);
  EXPECT_EQ(record->GetLockTimeoutMs(), 5000);
  record->SetLockTimeout(6000);
  EXPECT_EQ(record->GetLockTimeoutMs(), 6000);
}

TEST_F(OpenFileInfoTest, ErasureCodingEncryptionAndDetector) {
  std::shared_ptr<OpenFileInfo> record = MakeRecord();
  EXPECT_FALSE(record->HasEcState());
  // A lease alone does not give the record an EC state. States and leases are kept separately,
  // each under its number, and a number without an entry reads as an empty string.
  record->SetEcLease(3, "lease 3");
  EXPECT_FALSE(record->HasEcState());
  record->SetEcState(2, "state 2");
  record->SetEcState(2, "state 2b");
  EXPECT_TRUE(record->HasEcState());
  EXPECT_EQ(record->GetEcState(2), "state 2b");
  EXPECT_EQ(record->GetEcState(3), "");
  EXPECT_EQ(record->GetEcLease(3), "lease 3");
  EXPECT_EQ(record->GetEcLease(2), "");

  EXPECT_FALSE(record->GetEncryptionContext().has_file_encryption_method());
  pbrpc::FileEncryptionContext context;
  context.set_file_encryption_method(pbrpc::AES_XTS_256);
  record->SetEncryptionContext(context);
  EXPECT_EQ(record->GetEncryptionContext().file_encryption_method(), pbrpc::AES_XTS_256);

  EXPECT_FALSE(record->HasPatternDetector());
  // HasPatternDetector tells whether a detector was ever set, not whether it still exists. Even an
  // empty weak pointer counts, so callers must still check the pointer they get.
  record->SetPatternDetector(std::weak_ptr<PatternDetectorStatus>());
  EXPECT_TRUE(record->HasPatternDetector());
  EXPECT_TRUE(record->GetPatternDetector().expired());
}

TEST_F(OpenFileInfoTest, CloseRecordsDurationAndFilesWithoutIo) {
  const std::string path = "/data/x";
  // Registering through the table counts an open on the record, which Close takes back; hence the
  // open counts of 0 at the end. Different keys give two separate records despite the shared path.
  std::shared_ptr<OpenFileInfo> quiet = table_.RegisterOpenFile("vol:5", 0, &path, false);
  std::shared_ptr<OpenFileInfo> busy = table_.RegisterOpenFile("vol:6", 0, &path, false);
  busy->StartIo(1);
  busy->FinishIo();
  // These metrics are shared by the whole process and may already hold values from other tests, so
  // the checks compare against a reading taken before the closes.
  const int64_t without_io = closedFileWithoutIo.Get();
  const int64_t durations = fileKeptOpenDuration.GetSum();

  SetFakeTimeMs(kStartMs + 250);
  quiet->Close();
  busy->Close();
  EXPECT_EQ(closedFileWithoutIo.Get(), without_io + 1);
  // The duration is summed in nanoseconds: two files open for 250 ms each add 500000000. Both
  // files count here, with or without I/O.
  EXPECT_EQ(fileKeptOpenDuration.GetSum(), durations + 2 * 250 * 1000000LL);
  EXPECT_EQ(quiet->GetOpenFiles(), 0);
  EXPECT_EQ(busy->GetOpenFiles(), 0);
}

}  // namespace
}  // namespace norvane
