// The volume handle against the metadata double of an in-process cluster: construction, start and
// the first configuration refresh, the periodic refresh and its errors, the file-name prefetcher
// rules, and capability renewal (batches, permanent errors, reopen after an invalid signature,
// failed renewals).

#include "client/volume/volume_handle.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/options/global_constant_lookup.h"
#include "client/sync/mutex.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCMANAGEMENT.client.h"
#include "registry/DIRTYPES.pb.h"
#include "test/client/log/logged_messages.h"
#include "test/client/volume/volume_test_parts.h"

namespace norvane::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kMrc = pbrpc::MRCService::kInterfaceId;
constexpr uint32_t kRenew = pbrpc::MRCService::kRenewMultipleCredentialsProcId;
constexpr uint32_t kManagement = mrc::MrcManagement::kInterfaceId;
constexpr uint32_t kConfiguration = mrc::MrcManagement::kGetEffectiveVolumeConfigurationProcId;

std::shared_ptr<pbrpc::VolumeConfiguration> ConfigurationWithRetryMode(pbrpc::RpcRetryMode mode) {
  auto configuration = std::make_shared<pbrpc::VolumeConfiguration>();
  configuration->mutable_io_policy()->set_rpc_retry_mode(mode);
  configuration->mutable_metadata_cache_configuration()->set_cache_ttl_ms(1000);
  configuration->mutable_security_configuration();
  return configuration;
}

std::shared_ptr<pbrpc::VolumeConfiguration> PrefetchConfiguration(const std::string& regex) {
  auto configuration = std::make_shared<pbrpc::VolumeConfiguration>();
  configuration->mutable_prefetch_configuration()->set_file_name_regex(regex);
  configuration->mutable_prefetch_configuration()->set_regex_match_index(1);
  return configuration;
}

class VolumeHandleTest : public VolumeHandleFixture {
 protected:
  int Refreshes() { return metadata_node().CallCount(kManagement, kConfiguration); }

  // The renewal requests the metadata service received, in order.
  std::vector<pbrpc::RenewMultipleCredentialsRequest> RenewRequests() {
    std::vector<pbrpc::RenewMultipleCredentialsRequest> requests;
    for (const RecordedRequest& request : metadata_node().requests()) {
      if (request.interface_id != kMrc || request.proc_id != kRenew) continue;
      requests.emplace_back();
      EXPECT_TRUE(requests.back().ParseFromString(request.message));
    }
    return requests;
  }
  // The next renewals are answered with `response`.
  void ScriptRenewals(const pbrpc::RenewMultipleCredentialsResponse& response, int times = 1) {
    metadata_node().Script(kMrc, kRenew, Response::Success(response), times);
  }
  // A client object of `service_type` for the prefetcher rules (not started).
  std::unique_ptr<ClientImplementation> MakeClient(int32_t service_type) {
    return std::make_unique<ClientImplementation>(cluster_client_->factory(), &options_,
                                                  service_type);
  }
  // Moves the clock past the refresh interval and refreshes, waiting for the answer.
  void Refresh(VolumeHandle* handle) {
    SetFakeTimeMs(GetClock()->GetSteadyCoarseTimeMs() + 60000);
    handle->UpdateEffectiveVolumeConfiguration();
    handle->WaitForRequestsInFlight();
  }
};

TEST_F(VolumeHandleTest, AHandleNotStartedHasNoOperationsAndTouchReturnsThePreviousTime) {
  std::shared_ptr<VolumeHandle> handle = MakeHandle();
  EXPECT_EQ(handle->GetLastAccessTime(), 0);
  EXPECT_EQ(handle->Touch(), 0);
  SetFakeTimeMs(kStartMs + 5);
  EXPECT_EQ(handle->Touch(), kStartMs);
  SetFakeTimeMs(kStartMs + 9);
  EXPECT_EQ(handle->GetInodeOperations(), nullptr);
  EXPECT_EQ(handle->GetLastAccessTime(), kStartMs + 9);
  EXPECT_EQ(handle->GetRpcRetryMode(), kRpcRetryUndefined);
  EXPECT_EQ(Refreshes(), 0);
}

TEST_F(VolumeHandleTest, StartWaitsForTheFirstRefreshAndAppliesIt) {
  metadata().SetConfiguration(ConfigurationWithRetryMode(pbrpc::RETRY_INTERACTIVE));
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  EXPECT_EQ(Refreshes(), 1);
  EXPECT_EQ(handle->GetRpcRetryMode(), kRpcRetryInteractive);
  std::shared_ptr<FakeInodeOperations> operations = parts_.LastOperations();
  ASSERT_NE(operations, nullptr);
  EXPECT_EQ(operations->cache_configurations.load(), 1);
  EXPECT_EQ(operations->security_configurations.load(), 1);
  EXPECT_EQ(parts_.volume_names, std::vector<std::string>{"vol"});
  EXPECT_EQ(handle->GetInodeOperations(), operations);
  EXPECT_EQ(handle->GetLastAccessTime(), kStartMs);

  const auto scheduled = timers_.Get("VolumeHandle::ExecutePeriodicRenews");
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_NEAR(scheduled[0].delay_ms, 60000, 25);
  EXPECT_TRUE(scheduled[0].timer->non_blocking());

  // The retry mode changes with a later refresh; a refresh within 60 s is skipped.
  metadata().SetConfiguration(ConfigurationWithRetryMode(pbrpc::RETRY_NEVER));
  SetFakeTimeMs(kStartMs + 59999);
  handle->ExecutePeriodicRenews();
  handle->WaitForRequestsInFlight();
  EXPECT_EQ(Refreshes(), 1);
  SetFakeTimeMs(kStartMs + 60000);
  handle->ExecutePeriodicRenews();
  handle->WaitForRequestsInFlight();
  EXPECT_EQ(Refreshes(), 2);
  EXPECT_EQ(handle->GetRpcRetryMode(), kRpcRetryOnlyRedirect);
}

TEST_F(VolumeHandleTest, AnInvalidSecondStartOrGlobalFileIdIsRefused) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(handle->Start("vol", parts_.Factories()),
               std::string("Volume already started ") + kVolumeUuid);
  // Ids come from the metadata service: a bad one fails the open, not the process.
  try {
    handle->GetFileInfoOrCreate("no-colon", file_id_t(1), nullptr, false, "f", false, nullptr,
                                false, false, false);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EIO);
  }
  EXPECT_EQ(handle->open_file_count(), 0);
}

TEST_F(VolumeHandleTest, AVolumeThatIsGoneStopsItsPeriodicTaskWithoutALogLine) {
  metadata_node().Script(kManagement, kConfiguration, Response::Error(pbrpc::ENTITY_NOT_FOUND));
  LoggedMessages logged;
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  EXPECT_TRUE(handle->IsVolumeDeleted());
  EXPECT_EQ(handle->GetRpcRetryMode(), kRpcRetryUndefined);
  for (const std::string& line : logged.Get()) {
    EXPECT_THAT(line, Not(HasSubstr("Failed to update effective volume configuration")));
  }
  std::shared_ptr<RegisteredTimer> timer = timers_.Find("VolumeHandle::ExecutePeriodicRenews");
  ASSERT_NE(timer, nullptr);
  const int64_t due = timer->GetDueTimeMs();
  SetFakeTimeMs(kStartMs + 120000);
  std::shared_ptr<FileInfo> record = Open(handle.get(), 5);
  handle->ExecutePeriodicRenews();
  handle->WaitForRequestsInFlight();
  EXPECT_EQ(timer->GetDueTimeMs(), due);  // not re-armed
  EXPECT_EQ(Refreshes(), 1);
  EXPECT_TRUE(RenewRequests().empty());
}

TEST_F(VolumeHandleTest, AFailedRefreshIsLoggedAndSentAgainByTheNextRun) {
  metadata().SetConfiguration(ConfigurationWithRetryMode(pbrpc::RETRY_INTERACTIVE));
  metadata_node().Script(kManagement, kConfiguration,
                         Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "busy"));
  LoggedMessages logged;
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  EXPECT_THAT(logged.GetWithLevels(),
              Contains(std::string("W Failed to update effective volume configuration for "
                                   "volume ") +
                       kVolumeUuid + ": busy"));
  EXPECT_EQ(handle->GetRpcRetryMode(), kRpcRetryUndefined);
  EXPECT_FALSE(handle->IsVolumeDeleted());
  std::shared_ptr<RegisteredTimer> timer = timers_.Find("VolumeHandle::ExecutePeriodicRenews");
  SetFakeTimeMs(kStartMs + 1000);
  handle->ExecutePeriodicRenews();
  handle->WaitForRequestsInFlight();
  EXPECT_EQ(Refreshes(), 2);
  EXPECT_EQ(handle->GetRpcRetryMode(), kRpcRetryInteractive);
  EXPECT_GT(timer->GetDueTimeMs(), kStartMs + 1000);  // re-armed
}

TEST_F(VolumeHandleTest, ThePrefetcherFollowsTheConfigurationForItsServiceTypes) {
  std::unique_ptr<ClientImplementation> nfs = MakeClient(dir::NFS_PROXY);
  metadata().SetConfiguration(PrefetchConfiguration("img_(\\d+)\\.png"));
  std::shared_ptr<VolumeHandle> handle = StartHandle(nfs.get());
  ASSERT_TRUE(handle->HasPrefetchEngine());
  ASSERT_EQ(parts_.engines.size(), 1u);

  // An existing engine takes new configurations, also with pre-open disabled.
  ASSERT_TRUE(SetGlobalConstantFromString("disable_file_pre_open", "true"));
  metadata().SetConfiguration(PrefetchConfiguration("x_(\\d+)"));
  Refresh(handle.get());
  EXPECT_EQ(parts_.engines[0]->updates.load(), 1);

  // An empty regular expression removes the engine; pre-open disabled makes no new one.
  metadata().SetConfiguration(PrefetchConfiguration(""));
  Refresh(handle.get());
  EXPECT_FALSE(handle->HasPrefetchEngine());
  metadata().SetConfiguration(PrefetchConfiguration("x_(\\d+)"));
  Refresh(handle.get());
  EXPECT_FALSE(handle->HasPrefetchEngine());
  ASSERT_TRUE(SetGlobalConstantFromString("disable_file_pre_open", "false"));

  // A regular expression that cannot be used disables the prefetcher.
  LoggedMessages logged;
  metadata().SetConfiguration(PrefetchConfiguration("("));
  Refresh(handle.get());
  EXPECT_FALSE(handle->HasPrefetchEngine());
  EXPECT_THAT(logged.GetWithLevels(),
              Contains("W File prefetching disabled because of an invalid regular expression in "
                       "the volume configuration ('(')"));

  // Other service types neither create, change nor remove an engine.
  std::unique_ptr<ClientImplementation> other = MakeClient(dir::METADATA_SERVICE);
  metadata().SetConfiguration(PrefetchConfiguration("img_(\\d+)\\.png"));
  std::shared_ptr<VolumeHandle> other_handle = StartHandle(other.get());
  EXPECT_FALSE(other_handle->HasPrefetchEngine());
}

TEST_F(VolumeHandleTest, RenewalsGoOutInBatchesOfAThousandInListOrder) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  handle->ExecutePeriodicCredentialsRenewal();
  handle->WaitForRequestsInFlight();
  EXPECT_TRUE(RenewRequests().empty());  // nothing open, nothing sent

  ScriptRenewals(pbrpc::RenewMultipleCredentialsResponse(), 0);
  std::vector<std::shared_ptr<FileInfo>> records;
  for (int64_t id = 1; id <= 2500; ++id) {
    records.push_back(Open(handle.get(), id, /*no_atime=*/id == 1500));
  }
  records[9].reset();  // closed: dropped from the list by the walk
  EXPECT_EQ(handle->open_files_list_size(), 2500u);
  handle->ExecutePeriodicCredentialsRenewal();
  handle->WaitForRequestsInFlight();
  EXPECT_EQ(handle->open_files_list_size(), 2499u);

  const std::vector<pbrpc::RenewMultipleCredentialsRequest> requests = RenewRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].file_access_capability_size(), 1000);
  EXPECT_EQ(requests[1].file_access_capability_size(), 1000);
  EXPECT_EQ(requests[2].file_access_capability_size(), 499);
  EXPECT_EQ(requests[0].file_access_capability(0).global_file_id(), GlobalId(1));
  EXPECT_EQ(requests[0].file_access_capability(9).global_file_id(), GlobalId(11));
  EXPECT_EQ(requests[1].file_access_capability(0).global_file_id(), GlobalId(1002));
  EXPECT_EQ(requests[2].file_access_capability(498).global_file_id(), GlobalId(2500));
  // One no-atime file marks its whole batch, and only that one.
  EXPECT_FALSE(requests[0].no_atime_update());
  EXPECT_TRUE(requests[1].no_atime_update());
  EXPECT_FALSE(requests[2].no_atime_update());
  EXPECT_EQ(AsFake(records[0])->size_pushes.load(), 1);
}

// A CLOSE lets go of a file while the periodic renewal has it: the renewal's reference is the
// record's last, and the record's close waits for the cluster (its size report, its locks, the
// deletion of an unlinked file's data). The renewal lets go of it with no mutex held (it held the
// open-files mutex, which every open of a new file waits for) and not on its own thread (the
// volume's non-blocking timer, whose later runs would wait behind the close); the file is still
// renewed in that run.
TEST_F(VolumeHandleTest, ARecordThatTheRenewalHoldsLastClosesWithoutAMutexOffTheRenewalsThread) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  ScriptRenewals(pbrpc::RenewMultipleCredentialsResponse());
  std::shared_ptr<FileInfo> record = Open(handle.get(), 42);
  FakeFileInfo* fake = AsFake(record);
  std::atomic<int32_t> held_at_close{-1};
  std::atomic<std::thread::id> close_thread;
  // The CLOSE, meanwhile: the test's reference is the last one besides the renewal's.
  fake->on_size_push = [&record] { record.reset(); };
  fake->on_close = [&] {
    held_at_close = HeldMutexCount();
    close_thread = std::this_thread::get_id();
  };
  handle->ExecutePeriodicCredentialsRenewal();
  handle->WaitForRequestsInFlight();
  EXPECT_EQ(held_at_close.load(), 0);
  EXPECT_NE(close_thread.load(), std::this_thread::get_id());
  const std::vector<pbrpc::RenewMultipleCredentialsRequest> requests = RenewRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].file_access_capability(0).global_file_id(), GlobalId(42));
}

// The size push of a renewal waits (for the metadata service) while the renewals go on: they
// queue no push of their own, each holding every open record (which kept records closed meanwhile
// open for as many periods as pushes piled up, and the pool's threads with them); their records
// join the push in flight, each once, and a record let go of meanwhile closes once the push has
// sent its size, on the push's thread.
TEST_F(VolumeHandleTest, RenewalsWhileASizePushWaitsJoinItInsteadOfQueueingPushesOfTheirOwn) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  ScriptRenewals(pbrpc::RenewMultipleCredentialsResponse(), 0);
  std::shared_ptr<FileInfo> waiting = Open(handle.get(), 42);
  std::shared_ptr<FileInfo> closed = Open(handle.get(), 43);
  ArrivalGate gate;
  AsFake(waiting)->on_size_push = [&gate] { gate.Pass(); };
  std::atomic<int> pushes_at_close{-1};
  std::atomic<std::thread::id> close_thread;
  FakeFileInfo* closed_fake = AsFake(closed);
  closed_fake->on_close = [&] {
    pushes_at_close = closed_fake->size_pushes.load();
    close_thread = std::this_thread::get_id();
  };
  handle->ExecutePeriodicCredentialsRenewal();
  gate.WaitForArrivals(1);
  for (int period = 0; period < 3; ++period) handle->ExecutePeriodicCredentialsRenewal();
  closed.reset();
  gate.Open();
  handle->WaitForRequestsInFlight();
  // The first push, and one for the three renewals that came while it waited.
  EXPECT_EQ(AsFake(waiting)->size_pushes.load(), 2);
  EXPECT_EQ(pushes_at_close.load(), 2);
  EXPECT_NE(close_thread.load(), std::this_thread::get_id());
  EXPECT_EQ(handle->MaybeGetFileInfo(file_id_t(43), false), nullptr);
}

TEST_F(VolumeHandleTest, PermanentRenewalErrorsExcludeTheFileOrReopenIt) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  std::shared_ptr<FileInfo> deleted = Open(handle.get(), 41);
  std::shared_ptr<FileInfo> resigned = Open(handle.get(), 42);
  pbrpc::RenewMultipleCredentialsResponse response;
  pbrpc::RenewedCredentials* gone = response.add_renewed_credentials();
  gone->set_file_id(GlobalId(41));
  gone->set_permanent_error(pbrpc::DELETED_FILE);
  pbrpc::RenewedCredentials* invalid = response.add_renewed_credentials();
  invalid->set_file_id(GlobalId(42));
  invalid->set_permanent_error(pbrpc::INVALID_SIGNATURE);
  response.add_renewed_credentials();  // no file id
  ScriptRenewals(response);

  const int64_t reopens = MetricValueOf("/file/reopen_invalid_signature");
  LoggedMessages logged;
  handle->ExecutePeriodicCredentialsRenewal();
  handle->WaitForRequestsInFlight();

  const std::vector<std::string> lines = logged.GetWithLevels();
  EXPECT_THAT(lines, Contains("W Credentials renew of " + GlobalId(41) +
                              " failed with permanent error DELETED_FILE"));
  EXPECT_THAT(lines, Contains(HasSubstr("W Credentials renew of " + GlobalId(42) +
                                        " failed with invalid signature. Trying to reopen the "
                                        "file. ")));
  EXPECT_THAT(lines, Contains("E Received invalid file ID with capability update."));
  EXPECT_EQ(AsFake(deleted)->permanent_error.load(), pbrpc::DELETED_FILE);
  EXPECT_EQ(AsFake(resigned)->permanent_error.load(), 0);
  EXPECT_EQ(AsFake(resigned)->reconfigured.load(), 1);
  EXPECT_EQ(MetricValueOf("/file/reopen_invalid_signature"), reopens + 1);

  // The reopen carries exactly the volume, the file and the snapshot of the last open.
  std::shared_ptr<FakeInodeOperations> operations = parts_.LastOperations();
  ASSERT_EQ(operations->reopen_requests.size(), 1u);
  pbrpc::CreateOrOpenRequest expected;
  expected.set_volume_uuid(kVolumeUuid);
  expected.set_open_file_id(42);
  expected.set_snapshot_version(7);
  EXPECT_EQ(operations->reopen_requests[0].SerializeAsString(), expected.SerializeAsString());
  EXPECT_EQ(operations->reopen_users[0], "alice");

  // The excluded file is left out of later batches; the reopened one is not.
  ScriptRenewals(pbrpc::RenewMultipleCredentialsResponse());
  handle->ExecutePeriodicCredentialsRenewal();
  handle->WaitForRequestsInFlight();
  const std::vector<pbrpc::RenewMultipleCredentialsRequest> requests = RenewRequests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(requests[1].file_access_capability_size(), 1);
  EXPECT_EQ(requests[1].file_access_capability(0).global_file_id(), GlobalId(42));
}

TEST_F(VolumeHandleTest, ARefusedReopenIsCountedAndTheFileKeepsItsCapability) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  parts_.LastOperations()->refuse_reopen = true;
  std::shared_ptr<FileInfo> record = Open(handle.get(), 42);
  pbrpc::RenewMultipleCredentialsResponse response;
  response.add_renewed_credentials()->set_file_id(GlobalId(42));
  response.mutable_renewed_credentials(0)->set_permanent_error(pbrpc::INVALID_SIGNATURE);
  ScriptRenewals(response);
  const int64_t failures = MetricValueOf("/file/reopen_invalid_signature_failures");
  LoggedMessages logged;
  handle->ExecutePeriodicCredentialsRenewal();
  handle->WaitForRequestsInFlight();
  EXPECT_EQ(MetricValueOf("/file/reopen_invalid_signature_failures"), failures + 1);
  EXPECT_THAT(logged.GetWithLevels(),
              Contains(HasSubstr("W current user: alice cannot reopen the file " + GlobalId(42) +
                                 " Please open the file again with a valid username (or root) "
                                 "to resume current file operations: ")));
  EXPECT_EQ(AsFake(record)->reconfigured.load(), 0);
}

TEST_F(VolumeHandleTest, RenewedCapabilitiesReachTheirFilesAndFailuresEndTheRenewal) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  std::shared_ptr<FileInfo> record = Open(handle.get(), 42);

  // A single renewal: always no-atime; the holder's counted renewal ends with the answer.
  pbrpc::RenewMultipleCredentialsResponse response;
  pbrpc::RenewedCredentials* renewed = response.add_renewed_credentials();
  renewed->set_file_id(GlobalId(42));
  renewed->mutable_file_access_capability()->set_global_file_id(GlobalId(42));
  renewed->mutable_file_access_capability()->set_global_expiration_timestamp_ms(99);
  ScriptRenewals(response);
  handle->RenewFileCredentials(record->GetFileAccessCapability(), RenewalToken{11});
  handle->WaitForRequestsInFlight();
  EXPECT_TRUE(RenewRequests().at(0).no_atime_update());
  EXPECT_EQ(AsFake(record)->updates.load(), 1);
  EXPECT_EQ(AsFake(record)->finished_renewals.load(), 1);
  EXPECT_EQ(AsFake(record)->last_renewal.load(), RenewalToken{11}) << "the end names its renewal";
  EXPECT_EQ(record->GetFileAccessCapability().global_expiration_timestamp_ms(), 99);

  // A failed single renewal with ENTITY_NOT_FOUND fails the file's I/O, not the volume.
  metadata_node().Script(kMrc, kRenew, Response::Error(pbrpc::ENTITY_NOT_FOUND, "no volume"));
  LoggedMessages logged;
  handle->RenewFileCredentials(record->GetFileAccessCapability(), RenewalToken{12});
  handle->WaitForRequestsInFlight();
  EXPECT_THAT(logged.GetWithLevels(),
              Contains(HasSubstr("E Renewing file access capabilities failed. Error: ")));
  EXPECT_TRUE(AsFake(record)->volume_deleted.load());
  EXPECT_EQ(AsFake(record)->finished_renewals.load(), 2);
  EXPECT_EQ(AsFake(record)->last_renewal.load(), RenewalToken{12});
  EXPECT_FALSE(handle->IsVolumeDeleted());

  // A batch failure does not end a counted renewal.
  metadata_node().Script(kMrc, kRenew, Response::Error(pbrpc::INTERNAL_SERVER_ERROR, "busy"));
  handle->ExecutePeriodicCredentialsRenewal();
  handle->WaitForRequestsInFlight();
  EXPECT_EQ(AsFake(record)->finished_renewals.load(), 2);
}

// A renewal's answer comes from the metadata service: each file the renewal asked for takes one
// answer at most, answers for files it did not ask for go nowhere, and a counted renewal of a
// file ends exactly once whatever the answer holds (an answer meant for another file would end
// that file's renewal, which it never started, and one without the file would hold it for ever).
TEST_F(VolumeHandleTest, EachAskedFileEndsItsRenewalOnceWhateverTheAnswerHolds) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  std::shared_ptr<FileInfo> asked = Open(handle.get(), 42);
  std::shared_ptr<FileInfo> other = Open(handle.get(), 43);
  const std::string refused = "E Refusing renewed credentials of ";
  const struct {
    const char* name;
    std::vector<int64_t> answered;  // the file ids of the answer's entries, in order
    int updates;                    // what the asked file takes
    std::string logged;
  } cases[] = {
      {"answered", {42}, 1, ""},
      {"another open file", {43}, 0,
       refused + GlobalId(43) + ": the renewal did not ask for that file"},
      {"a file not open", {99, 42}, 1,
       refused + GlobalId(99) + ": the renewal did not ask for that file"},
      {"twice", {42, 42}, 1, refused + GlobalId(42) + ": the file was answered already"},
      {"not at all", {}, 0,
       "W The renewal of the capability of " + GlobalId(42) + " was not answered for that file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pbrpc::RenewMultipleCredentialsResponse response;
    for (const int64_t id : c.answered) {
      pbrpc::RenewedCredentials* renewed = response.add_renewed_credentials();
      renewed->set_file_id(GlobalId(id));
      renewed->mutable_file_access_capability()->set_global_file_id(GlobalId(id));
    }
    ScriptRenewals(response);
    const int updates = AsFake(asked)->updates.load();
    const int finished = AsFake(asked)->finished_renewals.load();
    LoggedMessages logged;
    handle->RenewFileCredentials(asked->GetFileAccessCapability(), RenewalToken{42});
    handle->WaitForRequestsInFlight();
    EXPECT_EQ(AsFake(asked)->updates.load(), updates + c.updates);
    EXPECT_EQ(AsFake(asked)->finished_renewals.load(), finished + 1);
    EXPECT_EQ(AsFake(other)->updates.load(), 0);
    EXPECT_EQ(AsFake(other)->finished_renewals.load(), 0);
    if (!c.logged.empty()) EXPECT_THAT(logged.GetWithLevels(), Contains(c.logged));
  }
}

TEST_F(VolumeHandleTest, AVolumeClosesOnlyWhenNothingIsOpenOrHeld) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  std::shared_ptr<FileInfo> record = Open(handle.get(), 3);
  EXPECT_FALSE(handle->TryCloseIfUnused());
  record.reset();
  // The closed record's entry stays in the list until a walk drops it.
  EXPECT_FALSE(handle->TryCloseIfUnused());
  handle->ExecutePeriodicCredentialsRenewal();
  std::shared_ptr<InodeOperations> held = handle->GetInodeOperations();
  EXPECT_FALSE(handle->TryCloseIfUnused());
  held.reset();
  FakeInodeOperations* operations = parts_.LastOperations().get();
  operations->operations_in_flight = true;
  EXPECT_FALSE(handle->TryCloseIfUnused());
  operations->operations_in_flight = false;
  EXPECT_TRUE(handle->TryCloseIfUnused());
  EXPECT_TRUE(timers_.Find("VolumeHandle::ExecutePeriodicRenews")->IsUnscheduled());
}

TEST_F(VolumeHandleTest, ClosingAnUnusedVolumeWaitsOutAPeriodicRunInProgress) {
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  RegisteredTimer* timer = timers_.Find("VolumeHandle::ExecutePeriodicRenews").get();
  std::thread periodic_run;
  bool started = false;
  // While the close looks at the volume, the periodic run begins: it holds its timer and wants
  // the open-files list.
  parts_.LastOperations()->on_in_flight_check = [&] {
    if (started) return;
    started = true;
    periodic_run = std::thread([timer] { RunTimerNow(timer); });
    while (!timer->IsUnscheduled()) std::this_thread::yield();
  };
  EXPECT_TRUE(handle->TryCloseIfUnused());
  periodic_run.join();
  EXPECT_TRUE(timer->IsUnscheduled());
}

TEST_F(VolumeHandleTest, AVolumeWithoutOperationsFactoryStartsWithoutOperations) {
  std::shared_ptr<VolumeHandle> handle = MakeHandle();
  handle->Start("vol", VolumeFactories());
  EXPECT_EQ(handle->GetInodeOperations(), nullptr);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(handle->Start("vol", VolumeFactories()), "Volume already started ");
  EXPECT_TRUE(handle->TryCloseIfUnused());
}

// The same paths over real sockets: the handle's channels resolve "volume:<uuid>" through the
// registry.
class VolumeHandleWireTest : public VolumeHandleTest {
 protected:
  Hosting hosting() const override { return Hosting::kWire; }
};

TEST_F(VolumeHandleWireTest, StartRefreshesAndRenewalsTravelOverTheWire) {
  metadata().SetConfiguration(ConfigurationWithRetryMode(pbrpc::RETRY_FOREVER_UNLESS_FULL));
  std::shared_ptr<VolumeHandle> handle = StartHandle();
  EXPECT_EQ(handle->GetRpcRetryMode(), kRpcRetryForeverUnlessFull);

  std::shared_ptr<FileInfo> record = Open(handle.get(), 42);
  pbrpc::RenewMultipleCredentialsResponse response;
  pbrpc::RenewedCredentials* renewed = response.add_renewed_credentials();
  renewed->set_file_id(GlobalId(42));
  renewed->mutable_file_access_capability()->set_global_file_id(GlobalId(42));
  renewed->mutable_file_access_capability()->set_global_expiration_timestamp_ms(77);
  ScriptRenewals(response);
  handle->ExecutePeriodicCredentialsRenewal();
  handle->WaitForRequestsInFlight();
  ASSERT_EQ(RenewRequests().size(), 1u);
  EXPECT_EQ(record->GetFileAccessCapability().global_expiration_timestamp_ms(), 77);
  EXPECT_EQ(AsFake(record)->finished_renewals.load(), 0);  // a batch renewal is not counted
}

}  // namespace
}  // namespace norvane::testing
