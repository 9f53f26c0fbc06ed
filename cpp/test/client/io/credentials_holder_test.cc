#include "client/io/credentials_holder.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/io/storage_io_settings.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "test/client/log/logged_messages.h"
#include "test/client/rpc/health/endpoint_test_support.h"

namespace norvane {
namespace {

using pbrpc::FileAccessCapability;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int64_t kNow = 1700000000000;
constexpr char kFileId[] = "volume-uuid:42";
constexpr char kSignature[] = "sig-bytes-never-logged";

FileAccessCapability Capability(int64_t expiration_ms, FileAccessCapability::Mode mode,
                                std::vector<int64_t> devices = {11, 12, 13, 14, 15, 16}) {
  FileAccessCapability capability;
  capability.set_global_file_id(kFileId);
  capability.set_global_expiration_timestamp_ms(expiration_ms);
  capability.set_access_mode(mode);
  capability.set_signature(kSignature);
  for (int64_t device : devices) capability.add_allowed_device_id(device);
  return capability;
}

// Layout `version` with one segment at 0 of two stripes: replica sets (v7: 11,12,13) and
// (v6: 14,15,16).
pbrpc::FileLayout Layout(int64_t version) {
  pbrpc::FileLayout layout;
  layout.set_version(version);
  pbrpc::Segment* segment = layout.add_segment();
  segment->set_start_offset(0);
  pbrpc::ReplicaSet* first = segment->add_stripe();
  first->set_version(7);
  for (int64_t device : {11, 12, 13}) first->add_device_id(device);
  pbrpc::ReplicaSet* second = segment->add_stripe();
  second->set_version(6);
  for (int64_t device : {14, 15, 16}) second->add_device_id(device);
  return layout;
}

pbrpc::FileStorageDescriptor Descriptor(const FileAccessCapability& capability,
                                        const pbrpc::FileLayout& layout) {
  pbrpc::FileStorageDescriptor descriptor;
  *descriptor.mutable_access_capability() = capability;
  *descriptor.mutable_file_layout() = layout;
  return descriptor;
}

bool AnyContains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class CredentialsHolderTest : public ::testing::Test {
 protected:
  CredentialsHolderTest()
      : holder_(std::make_unique<CredentialsHolder>(
            [this](const FileAccessCapability& capability, RenewalToken renewal) {
              Trigger(capability, renewal);
            })) {}

  ~CredentialsHolderTest() override {
    for (std::thread& thread : renewals_) thread.join();
  }

  // The renewal service: answers every triggered renewal on another thread, with the capability
  // one hour later, or fails it.
  void Trigger(const FileAccessCapability& capability, RenewalToken renewal) {
    triggered_.push_back(capability);
    tokens_.push_back(renewal);
    if (!answer_renewals_) return;
    renewals_.emplace_back([this, capability, renewal] {
      FileAccessCapability renewed = capability;
      renewed.set_global_expiration_timestamp_ms(kNow + 3600000);
      holder_->ApplyRenewal(renewed, renewal_layout_, renewal);
    });
  }
  // The token of the last renewal the holder started.
  RenewalToken LastRenewal() const { return tokens_.empty() ? kNoRenewal : tokens_.back(); }

  testing::FakeGlobalClock clock_{kNow};
  std::unique_ptr<CredentialsHolder> holder_;
  std::vector<FileAccessCapability> triggered_;
  std::vector<RenewalToken> tokens_;
  std::vector<std::thread> renewals_;
  bool answer_renewals_ = true;
  pbrpc::FileLayout renewal_layout_ = Layout(1);
};

TEST_F(CredentialsHolderTest, UpdateCredentialsRenewsWhatExpiresWithinAMinute) {
  holder_->UpdateCredentials(
      Descriptor(Capability(kNow + 60000, FileAccessCapability::READ_WRITE), Layout(1)));
  EXPECT_TRUE(triggered_.empty());

  holder_->UpdateCredentials(
      Descriptor(Capability(kNow + 59999, FileAccessCapability::READ_WRITE), Layout(1)));
  ASSERT_EQ(triggered_.size(), 1u);
  // UpdateCredentials returned only after the renewal had arrived.
  FileAccessCapability current;
  holder_->GetFileAccessCapability(&current);
  EXPECT_EQ(current.global_expiration_timestamp_ms(), kNow + 3600000);
}

TEST_F(CredentialsHolderTest, CapabilityUpdatesNeverCutToReadOnly) {
  holder_->UpdateCredentials(
      Descriptor(Capability(kNow + 600000, FileAccessCapability::READ_WRITE), Layout(1)));
  holder_->ApplyRenewal(Capability(kNow + 700000, FileAccessCapability::READ_ONLY), Layout(1),
                        kNoRenewal);
  EXPECT_EQ(holder_->GetAccessMode(), FileAccessCapability::READ_WRITE);

  // Not later: dropped silently.
  holder_->ApplyRenewal(Capability(kNow + 600000, FileAccessCapability::READ_ONLY_FROZEN),
                        Layout(1), kNoRenewal);
  EXPECT_EQ(holder_->GetAccessMode(), FileAccessCapability::READ_WRITE);

  holder_->ApplyRenewal(Capability(kNow + 700000, FileAccessCapability::READ_ONLY_FROZEN),
                        Layout(1), kNoRenewal);
  EXPECT_EQ(holder_->GetAccessMode(), FileAccessCapability::READ_ONLY_FROZEN);
}

TEST_F(CredentialsHolderTest, IncompleteUpdatesAreDroppedCountedAndLoggedWithoutSignature) {
  holder_->UpdateCredentials(
      Descriptor(Capability(kNow + 600000, FileAccessCapability::READ_WRITE), Layout(1)));
  const int64_t dropped = clientFileDroppedInvalidCapabilty.Get();
  testing::LoggedMessages logged;
  // Forced by a newer layout, still dropped.
  holder_->ApplyRenewal(Capability(kNow + 700000, FileAccessCapability::READ_WRITE, {}), Layout(2),
                        kNoRenewal);
  EXPECT_EQ(clientFileDroppedInvalidCapabilty.Get(), dropped + 1);
  FileAccessCapability current;
  holder_->GetFileAccessCapability(&current);
  EXPECT_EQ(current.global_expiration_timestamp_ms(), kNow + 600000);
  EXPECT_TRUE(AnyContains(logged.Get(), "Ignoring incomplete file access capability update: "));
  EXPECT_FALSE(AnyContains(logged.Get(), kSignature));
}

TEST_F(CredentialsHolderTest, MismatchOfCapabilityAndLayoutIsLoggedWithoutSignature) {
  holder_->UpdateCredentials(
      Descriptor(Capability(kNow + 600000, FileAccessCapability::READ_WRITE), Layout(1)));
  testing::LoggedMessages logged;
  holder_->ApplyRenewal(Capability(kNow + 700000, FileAccessCapability::READ_WRITE, {11, 12}),
                        Layout(2), kNoRenewal);
  EXPECT_TRUE(AnyContains(logged.Get(), "File access capability and layout do not match for " +
                                            std::string(kFileId) + ". Stored layout: "));
  EXPECT_FALSE(AnyContains(logged.Get(), kSignature));
}

TEST_F(CredentialsHolderTest, OneRenewalAtATimeForStorageErrors) {
  answer_renewals_ = false;
  holder_->UpdateCredentials(
      Descriptor(Capability(kNow + 600000, FileAccessCapability::READ_WRITE), Layout(1)));
  testing::LoggedMessages logged;
  holder_->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 1, 6);
  holder_->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 0, 7);
  EXPECT_EQ(triggered_.size(), 1u);
  EXPECT_TRUE(AnyContains(logged.Get(),
                          "Not triggering renewal as renew is already in flight. start_offset 0 "
                          "stripe 0"));
  holder_->FinishRenewal(LastRenewal());

  // An error for an older replica set than the holder's triggers nothing.
  holder_->TriggerRenewal(pbrpc::REPLICA_SET_OUTDATED, 0, 0, 5);
  EXPECT_EQ(triggered_.size(), 1u);
  EXPECT_TRUE(AnyContains(logged.Get(), "Outdated replica set version 5 does not match local one"));
}

// A request a service refused for its capability or replica set goes again as soon as the renewal
// it started or joined has ended (its RetryNow runs once), instead of after its retry delay; when
// the holder has a newer replica set already, at once.
TEST_F(CredentialsHolderTest, ARefusedRequestGoesAgainOnceItsRenewalHasEnded) {
  answer_renewals_ = false;
  holder_->UpdateCredentials(
      Descriptor(Capability(kNow + 600000, FileAccessCapability::READ_WRITE), Layout(1)));
  int first = 0;
  int second = 0;
  holder_->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 1, 6, [&] { ++first; });
  holder_->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 0, 7, [&] { ++second; });
  ASSERT_EQ(triggered_.size(), 1u);
  EXPECT_EQ(first + second, 0) << "not before the renewal has answered";
  holder_->ApplyRenewal(Capability(kNow + 700000, FileAccessCapability::READ_WRITE), Layout(1),
                        LastRenewal());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  // Once per renewal: the next one runs only the requests that wait for it.
  holder_->RenewRefusedCapability([&] { ++first; });
  ASSERT_EQ(triggered_.size(), 2u);
  holder_->FinishRenewal(LastRenewal());
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);
  // The request used an older replica set than the holder's: no renewal, it goes again at once.
  holder_->TriggerRenewal(pbrpc::REPLICA_SET_OUTDATED, 0, 0, 5, [&] { ++second; });
  EXPECT_EQ(triggered_.size(), 2u);
  EXPECT_EQ(second, 2);
}

// The holder judges locally only whether a capability is due for renewal, on the monotonic
// clock: the lifetime the global time left a capability when it arrived. A later jump of the
// global time (the cluster's clock moved, this machine's wall clock was set) makes no capability
// look expired or unexpired.
TEST_F(CredentialsHolderTest, AClockJumpMovesNoCapabilitysExpiry) {
  struct FakeMonotonicClock {
    FakeMonotonicClock() { UseFakeClock(); }
    ~FakeMonotonicClock() { UseRealClock(); }
  } monotonic;
  SetFakeTimeMs(5000000);
  holder_->UpdateCredentials(
      Descriptor(Capability(kNow + 600000, FileAccessCapability::READ_WRITE), Layout(1)));
  EXPECT_EQ(holder_->CapabilityLifetimeLeftMs(), 600000);
  clock_.Set(kNow + 660000);
  EXPECT_EQ(holder_->CapabilityLifetimeLeftMs(), 600000);
  clock_.Set(kNow - 3600000);
  EXPECT_EQ(holder_->CapabilityLifetimeLeftMs(), 600000);
  SetFakeTimeMs(5000000 + 550000);
  EXPECT_EQ(holder_->CapabilityLifetimeLeftMs(), 50000);
  EXPECT_TRUE(triggered_.empty());
}

// A holder whose owner goes away while a renewal it counted is still in flight: the renewal's
// end can no longer reach it, and without AbandonRenewals its destruction waited for ever (a
// file closed while its capability's renewal waited for the metadata service).
TEST_F(CredentialsHolderTest, AbandonedRenewalsLetTheHolderGo) {
  answer_renewals_ = false;
  holder_->UpdateCredentials(
      Descriptor(Capability(kNow + 600000, FileAccessCapability::READ_WRITE), Layout(1)));
  EXPECT_EQ(holder_->AbandonRenewals(), 0);
  holder_->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 1, 6);
  ASSERT_EQ(triggered_.size(), 1u);
  EXPECT_EQ(holder_->AbandonRenewals(), 1);
  // Nothing is in flight any more: the next error starts a renewal again.
  holder_->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 1, 6);
  EXPECT_EQ(triggered_.size(), 2u);
  EXPECT_EQ(holder_->AbandonRenewals(), 1);
  holder_.reset();  // returns at once
}

// A file closed while its renewal was in flight and opened again has a new holder; the renewal's
// answer or failure still reaches the file by its id. An end names the renewal it ends: one of
// another holder, or one that has ended already, ends nothing here and changes nothing (the new
// holder's count went below zero and the process aborted), and the holder's own renewal still
// ends with its own answer.
TEST_F(CredentialsHolderTest, TheEndOfAnotherHoldersRenewalEndsNothing) {
  answer_renewals_ = false;
  holder_->UpdateCredentials(
      Descriptor(Capability(kNow + 600000, FileAccessCapability::READ_WRITE), Layout(1)));
  holder_->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 1, 6);
  const RenewalToken closed_files = LastRenewal();
  ASSERT_NE(closed_files, kNoRenewal);
  EXPECT_EQ(holder_->AbandonRenewals(), 1);  // the record went
  holder_ = std::make_unique<CredentialsHolder>(
      [this](const FileAccessCapability& capability, RenewalToken renewal) {
        Trigger(capability, renewal);
      });
  holder_->UpdateCredentials(
      Descriptor(Capability(kNow + 600000, FileAccessCapability::READ_ONLY), Layout(1)));
  const FileAccessCapability renewed = Capability(kNow + 900000, FileAccessCapability::READ_WRITE);
  const auto expect_unchanged = [&] {
    FileAccessCapability current;
    pbrpc::FileLayout layout;
    holder_->GetCapabilityAndLayout(&current, &layout);
    EXPECT_EQ(current.access_mode(), FileAccessCapability::READ_ONLY);
    EXPECT_EQ(current.global_expiration_timestamp_ms(), kNow + 600000);
    EXPECT_EQ(layout.version(), 1);
  };

  // With no renewal of its own in flight, and with one.
  for (const bool own_in_flight : {false, true}) {
    SCOPED_TRACE(own_in_flight ? "own renewal in flight" : "none in flight");
    int retried = 0;
    if (own_in_flight) {
      holder_->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 1, 6, [&] { ++retried; });
    }
    testing::LoggedMessages logged;
    holder_->ApplyRenewal(renewed, Layout(2), closed_files);
    EXPECT_FALSE(holder_->FinishRenewal(closed_files));
    expect_unchanged();
    EXPECT_EQ(retried, 0);
    EXPECT_THAT(logged.GetWithLevels(),
                Contains("I Ignoring renewed credentials for " + std::string(kFileId) +
                         " from a renewal that this open file does not have in flight"));
    EXPECT_EQ(holder_->AbandonRenewals(), own_in_flight ? 1 : 0);
  }

  // Its own renewal ends with its own answer, once.
  int retried = 0;
  holder_->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 1, 6, [&] { ++retried; });
  const RenewalToken own = LastRenewal();
  ASSERT_NE(own, closed_files);
  holder_->ApplyRenewal(Capability(kNow + 700000, FileAccessCapability::READ_ONLY), Layout(2), own);
  EXPECT_EQ(retried, 1);
  EXPECT_EQ(holder_->GetLayoutVersion(), 2);
  holder_->ApplyRenewal(renewed, Layout(3), own);
  EXPECT_FALSE(holder_->FinishRenewal(own));
  EXPECT_EQ(holder_->GetLayoutVersion(), 2);
  EXPECT_EQ(holder_->AbandonRenewals(), 0);
  EXPECT_TRUE(holder_->FinishRenewal(kNoRenewal)) << "a periodic renewal's failure is any holder's";
}

TEST_F(CredentialsHolderTest, LearnedLayoutIsDescribedAndReported) {
  EXPECT_EQ(DescribeLayout(Layout(7)), "v:7 [[v:7;11,12,13][v:6;14,15,16]]");
  holder_->UpdateCredentials(
      Descriptor(Capability(kNow + 600000, FileAccessCapability::READ_WRITE), Layout(1)));
  std::vector<int64_t> reported;
  holder_->SetLayoutChangedCallback(
      [&reported](const pbrpc::FileLayout& layout) { reported.push_back(layout.version()); });
  testing::LoggedMessages logged;
  holder_->ApplyRenewal(Capability(kNow + 600000, FileAccessCapability::READ_WRITE), Layout(7),
                        kNoRenewal);
  EXPECT_TRUE(AnyContains(logged.Get(), "Learned new replica set for file " + std::string(kFileId) +
                                            " v:7 [[v:7;11,12,13][v:6;14,15,16]]"));
  EXPECT_EQ(reported, std::vector<int64_t>{7});
  EXPECT_EQ(holder_->GetLayoutVersion(), 7);
}

TEST_F(CredentialsHolderTest, RequestsFailOnceTheVolumeOrFileIsGone) {
  holder_->UpdateCredentials(
      Descriptor(Capability(kNow + 600000, FileAccessCapability::READ_WRITE), Layout(3)));
  FileAccessCapability capability;
  pbrpc::ReplicaSet replica_set;
  pbrpc::RPCHeader_ErrorResponse error;
  ASSERT_TRUE(holder_->GetCapabilityForRequest(0, 1, &capability, &replica_set, &error));
  EXPECT_EQ(replica_set.version(), 6);

  // A replica-set renewal whose layout has no version while the layout is unchanged: deleted.
  answer_renewals_ = false;
  holder_->TriggerRenewal(pbrpc::REPLICA_SET_OUTDATED, 0, 0, 7);
  ASSERT_EQ(triggered_.size(), 1u);
  holder_->ApplyRenewal(Capability(kNow + 700000, FileAccessCapability::READ_WRITE),
                        pbrpc::FileLayout(), LastRenewal());
  EXPECT_TRUE(holder_->HasPermanentError());
  ASSERT_FALSE(holder_->GetCapabilityForRequest(0, 0, &capability, &replica_set, &error));
  EXPECT_EQ(error.error_type(), pbrpc::ERRNO);
  EXPECT_EQ(error.posix_errno(), pbrpc::POSIX_ERROR_ENOENT);
  EXPECT_EQ(error.error_message(), "File unknown " + std::string(kFileId));

  holder_->MarkVolumeDeleted();
  ASSERT_FALSE(holder_->GetCapabilityForRequest(0, 0, &capability, &replica_set, &error));
  EXPECT_EQ(error.error_type(), pbrpc::ENTITY_NOT_FOUND);
  EXPECT_EQ(error.error_message(),
            "Failing IO to " + std::string(kFileId) + " as volume has been deleted.");
}

TEST_F(CredentialsHolderTest, RequestsOutsideTheLayoutFailWithEio) {
  holder_->UpdateCredentials(
      Descriptor(Capability(kNow + 600000, FileAccessCapability::READ_WRITE), Layout(3)));
  FileAccessCapability capability;
  pbrpc::ReplicaSet replica_set;
  for (const auto& [start, stripe] : std::vector<std::pair<int64_t, int>>{{0, 2}, {4096, 0}}) {
    pbrpc::RPCHeader_ErrorResponse error;
    EXPECT_FALSE(
        holder_->GetCapabilityForRequest(start, stripe, &capability, &replica_set, &error));
    EXPECT_EQ(error.error_type(), pbrpc::ERRNO);
    EXPECT_EQ(error.posix_errno(), pbrpc::POSIX_ERROR_EIO);
    EXPECT_THAT(error.error_message(), HasSubstr("Cannot handle request for stripe no"));
  }
  holder_->TriggerRenewal(pbrpc::REPLICA_SET_OUTDATED, 4096, 0, 1);
  EXPECT_TRUE(triggered_.empty());
}

TEST_F(CredentialsHolderTest, OpenResponsesRaiseModesAndRefuseIncompleteDescriptors) {
  holder_->UpdateCredentials(
      Descriptor(Capability(kNow + 600000, FileAccessCapability::READ_ONLY), Layout(3)));
  pbrpc::openResponse open_response;
  try {
    holder_->ApplyOpenResponse(open_response);
    FAIL() << "no exception";
  } catch (const NorvaneException& e) {
    EXPECT_STREQ(e.what(),
                 "open_response.has_file_storage_descriptor() has failed: Open response is "
                 "missing file storage descriptor");
  }

  *open_response.mutable_file_storage_descriptor() =
      Descriptor(Capability(kNow + 700000, FileAccessCapability::READ_WRITE), Layout(2));
  EXPECT_TRUE(holder_->ApplyOpenResponse(open_response));
  EXPECT_EQ(holder_->GetAccessMode(), FileAccessCapability::READ_WRITE);
  EXPECT_EQ(holder_->GetLayoutVersion(), 3);

  // Same mode and signature: nothing changes.
  open_response.mutable_file_storage_descriptor()
      ->mutable_access_capability()
      ->set_global_expiration_timestamp_ms(kNow + 800000);
  EXPECT_FALSE(holder_->ApplyOpenResponse(open_response));
  FileAccessCapability current;
  holder_->GetFileAccessCapability(&current);
  EXPECT_EQ(current.global_expiration_timestamp_ms(), kNow + 700000);

  // A capability without devices leaves the reset capability without mode: the comparison throws
  // and names the (masked) local capability.
  *open_response.mutable_file_storage_descriptor()->mutable_access_capability() =
      Capability(kNow + 900000, FileAccessCapability::READ_WRITE, {});
  try {
    holder_->ResetFromOpenResponse(open_response);
    FAIL() << "no exception";
  } catch (const NorvaneException& e) {
    EXPECT_THAT(std::string(e.what()),
                AllOf(HasSubstr("xcap.has_access_mode() has failed: File access capability is "
                                "missing access mode. local file access capability: "),
                      Not(HasSubstr(kSignature))));
  }
}

// The metadata service answers for the file the holder holds; a capability of another file in an
// answer (another file's renewal, a segment lookup or an open answered with someone else's grant)
// changes nothing of this file: neither its capability nor its layout. A renewal answered so has
// ended all the same, so that the next refusal starts a new one.
TEST_F(CredentialsHolderTest, CapabilitiesOfAnotherFileAreRefusedWholeWithAnErrorLine) {
  answer_renewals_ = false;
  FileAccessCapability other = Capability(kNow + 900000, FileAccessCapability::READ_WRITE);
  other.set_global_file_id("volume-uuid:43");
  FileAccessCapability no_file = Capability(kNow + 900000, FileAccessCapability::READ_WRITE);
  no_file.clear_global_file_id();
  pbrpc::openResponse open_response;
  pbrpc::GetOrCreateSegmentResponse segment_response;
  *segment_response.mutable_file_layout() = Layout(5);
  const struct {
    const char* name;
    std::function<void(const FileAccessCapability&)> update;
  } cases[] = {
      {"periodic renewal",
       [&](const FileAccessCapability& c) { holder_->ApplyRenewal(c, Layout(5), kNoRenewal); }},
      {"triggered renewal",
       [&](const FileAccessCapability& c) {
         holder_->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 1, 6);
         ASSERT_EQ(holder_->AbandonRenewals(), 1) << "one renewal in flight";
         holder_->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 1, 6);
         holder_->ApplyRenewal(c, Layout(5), LastRenewal());
         EXPECT_EQ(holder_->AbandonRenewals(), 0) << "the answer ended the renewal";
       }},
      {"segment lookup",
       [&](const FileAccessCapability& c) {
         *segment_response.mutable_access_capability() = c;
         holder_->ApplyGetOrCreateSegmentResponse(segment_response);
       }},
      {"open",
       [&](const FileAccessCapability& c) {
         *open_response.mutable_file_storage_descriptor() = Descriptor(c, Layout(5));
         EXPECT_THROW(holder_->ApplyOpenResponse(open_response), NorvaneException);
       }},
      {"open anew",
       [&](const FileAccessCapability& c) {
         *open_response.mutable_file_storage_descriptor() = Descriptor(c, Layout(5));
         EXPECT_THROW(holder_->ResetFromOpenResponse(open_response), NorvaneException);
       }},
  };
  for (const auto& c : cases) {
    for (const FileAccessCapability* foreign : {&other, &no_file}) {
      SCOPED_TRACE(std::string(c.name) + (foreign == &other ? ", another file" : ", no file"));
      holder_->UpdateCredentials(
          Descriptor(Capability(kNow + 600000, FileAccessCapability::READ_ONLY), Layout(3)));
      testing::LoggedMessages logged;
      c.update(*foreign);
      FileAccessCapability current;
      pbrpc::FileLayout layout;
      holder_->GetCapabilityAndLayout(&current, &layout);
      EXPECT_EQ(current.global_file_id(), kFileId);
      EXPECT_EQ(current.access_mode(), FileAccessCapability::READ_ONLY);
      EXPECT_EQ(current.global_expiration_timestamp_ms(), kNow + 600000);
      EXPECT_EQ(layout.version(), 3);
      EXPECT_THAT(logged.GetWithLevels(),
                  Contains(AllOf(HasSubstr("E Refusing "),
                                 HasSubstr(" for file " + std::string(kFileId) +
                                           " that carries the file access capability of "),
                                 Not(HasSubstr(kSignature)))));
    }
  }
}

// A capability that grants more than the held one replaces it whatever its expiry (two opens of
// a file answered within one millisecond, the second for writing); "raised" is reported only
// when the holder took it.
TEST_F(CredentialsHolderTest, AHigherAccessModeReplacesALowerOneWhateverItsExpiry) {
  for (const int64_t expiry : {kNow + 600000, kNow + 500000}) {
    SCOPED_TRACE(expiry);
    holder_->UpdateCredentials(
        Descriptor(Capability(kNow + 600000, FileAccessCapability::READ_ONLY), Layout(3)));
    pbrpc::openResponse open_response;
    *open_response.mutable_file_storage_descriptor() =
        Descriptor(Capability(expiry, FileAccessCapability::READ_WRITE), Layout(3));
    EXPECT_TRUE(holder_->ApplyOpenResponse(open_response));
    EXPECT_EQ(holder_->GetAccessMode(), FileAccessCapability::READ_WRITE);

    // A renewal of the lower mode that was in flight meanwhile does not cut it again.
    holder_->ApplyRenewal(Capability(kNow + 700000, FileAccessCapability::READ_ONLY), Layout(3),
                          kNoRenewal);
    EXPECT_EQ(holder_->GetAccessMode(), FileAccessCapability::READ_WRITE);
  }
  // A higher mode that the holder drops (it lists no devices) raises nothing.
  holder_->UpdateCredentials(
      Descriptor(Capability(kNow + 600000, FileAccessCapability::READ_ONLY), Layout(3)));
  pbrpc::openResponse incomplete;
  *incomplete.mutable_file_storage_descriptor() =
      Descriptor(Capability(kNow + 700000, FileAccessCapability::READ_WRITE, {}), Layout(3));
  EXPECT_FALSE(holder_->ApplyOpenResponse(incomplete));
  EXPECT_EQ(holder_->GetAccessMode(), FileAccessCapability::READ_ONLY);
}

// The renewal's call goes out with no lock of the holder held: storage requests of the file read
// its capability meanwhile, and a renewal that ends on the calling thread (its call failed at
// once) ends without waiting for itself.
TEST_F(CredentialsHolderTest, RenewalsAreSentWithNoLockHeld) {
  std::function<void()> during_trigger;
  RenewalToken sent = kNoRenewal;
  CredentialsHolder holder([&](const FileAccessCapability&, RenewalToken renewal) {
    sent = renewal;
    during_trigger();
  });
  holder.UpdateCredentials(
      Descriptor(Capability(kNow + 600000, FileAccessCapability::READ_WRITE), Layout(1)));
  const std::function<void()> starters[] = {
      [&] { holder.TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 1, 6); },
      [&] { holder.RenewRefusedCapability(nullptr); },
  };
  for (const auto& start : starters) {
    bool served = false;
    std::thread request;
    during_trigger = [&] {
      // A storage request of another thread, while the renewal is being sent.
      std::promise<void> done;
      std::future<void> answered = done.get_future();
      request = std::thread([&holder, done = std::move(done)]() mutable {
        pbrpc::FileAccessCapability capability;
        pbrpc::ReplicaSet replica_set;
        pbrpc::RPCHeader_ErrorResponse error;
        holder.GetCapabilityForRequest(0, 0, &capability, &replica_set, &error);
        done.set_value();
      });
      served = answered.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      EXPECT_TRUE(holder.FinishRenewal(sent));
    };
    start();
    request.join();
    EXPECT_TRUE(served) << "a storage request waited for the renewal's call";
    EXPECT_EQ(holder.AbandonRenewals(), 0);
  }
}

}  // namespace
}  // namespace norvane
