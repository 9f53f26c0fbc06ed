// Registration, hierarchy, counting entry points and the naming functions of the open-file table.

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/oft/oft_metrics.h"
#include "client/oft/open_file_table_status_page.h"
#include "client/sync/concurrent_hashmap-inl.h"
#include "client/threads/timer_wheel_executor.h"
#include "client/util/feature_flag.h"
#include "test/client/log/logged_messages.h"
#include "test/client/oft/oft_test_support.h"
#include "testing/child_process.h"
#include "testing/feature_flag_restorer.h"
#include "testing/recording_timer_executor.h"

namespace norvane {
namespace open_file_table_registration_test {
namespace {

using testing::ChildProcess;
using ::testing::ElementsAre;
using testing::FakePathResolver;
using testing::LoggedMessages;
using testing::ScopedCaller;

// Start time of the fake clock. Tests that look at timestamps move on from it by small offsets, so
// that an earlier and a later event can be told apart.
constexpr int64_t kStartMs = 100000;
const char kVolume[] = "0ac1-volume";

// Fixture for the tests of registration and naming, with a new table and resolver for each test.
// The resolver has no effect until a test passes it to SetPathResolver, so the table's behaviour
// without one can be tested as well.
class OpenFileTableRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFakeClock();
    SetFakeTimeMs(kStartMs);
  }
  void TearDown() override { UseRealClock(); }

  static std::string Key(int64_t file_id) {
    return std::string(kVolume) + ":" + std::to_string(file_id);
  }

  // Returns null when no directory has this text, because the failed lookup leaves the pointer
  // unset. The lookup text is the path with its trailing slash or, for an unresolved parent,
  // "volume:id".
  std::shared_ptr<HierarchicalCounter> Directory(const std::string& text) const {
    std::shared_ptr<HierarchicalCounter> node;
    table_.directories().Get(text, &node);
    return node;
  }
  std::shared_ptr<HierarchicalCounter> Volume() const {
    std::shared_ptr<HierarchicalCounter> node;
    table_.volumes().Get(kVolume, &node);
    return node;
  }

  OpenFileTableStatusPage table_{"/mnt/norvane"};
  FakePathResolver resolver_;
};

TEST_F(OpenFileTableRegistrationTest, PathsSplitIntoDirectoryAndName) {
  struct Case {
    const char* path;
    const char* directory;
    const char* name;
  };
  // The split is at the last slash. Without one the directory is "/", and a trailing slash leaves
  // an empty name. The first and last cases share the directory "/".
  const Case cases[] = {
      {"report.txt", "/", "report.txt"},
      {"/a/b/c", "/a/b/", "c"},
      {"/a/b/", "/a/b/", ""},
      {"/top", "/", "top"},
  };
  ScopedCaller caller(1000, 4242, "editor", "alice");
  int64_t file_id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = c.path;
    // A new id for each case keeps the registrations apart, since a repeated key would return the
    // first record with its first name.
    std::shared_ptr<OpenFileInfo> record = table_.RegisterOpenFile(Key(file_id++), 0, &path, false);
    EXPECT_EQ(record->GetName(), c.name);
    std::shared_ptr<HierarchicalCounter> directory = Directory(c.directory);
    ASSERT_NE(directory, nullptr);
    // Compares node identity and not just the name, so the record must hang below the very node
    // that the table hands out.
    EXPECT_EQ(record->GetParent(), directory);
    EXPECT_EQ(directory->GetName(), c.directory);
    EXPECT_EQ(directory->type(), HierarchicalCounter::Directory);
  }
  // The tree above: process, user, volume.
  std::shared_ptr<HierarchicalCounter> process = Directory("/")->GetParent();
  EXPECT_EQ(process->GetName(), "editor");
  EXPECT_EQ(process->id(), 4242);
  // No analysis has run, so opens are counted on the process during registration itself.
  EXPECT_EQ(process->GetCount(HierarchicalCounter::kOpens), 4);
  EXPECT_EQ(process->GetParent()->GetName(), "alice");
  EXPECT_EQ(process->GetParent()->id(), 1000);
  EXPECT_EQ(process->GetParent()->GetParent(), Volume());
  EXPECT_EQ(Volume()->GetName(), kVolume);
  // The record pointers went out of scope after each round, yet four files still count as open:
  // dropping a pointer does not close a file.
  EXPECT_EQ(Volume()->GetOpenFiles(), 4);
}

TEST_F(OpenFileTableRegistrationTest, DirectoryOfAFileWithoutPath) {
  struct Case {
    std::vector<std::string> components;
    bool complete;
    const char* directory;
  };
  // The last component is the file's own name and is dropped. Empty, "." and ".." components are
  // skipped, so "..", "x", "file" gives "/x/". An incomplete path starts with "..." to show that
  // its beginning is unknown, and with no components at all that prefix is what remains.
  const Case cases[] = {
      {{"a", "b", "file"}, false, ".../a/b/"},
      {{".", "", "file"}, true, "/"},
      {{"..", "x", "file"}, true, "/x/"},
      {{}, false, ".../"},
  };
  table_.SetPathResolver(resolver_.AsResolver());
  ScopedCaller caller(1000, 4242, "editor");
  int64_t file_id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    // The answer has to be in place before the registration that asks for it. Both calls use the
    // same id, as the increment comes with the second one.
    resolver_.Add(kVolume, file_id, ResolvedPath{c.components, c.complete});
    std::shared_ptr<OpenFileInfo> record =
        table_.RegisterOpenFile(Key(file_id++), 0, nullptr, true);
    ASSERT_NE(Directory(c.directory), nullptr);
    EXPECT_EQ(record->GetParent(), Directory(c.directory));
    // The resolver's answer is used for the directory alone. The file stays unnamed, although the
    // last component was available.
    EXPECT_EQ(record->GetName(), "");
  }
  // The four registrations passed true as the last argument, which counts them as creates. They
  // share one process, so any of the directories leads to it.
  EXPECT_EQ(Directory("/")->GetParent()->GetCount(HierarchicalCounter::kCreates), 4);

  // With a known parent directory the resolver is not asked at registration.
  const int calls = resolver_.calls();
  // The parent id 77 already identifies the directory, so its node is keyed by volume and id and
  // left unnamed. The earlier registrations passed 0 and went through the resolver.
  std::shared_ptr<OpenFileInfo> record = table_.RegisterOpenFile(Key(99), 77, nullptr, false);
  EXPECT_EQ(resolver_.calls(), calls);
  EXPECT_EQ(record->GetParent(), Directory(std::string(kVolume) + ":77"));
  EXPECT_FALSE(Directory(std::string(kVolume) + ":77")->HasName());
}

TEST_F(OpenFileTableRegistrationTest, WithoutResolverTheDirectoryIsTheVolumeAndParentId) {
  ScopedCaller caller(1000, 4242, "editor");
  std::shared_ptr<OpenFileInfo> record = table_.RegisterOpenFile(Key(3), 0, nullptr, false);
  // With neither a parent id nor a resolver, the key is still formed from the 0. Files in this
  // situation on the same volume therefore share one unnamed directory.
  EXPECT_EQ(record->GetParent(), Directory(std::string(kVolume) + ":0"));
  EXPECT_EQ(Directory(std::string(kVolume) + ":0")->GetName(), "");
}

TEST_F(OpenFileTableRegistrationTest, UnknownCallersAreNamedSo) {
  // An id of -1 stands for an unknown user or process. These get a fixed name at once, unlike
  // known ids without a name, which the next test covers.
  ScopedCaller caller(-1, -1);
  const std::string path = "/f";
  std::shared_ptr<OpenFileInfo> record = table_.RegisterOpenFile(Key(1), 0, &path, false);
  std::shared_ptr<HierarchicalCounter> process = record->GetParent()->GetParent();
  EXPECT_EQ(process->GetName(), "unknownX");
  EXPECT_EQ(process->GetParent()->GetName(), "unknown");
}

// A known uid or pid without a name is left for the analysis.
TEST_F(OpenFileTableRegistrationTest, KnownIdsWithoutNamesStayUnnamed) {
  ScopedCaller caller(1000, 4242);
  const std::string path = "/f";
  std::shared_ptr<OpenFileInfo> record = table_.RegisterOpenFile(Key(1), 0, &path, false);
  std::shared_ptr<HierarchicalCounter> process = record->GetParent()->GetParent();
  EXPECT_FALSE(process->HasName());
  EXPECT_FALSE(process->GetParent()->HasName());
  // The metric key uses the ids as text, so it can be built while both levels are still unnamed.
  EXPECT_THAT(process->GetMetricKey(), ElementsAre(kVolume, "1000", "4242", "", ""));
}

TEST_F(OpenFileTableRegistrationTest, SecondRegistrationSharesTheRecord) {
  ScopedCaller caller(1000, 4242, "editor");
  const std::string path = "/a/f";
  std::shared_ptr<OpenFileInfo> first = table_.RegisterOpenFile(Key(1), 0, &path, false);
  // The clock moves between the two registrations so that the creation time checked below can be
  // told from that of the second one.
  SetFakeTimeMs(kStartMs + 500);
  const std::string other_path = "/b/g";
  // A different path and the create flag are passed on purpose. Neither may rename the shared
  // record.
  std::shared_ptr<OpenFileInfo> second = table_.RegisterOpenFile(Key(1), 0, &other_path, true);
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->GetName(), "f");
  EXPECT_EQ(second->created_ms().get(), kStartMs);
  // Still open elsewhere: the record stays in its first directory.
  EXPECT_EQ(second->GetParent(), Directory("/a/"));
  // Walks from the file up to the volume. Open counts are kept on each level and count opens, not
  // files, so one file opened twice gives 2 all the way up.
  for (std::shared_ptr<HierarchicalCounter> node = second; node != nullptr;
       node = node->GetParent()) {
    EXPECT_EQ(node->GetOpenFiles(), 2) << node->GetName();
  }
  // The directory node of the second path does exist, otherwise this would dereference null, but
  // no open is charged to it.
  EXPECT_EQ(Directory("/b/")->GetOpenFiles(), 0);

  // Deregistering by key takes back one open per call, on the file and on the levels above it. The
  // record survives the last one and stays in the table, where a later registration could still
  // find it.
  table_.DeregisterOpenFile(Key(1));
  EXPECT_EQ(Volume()->GetOpenFiles(), 1);
  table_.DeregisterOpenFile(Key(1));
  EXPECT_EQ(Volume()->GetOpenFiles(), 0);
  EXPECT_EQ(second->GetOpenFiles(), 0);
  EXPECT_TRUE(table_.files().Get(Key(1), nullptr));
}

TEST_F(OpenFileTableRegistrationTest, ClosedRecordMovesToTheNextOpenersDirectory) {
  const std::string path = "/a/f";
  // Declared outside the blocks so that the record outlives the first caller and can be compared
  // with what the second one gets.
  std::shared_ptr<OpenFileInfo> record;
  {
    ScopedCaller caller(1000, 4242, "editor");
    record = table_.RegisterOpenFile(Key(1), 0, &path, false);
  }
  // With no opens left, the record is free to move. While one remained it would stay in its first
  // directory, as the previous test shows.
  record->Close();
  {
    ScopedCaller caller(2000, 5151, "viewer");
    const std::string other_path = "/b/f";
    EXPECT_EQ(table_.RegisterOpenFile(Key(1), 0, &other_path, false), record);
  }
  // The move changes the whole chain of parents, so the new open is charged to the second caller's
  // process, and the old directory is back at zero.
  EXPECT_EQ(record->GetParent(), Directory("/b/"));
  EXPECT_EQ(record->GetParent()->GetParent()->GetName(), "viewer");
  EXPECT_EQ(Directory("/a/")->GetOpenFiles(), 0);
  EXPECT_EQ(Directory("/b/")->GetOpenFiles(), 1);
}

TEST_F(OpenFileTableRegistrationTest, WithoutContextNothingIsAttributed) {
  const std::string path = "/a/f";
  // No caller is set in this test. The path is ignored, the record has neither parent nor name,
  // and the open is counted on the record alone.
  std::shared_ptr<OpenFileInfo> record = table_.RegisterOpenFile(Key(1), 0, &path, true);
  EXPECT_EQ(record->GetParent(), nullptr);
  EXPECT_EQ(record->GetName(), "");
  EXPECT_EQ(record->GetOpenFiles(), 1);
  EXPECT_EQ(table_.volumes().size(), 0);
  EXPECT_EQ(table_.processes().size(), 0);

  // Metadata operations have no process to count on here, so they must return without creating
  // one.
  table_.RecordStat(kVolume);
  table_.RecordDelete(kVolume);
  table_.RecordReaddir(kVolume);
  EXPECT_EQ(table_.processes().size(), 0);
}

TEST_F(OpenFileTableRegistrationTest, MetadataOperationsCountOnTheCallersProcess) {
  ScopedCaller caller(1000, 4242, "editor");
  SetFakeTimeMs(kStartMs + 10);
  table_.RecordStat(kVolume);
  table_.RecordStat(kVolume);
  table_.RecordDelete(kVolume);
  table_.RecordReaddir(kVolume);
  std::shared_ptr<HierarchicalCounter> process;
  // No file was opened. Recording the operations is enough to create the process node, which is
  // found by volume, uid and pid.
  ASSERT_TRUE(table_.processes().Get({kVolume, 1000, 4242}, &process));
  EXPECT_EQ(process->GetCount(HierarchicalCounter::kStats), 2);
  EXPECT_EQ(process->GetCount(HierarchicalCounter::kDeletes), 1);
  EXPECT_EQ(process->GetCount(HierarchicalCounter::kReaddir), 1);
  // Metadata operations count as access, so they also move the time of last access to the present.
  EXPECT_EQ(process->GetLastAccessMs().get(), kStartMs + 10);
  // The user and volume learn of them through the analysis only.
  EXPECT_EQ(Volume()->GetCount(HierarchicalCounter::kStats), 0);
}

TEST_F(OpenFileTableRegistrationTest, DeregisteringAnUnknownKeyIsLogged) {
  // Must exist before the call, as it collects what is logged from here on. An unknown key is
  // reported and otherwise tolerated.
  LoggedMessages logged;
  table_.DeregisterOpenFile("nowhere:1");
  EXPECT_THAT(logged.Get(), ElementsAre("Deregistering unknown open file nowhere:1"));
}

TEST(OpenFileTableInstanceTest, FallbackBeforeStartAndAfterStop) {
  testing::RecordingTimerExecutor timers;
  // Put in place before Start, and declared before the table so that it is still there when the
  // table is destroyed.
  ScopedDefaultTimer use_timers(&timers);
  OpenFileTableStatusPage* fallback = OpenFileTableStatusPage::GetInstance();
  ASSERT_NE(fallback, nullptr);
  OpenFileTableStatusPage table("/mnt");
  // Constructing a table does not install it. Start does.
  EXPECT_EQ(OpenFileTableStatusPage::GetInstance(), fallback);
  table.Start();
  EXPECT_EQ(OpenFileTableStatusPage::GetInstance(), &table);
  // Stopping the timer and giving up the instance are separate steps: after StopTimer callers
  // still reach this table, and Stop brings the fallback back.
  table.StopTimer();
  EXPECT_EQ(OpenFileTableStatusPage::GetInstance(), &table);
  table.Stop();
  EXPECT_EQ(OpenFileTableStatusPage::GetInstance(), fallback);
  EXPECT_EQ(table.GetUri(), "/oft");
  EXPECT_EQ(table.GetTitle(), "Open File Table");
}

// Nothing analyses the fallback table: a record goes with its last open, so a process that opens
// many files (a gateway) does not keep one record per file it ever opened.
TEST(OpenFileTableInstanceTest, FallbackForgetsAFileWithItsLastOpen) {
  // The fallback is one object shared by the whole process, so this test uses a key of its own and
  // closes what it opens, leaving nothing for later tests.
  OpenFileTableStatusPage* fallback = OpenFileTableStatusPage::GetInstance();
  const std::string key = "fallback-volume:77";
  const std::string path = "/dir/file";
  std::shared_ptr<OpenFileInfo> first = fallback->RegisterOpenFile(key, 0, &path, true);
  std::shared_ptr<OpenFileInfo> second = fallback->RegisterOpenFile(key, 0, &path, false);
  EXPECT_EQ(first, second);
  first->Close();
  // One open remains after the first Close, so the record must still be found. The second Close
  // removes it at once, without an analysis.
  EXPECT_TRUE(fallback->files().Get(key, nullptr));
  second->Close();
  EXPECT_FALSE(fallback->files().Get(key, nullptr));
  // Opened again: a new record, counted from one.
  std::shared_ptr<OpenFileInfo> again = fallback->RegisterOpenFile(key, 0, &path, false);
  // The old record is still held by this test, so its memory cannot be reused and the comparison
  // of addresses is meaningful.
  EXPECT_NE(again, first);
  EXPECT_EQ(again->GetOpenFiles(), 1);
  again->Close();
  EXPECT_FALSE(fallback->files().Get(key, nullptr));
  EXPECT_EQ(first->GetOpenFiles(), 0);
}

TEST(OpenFileTableInstanceDeathTest, StartAndStopOutOfOrderAreFatal) {
  testing::RecordingTimerExecutor timers;
  ScopedDefaultTimer use_timers(&timers);
  // The statement runs in a child process, so the instance installed by the first Start does not
  // leak into the other tests.
  EXPECT_DEATH(
      {
        OpenFileTableStatusPage first;
        OpenFileTableStatusPage second;
        first.Start();
        second.Start();
      },
      "Assertion has failed instance_ == nullptr");
  // A table that was never started may call neither Stop nor StopTimer. Both check that an
  // instance is installed.
  EXPECT_DEATH(OpenFileTableStatusPage().Stop(), "Assertion has failed instance_ != nullptr");
  EXPECT_DEATH(OpenFileTableStatusPage().StopTimer(), "Assertion has failed instance_ != nullptr");
  // Registration copes with an absent caller by skipping the hierarchy. Calling this function
  // directly with a null context is a programming error and ends the process.
  EXPECT_DEATH(
      {
        OpenFileTableStatusPage table;
        table.EstablishHierarchy(nullptr, "vol", steady_ms_t(0));
      },
      "ctx != nullptr: Expected OperationContext");
}

// ---- Naming ----

TEST_F(OpenFileTableRegistrationTest, FilesAndDirectoriesAreNamedThroughTheResolver) {
  // Without a resolver both functions answer with an empty name, the same result as for an id that
  // the resolver does not know.
  EXPECT_EQ(table_.FileDisplayName(Key(5)), "");
  EXPECT_EQ(table_.DirectoryDisplayName(Key(6)), "");
  table_.SetPathResolver(resolver_.AsResolver());
  resolver_.Add(kVolume, 5, ResolvedPath{{"a", "b", "file"}, true});
  resolver_.Add(kVolume, 6, ResolvedPath{{"a", ".", "", "b"}, false});
  // The same id gives different results by kind. As a file it is named by its last component; as a
  // directory it keeps all of them, because here the path leads to the directory itself and not to
  // a file inside it.
  EXPECT_EQ(table_.FileDisplayName(Key(5)), "file");
  EXPECT_EQ(table_.DirectoryDisplayName(Key(5)), "/a/b/file/");
  EXPECT_EQ(table_.DirectoryDisplayName(Key(6)), ".../a/b/");
  // Nothing resolved (as on a closed volume): unnamed.
  EXPECT_EQ(table_.FileDisplayName(Key(7)), "");
  EXPECT_EQ(table_.DirectoryDisplayName(Key(7)), "");
}

class ProcessNamingTest : public OpenFileTableRegistrationTest {
 protected:
  // Combines a real child process's pid with a fixed volume and uid. The names expected in these
  // tests come from the process's program and environment.
  static OpenFileTableStatusPage::ProcessKey KeyOf(pid_t pid) { return {kVolume, 1000, pid}; }

  // The tests below switch a feature flag through static calls, which act on the whole process.
  // This member spans each test from before its first switch until after its body.
  testing::FeatureFlagRestorer flags_;
};

TEST_F(ProcessNamingTest, JobAttributionFromTheProcessEnvironment) {
  FeatureFlag::ApplyFeature("oft-job-id-aggregation");
  struct Case {
    std::vector<std::string> environment;
    const char* name;
  };
  // The job id selects the system, and a job name alone does not: in the third case the SLURM name
  // is passed over and PBS is used. When two ids are present SLURM wins, and the name is not
  // borrowed from PBS, which leaves the empty part in "/slurm:42:/solver". Without any id the
  // plain program name remains.
  const Case cases[] = {
      {{"SLURM_JOB_ID=42", "SLURM_JOB_NAME=sim"}, "/slurm:42:sim/solver"},
      {{"SLURM_JOB_ID=42", "PBS_JOBID=7", "PBS_JOBNAME=x"}, "/slurm:42:/solver"},
      {{"SLURM_JOB_NAME=sim", "PBS_JOBID=7", "PBS_JOBNAME=x"}, "/pbs:7:x/solver"},
      {{"NORVANE_JOB_ID=j1", "NORVANE_JOB_NAME=render"}, "/norvane:j1:render/solver"},
      {{"HOME=/root"}, "solver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A real process, alive until the end of this round, so that its environment can still be read
    // when the name is asked for.
    ChildProcess solver("solver", c.environment);
    EXPECT_EQ(table_.ProcessDisplayName(KeyOf(solver.pid())), c.name);
  }
}

TEST_F(ProcessNamingTest, PlainProgramNameWithoutTheFlag) {
  FeatureFlag::DisableFeature("oft-job-id-aggregation");
  // With the flag off, the job variables are ignored even though they are set. The directory part
  // of the program path is dropped.
  ChildProcess solver("/usr/local/bin/solver", {"SLURM_JOB_ID=42", "SLURM_JOB_NAME=sim"});
  EXPECT_EQ(table_.ProcessDisplayName(KeyOf(solver.pid())), "solver");

  // The counter is global and may already hold a value, so the test checks the difference. Looking
  // up the name has this side effect for updatedb.
  const int64_t updatedb_before = accessByUpdatedb.Get();
  ChildProcess updatedb("updatedb", {});
  EXPECT_EQ(table_.ProcessDisplayName(KeyOf(updatedb.pid())), "updatedb");
  EXPECT_EQ(accessByUpdatedb.Get(), updatedb_before + 1);
}

TEST_F(ProcessNamingTest, GoneProcessIsNamedByItsPid) {
  FeatureFlag::ApplyFeature("oft-job-id-aggregation");
  ChildProcess solver("solver", {"SLURM_JOB_ID=42"});
  // The process ends before the lookup, so neither its program name nor its environment can be
  // read. The pid in decimal is used instead, without a job prefix although the flag is on.
  solver.End();
  EXPECT_EQ(table_.ProcessDisplayName(KeyOf(solver.pid())), std::to_string(solver.pid()));
}

}  // namespace
}  // namespace open_file_table_registration_test
}  // namespace norvane
