// The plain file over real striped segments on the in-process storage double: layouts and their
// segments, the open with its size checks, size records, and the snapshotted wrapper.

#include "client/file/plain_file.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/cache/settings/cache_configuration.h"
#include "client/ec/segment/coded_segment_factory.h"
#include "client/file/file_constants.h"
#include "client/file/file_size_updater.h"
#include "client/file/snapshotted_file.h"
#include "client/readahead/pattern_detector.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/segment/file_segment.h"
#include "client/threads/request_deadline.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "test/client/log/log_capture.h"
#include "test/client/log/logged_messages.h"
#include "test/client/segment/segment_fixture.h"
#include "testing/doubles/metadata_double.h"

namespace norvane {
namespace {

using Record = pbrpc::UpdateFileSizeRequest_FileSizeRecord;

// 64 KiB, the object size of the striped segments here. Most offsets and lengths below are counted
// in it: 16 * kObject is 1048576 bytes, the length of a usual segment, so 20 * kObject lies past a
// first segment and inside a second one.
constexpr int64_t kObject = 64 * 1024;
constexpr uint32_t kWrite = 2;
constexpr uint32_t kTruncate = 3;

// One data stripe means one object per row, so a segment's length has to be a multiple of one
// object. It also matches Entry(), which names exactly one stripe per segment; a wider schema here
// would no longer fit those entries.
testing::SegmentSetup OneStripe() {
  testing::SegmentSetup setup;
  setup.data_stripes = 1;
  setup.object_size = kObject;
  setup.length = 16 * kObject;
  return setup;
}

// A segment whose stripes are real but which says it is erasure-coded: what the file layer sees
// of a coded segment.
class FakeCodedSegment : public StripedSegment {
 public:
  using StripedSegment::StripedSegment;
  // This answer is all that makes the segment look coded: reads, writes and truncates still go
  // through the plain striping inherited from StripedSegment, and no parity is computed.
  bool IsErasureCoded() override { return true; }
  void UpdateEcState() override { ++ec_state_updates; }
  // Static, because a test never holds the segments that the file builds for itself. The count is
  // not reset between tests, so it is compared with a value read beforehand and not with a fixed
  // number. Atomic, so an update from another thread would be counted too.
  static inline std::atomic<int> ec_state_updates{0};
};

// Joins a metadata service double to the storage double of the base fixture. A test usually builds
// a layout with Entry() and Response(), gets a file through MakeFile() or Configured(), scripts
// answers with AnswerSegments() and reads back what was asked with SegmentRequests(). The file
// works on raw pointers to mrc_, holder_ and updater_, so it has to be gone before any of these.
class PlainFileTest : public testing::SegmentTest {
 protected:
  // The channel behind mrc_ is created by its member initialiser, before this body registers the
  // node as the target of "volume:vol". That order holds because nothing is sent until a test
  // runs. The updater's callback does nothing, since no test looks at the outcome of its updates.
  PlainFileTest() : SegmentTest(OneStripe()) {
    mrc_node_.AddService(std::make_shared<testing::MetadataDouble>());
    mrc_channels_.AddTarget("volume:vol", &mrc_node_);
    updater_ = std::make_shared<FileSizeUpdater>(
        &mrc_, [](int64_t, const pbrpc::OSDWriteResponse&, int64_t) {});
    updater_->SetCredentialsHolder(&holder_);
  }
  // The file goes first because it uses the updater through a raw pointer and its Close() may
  // still need it; after that the updater waits for updates under way while mrc_ and holder_
  // exist. Tests that closed their file come through Close() a second time here, and tests that
  // build a file of their own leave file_ null.
  ~PlainFileTest() override {
    if (file_ != nullptr) file_->Close();
    file_.reset();
    updater_->CloseAndWaitForPendingUpdate();
  }

  // Builds a layout entry with the fixture's format and schema and a single stripe on device 1.
  // The object size is the one part of the format that is replaced, so entries of one layout can
  // differ in it, as the readahead test needs.
  pbrpc::Segment Entry(int64_t start, int64_t length, int64_t object_size = kObject) {
    pbrpc::Segment entry;
    entry.set_start_offset(start);
    // A negative length leaves the field unset, whereas 0 sets it explicitly. The two are
    // different messages, and the ordering test uses both as whole-file entries.
    if (length >= 0) entry.set_length(length);
    pbrpc::OnDiskFormat format = format_;
    format.set_object_size_bytes(static_cast<int32_t>(object_size));
    *entry.mutable_on_disk_format() = format;
    *entry.mutable_distribution() = schema_;
    entry.add_stripe()->add_device_id(1);
    return entry;
  }

  // A response whose layout is `entries` (version 1), the file "vol:42" readable and writable.
  pbrpc::openResponse Response(const std::vector<pbrpc::Segment>& entries, int64_t size = 0,
                               int64_t epoch = 0) {
    // Descriptor(1) supplies the capability, the file id and the layout version; its segments are
    // then replaced by `entries`. Size and truncate epoch go into the stat, which is what an open
    // compares with the size computed from storage. With the defaults of 0 and 0 no computed size
    // can be below the reported one.
    pbrpc::openResponse response;
    *response.mutable_file_storage_descriptor() = Descriptor(1);
    pbrpc::FileLayout* layout = response.mutable_file_storage_descriptor()->mutable_file_layout();
    layout->clear_segment();
    for (const pbrpc::Segment& entry : entries) *layout->add_segment() = entry;
    response.mutable_stat()->mutable_posix_attrs()->set_size(size);
    response.mutable_stat()->mutable_system_attrs()->set_truncate_epoch(epoch);
    return response;
  }

  // Replaces the file of the fixture: the new one is built first, then the assignment destroys the
  // old one, and pointers from earlier calls dangle from then on. Tests that open the same file
  // again therefore fetch a new pointer. A test that wants coded segments has to set
  // coded_segments_ before it calls this.
  PlainFile* MakeFile(FileSizeValidationMode mode = 0) {
    file_ = std::make_unique<PlainFile>(&mrc_, &osd_factory_, &holder_, updater_.get(), nullptr,
                                        nullptr, false, mode, false,
                                        [](const char*, const Range&) {}, 0, coded_segments_);
    return file_.get();
  }

  // Applies the layout without opening the file. If the layout is refused, the exception passes
  // through to the test and file_ keeps the new, unconfigured file, which the destructor closes.
  PlainFile* Configured(const pbrpc::openResponse& response) {
    PlainFile* file = MakeFile();
    file->Reconfigure(response);
    return file;
  }

  // The get_or_create_segment requests the metadata service received.
  std::vector<pbrpc::GetOrCreateSegmentRequest> SegmentRequests() {
    // The list is rebuilt from the node's record at each call and covers the whole test so far, so
    // sizes checked below are running totals: a lookup that sends nothing leaves the size as it
    // was.
    std::vector<pbrpc::GetOrCreateSegmentRequest> requests;
    for (const testing::RecordedRequest& call : mrc_node_.requests()) {
      if (call.interface_id != kMrcInterface || call.proc_id != kGetOrCreateSegment) continue;
      requests.emplace_back();
      requests.back().ParseFromString(call.message);
    }
    return requests;
  }
  // Has to be called before the lookup it is meant for. The version decides what the file does
  // with the answer: one that is not above the applied version leaves the segments as they are,
  // even if the answer lists more of them.
  void AnswerSegments(const std::vector<pbrpc::Segment>& entries, int64_t version) {
    pbrpc::GetOrCreateSegmentResponse answer;
    answer.mutable_file_layout()->set_version(version);
    for (const pbrpc::Segment& entry : entries) *answer.mutable_file_layout()->add_segment() = entry;
    mrc_node_.Script(kMrcInterface, kGetOrCreateSegment, testing::Response::Success(answer));
  }

  static constexpr uint32_t kMrcInterface = 20001;
  static constexpr uint32_t kGetOrCreateSegment = 23;
  testing::ServiceNode mrc_node_{"volume:vol"};
  testing::InProcessRpcChannelFactory mrc_channels_{"plain_file_test"};
  // Members are initialised in the order of declaration, so mrc_channels_ has to stay above this
  // line. release() gives up the unique_ptr's hold on the channel and passes the raw pointer to
  // the service.
  pbrpc::MRCService mrc_{mrc_channels_.CreateChannel({"volume:vol"}).release()};
  std::shared_ptr<FileSizeUpdater> updater_;
  // Where the files made here take the segments of erasure-coded entries: none unless a test
  // gives them.
  CodedSegmentFactory coded_segments_;
  // Declared last and so destroyed first, before the updater and the service it points to, even if
  // the destructor's explicit reset were dropped.
  std::unique_ptr<PlainFile> file_;
};

// ---- Layouts.

TEST_F(PlainFileTest, EntryWithoutLengthCoversTheFileFromZeroAndIsMatchedLater) {
  // 4 MiB. The unbounded length is the largest multiple of the object size that fits an int64_t:
  // 2^63 - 4194304 = 9223372036850581504. INT64_MAX itself would not do, as a length must be made
  // of whole objects. The entry's own start, 8 * object, is dropped in favour of 0.
  const int64_t object = 4194304;
  PlainFile* file = Configured(Response({Entry(8 * object, -1, object)}));
  ASSERT_EQ(file->GetSegmentCount(), 1u);
  EXPECT_EQ(file->GetSegment(0)->GetStartOffset(), 0);
  EXPECT_EQ(file->GetSegment(0)->GetRange().size(), 9223372036850581504);
  EXPECT_EQ(PlainFile::UnboundedSegmentLength(object), 9223372036850581504);

  // The same entry in a newer layout is the segment already built, not a second one in front.
  pbrpc::openResponse later = Response({Entry(8 * object, -1, object)});
  // The version has to rise above 1, or the layout would be ignored before its entries are
  // matched. The matching cannot go by the raw start offset, since the entry says 8 * object while
  // the segment built from it says 0.
  later.mutable_file_storage_descriptor()->mutable_file_layout()->set_version(7);
  FileSegment* first = file->GetSegment(0);
  file->Reconfigure(later);
  ASSERT_EQ(file->GetSegmentCount(), 1u);
  EXPECT_EQ(file->GetSegment(0), first);
  EXPECT_EQ(file->layout_version(), 7);
}

TEST_F(PlainFileTest, ReadaheadGeometryOfTheFirstLayout) {
  pbrpc::FileStorageDescriptor descriptor;
  pbrpc::FileLayout layout;
  *layout.add_segment() = Entry(0, 10485760, 4194304);
  *layout.add_segment() = Entry(10485760, 8388608 * 4, 8388608);
  // Works on the two messages alone, with no file involved. The larger object size, 8388608, is
  // chosen. The second segment starts at 10485760, which is 2097152 past a multiple of it, so the
  // shift is 8388608 - 2097152 = 6291456: added to the start it gives 16777216, exactly two
  // objects, and readahead then lines up with the objects of that segment.
  PlainFile::ReadaheadGeometry geometry = PlainFile::ChooseReadaheadGeometry(descriptor, layout);
  EXPECT_EQ(geometry.object_size, 8388608);
  EXPECT_EQ(geometry.shift, 6291456);

  // A file-wide format decides alone.
  descriptor.mutable_on_disk_format()->set_object_size_bytes(1048576);
  geometry = PlainFile::ChooseReadaheadGeometry(descriptor, layout);
  EXPECT_EQ(geometry.object_size, 1048576);
  EXPECT_EQ(geometry.shift, 0);
}

TEST_F(PlainFileTest, LayoutsOnlyGrowAndOldVersionsAreIgnored) {
  PlainFile* file = Configured(Response({Entry(0, 16 * kObject)}));
  ASSERT_EQ(file->GetSegmentCount(), 1u);
  FileSegment* first = file->GetSegment(0);

  // Two segments under the version already applied. The count stays at 1 although there is
  // something new to take, which shows that the version is checked before the entries.
  pbrpc::FileLayout layout;
  layout.set_version(1);  // not newer: ignored
  *layout.add_segment() = Entry(0, 16 * kObject);
  *layout.add_segment() = Entry(16 * kObject, 16 * kObject);
  file->TryReconfigure(layout);
  EXPECT_EQ(file->GetSegmentCount(), 1u);

  layout.set_version(2);
  file->TryReconfigure(layout);
  ASSERT_EQ(file->GetSegmentCount(), 2u);
  // Segments are appended, and the ones already built keep their address. Callers that hold a
  // FileSegment pointer across a reconfiguration depend on this.
  EXPECT_EQ(file->GetSegment(0), first);
  EXPECT_EQ(file->GetSegment(1)->GetStartOffset(), 16 * kObject);
  EXPECT_EQ(file->layout_version(), 2);

  // A newer layout with the same number of segments only stores its version.
  layout.set_version(3);
  file->TryReconfigure(layout);
  EXPECT_EQ(file->layout_version(), 3);
  EXPECT_EQ(file->GetSegmentCount(), 2u);
}

TEST_F(PlainFileTest, LayoutsThatCannotBeUsedAreRefusedWithEio) {
  struct Case {
    const char* name;
    std::function<void(pbrpc::openResponse*)> damage;
  };
  // Each entry breaks one thing in a response that is otherwise accepted, so a refusal has a
  // single cause. The last one gives a length of 65537, one byte more than a whole object of
  // 65536.
  const std::vector<Case> cases = {
      {"no descriptor", [](pbrpc::openResponse* r) { r->clear_file_storage_descriptor(); }},
      {"no capability",
       [](pbrpc::openResponse* r) {
         r->mutable_file_storage_descriptor()->clear_access_capability();
       }},
      {"no segment",
       [](pbrpc::openResponse* r) {
         r->mutable_file_storage_descriptor()->mutable_file_layout()->clear_segment();
       }},
      {"no stripes",
       [](pbrpc::openResponse* r) {
         r->mutable_file_storage_descriptor()->mutable_file_layout()->mutable_segment(0)
             ->clear_stripe();
       }},
      {"object size 0",
       [](pbrpc::openResponse* r) {
         r->mutable_file_storage_descriptor()->mutable_file_layout()->mutable_segment(0)
             ->mutable_on_disk_format()->set_object_size_bytes(0);
       }},
      {"length not a multiple",
       [](pbrpc::openResponse* r) {
         r->mutable_file_storage_descriptor()->mutable_file_layout()->mutable_segment(0)
             ->set_length(kObject + 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pbrpc::openResponse response = Response({Entry(0, 16 * kObject)});
    c.damage(&response);
    // A new file per case, so the count of 0 below shows that a refused layout added nothing, and
    // a case that is wrongly accepted cannot influence the next one.
    PlainFile* file = MakeFile();
    try {
      file->Reconfigure(response);
      ADD_FAILURE() << "accepted";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EIO);
    }
    EXPECT_EQ(file->GetSegmentCount(), 0u);
  }

  // Fewer segments than applied.
  PlainFile* file = Configured(Response({Entry(0, 16 * kObject), Entry(16 * kObject, 16 * kObject)}));
  // Version 5 is newer than the applied 1. Without that the shorter layout would be skipped as
  // old, and the refusal for losing a segment would not be reached.
  pbrpc::openResponse shorter = Response({Entry(0, 16 * kObject)});
  shorter.mutable_file_storage_descriptor()->mutable_file_layout()->set_version(5);
  EXPECT_THROW(file->Reconfigure(shorter), PosixErrorException);
  EXPECT_EQ(file->GetSegmentCount(), 2u);
}

// Segments are served in the order of their starts and never overlap; a layout that breaks this
// is refused as a whole. An entry without a length covers the file from byte 0, so it stands
// alone. Gaps between segments are holes and are fine.
TEST_F(PlainFileTest, LayoutsWhoseSegmentsAreOutOfOrderOrOverlapAreRefused) {
  // With s = 1 MiB, the accepted case covers [0, s) and [3s, 4s) and leaves a hole of 2 MiB. The
  // overlapping case has [0, 2s) followed by [s, 2s): the starts do rise, so comparing starts
  // alone would miss it. The last case has a length of 0, which counts as no length, so that entry
  // reaches back to byte 0 and over the first one.
  const int64_t s = 16 * kObject;
  struct Case {
    const char* name;
    std::vector<pbrpc::Segment> entries;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"in order with a gap", {Entry(0, s), Entry(3 * s, s)}, false},
      {"out of order", {Entry(s, s), Entry(0, s)}, true},
      {"overlapping", {Entry(0, 2 * s), Entry(s, s)}, true},
      {"the same start twice", {Entry(0, s), Entry(0, s)}, true},
      {"a whole-file entry first", {Entry(0, -1), Entry(s, s)}, true},
      {"a whole-file entry last", {Entry(0, s), Entry(s, 0)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainFile* file = MakeFile();
    // Set up before the reconfiguration, since the refusal is logged while that runs, and anew for
    // each case, so that a line from an earlier refusal cannot satisfy a later one.
    testing::LoggedMessages logged;
    try {
      file->Reconfigure(Response(c.entries));
      EXPECT_FALSE(c.refused) << "accepted";
      EXPECT_EQ(file->GetSegmentCount(), c.entries.size());
    } catch (const PosixErrorException& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_EQ(e.GetErrno(), EIO);
      EXPECT_EQ(file->GetSegmentCount(), 0u);
      EXPECT_THAT(logged.GetWithLevels(),
                  ::testing::Contains(::testing::HasSubstr(
                      "E Refused metadata of file vol:42: segments out of order or overlapping")));
    }
  }
}

TEST_F(PlainFileTest, ReedSolomonLayouts) {
  // Builds a coded entry at offset 0 with `data` + `code` stripes, all on device 1, which is
  // enough because the fake never computes parity.
  auto coded = [this](int32_t data, int32_t code, int64_t length) {
    pbrpc::Segment entry = Entry(0, length);
    pbrpc::DistributionSchema* schema = entry.mutable_distribution();
    schema->set_coding_method(pbrpc::DistributionSchema::REED_SOLOMON);
    schema->set_striping_method(pbrpc::DistributionSchema::BLOCK_LEVEL);
    schema->set_data_stripe_count(data);
    schema->set_code_stripe_count(code);
    // Starts at 1 because Entry() has already added the first stripe. For 2+1 the loop adds two
    // more, which makes the three stripes that the schema asks for.
    for (int i = 1; i < data + code; ++i) entry.add_stripe()->add_device_id(1);
    return entry;
  };
  // Without a coded segment implementation such a file does not open.
  try {
    Configured(Response({coded(1, 1, 16 * kObject)}));
    ADD_FAILURE() << "opened";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EIO);
    EXPECT_NE(std::string(e.what()).find("erasure coding is not available"), std::string::npos);
  }

  std::vector<CodedSegmentArguments> made;
  // Notes the arguments of every segment the file asks for, so `made` tells both whether a layout
  // got as far as building segments and what they were built with.
  coded_segments_ = [&made](const CodedSegmentArguments& a) {
    made.push_back(a);
    return std::make_unique<FakeCodedSegment>(*a.factory, a.global_file_id, a.start_offset,
                                              a.length, a.object_size, a.block_size,
                                              a.replication_factor, a.distribution,
                                              a.opened_for_writing, a.object_evicted_cb,
                                              [](int64_t, const char*, const Range&) {});
  };
  // The schema names one stripe per data stripe for the fake; the layout test looks at counts.
  // Refused: too many data stripes, more parity than data, a length of no whole rows, and an
  // object of 16 blocks that does not split into whole blocks among three data stripes.
  for (const auto& [data, code, length] :
       std::vector<std::tuple<int32_t, int32_t, int64_t>>{{65, 1, 65 * 16 * kObject},
                                                          {2, 3, 32 * kObject},
                                                          {2, 1, 3 * kObject},
                                                          {3, 1, 3 * 16 * kObject}}) {
    // In numbers: a row of 2+1 holds two objects of data, so a length of three objects is one and
    // a half rows. For 3+1 the length is 16 whole rows, but an object's 16 blocks divided by three
    // leave one over. The 2+3 case has a length of whole rows, so its parity count is what gets it
    // refused.
    SCOPED_TRACE(std::to_string(data) + "+" + std::to_string(code));
    try {
      Configured(Response({coded(data, code, length)}));
      ADD_FAILURE() << "accepted";
    } catch (const NorvaneException& e) {
      // rfind(prefix, 0) looks at position 0 alone, so a result of 0 means that the text begins
      // with the prefix. What follows the prefix is left open here and in the similar checks
      // below.
      EXPECT_EQ(std::string(e.what()).rfind("valid_ec_file_layout has failed: Cannot open "
                                            "misconfigured EC file. Check volume config for file "
                                            "vol:42",
                                            0),
                0u)
          << e.what();
    }
  }
  // None of the refused layouts reached the factory, so the check of the layout comes before any
  // coded segment is built.
  EXPECT_TRUE(made.empty());

  // Accepted: an object that splits into whole blocks among four data stripes, and one smaller
  // than a block per stripe of 32, which is dealt out block by block over the whole row.
  for (const int32_t data : {4, 32}) {
    // With four data stripes an object's 16 blocks split into 4 per stripe. With 32 they would be
    // half a block each, the case in which the split goes over the row instead. The length is 16
    // rows both times.
    SCOPED_TRACE(data);
    EXPECT_NO_THROW(Configured(Response({coded(data, 1, data * 16 * kObject)}))->Close());
  }
  EXPECT_EQ(made.size(), 2u);
  made.clear();

  PlainFile* file = Configured(Response({coded(1, 1, 16 * kObject)}));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].global_file_id, "vol:42");
  EXPECT_EQ(made[0].required_parity_writes, 1);
  EXPECT_EQ(made[0].max_open_coding_rows, 5);
  EXPECT_TRUE(file->IsErasureCoded());
  // The coded layout turns asynchronous writeback off in the file's cache configuration; the test
  // itself sets nothing to that effect.
  EXPECT_FALSE(file->cache_configuration()->async_writeback_allowed());

  // An EC state update reaches every coded segment and makes the next lookup of a hole ask for
  // the layout.
  const int updates = FakeCodedSegment::ec_state_updates.load();
  file->UpdateEcState();
  EXPECT_EQ(FakeCodedSegment::ec_state_updates.load(), updates + 1);
  // The answer carries the version already applied and the same single segment, so the file stays
  // as it is and offset 20 * kObject is still a hole. What counts is that a request was sent: with
  // the same arguments and a fresh layout, the lookup would trust the hole and ask nobody.
  AnswerSegments({coded(1, 1, 16 * kObject)}, 1);
  EXPECT_EQ(file->GetAndFetchSegment(20 * kObject, false, false, true).segment, nullptr);
  EXPECT_EQ(SegmentRequests().size(), 1u);
}

TEST_F(PlainFileTest, EncryptedFilesNeedTheV3FormatAndSegmentKeys) {
  // The fixture's format is V2, and the entry has no segment key either. The error names the
  // format, so the format is checked before the key.
  pbrpc::openResponse response = Response({Entry(0, 16 * kObject)});
  response.mutable_encryption_context()->set_key_owner(pbrpc::FileEncryptionContext::SYSTEM);
  try {
    Configured(response);
    ADD_FAILURE() << "accepted";
  } catch (const NorvaneException& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "Persistent format V3 (block length support) required, but "
                  "V2_METADATA_HEADER_4K enabled."),
              std::string::npos)
        << e.what();
  }

  pbrpc::Segment v3 = Entry(0, 16 * kObject);
  // With the format raised to V3, the missing segment key is the next thing in the way.
  v3.mutable_on_disk_format()->set_persistent_format(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
  response = Response({v3});
  response.mutable_encryption_context()->set_key_owner(pbrpc::FileEncryptionContext::SYSTEM);
  try {
    Configured(response);
    ADD_FAILURE() << "accepted";
  } catch (const NorvaneException& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "!segment.encryption_key().segment_key().empty() has failed: Received empty "
                  "segment key for vol:42! ",
                  0),
              0u);
  }

  // The entry still lacks its key, yet the error is now about the owner: the key owner is checked
  // ahead of the segment keys.
  response.mutable_encryption_context()->set_key_owner(pbrpc::FileEncryptionContext::USER);
  try {
    Configured(response);
    ADD_FAILURE() << "accepted";
  } catch (const NorvaneException& e) {
    EXPECT_STREQ(e.what(),
                 "encryption_context.key_owner() == "
                 "pbrpc::FileEncryptionContext_FileKeyOwner_SYSTEM has failed: Unsupported key "
                 "owner scheme");
  }
}

TEST_F(PlainFileTest, MissingSegmentsAreFetchedOrCreatedAtTheMetadataService) {
  PlainFile* file = Configured(Response({Entry(0, 16 * kObject)}));
  // A hole is trusted while the layout is fresh.
  PlainFile::SegmentLookup found = file->GetAndFetchSegment(20 * kObject, false, false, true);
  EXPECT_EQ(found.segment, nullptr);
  EXPECT_EQ(found.next, nullptr);
  EXPECT_TRUE(SegmentRequests().empty());
  // Offset 5 is inside the segment the file holds. Such a lookup sends no request even when it may
  // not trust holes.
  found = file->GetAndFetchSegment(5, false, false, false);
  EXPECT_EQ(found.segment, file->GetSegment(0));
  EXPECT_TRUE(SegmentRequests().empty());

  AnswerSegments({Entry(0, 16 * kObject), Entry(16 * kObject, 16 * kObject)}, 2);
  found = file->GetAndFetchSegment(20 * kObject, true, true, false);
  ASSERT_NE(found.segment, nullptr);
  EXPECT_EQ(found.segment->GetStartOffset(), 16 * kObject);
  ASSERT_EQ(SegmentRequests().size(), 1u);
  // The request names the offset that was looked up, not the start of a segment: 20 * kObject goes
  // out, and the segment that comes back starts at 16 * kObject.
  EXPECT_EQ(SegmentRequests()[0].offset(), 20 * kObject);
  EXPECT_EQ(SegmentRequests()[0].access_capability().global_file_id(), "vol:42");
  EXPECT_EQ(file->layout_version(), 2);

  // An answer without the segment that was to be created.
  AnswerSegments({Entry(0, 16 * kObject), Entry(16 * kObject, 16 * kObject)}, 3);
  try {
    file->GetAndFetchSegment(40 * kObject, true, false, false);
    ADD_FAILURE() << "found";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EIO);
  }
  // An answer without layout.
  mrc_node_.Script(kMrcInterface, kGetOrCreateSegment,
                   testing::Response::Success(pbrpc::GetOrCreateSegmentResponse()));
  try {
    file->GetAndFetchSegment(40 * kObject, false, false, false);
    ADD_FAILURE() << "found";
  } catch (const NorvaneException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("response.has_file_layout() has failed: ", 0), 0u);
  }
  // A fetch only (no offset) of a layout without the hole's segment is a hole.
  AnswerSegments({Entry(0, 16 * kObject), Entry(16 * kObject, 16 * kObject)}, 4);
  // Same offset and same segments as in the EIO case above, but without creation: the result is a
  // null segment and no exception. Version 4 is taken without adding to the two segments.
  found = file->GetAndFetchSegment(40 * kObject, false, false, false);
  EXPECT_EQ(found.segment, nullptr);
  EXPECT_FALSE(SegmentRequests().back().has_offset());
  EXPECT_EQ(file->GetSegmentCount(), 2u);
}

// A get_or_create_segment answer whose layout is refused leaves nothing behind: neither the file
// nor the credentials that later requests of the file carry take its layout, and the next sound
// answer is used.
TEST_F(PlainFileTest, ARefusedSegmentAnswerLeavesTheFileAsItWas) {
  PlainFile* file = Configured(Response({Entry(0, 16 * kObject)}));
  // Configured() configures the file alone, so the credentials holder is given the layout here.
  // Otherwise it would have no version of its own to compare before and after the refusal.
  holder_.ApplyOpenResponse(Response({Entry(0, 16 * kObject)}));
  const int64_t holder_version = holder_.GetLayoutVersion();
  // The entry keeps its stripe but the stripe names no device. It is in order and has a valid
  // length, so the empty replica set is what gets the whole answer refused, including the sound
  // first entry.
  pbrpc::Segment no_device = Entry(16 * kObject, 16 * kObject);
  no_device.mutable_stripe(0)->clear_device_id();
  AnswerSegments({Entry(0, 16 * kObject), no_device}, 2);
  try {
    file->GetAndFetchSegment(20 * kObject, true, false, false);
    ADD_FAILURE() << "accepted";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EIO);
  }
  EXPECT_EQ(file->layout_version(), 1);
  EXPECT_EQ(file->GetSegmentCount(), 1u);
  EXPECT_EQ(holder_.GetLayoutVersion(), holder_version);
  pbrpc::ReplicaSet replicas;
  // Asks the holder for the first stripe of the refused segment. Had the holder taken the layout
  // before the file checked it, this would find an entry, with an empty set of replicas.
  EXPECT_FALSE(holder_.GetReplicaSet(16 * kObject, 0, &replicas)) << replicas.ShortDebugString();

  AnswerSegments({Entry(0, 16 * kObject), Entry(16 * kObject, 16 * kObject)}, 3);
  const PlainFile::SegmentLookup found = file->GetAndFetchSegment(20 * kObject, true, false, false);
  ASSERT_NE(found.segment, nullptr);
  EXPECT_EQ(file->layout_version(), 3);
  // File and holder move to version 3 together once an answer is accepted; the refused version 2
  // shows up in neither.
  EXPECT_EQ(holder_.GetLayoutVersion(), 3);
}

// A segment is fetched from the metadata service without the file's segments lock: a lookup of
// a segment the file holds goes on while the answer is on its way.
TEST_F(PlainFileTest, LookupsGoOnWhileASegmentIsFetched) {
  PlainFile* file = Configured(Response({Entry(0, 16 * kObject)}));
  pbrpc::GetOrCreateSegmentResponse answer;
  answer.mutable_file_layout()->set_version(2);
  *answer.mutable_file_layout()->add_segment() = Entry(0, 16 * kObject);
  *answer.mutable_file_layout()->add_segment() = Entry(16 * kObject, 16 * kObject);
  testing::Response late = testing::Response::Success(answer);
  // Has to be well above the 3 seconds the lookup is given below. If the fetch kept the segments
  // lock during the call, the lookup would need about 5 seconds and miss that limit; without the
  // lock it ends at once.
  late.delay_ms = 5000;
  mrc_node_.Script(kMrcInterface, kGetOrCreateSegment, late);

  std::future<PlainFile::SegmentLookup> fetch = std::async(std::launch::async, [&] {
    return file->GetAndFetchSegment(20 * kObject, true, false, false);
  });
  while (SegmentRequests().empty()) std::this_thread::yield();
  // Started after the request has been seen at the service, so the fetch is certain to be under
  // way. Offset kObject is in the segment already held, which means the lookup needs the lock but
  // no request of its own.
  std::future<FileSegment*> lookup = std::async(std::launch::async, [&] {
    return file->GetAndFetchSegment(kObject, false, false, false).segment;
  });
  const bool went_on = lookup.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  EXPECT_TRUE(went_on);
  // get() waits for the lookup even when it missed the limit, so a failure shows up in the
  // expectation above and the test still ends in order.
  EXPECT_EQ(lookup.get(), file->GetSegment(0));
  EXPECT_NE(fetch.get().segment, nullptr);
  EXPECT_EQ(file->GetSegmentCount(), 2u);
  EXPECT_EQ(SegmentRequests().size(), 1u);
}

TEST_F(PlainFileTest, SegmentsKeepTheirConfigurationWhenAResponseReplacesIt) {
  PlainFile* file = Configured(Response({Entry(0, 16 * kObject)}));
  pbrpc::openResponse later = Response({Entry(0, 16 * kObject), Entry(16 * kObject, 16 * kObject)});
  later.mutable_file_storage_descriptor()->mutable_file_layout()->set_version(2);
  // The holder gets the new credentials before the file builds its second segment, so requests for
  // that segment find its stripe in the layout the holder carries.
  holder_.UpdateCredentials(later.file_storage_descriptor());
  file->Reconfigure(later);
  ASSERT_EQ(file->GetSegmentCount(), 2u);
  // The new configuration has the file's on-disk format although its first segment was kept.
  EXPECT_EQ(file->cache_configuration()->crc_method(), pbrpc::OnDiskFormat::CRC_32C);
  // The first segment's stripes still use the configuration they were built with, the second
  // segment's the new one.
  for (size_t i = 0; i < 2; ++i) {
    FileSegment* segment = file->GetSegment(i);
    segment->MarkFileSizeInitialized();
    // Truncate() takes an offset in the file, while the segment's record counts from the segment's
    // own start. For the second segment the call gets 1048576 + 100 and the record says 100.
    segment->Truncate(segment->GetStartOffset() + 100, 1);
    EXPECT_EQ(segment->GetSegmentFileSizeRecord().logical_size_in_bytes(), 100);
  }
}

// ---- Sizes.

TEST_F(PlainFileTest, FindEofSegment) {
  PlainFile* file = Configured(Response({Entry(0, 16 * kObject), Entry(16 * kObject, 16 * kObject),
                                         Entry(32 * kObject, 16 * kObject)}));
  // Writes a record as if storage had reported it. `size` counts from the segment's start and is
  // turned into a file offset here, as SetFileSizeRecord() expects it.
  auto set = [&](size_t i, int64_t size, int64_t epoch) {
    Record record;
    record.set_logical_size_in_bytes(file->GetSegment(i)->GetStartOffset() + size);
    record.set_truncate_epoch(epoch);
    file->GetSegment(i)->SetFileSizeRecord(record);
  };
  set(0, 100, 3);
  set(1, 40, 3);
  set(2, 0, 3);
  int64_t eof = -1;
  std::vector<bool> needs_fix;
  // With epoch 3 everywhere the sizes add up: 100 + 40 + 0 = 140.
  file->FindEofSegment(100, 3, &eof, &needs_fix);
  EXPECT_EQ(eof, 140);
  EXPECT_EQ(needs_fix, std::vector<bool>({false, false, false}));

  set(1, 40, 2);
  // Segment 1 is now at epoch 2, behind the epoch 3 asked for, so its 40 bytes are left over from
  // before a truncate. They no longer count, which leaves 100, and the segment is marked for
  // repair. The empty segment 2 has the right epoch and is not marked.
  file->FindEofSegment(100, 3, &eof, &needs_fix);
  EXPECT_EQ(eof, 100);
  EXPECT_EQ(needs_fix, std::vector<bool>({false, true, false}));
}

TEST_F(PlainFileTest, ReplicationFactorFallsBackToTheMedianOfReplicaSets) {
  PlainFile* file = MakeFile();
  // Builds one segment with a replica set per number given. The device ids run from 1 and repeat
  // between sets, as the sizes of the sets are what is looked at.
  auto layout_of = [](std::vector<int> sizes) {
    pbrpc::FileLayout layout;
    pbrpc::Segment* segment = layout.add_segment();
    for (int size : sizes) {
      pbrpc::ReplicaSet* set = segment->add_stripe();
      for (int d = 0; d < size; ++d) set->add_device_id(d + 1);
    }
    return layout;
  };
  // Sorted, the sizes are 2, 3, 3 and the middle one is 3. With an even count the upper of the two
  // middle values is taken: 2, 3 gives 3 and 1, 2 gives 2. A factor set on the segment wins over
  // its replica sets, as the last case shows with 4 against a set of one device.
  EXPECT_EQ(file->GetReplicationFactor(layout_of({3, 3, 2}), 0), 3);
  EXPECT_EQ(file->GetReplicationFactor(layout_of({2, 3}), 0), 3);
  EXPECT_EQ(file->GetReplicationFactor(layout_of({1, 2}), 0), 2);
  pbrpc::FileLayout own = layout_of({1});
  own.mutable_segment(0)->set_replication_factor(4);
  EXPECT_EQ(file->GetReplicationFactor(own, 0), 4);
}

TEST_F(PlainFileTest, AllocatedBytesAreTotalledOnceEverySegmentReported) {
  PlainFile* file = Configured(Response({Entry(0, 16 * kObject), Entry(16 * kObject, 16 * kObject)}));
  auto entry = [](pbrpc::DeviceClass device_class, int64_t allocated, int64_t physical) {
    pbrpc::AllocatedSizeRecord record;
    record.set_device_class(device_class);
    record.set_allocated_size_in_bytes(allocated);
    record.set_physical_size_in_bytes(physical);
    return record;
  };
  Record seg0;
  *seg0.add_allocated_size_record() = entry(pbrpc::SSD, 100, 300);
  seg0.set_logical_size_in_bytes(100);
  // The first argument is the start offset of the segment that reports, which is how the record is
  // matched to its segment.
  file->HandleNewFileSizeRecord(0, seg0);
  // Segment 1 has not reported: the file's record carries no totals.
  EXPECT_EQ(file->GetOwnFileSizeRecord().allocated_size_record_size(), 0);

  Record seg1;
  *seg1.add_allocated_size_record() = entry(pbrpc::SSD, 50, 150);
  *seg1.add_allocated_size_record() = entry(pbrpc::HDD, 10, 30);
  seg1.set_logical_size_in_bytes(16 * kObject + 5);
  file->HandleNewFileSizeRecord(16 * kObject, seg1);
  const Record record = file->GetOwnFileSizeRecord();
  // The logical size is the end of the file as segment 1 sees it, 1048576 + 5, and not a sum over
  // the segments. The allocated and physical sizes are summed per device class: SSD 100 + 50 = 150
  // and 300 + 150 = 450, HDD 10 and 30. HDD is listed first although SSD was reported first.
  EXPECT_EQ(record.logical_size_in_bytes(), 16 * kObject + 5);
  ASSERT_EQ(record.allocated_size_record_size(), 2);
  EXPECT_EQ(record.allocated_size_record(0).device_class(), pbrpc::HDD);
  EXPECT_EQ(record.allocated_size_record(0).allocated_size_in_bytes(), 10);
  EXPECT_EQ(record.allocated_size_record(0).physical_size_in_bytes(), 30);
  EXPECT_EQ(record.allocated_size_record(1).device_class(), pbrpc::SSD);
  EXPECT_EQ(record.allocated_size_record(1).allocated_size_in_bytes(), 150);
  EXPECT_EQ(record.allocated_size_record(1).physical_size_in_bytes(), 450);
}

TEST(PlainFilePollingTest, SecondStatAfterTheGracePolls) {
  UseFakeClock();
  SetFakeTimeMs(1000000);
  // Clock and setting are global to the process, so the old value is kept and both are put back at
  // the end. The file lives in an inner scope and is destroyed while the fake clock is still in
  // place.
  const int after_stats = updateOpenFileSizeAfterStats.Get();
  updateOpenFileSizeAfterStats.Set(0);
  {
    // Null services are enough: whether to poll is decided from the clock, the settings and the
    // file's own counters.
    PlainFile file(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, 0, false,
                   [](const char*, const Range&) {});
    EXPECT_FALSE(file.ShouldPollFileSize().first);  // within the grace time
    SetFakeTimeMs(1000000 + updateOpenFileSizeGraceMs.Get() + 1);
    file.ResetFileSizePolling();
    // One grace time plus 1 ms after the reset, and two of them after construction, so the grace
    // is over whichever of the two it is counted from.
    SetFakeTimeMs(1000000 + 2 * updateOpenFileSizeGraceMs.Get() + 2);
    EXPECT_FALSE(file.ShouldPollFileSize().first);  // the first stat
    EXPECT_EQ(file.ShouldPollFileSize(), std::make_pair(true, 0));
    EXPECT_FALSE(file.ShouldPollFileSize().first);  // within the interval
    file.DisableFileSizePolling();
    // Much later again, so neither the grace time nor the interval would hold a poll back. The
    // false comes from the disabling alone.
    SetFakeTimeMs(1000000 + 4 * updateOpenFileSizeGraceMs.Get());
    EXPECT_FALSE(file.ShouldPollFileSize().first);
  }
  updateOpenFileSizeAfterStats.Set(after_stats);
  UseRealClock();
}

// ---- Opening.

TEST_F(PlainFileTest, OpenRefusesAComputedSizeBelowTheReportedOne) {
  // The metric is global and other tests may raise it, so the expectations compare it with this
  // starting value.
  const int64_t before = clientFileInconsistentFilesize.Get();
  // Nothing is stored yet: the computed record is (0, 0).
  PlainFile* file = Configured(Response({Entry(0, 16 * kObject)}, 100, 1));
  try {
    // The two refused opens differ in the third argument alone. With true the mismatch counts as a
    // file deleted concurrently and the metric stays as it is; with false it is an inconsistent
    // file size and is counted once.
    file->OpenFile(O_RDWR, Response({Entry(0, 16 * kObject)}, 100, 1), true, nullptr, false, {});
    ADD_FAILURE() << "opened";
  } catch (const ErrorResponseException& e) {
    EXPECT_EQ(e.GetErrorType(), pbrpc::CONCURRENT_MODIFICATION);
    EXPECT_STREQ(e.what(), "File seems to be deleted concurrently. Please doublecheck");
  }
  EXPECT_EQ(clientFileInconsistentFilesize.Get(), before);

  try {
    file->OpenFile(O_RDWR, Response({Entry(0, 16 * kObject)}, 100, 1), false, nullptr, false, {});
    ADD_FAILURE() << "opened";
  } catch (const ErrorResponseException& e) {
    EXPECT_EQ(e.GetErrorType(), pbrpc::INCONSISTENT_FILESIZE);
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Was about to open file vol:42 with smaller computed file size", 0), 0u);
    EXPECT_NE(text.find("; may retry open: 0"), std::string::npos);
    // The capability's signature is a secret: the response is printed with it masked.
    EXPECT_NE(text.find("signature: \"-----SECRET_REMOVED-----\""), std::string::npos) << text;
  }
  EXPECT_EQ(clientFileInconsistentFilesize.Get(), before + 1);

  // The same file object can be opened after two refused attempts. With O_TRUNC the reported 100
  // bytes at epoch 1 are not held against the computed (0, 0), since the open is going to drop the
  // content anyway.
  file->OpenFile(O_RDWR | O_TRUNC, Response({Entry(0, 16 * kObject)}, 100, 1), false, nullptr,
                 false, {});
  EXPECT_FALSE(file->closed());
}

TEST_F(PlainFileTest, OpenComparesTheTruncateEpochFirst) {
  PlainFile* file = Configured(Response({Entry(0, 16 * kObject)}));
  // Leaves 5000 bytes at truncate epoch 4 in the storage double. This state outlives the file
  // object, so each file built below computes its size from it.
  file->GetSegment(0)->Truncate(5000, 4);
  file->Close();
  file_.reset();

  // Reported are 100 bytes at epoch 5, computed are 5000 at epoch 4. By size alone this would
  // open; the older epoch decides first, and the open is refused.
  file = Configured(Response({Entry(0, 16 * kObject)}, 100, 5));
  EXPECT_THROW(file->OpenFile(O_RDWR, Response({Entry(0, 16 * kObject)}, 100, 5), false, nullptr,
                              false, {}),
               ErrorResponseException);
  file->Close();
  file_.reset();

  // Matching epoch, larger computed size: opens, and the file's record is the computed one.
  file = Configured(Response({Entry(0, 16 * kObject)}, 100, 4));
  file->OpenFile(O_RDWR, Response({Entry(0, 16 * kObject)}, 100, 4), false, nullptr, false, {});
  EXPECT_EQ(file->GetOwnFileSizeRecord().logical_size_in_bytes(), 5000);
  EXPECT_EQ(file->GetOwnFileSizeRecord().truncate_epoch(), 4);

  // With validation switched off nothing is compared.
  file->Close();
  file_.reset();
  // Mode 1 is the one without validation. The reported size, 1048576 at epoch 9, is above the
  // stored 5000 at epoch 4 in both respects, so with validation this open would fail.
  file = MakeFile(1);
  file->Reconfigure(Response({Entry(0, 16 * kObject)}, 1 << 20, 9));
  file->OpenFile(O_RDWR, Response({Entry(0, 16 * kObject)}, 1 << 20, 9), false, nullptr, false,
                 {});
}

TEST_F(PlainFileTest, OpenFromOpenStateTakesTheStoredSizeWithoutAsking) {
  // Storage holds nothing and the response reports 1048576 bytes at epoch 9, so a normal open
  // would be refused. The stored record, 5000 bytes at epoch 4, is smaller as well and is still
  // taken as it is.
  PlainFile* file = Configured(Response({Entry(0, 16 * kObject)}, 1 << 20, 9));
  Record stored;
  stored.set_logical_size_in_bytes(5000);
  stored.set_truncate_epoch(4);
  ForgetRequests();
  // The reported size is not compared: the stored state stands for the file.
  file->OpenFromOpenState(O_RDWR, Response({Entry(0, 16 * kObject)}, 1 << 20, 9), stored, nullptr);
  EXPECT_EQ(file->GetOwnFileSizeRecord().logical_size_in_bytes(), 5000);
  EXPECT_EQ(file->GetOwnFileSizeRecord().truncate_epoch(), 4);
  EXPECT_TRUE(Requests(0, kTruncate).empty());
}

TEST_F(PlainFileTest, V3PlaintextFilesDoNotOpen) {
  pbrpc::openResponse response = Response({Entry(0, 16 * kObject)});
  // V3 is set in the file-wide format while the segment's entry keeps the fixture's format. The
  // layout is therefore applied without complaint, and it is OpenFile() that refuses. Block size
  // and object size are given so that the format is complete: 65536 / 4096 is 16 blocks.
  response.mutable_file_storage_descriptor()->mutable_on_disk_format()->set_persistent_format(
      pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
  response.mutable_file_storage_descriptor()->mutable_on_disk_format()->set_object_size_bytes(
      kObject);
  response.mutable_file_storage_descriptor()->mutable_on_disk_format()->set_block_size_bytes(4096);
  *response.mutable_file_storage_descriptor()->mutable_distribution() = schema_;
  PlainFile* file = Configured(response);
  try {
    file->OpenFile(O_RDONLY, response, false, nullptr, false, {});
    ADD_FAILURE() << "opened";
  } catch (const NorvaneException& e) {
    EXPECT_STREQ(e.what(),
                 "(not_v3_format || IsFileEncrypted() || no_data_access_) has failed: Cannot open "
                 "file vol:42: V3 (block length) plaintext files are not supported. ");
  }
}

TEST_F(PlainFileTest, CreatedFileSkipsTheSizeCheckAndMustHaveOneSegment) {
  pbrpc::openResponse response = Response({Entry(0, 16 * kObject)}, 100, 1);
  // Without this flag the open would fail, since 100 bytes are reported and nothing is stored. A
  // file that was just created has no size worth comparing.
  response.set_file_was_created(true);
  PlainFile* file = Configured(response);
  file->OpenFile(O_RDWR, response, false, nullptr, false, {});

  file->Close();
  file_.reset();
  response = Response({Entry(0, 16 * kObject), Entry(16 * kObject, 16 * kObject)});
  response.set_file_was_created(true);
  // The two-segment layout passes Reconfigure(); the rule that a created file starts with one
  // segment is applied by OpenFile().
  file = Configured(response);
  try {
    file->OpenFile(O_RDWR, response, false, nullptr, false, {});
    ADD_FAILURE() << "opened";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), EIO);
  }
}

TEST_F(PlainFileTest, AnOutdatedSegmentIsFixedLocallyWhenReadOnlyAndAtStorageWhenWritable) {
  const std::vector<pbrpc::Segment> entries = {Entry(0, 16 * kObject),
                                               Entry(16 * kObject, 16 * kObject)};
  pbrpc::openResponse response = Response(entries, 16 * kObject, 2);
  holder_.UpdateCredentials(response.file_storage_descriptor());
  // Segment 1 is empty at truncate epoch 1 (it missed the last truncate); segment 0 is full at
  // epoch 2.
  PlainFile* file = Configured(response);
  file->GetSegment(0)->MarkFileSizeInitialized();
  file->GetSegment(1)->MarkFileSizeInitialized();
  // 16 * kObject is where segment 1 starts, so this truncates it to 0 bytes at epoch 1. For
  // segment 0 the same offset is its end, and the next call leaves it full at epoch 2.
  file->GetSegment(1)->Truncate(16 * kObject, 1);
  file->GetSegment(0)->Truncate(16 * kObject, 2);
  file->Close();
  file_.reset();
  const std::string stripe_of_segment_1 = MakeStorageFileId(testing::kSegmentFileId, 16 * kObject, 0);
  // The stripe's file has to exist with size 0, which differs from an absent file: its stale epoch
  // 1 is what the opens below must notice.
  ASSERT_EQ(store_->FileSize(1, stripe_of_segment_1), std::optional<int64_t>(0));

  response.mutable_file_storage_descriptor()->mutable_access_capability()->set_access_mode(
      pbrpc::FileAccessCapability::READ_ONLY);
  file = Configured(response);
  // Drops the requests of the preparation, whose own truncates would otherwise be counted by the
  // checks below.
  ForgetRequests();
  file->OpenFile(O_RDONLY, response, false, nullptr, false, {});
  const Record segment_1 = file->GetSegment(1)->GetSegmentFileSizeRecord();
  EXPECT_EQ(segment_1.logical_size_in_bytes(), 0);
  // The epoch is raised from 1 to 2 in memory while the size stays 0. The capability does not
  // allow writing, so the stale epoch remains at storage and the writable open further down still
  // finds it.
  EXPECT_EQ(segment_1.truncate_epoch(), 2);
  EXPECT_EQ(file->GetOwnFileSizeRecord().logical_size_in_bytes(), 16 * kObject);
  EXPECT_FALSE(file->WasFileSizeFixedOnOpen());
  // Nothing was written to storage.
  EXPECT_TRUE(Requests(0, kTruncate).empty());
  EXPECT_TRUE(Requests(0, kWrite).empty());
  file->Close();
  file_.reset();

  // A writable open repairs the segment at storage.
  response.mutable_file_storage_descriptor()->mutable_access_capability()->set_access_mode(
      pbrpc::FileAccessCapability::READ_WRITE);
  file = Configured(response);
  ForgetRequests();
  file->OpenFile(O_RDWR, response, false, nullptr, false, {});
  // One truncate goes out, for the outdated segment; segment 0 already had epoch 2. Afterwards 2
  // is the lowest epoch that segment 1 accepts as sane.
  EXPECT_TRUE(file->WasFileSizeFixedOnOpen());
  EXPECT_EQ(Requests(0, kTruncate).size(), 1u);
  EXPECT_EQ(file->GetSegment(1)->GetMinimumTruncateEpochForSanityCheck(), 2);
}

TEST_F(PlainFileTest, ReconfigureAsyncAppliesANewerLayoutUntilTheFileIsClosed) {
  PlainFile* file = Configured(Response({Entry(0, 16 * kObject)}));
  pbrpc::FileLayout layout;
  layout.set_version(2);
  *layout.add_segment() = Entry(0, 16 * kObject);
  *layout.add_segment() = Entry(16 * kObject, 16 * kObject);
  file->ReconfigureAsync(layout);
  file->Close();  // waits for the queued reconfiguration
  EXPECT_EQ(file->layout_version(), 2);
  EXPECT_EQ(file->GetSegmentCount(), 2u);

  // A newer version with a third segment, so there would be something to apply. Version and count
  // stay as they were because the file was closed before the call.
  layout.set_version(3);
  *layout.add_segment() = Entry(32 * kObject, 16 * kObject);
  file->ReconfigureAsync(layout);
  file->Close();
  EXPECT_EQ(file->layout_version(), 2);
  EXPECT_EQ(file->GetSegmentCount(), 2u);
}

// A file that notes the bound its reconfigurations run under.
class BoundNotingFile : public PlainFile {
 public:
  using PlainFile::PlainFile;
  // Notes the state of the thread that runs the reconfiguration before passing on to the real one.
  // Being an override, it is reached by the base class's own queue.
  void TryReconfigure(const pbrpc::FileLayout& layout) override {
    deadline_ms = CurrentRequestDeadlineMs();
    serves_request = ServesRequest();
    PlainFile::TryReconfigure(layout);
  }
  std::atomic<int64_t> deadline_ms{-1};
  // Starts as the opposite of what the test expects, so an override that never ran cannot pass for
  // one that ran in the background.
  std::atomic<bool> serves_request{true};
};

// The reconfigurations a file queues (a renewal's newer layout) run as work of the background:
// the bound of the request that opened the file, long passed by then, binds none of them.
TEST_F(PlainFileTest, AQueuedReconfigurationRunsWithoutTheBoundOfTheOpen) {
  // Declared outside the inner scope so that the file lives on after the deadline's scope has
  // ended. As a local it is destroyed before the fixture waits for the updater that the file
  // points to.
  std::unique_ptr<BoundNotingFile> file;
  {
    // In force while the file is built and first configured, so anything the file took over from
    // the request at that point would show up in the values noted later.
    const ScopedRequestDeadline open(GetClock()->GetSteadyCoarseTimeMs() + 60000);
    file = std::make_unique<BoundNotingFile>(&mrc_, &osd_factory_, &holder_, updater_.get(),
                                             nullptr, nullptr, false, 0, false,
                                             [](const char*, const Range&) {}, 0, coded_segments_);
    file->Reconfigure(Response({Entry(0, 16 * kObject)}));
  }
  pbrpc::FileLayout layout;
  layout.set_version(2);
  *layout.add_segment() = Entry(0, 16 * kObject);
  *layout.add_segment() = Entry(16 * kObject, 16 * kObject);
  file->ReconfigureAsync(layout);
  file->Close();  // waits for the queued reconfiguration
  EXPECT_EQ(file->layout_version(), 2);
  EXPECT_FALSE(file->serves_request);
  EXPECT_EQ(file->deadline_ms, kNoDeadline);
}

// ---- The snapshotted wrapper.

TEST_F(PlainFileTest, SpecialCapabilitiesAreClearedOnceAndRetriedAfterAFailure) {
  std::vector<uint64_t> cleared;
  // Captured by reference below, so clearing it later makes the same callback succeed. The file id
  // is noted before the throw, and failed attempts are counted too.
  bool fail = true;
  pbrpc::openResponse response = Response({Entry(0, 16 * kObject)});
  response.set_has_special_capabilites(true);
  auto plain = std::make_unique<PlainFile>(&mrc_, &osd_factory_, &holder_, updater_.get(),
                                           nullptr, nullptr, false, 0, false,
                                           [](const char*, const Range&) {});
  plain->Reconfigure(response);
  SnapshottedFile file(std::move(plain), [&](uint64_t file_id) {
    cleared.push_back(file_id);
    if (fail) throw PosixErrorException("setattr failed", EIO);
  });
  EXPECT_EQ(file.GetGlobalFileId(), "");
  file.OpenFile(O_RDWR, response, false, nullptr, false, {});
  EXPECT_TRUE(file.has_special_capabilities());

  // A failure reaches the caller and the flag stays set, so the next call tries again.
  EXPECT_THROW(file.ClearSpecialCapabilities(), PosixErrorException);
  EXPECT_TRUE(file.has_special_capabilities());
  fail = false;
  file.ClearSpecialCapabilities();
  // Sends nothing, because the call before it succeeded and took the flag down. That is why
  // `cleared` has two entries after three calls: the failed one and the one that went through.
  file.ClearSpecialCapabilities();
  // The wrapper has no id of its own before a reconfiguration: the wrapped file's is used.
  EXPECT_EQ(cleared, std::vector<uint64_t>({42, 42}));
  EXPECT_FALSE(file.has_special_capabilities());

  // An open without special capabilities sends nothing.
  response.set_has_special_capabilites(false);
  file.OpenFile(O_RDWR, response, false, nullptr, false, {});
  file.ClearSpecialCapabilities();
  EXPECT_EQ(cleared.size(), 2u);
  file.Close();
}

TEST_F(PlainFileTest, SnapshottedReconfigureReplacesTheFileForACreatedFile) {
  pbrpc::openResponse response = Response({Entry(0, 16 * kObject)});
  std::unique_ptr<SnapshottedFile> file =
      CreateSnapshottedFile(nullptr, response, &mrc_, &osd_factory_, &holder_, updater_.get(),
                            nullptr, nullptr, false, 0, false, [](const char*, const Range&) {});
  EXPECT_EQ(file->GetGlobalFileId(), "");
  // The wrapper accepts a reconfiguration only for a file the open has just created. The refusal
  // does no lasting harm: the same wrapper takes the next response.
  EXPECT_THROW(file->Reconfigure(response), PosixErrorException);

  response.set_file_was_created(true);
  // The created file comes with a snapshot version. Once the wrapped file has been replaced, the
  // wrapper reports the id from the response, where it had an empty one before.
  response.mutable_stat()->set_snapshot_version(3);
  file->Reconfigure(response);
  EXPECT_EQ(file->GetGlobalFileId(), "vol:42");
  file->OpenFile(O_RDWR, response, false, nullptr, false, {});
  file->Close();
}

}  // namespace
}  // namespace norvane
