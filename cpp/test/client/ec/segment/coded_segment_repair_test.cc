// Maintenance of coded segments against the storage doubles: restore after a vanished writer,
// catch-up of stripes that missed writes, rebuild of wiped stripes and the consistency check.

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "JNI/JNI.pb.h"
#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/scope_guard.h"
#include "client/ec/coded_segment_constants.h"
#include "client/ec/segment/coded_segment.h"
#include "client/ec/stripe_state.h"
#include "client/file/file_size_updater.h"
#include "client/file/plain_file.h"
#include "client/io/read_result.h"
#include "client/log/logging.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/segment/base_file.h"
#include "client/segment/file_stripe.h"
#include "client/threads/request_deadline.h"
#include "client/threads/rpc_mode.h"
#include "data/STORAGESERVICE.client.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "test/client/ec/rows/coding_row_fixture.h"
#include "test/client/ec/segment/bounded_threads.h"
#include "test/client/log/logged_messages.h"
#include "test/client/segment/segment_fixture.h"
#include "testing/constant_override.h"
#include "testing/doubles/metadata_double.h"

namespace norvane {
namespace testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Service = osd::StorageService;

constexpr int64_t kRepairObject = 64 * 1024;
constexpr int32_t kRepairBlock = 4096;
constexpr int64_t kRow = 4 * kRepairObject;
constexpr int32_t kNoErrno = 9999;

// Runs `operation`, which must throw an EcErrorException with `error` and `code`; returns its
// text.
template <typename Operation>
std::string EcFailure(Operation operation, int32_t error, int32_t code) {
  try {
    operation();
  } catch (const EcErrorException& e) {
    EXPECT_EQ(error, e.GetErrno()) << e.what();
    EXPECT_EQ(code, e.GetEcErrorCode()) << e.what();
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an EC error: " << e.what();
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return "";
}

SegmentSetup RepairSetup(bool encrypted = false) {
  SegmentSetup setup;
  setup.encrypted = encrypted;
  if (encrypted) setup.format = pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
  setup.data_stripes = 4;
  setup.coding_stripes = 2;
  setup.coding = pbrpc::DistributionSchema::REED_SOLOMON;
  setup.object_size = kRepairObject;
  setup.block_size = kRepairBlock;
  setup.length = 3 * kRow;
  setup.striping = pbrpc::DistributionSchema::BLOCK_LEVEL;
  return setup;
}

// The coding-row tests' reference encoder.
struct ParityEncoder : CodingRowFixture {
  using CodingRowFixture::RawEncode;
};

// Counts the retry waits instead of sleeping them.
class NoSleep {
 public:
  NoSleep() {
    previous_ = SetEcRetrySleeperForTesting([this] { ++seconds; });
  }
  ~NoSleep() { SetEcRetrySleeperForTesting(previous_); }
  int seconds = 0;

 private:
  EcRetrySleeper previous_;
};

// A coded segment whose inner repair steps the tests reach, and which records its catch-ups.
// The tests enter the segment section around the steps that need it, one of them through an
// optional that the compiler's analysis does not follow, and the override is reached only from
// the base's own callers, which hold the section: these views are not checked.
class RepairProbe : public CodedSegment {
 public:
  using CodedSegment::CodedSegment;
  EcLeaseReference RepairLease() { return GetRepairLease(); }
  void Restore(std::vector<pbrpc::OSDWriteResponse>* sizes) NO_THREAD_SAFETY_ANALYSIS {
    RestoreUnmutexed(sizes);
  }
  void CatchUpNow(const std::vector<int32_t>& stripes) NO_THREAD_SAFETY_ANALYSIS {
    CatchUpUnmutexed(stripes, true);
  }
  std::vector<std::vector<int32_t>> catchups;

 protected:
  void CatchUpUnmutexed(const std::vector<int32_t>& stripes,
                        bool maintenance) override NO_THREAD_SAFETY_ANALYSIS {
    catchups.push_back(stripes);
    CodedSegment::CatchUpUnmutexed(stripes, maintenance);
  }
};

// Counts the size records that reach the file while the watched segment repairs: the stripes
// report what the repair writes back through them.
class RepairSink : public RecordingSizeSink {
 public:
  void HandleNewFileSizeRecord(const pbrpc::UpdateFileSizeRequest_FileSizeRecord& r) override {
    const CodedSegment* segment = watched.load();
    if (segment != nullptr && segment->IsRepairInProgress()) ++records_during_repair;
    RecordingSizeSink::HandleNewFileSizeRecord(r);
  }
  std::atomic<const CodedSegment*> watched{nullptr};
  std::atomic<int> records_during_repair{0};
};

// A 4+2 segment of three coding rows; every "client" is its own CodedSegment with its own lock
// owner, sharing the storage devices, and reports sizes to the metadata double.
class CodedRepairTest : public SegmentTest {
 protected:
  explicit CodedRepairTest(bool encrypted = false) : SegmentTest(RepairSetup(encrypted)) {
    mrc_node_.AddService(std::make_shared<MetadataDouble>());
    mrc_channels_.AddTarget("volume:vol", &mrc_node_);
    updater_ = std::make_shared<FileSizeUpdater>(
        &mrc_, [](int64_t, const pbrpc::OSDWriteResponse&, int64_t) {});
    updater_->SetCredentialsHolder(&holder_);
  }
  ~CodedRepairTest() override {
    for (auto& segment : segments_) segment->Close();
    segments_.clear();
    updater_->CloseAndWaitForPendingUpdate();
  }

  // A client's segment; `size` is what the metadata service knows of the file.
  RepairProbe* Open(const std::string& client, bool writeable = true) {
    RepairProbe* segment = Adopt(std::make_unique<RepairProbe>(
        client, *factory_, updater_.get(), kSegmentFileId, setup_.start, setup_.length,
        setup_.object_size, setup_.block_size, 1, 5, 1, schema_, writeable, nullptr, nullptr,
        [this](pbrpc::OSDWriteResponse* response) {
          response->set_size_in_bytes(metadata_size_);
          response->set_truncate_epoch(metadata_epoch_);
        }));
    segment->file_size_sink(&sink_);
    bool wrong = false;
    bool second = false;
    segment->InitializeFileSize(metadata_size_, metadata_epoch_, false, &wrong, &second);
    return segment;
  }

  static std::string Pattern(int64_t size, int seed) {
    std::string data(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(seed) * 3 + i / 4096) % 26);
    }
    return data;
  }

  // Writes `data` at segment offset `offset`, one segment object at a time.
  static void WriteBytes(CodedSegment* segment, int64_t offset, const std::string& data) {
    for (int64_t done = 0; done < static_cast<int64_t>(data.size());) {
      const int64_t at = offset + done;
      const int64_t begin = at % kRepairObject;
      const int64_t n = std::min<int64_t>(kRepairObject - begin,
                                          static_cast<int64_t>(data.size()) - done);
      segment->Write(at / kRepairObject, begin, n, data.data() + done, false, false, nullptr,
                     false, AccessPattern::Sequential);
      done += n;
    }
  }

  static std::string ReadBytes(CodedSegment* segment, int64_t offset, int64_t size) {
    std::string out(static_cast<size_t>(size), 'x');
    for (int64_t done = 0; done < size;) {
      const int64_t at = offset + done;
      const int64_t begin = at % kRepairObject;
      const int64_t n = std::min<int64_t>(kRepairObject - begin, size - done);
      ReadResultCollector collector(n, out.data() + done);
      ReadResultView view(&collector, 0, n);
      segment->Read(at / kRepairObject, begin, n, &view, false, nullptr,
                    AccessPattern::Sequential);
      done += n;
    }
    return out;
  }

  // A client writes `data` from offset 0, commits it and closes; the metadata service learns
  // the size.
  void WriteFile(const std::string& data) {
    CodedSegment* writer = Open("writer");
    WriteBytes(writer, 0, data);
    writer->Flush();
    metadata_size_ = static_cast<int64_t>(data.size());
    CloseClient(writer);
  }

  // The client closes its segment and goes.
  void CloseClient(CodedSegment* segment) {
    if (sink_.watched.load() == segment) sink_.watched = nullptr;
    segment->Close();
    for (auto it = segments_.begin(); it != segments_.end(); ++it) {
      if (it->get() != segment) continue;
      segments_.erase(it);
      return;
    }
  }

  // The update_file_size requests the metadata double received.
  std::vector<pbrpc::UpdateFileSizeRequest> SizeUpdates() {
    std::vector<pbrpc::UpdateFileSizeRequest> updates;
    for (const RecordedRequest& call : mrc_node_.requests()) {
      pbrpc::UpdateFileSizeRequest request;
      if (call.proc_id != pbrpc::MRCService::kUpdateFileSizeProcId) continue;
      request.ParseFromString(call.message);
      updates.push_back(request);
    }
    return updates;
  }

  std::string Stored(int32_t stripe, int64_t object) {
    return store_->ObjectData(Device(stripe), StripeFileId(stripe), object);
  }

  // Whether block rows 0 .. block_rows-1 of row `row` on both parity stripes are what ISA-L
  // encodes from the stored data blocks.
  bool ParityMatchesData(int64_t row, int32_t block_rows) {
    for (int32_t b = 0; b < block_rows; ++b) {
      std::vector<std::string> data(4);
      for (int32_t s = 0; s < 4; ++s) {
        data[s] = Stored(s, row);
        data[s].resize(kRepairObject, '\0');
        data[s] = data[s].substr(static_cast<size_t>(b) * kRepairBlock, kRepairBlock);
      }
      const std::vector<std::string> parity = ParityEncoder::RawEncode(data);
      for (int32_t p = 0; p < 2; ++p) {
        std::string stored = Stored(4 + p, row);
        stored.resize(kRepairObject, '\0');
        if (stored.substr(static_cast<size_t>(b) * kRepairBlock, kRepairBlock) != parity[p]) {
          return false;
        }
      }
    }
    return true;
  }

  // The stripe's device was replaced: its file is gone.
  void WipeStripe(RepairProbe* client, int32_t stripe) {
    osd::StorageServiceRequest request;
    request.mutable_delete_file_request();
    osd::StorageServiceResponse response;
    RpcControl control;
    control.SetRetryMode(kRpcRetryNever);
    client->stripes()[static_cast<size_t>(stripe)]->GetBaseFile()->GetClient()->deleteFile(
        &control, &request, &response);
    control.Wait();
    ASSERT_FALSE(store_->HasFile(Device(stripe), StripeFileId(stripe)));
  }

  // Another client holds the lease of every stripe.
  void HoldLeaseElsewhere() {
    for (int32_t i = 0; i < 6; ++i) DoubleOf(i).HoldLease(StripeFileId(i), "other/9:9", 600000);
  }
  // Every lease granted so far lapses.
  void LapseLeases() {
    for (auto& device : doubles_) device->SetTimeOffsetMs(120000);
  }
  // Every call of `proc_id` on the stripe's device fails until the scripts are cleared.
  void FailAlways(int32_t stripe, uint32_t proc_id, pbrpc::ErrorType error = pbrpc::INVALID_STATE) {
    DoubleOf(stripe).Script({proc_id, "", StorageFault::kAnswer, Response::Error(error, "down"), 0});
  }
  void ClearFaults() {
    for (auto& device : doubles_) device->ClearScripts();
  }
  // Writes `data`; then a writer overwrites row 1 with `second`, the stripes of `missed` (5
  // unless given) miss the write, no commit reaches any stripe, and the writer vanishes (its
  // lease lapses). Returns the file's bytes as that writer left them.
  std::string LeaveAVanishedWritersRow(const std::string& data, const std::string& second,
                                       const std::vector<int32_t>& missed = {5}) {
    WriteFile(data);
    RepairProbe* vanished = Open("vanished");
    std::string changed = data;
    changed.replace(kRow, second.size(), second);
    for (int32_t stripe : missed) FailAlways(stripe, Service::kWriteProcId);
    for (int32_t i = 0; i < 6; ++i) FailAlways(i, Service::kCommitEcStateProcId);
    WriteBytes(vanished, kRow, second);
    {
      ScopedRpcRetryMode interactive(kRpcRetryInteractive, true);
      EXPECT_THROW(vanished->Flush(), NorvaneException);
    }
    ClearFaults();
    LapseLeases();
    return changed;
  }
  // A new client truncates the file that holds `expected` to `new_size` as its first operation,
  // which restores the segment from inside the truncate (within a time limit); a reader then
  // finds the first `new_size` bytes of `expected`.
  void TruncateFirstAndReadBack(const std::string& expected, int64_t new_size) {
    const int64_t restored = clientErasureCodingRestoredSegments.Get();
    RepairProbe* next = Open("next");
    RunBoundedThreads({[&] { next->Truncate(new_size, 1); }}, std::chrono::seconds(120),
                      "a truncate that restores first");
    EXPECT_EQ(restored + 1, clientErasureCodingRestoredSegments.Get());
    EXPECT_FALSE(next->ec_state_holder()->NeedsRestore());
    EXPECT_EQ(new_size, next->GetFileSizeRecord().logical_size_in_bytes());
    CloseClient(next);
    metadata_size_ = new_size;
    metadata_epoch_ = 1;
    RepairProbe* reader = Open("reader", false);
    EXPECT_TRUE(ReadBytes(reader, 0, new_size) ==
                expected.substr(0, static_cast<size_t>(new_size)));
  }
  // Calls of the repair methods (writes, truncates, resets, commits) on any stripe.
  size_t RepairRequests() {
    size_t count = 0;
    for (int32_t i = 0; i < 6; ++i) {
      for (uint32_t proc : {Service::kWriteProcId, Service::kTruncateProcId,
                            Service::kResetFileForEcRebuildProcId, Service::kCommitEcStateProcId}) {
        count += Requests(i, proc).size();
      }
    }
    return count;
  }

  NoSleep no_sleep_;
  RepairSink sink_;
  int64_t metadata_size_ = 0;
  int64_t metadata_epoch_ = 0;
  ServiceNode mrc_node_{"volume:vol"};
  InProcessRpcChannelFactory mrc_channels_{"coded_repair_test"};
  pbrpc::MRCService mrc_{mrc_channels_.CreateChannel({"volume:vol"}).release()};
  std::shared_ptr<FileSizeUpdater> updater_;
};

TEST_F(CodedRepairTest, AWrittenFileReadsBackThroughAnotherClient) {
  const std::string data = Pattern(kRow + 3 * kRepairBlock + 100, 1);
  WriteFile(data);
  CodedSegment* reader = Open("reader", false);
  EXPECT_TRUE(ReadBytes(reader, 0, static_cast<int64_t>(data.size())) == data);
}


// ----- Restore.

TEST_F(CodedRepairTest, AVanishedWritersRowIsRestoredOnTheStripeItMissed) {
  const std::string second = Pattern(8 * kRepairBlock, 2);
  const std::string changed = LeaveAVanishedWritersRow(Pattern(kRow + 8 * kRepairBlock, 1), second);
  // Stripe 0 holds the new bytes of row 1, uncommitted.
  ASSERT_TRUE(Stored(0, 1).substr(0, kRepairBlock) == second.substr(0, kRepairBlock));

  const int64_t restored = clientErasureCodingRestoredSegments.Get();
  const int modified = sink_.modified.load();
  ForgetRequests();
  RepairProbe* next = Open("next");
  sink_.watched = next;
  {
    const CodedSegment::SegmentSection section(next);
    EcLeaseReference lease = next->EnsureWriteable();
  }
  EXPECT_EQ(restored + 1, clientErasureCodingRestoredSegments.Get());
  // Row 1 was rewritten on stripe 5 only, and every stripe was committed as restored.
  EXPECT_FALSE(Requests(5, Service::kWriteProcId).empty());
  for (int32_t i = 0; i < 5; ++i) EXPECT_TRUE(Requests(i, Service::kWriteProcId).empty()) << i;
  for (int32_t i = 0; i < 6; ++i) {
    const std::vector<osd::StorageServiceRequest> commits =
        Requests(i, Service::kCommitEcStateProcId);
    ASSERT_FALSE(commits.empty()) << i;
    EXPECT_TRUE(commits.back().commit_ec_state_request().all_objects_restored()) << i;
  }
  bool restored_flag = false;
  for (const pbrpc::UpdateFileSizeRequest& update : SizeUpdates()) {
    restored_flag = restored_flag || update.restored_ec_file();
  }
  EXPECT_TRUE(restored_flag);
  EXPECT_FALSE(next->ec_state_holder()->NeedsRestore());
  // What the restore wrote back reached the file while the repair flag kept it from stamping
  // the modification time; afterwards a stripe's modification notice stamps it again.
  EXPECT_LT(0, sink_.records_during_repair.load());
  EXPECT_EQ(modified, sink_.modified.load());
  EXPECT_FALSE(next->IsRepairInProgress());
  next->MarkModified();
  EXPECT_EQ(modified + 1, sink_.modified.load());

  // The file reads back as written, and the restored parity is that of the stored data.
  CloseClient(next);
  RepairProbe* reader = Open("reader", false);
  EXPECT_TRUE(ReadBytes(reader, 0, static_cast<int64_t>(changed.size())) == changed);
  EXPECT_TRUE(ParityMatchesData(1, 2));
}

// A reader of a segment whose last writer vanished without committing meets rows whose data and
// parity disagree: with a device down it would decode other bytes than it reads with all up. A
// reader that may write restores such a segment first, when it can take the lease at once; a
// read-only reader, and one while another client holds the lease, read it as it is and repair
// nothing.
TEST_F(CodedRepairTest, AReaderThatMayWriteRestoresAVanishedWritersRowsBeforeItReads) {
  const std::string changed =
      LeaveAVanishedWritersRow(Pattern(kRow + 8 * kRepairBlock, 4), Pattern(8 * kRepairBlock, 5));
  const int64_t size = static_cast<int64_t>(changed.size());
  ASSERT_FALSE(ParityMatchesData(1, 2));
  const int64_t restored = clientErasureCodingRestoredSegments.Get();

  // Read-only: nothing to restore with.
  ForgetRequests();
  RepairProbe* read_only = Open("read-only", false);
  EXPECT_TRUE(ReadBytes(read_only, 0, size) == changed);
  EXPECT_EQ(0u, RepairRequests());
  CloseClient(read_only);

  // Another client holds the lease: the reader neither waits for it nor repairs.
  HoldLeaseElsewhere();
  ForgetRequests();
  RepairProbe* beside = Open("beside");
  RunBoundedThreads({[&] { EXPECT_TRUE(ReadBytes(beside, 0, size) == changed); }},
                    std::chrono::seconds(60), "a read beside another client's lease");
  EXPECT_EQ(0u, RepairRequests());
  EXPECT_EQ(restored, clientErasureCodingRestoredSegments.Get());
  EXPECT_FALSE(ParityMatchesData(1, 2));
  CloseClient(beside);
  for (int32_t i = 0; i < 6; ++i) DoubleOf(i).Stop();  // the other client's lease goes

  // The lease is free: the first read restores, and the lease is given back after it.
  ForgetRequests();
  RepairProbe* reader = Open("reader");
  EXPECT_TRUE(ReadBytes(reader, 0, size) == changed);
  EXPECT_EQ(restored + 1, clientErasureCodingRestoredSegments.Get());
  EXPECT_FALSE(reader->ec_state_holder()->NeedsRestore());
  EXPECT_TRUE(ParityMatchesData(1, 2));
  EXPECT_FALSE(reader->ec_lease_holder()->IsLeaseValid());
}

// A reader that cannot restore a vanished writer's torn row (it may not write) and cannot read
// one of the row's data stripes decodes that piece only from stripes of one commit id, never
// from stripes of two versions, which would give bytes of neither. The rewrite of row 1 goes
// in place, a data stripe at a time with both parities under a new commit id each, moving the
// others to it: the stripes that missed a step hold what they held under the id before it.
struct TornRowCase {
  const char* name;
  // The stripes whose writes fail during the rewrite.
  std::vector<int32_t> missed;
  // The data stripes that hold the rewrite once it failed.
  int32_t rewritten;
  // Whether stripes 1 to 5 hold enough of one commit id to decode stripe 0 from.
  bool decodable;
};

class CodedTornRowTest : public CodedRepairTest,
                         public ::testing::WithParamInterface<TornRowCase> {};

TEST_P(CodedTornRowTest, APieceOfATornRowIsDecodedFromStripesOfOneVersionOrNotAtAll) {
  const std::string old = Pattern(kRow + 8 * kRepairBlock, 8);
  const std::string changed =
      LeaveAVanishedWritersRow(old, Pattern(8 * kRepairBlock, 9), GetParam().missed);
  const int64_t size = static_cast<int64_t>(changed.size());
  // Row 1's blocks go to the data stripes in turn; those of the stripes not rewritten are old.
  std::string stored = changed;
  for (int64_t b = 0; b < 8; ++b) {
    if (b % 4 < GetParam().rewritten) continue;
    const size_t at = static_cast<size_t>(kRow + b * kRepairBlock);
    stored.replace(at, kRepairBlock, old, at, kRepairBlock);
  }
  RepairProbe* reader = Open("reader", false);
  FailAlways(0, Service::kReadProcId);
  {
    ScopedRpcRetryMode interactive(kRpcRetryInteractive, true);
    // Row 0 was committed before the rewrite: it decodes from all the others.
    EXPECT_TRUE(ReadBytes(reader, 0, kRepairBlock) == stored.substr(0, kRepairBlock));
    ForgetRequests();
    if (GetParam().decodable) {
      // Stripes 1 to 4 hold the rewrite: stripe 0's piece is decoded from them, as rewritten,
      // and the stripe of the old version is not read for it.
      EXPECT_TRUE(ReadBytes(reader, kRow, kRepairBlock) == stored.substr(kRow, kRepairBlock));
      EXPECT_TRUE(Requests(5, Service::kReadProcId).empty());
    } else {
      EXPECT_THROW(ReadBytes(reader, kRow, kRepairBlock), EcErrorException);
    }
  }
  // Once the stripe answers, the torn row reads as its stripes hold it, and nothing was
  // repaired by the reader.
  ClearFaults();
  EXPECT_TRUE(ReadBytes(reader, 0, size) == stored);
  EXPECT_EQ(0u, RepairRequests());
}

INSTANTIATE_TEST_SUITE_P(Missed, CodedTornRowTest,
                         ::testing::Values(TornRowCase{"OneParity", {5}, 4, true},
                                           TornRowCase{"BothParities", {4, 5}, 1, false}),
                         [](const ::testing::TestParamInfo<TornRowCase>& info) {
                           return std::string(info.param.name);
                         });

// A truncate as the first operation after a vanished writer runs the restore from inside the
// truncate, which holds the segment's commit: the restore's coding rows are the truncate's own
// work and must not wait for it.
TEST_F(CodedRepairTest, ATruncateAsTheFirstOperationRestoresAVanishedWritersRow) {
  const std::string changed =
      LeaveAVanishedWritersRow(Pattern(kRow + 8 * kRepairBlock, 6), Pattern(8 * kRepairBlock, 7));

  // On a block-row boundary: the truncate rewrites no parity, and row 1 keeps restored bytes.
  TruncateFirstAndReadBack(changed, kRow + 4 * kRepairBlock);
}

// Without fast overwrites a row that holds committed data is flushed before it is written
// again; the restore's rows are repair writes of committed data and must not wait for that
// flush, which needs the commit that the truncate holds.
TEST_F(CodedRepairTest, ATruncateRestoresAnUngracefullyClosedStripeWithoutFastOverwrites) {
  const std::string data =
      LeaveAVanishedWritersRow(Pattern(kRow + 8 * kRepairBlock, 11), Pattern(8 * kRepairBlock, 12));
  // Stripe 2's device went down too, without closing the stripe properly: row 0, whose data is
  // committed, is rewritten on it.
  DoubleOf(2).ScriptUngracefulRestart({StripeFileId(2)});
  DoubleOf(2).Stop();
  ConstantOverride<bool> slow(&ecEnableFastOverwrites, false);
  ConstantOverride<bool> no_recommit(&enableFixGracefulClosedOnOpen, false);
  TruncateFirstAndReadBack(data, kRow + 4 * kRepairBlock);
}

// ----- Catch-up.

// A repair under the segment mutex waits for the row that a write-back holds, while the
// write-back records its stripe writes: the write-back must not need the segment mutex for that.
TEST_F(CodedRepairTest, ARepairWaitsForTheRowOfARunningWriteBack) {
  const std::string first = Pattern(kRow + 8 * kRepairBlock, 13);
  WriteFile(first);
  RepairProbe* writer = Open("writer2");
  // Stripe 3 misses a rewrite and becomes OUTDATED.
  FailAlways(3, Service::kWriteProcId);
  FailAlways(3, Service::kCommitEcStateProcId);
  std::string data = first;
  const std::string update = Pattern(8 * kRepairBlock, 14);
  data.replace(kRow, update.size(), update);
  WriteBytes(writer, kRow, update);
  writer->Flush();
  ClearFaults();
  ASSERT_TRUE(writer->ec_state_holder()->IsStripeOutdated(3));
  // A new write into row 0 stays in its coding row until the flush below writes it back.
  const std::string again = Pattern(4 * kRepairBlock, 15);
  data.replace(0, again.size(), again);
  WriteBytes(writer, 0, again);
  ForgetRequests();

  // What matters here is that both end. The catch-up gives up on stripe 3: the row it repairs is
  // written back under a newer commit id than the one it commits. Its failed commit is the
  // segment's error from then on, so the flush fails with it when the catch-up's commit comes
  // before the flush's end.
  std::atomic<bool> flushed{false};
  std::atomic<bool> catch_up_failed{false};
  std::string flush_error;
  RunBoundedThreads(
      {[&] {
        std::optional<CodedSegment::SegmentSection> section;
        section.emplace(writer);
        std::thread flusher([writer, &flushed, &flush_error] {
          try {
            writer->Flush();
            flushed = true;
          } catch (const NorvaneException& e) {
            flush_error = e.what();
          }
        });
        // The write-back holds row 0 once its first stripe write arrived.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Requests(0, Service::kWriteProcId).empty() &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        EXPECT_FALSE(Requests(0, Service::kWriteProcId).empty());
        try {
          writer->CatchUpNow({});
        } catch (const EcErrorException& e) {
          catch_up_failed = true;
          LOG(INFO) << "The catch-up beside the write-back ended with " << e.what();
        }
        section.reset();
        flusher.join();
      }},
      std::chrono::seconds(60), "a catch-up beside a write-back of its row");
  EXPECT_TRUE(flushed.load() || catch_up_failed.load()) << "the flush failed: " << flush_error;
  CloseClient(writer);
  metadata_size_ = static_cast<int64_t>(data.size());
  RepairProbe* reader = Open("reader", false);
  EXPECT_TRUE(ReadBytes(reader, 0, static_cast<int64_t>(data.size())) == data);
}

TEST_F(CodedRepairTest, ACatchUpSkipsASegmentWhoseLeaseAnotherClientHolds) {
  WriteFile(Pattern(kRow, 3));
  RepairProbe* maintainer = Open("maintainer");
  HoldLeaseElsewhere();
  ForgetRequests();
  EXPECT_NO_THROW(maintainer->CatchUp({}));
  EXPECT_EQ(0u, RepairRequests());
  EXPECT_TRUE(maintainer->catchups.empty());
  // A size validation leaves the segment to that client as well: no repair, nothing thrown.
  EXPECT_NO_THROW(maintainer->ValidateFileSize());
  EXPECT_EQ(0u, RepairRequests());
}

TEST_F(CodedRepairTest, ACatchUpOfALostStripeFailsBeforeItsFirstRequest) {
  WriteFile(Pattern(kRow, 4));
  store_->LoseData(Device(2), StripeFileId(2));
  RepairProbe* maintainer = Open("maintainer");
  ForgetRequests();
  const std::string text = EcFailure([&] { maintainer->CatchUp({2}); }, EAGAIN,
                                     jni::JniEcError::CATCHUP_SPECIFIC_STRIPE_NOT_AVAILABLE);
  EXPECT_EQ("Stripe 2 of file vol:42 is unavailable or lost", text);
  EXPECT_EQ(0u, RepairRequests());
  for (int32_t i = 0; i < 6; ++i) EXPECT_TRUE(Requests(i, Service::kGetEcStateProcId).empty());
  EXPECT_FALSE(maintainer->IsRepairInProgress());
}

TEST_F(CodedRepairTest, AStripeThatMissedWritesIsCaughtUpToAFreshEncode) {
  const std::string first = Pattern(kRow + 8 * kRepairBlock, 5);
  WriteFile(first);
  // While stripe 3's device is down a second client rewrites the first block rows of both rows.
  RepairProbe* writer = Open("writer2");
  FailAlways(3, Service::kWriteProcId);
  FailAlways(3, Service::kCommitEcStateProcId);
  std::string data = first;
  const std::string update = Pattern(8 * kRepairBlock, 6);
  data.replace(0, update.size(), update);
  data.replace(kRow, update.size(), update);
  WriteBytes(writer, 0, update);
  WriteBytes(writer, kRow, update);
  writer->Flush();
  ClearFaults();
  EXPECT_TRUE(writer->ec_state_holder()->IsStripeOutdated(3));
  CloseClient(writer);

  RepairProbe* maintainer = Open("maintainer");
  const int64_t caught_up = clientErasureCodingCatchedupSegments.Get();
  const int modified = sink_.modified.load();
  sink_.watched = maintainer;
  maintainer->CatchUp({3});
  updater_->SendUpdateAndWait(true);
  EXPECT_LT(0, sink_.records_during_repair.load());
  EXPECT_EQ(caught_up + 1, clientErasureCodingCatchedupSegments.Get());
  EXPECT_TRUE(maintainer->ec_state_holder()->IsStripeCurrent(3));
  EXPECT_FALSE(maintainer->ec_state_holder()->NeedsCatchUp());
  EXPECT_EQ(modified, sink_.modified.load());
  // Stripe 3's objects hold its blocks of the data again, and the parity matches.
  for (int64_t row = 0; row < 2; ++row) {
    const std::string stored = Stored(3, row);
    for (int32_t b = 0; b < 2; ++b) {
      const size_t at = static_cast<size_t>(row * kRow + (b * 4 + 3) * kRepairBlock);
      EXPECT_TRUE(stored.substr(static_cast<size_t>(b) * kRepairBlock, kRepairBlock) ==
                  data.substr(at, kRepairBlock))
          << row << " " << b;
    }
    EXPECT_TRUE(ParityMatchesData(row, 2)) << row;
  }
  // The metadata service learnt that the segment is caught up under the layout version.
  bool reported = false;
  for (const pbrpc::UpdateFileSizeRequest& update_request : SizeUpdates()) {
    const auto& record = update_request.ec_catchup_record();
    if (std::count(record.catched_up_segment_offsets().begin(),
                   record.catched_up_segment_offsets().end(), 0) > 0 &&
        record.file_layout_version() == 1) {
      reported = true;
    }
  }
  EXPECT_TRUE(reported);
  // A stripe's modification notice stamps the file again.
  maintainer->MarkModified();
  EXPECT_EQ(modified + 1, sink_.modified.load());
}

TEST_F(CodedRepairTest, ACatchUpKeepsAStripeWhoseSizeFetchFailed) {
  const std::string first = Pattern(kRow + 8 * kRepairBlock, 7);
  WriteFile(first);
  // The file gets truncate epoch 1 (a truncate to its own size), so that an empty size answer
  // names another epoch.
  RepairProbe* truncater = Open("truncater");
  {
    EcLeaseReference lease = truncater->RepairLease();
    const CodedSegment::SegmentSection section(truncater);
    const int64_t commit_id = truncater->ec_state_holder()->GetCurrentCommitId();
    truncater->TruncateStripesForRestore(static_cast<int64_t>(first.size()), 1, commit_id,
                                         {0, 1, 2, 3, 4, 5},
                                         std::vector<pbrpc::OSDWriteResponse>(6));
    truncater->CommitEcStateToStorage({0, 1, 2, 3, 4, 5}, commit_id, 6, true, true);
  }
  CloseClient(truncater);
  metadata_epoch_ = 1;
  // Stripe 3 misses a write.
  RepairProbe* writer = Open("writer2");
  FailAlways(3, Service::kWriteProcId);
  FailAlways(3, Service::kCommitEcStateProcId);
  std::string data = first;
  const std::string update = Pattern(8 * kRepairBlock, 8);
  data.replace(0, update.size(), update);
  WriteBytes(writer, 0, update);
  writer->Flush();
  ClearFaults();
  CloseClient(writer);

  RepairProbe* maintainer = Open("maintainer");
  EcLeaseReference lease = maintainer->RepairLease();
  // Stripe 1's service does not answer the size fetch of the catch-up.
  FailAlways(1, Service::kGetFileSizeProcId);
  const std::string stripe1 = Stored(1, 0);
  ForgetRequests();
  {
    const CodedSegment::SegmentSection section(maintainer);
    maintainer->CatchUpNow({3});
  }
  EXPECT_TRUE(Requests(1, Service::kResetFileForEcRebuildProcId).empty());
  EXPECT_TRUE(Stored(1, 0) == stripe1);
  EXPECT_TRUE(maintainer->ec_state_holder()->IsStripeCurrent(3));
  ClearFaults();
  EXPECT_TRUE(ReadBytes(maintainer, 0, static_cast<int64_t>(data.size())) == data);
}

// ----- Rebuild.

TEST_F(CodedRepairTest, MoreStripesThanParityAreRefusedWithoutTakingTheLease) {
  RepairProbe* maintainer = Open("maintainer");
  ForgetRequests();
  const std::string text = EcFailure([&] { maintainer->RebuildStripes({0, 2, 5}); }, EIO,
                                     jni::JniEcError::TOO_MANY_STRIPES_UNAVAILABLE);
  EXPECT_EQ("Cannot rebuild stripes of file vol:42Asked to repair 3 stripes, but only 2 parity "
            "blocks are available. Please make sure that all devices and services are "
            "available and  run according maintenance tasks.",
            text);
  for (int32_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(Requests(i, Service::kGetFileSizeProcId).empty()) << i;
    EXPECT_TRUE(Requests(i, Service::kSetLockProcId).empty()) << i;
  }
  // Stripe numbers from outside are checked.
  try {
    maintainer->RebuildStripes({6});
    ADD_FAILURE() << "stripe 6 of a 4+2 segment was rebuilt";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EINVAL, e.GetErrno());
  }
}

TEST_F(CodedRepairTest, AStripeWithoutObjectsIsRebuiltFirstThenTheOthersOneByOne) {
  const std::string data = Pattern(2 * kRow + 8 * kRepairBlock, 9);
  WriteFile(data);
  std::vector<std::string> before;
  for (int32_t i = 0; i < 6; ++i) before.push_back(Stored(i, 0) + Stored(i, 1) + Stored(i, 2));
  // Stripe 1's device was replaced: its EC state knows no objects. Stripe 4 holds its objects.
  RepairProbe* maintainer = Open("maintainer");
  WipeStripe(maintainer, 1);
  sink_.watched = maintainer;
  const int modified = sink_.modified.load();
  maintainer->RebuildStripes({4, 1});
  // The stripe without objects went alone first, the other in a rebuild of its own.
  ASSERT_EQ(2u, maintainer->catchups.size());
  EXPECT_THAT(maintainer->catchups[0], ElementsAre(1));
  EXPECT_THAT(maintainer->catchups[1], ElementsAre(4));
  for (int32_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(maintainer->ec_state_holder()->IsStripeCurrent(i)) << i;
    EXPECT_TRUE(Stored(i, 0) + Stored(i, 1) + Stored(i, 2) == before[static_cast<size_t>(i)])
        << i;
  }
  EXPECT_LT(0, sink_.records_during_repair.load());
  EXPECT_EQ(modified, sink_.modified.load());
  EXPECT_FALSE(maintainer->IsRepairInProgress());
  maintainer->MarkModified();
  EXPECT_EQ(modified + 1, sink_.modified.load());
  CloseClient(maintainer);
  RepairProbe* reader = Open("reader", false);
  EXPECT_TRUE(ReadBytes(reader, 0, static_cast<int64_t>(data.size())) == data);
}

TEST_F(CodedRepairTest, AnObjectIsRebuiltInPlaceUnlessTheSegmentNeedsACatchUp) {
  const std::string data = Pattern(kRow + 4 * kRepairBlock, 18);
  WriteFile(data);
  const std::string before = Stored(2, 1);
  ASSERT_TRUE(store_->FlipByte(Device(2), StripeFileId(2), 1, 3));
  RepairProbe* maintainer = Open("maintainer");
  maintainer->RebuildObject(1, {2});
  EXPECT_TRUE(Stored(2, 1) == before);
  // A row that no stripe holds is left alone.
  ForgetRequests();
  maintainer->RebuildObject(2, {2});
  EXPECT_EQ(0u, RepairRequests());

  // A stripe that missed a write makes the segment need a catch-up first.
  CloseClient(maintainer);
  RepairProbe* writer = Open("writer2");
  FailAlways(3, Service::kWriteProcId);
  FailAlways(3, Service::kCommitEcStateProcId);
  WriteBytes(writer, 0, Pattern(4 * kRepairBlock, 19));
  writer->Flush();
  ClearFaults();
  CloseClient(writer);
  RepairProbe* other = Open("other");
  LoggedMessages logs;
  try {
    other->RebuildObject(1, {2});
    ADD_FAILURE() << "an object was rebuilt in a segment that needs a catch-up";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EPERM, e.GetErrno());
    EXPECT_STREQ("File needs catchup", e.what());
  }
  EXPECT_THAT(logs.Get(), ::testing::Contains(HasSubstr(
                              "RebuildObject for vol:42 failed with error: File needs catchup")));
  // A read-only segment refuses a stripe rebuild.
  RepairProbe* reader = Open("reader", false);
  EXPECT_THROW(reader->RebuildStripes({2}), NorvaneException);
}

TEST_F(CodedRepairTest, ARebuildThatEndsEarlyLeavesTheModificationNoticesOn) {
  WriteFile(Pattern(kRow, 10));
  RepairProbe* maintainer = Open("maintainer");
  HoldLeaseElsewhere();
  const int modified = sink_.modified.load();
  const std::string text = EcFailure([&] { maintainer->RebuildStripes({2}); }, EAGAIN,
                                     jni::JniEcError::LEASE_LOCKED);
  EXPECT_FALSE(maintainer->IsRepairInProgress()) << text;
  maintainer->MarkModified();
  EXPECT_EQ(modified + 1, sink_.modified.load());
}

TEST_F(CodedRepairTest, TheRebuildStateOfASegmentLockedElsewhereComesFromAFreshEcState) {
  WriteFile(Pattern(kRow, 11));
  RepairProbe* maintainer = Open("maintainer", false);
  HoldLeaseElsewhere();
  FailAlways(3, Service::kGetEcStateProcId);
  ForgetRequests();
  jni::EcRebuildState state;
  maintainer->GetRebuildState(&state);
  EXPECT_THAT(state.healthy_stripes(), ElementsAre(0, 1, 2, 4, 5));
  EXPECT_EQ(4, state.required_number_of_stripes());
  EXPECT_TRUE(state.has_unavailable_stripes());
  for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(1u, Requests(i, Service::kGetEcStateProcId).size());
  EXPECT_EQ(0u, RepairRequests());
  // A segment whose stripes all answer leaves the flag unset.
  ClearFaults();
  jni::EcRebuildState all;
  maintainer->GetRebuildState(&all);
  EXPECT_EQ(6, all.healthy_stripes_size());
  EXPECT_FALSE(all.has_has_unavailable_stripes());
}

TEST_F(CodedRepairTest, TheRebuildStateOfASegmentThisClientWritesIsRefusedForNow) {
  WriteFile(Pattern(kRow, 20));
  RepairProbe* writer = Open("writer2");
  std::optional<EcLeaseReference> lease;
  {
    const CodedSegment::SegmentSection section(writer);
    lease.emplace(writer->EnsureWriteable());
  }
  jni::EcRebuildState state;
  try {
    writer->GetRebuildState(&state);
    ADD_FAILURE() << "the rebuild state came while the lease was held here";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EAGAIN, e.GetErrno());
    EXPECT_STREQ("Lease already held for vol:42", e.what());
  }
  lease.reset();
}

// ----- Consistency check.

TEST_F(CodedRepairTest, AnEmptySegmentIsNotChecked) {
  RepairProbe* maintainer = Open("maintainer");
  const std::string text = EcFailure(
      [&] { maintainer->CheckConsistencyAndRepair(0, std::vector<int64_t>(6, 1)); }, kNoErrno,
      jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_SKIPPED);
  EXPECT_EQ("Skipping consistency check for vol:42#0 as file is too small", text);
}

TEST_F(CodedRepairTest, TwoDamagedStripesAreRepairedAndASecondCheckFindsNothing) {
  const std::string data = Pattern(kRow + 8 * kRepairBlock, 12);
  WriteFile(data);
  std::vector<std::string> before;
  for (int32_t i = 0; i < 6; ++i) before.push_back(Stored(i, 0) + Stored(i, 1));
  ASSERT_TRUE(store_->FlipByte(Device(1), StripeFileId(1), 0, 100));
  ASSERT_TRUE(store_->FlipByte(Device(4), StripeFileId(4), 1, 4096 + 7));
  RepairProbe* maintainer = Open("maintainer");
  LoggedMessages logs;
  const int64_t repaired = clientErasureCodingConsistencyChecksRepaired.Get();
  const std::string text = EcFailure(
      [&] { maintainer->CheckConsistencyAndRepair(0, std::vector<int64_t>(6, 1)); }, kNoErrno,
      jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_REPAIRED);
  EXPECT_EQ("EC consistency check repaired vol:42#0 successfully. Inconsistent stripes: 1,4.",
            text);
  EXPECT_EQ(repaired + 1, clientErasureCodingConsistencyChecksRepaired.Get());
  EXPECT_THAT(logs.Get(), ::testing::Contains(HasSubstr("EC consistency check on vol:42#0 "
                                                        "returned: EC consistency check repaired")));
  for (int32_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(Stored(i, 0) + Stored(i, 1) == before[static_cast<size_t>(i)]) << i;
  }
  const std::string again = EcFailure(
      [&] { maintainer->CheckConsistencyAndRepair(0, std::vector<int64_t>(6, 1)); }, kNoErrno,
      jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_SKIPPED);
  EXPECT_EQ("File vol:42#0 was not regenerated. Skipping", again);
}

TEST_F(CodedRepairTest, ThreeDamagedStripesAreReportedWithoutARebuild) {
  const std::string data = Pattern(2 * kRow + 8 * kRepairBlock, 13);
  WriteFile(data);
  ASSERT_TRUE(store_->FlipByte(Device(1), StripeFileId(1), 0, 100));
  ASSERT_TRUE(store_->FlipByte(Device(4), StripeFileId(4), 1, 200));
  ASSERT_TRUE(store_->FlipByte(Device(0), StripeFileId(0), 2, 300));
  RepairProbe* maintainer = Open("maintainer");
  ForgetRequests();
  const int64_t unable = clientErasureCodingConsistencyChecksUnableToRepair.Get();
  const std::string text = EcFailure(
      [&] { maintainer->CheckConsistencyAndRepair(0, std::vector<int64_t>(6, 1)); }, kNoErrno,
      jni::JniEcError::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT);
  EXPECT_THAT(text, StartsWith("EC consistency check of vol:42#0 failed. Inconsistent stripes: "
                               "0,1,4. File needs manual inspection. "));
  EXPECT_EQ(unable + 1, clientErasureCodingConsistencyChecksUnableToRepair.Get());
  for (int32_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(Requests(i, Service::kResetFileForEcRebuildProcId).empty()) << i;
    EXPECT_TRUE(Requests(i, Service::kWriteProcId).empty()) << i;
  }
}

TEST_F(CodedRepairTest, ASegmentWithALostStripeIsNotCheckedAndNothingIsLogged) {
  WriteFile(Pattern(kRow, 14));
  store_->LoseData(Device(2), StripeFileId(2));
  RepairProbe* maintainer = Open("maintainer");
  LoggedMessages logs;
  const std::string text = EcFailure(
      [&] { maintainer->CheckConsistencyAndRepair(0, std::vector<int64_t>(6, 1)); }, EAGAIN,
      jni::JniEcError::TOO_MANY_STRIPES_NOT_HEALTHY);
  EXPECT_EQ("Skipping consistency check for vol:42 as there are stripes unavailable", text);
  for (const std::string& line : logs.Get()) {
    EXPECT_EQ(std::string::npos, line.find("consistency")) << line;
  }
}

TEST_F(CodedRepairTest, TheFirstAccessCheckDisablesADamagedStripe) {
  const std::string data = Pattern(kRow, 15);
  WriteFile(data);
  ASSERT_TRUE(store_->FlipByte(Device(2), StripeFileId(2), 0, 50));
  enableEcConsistencyCheckOnFirstAccess.Set(true);
  LoggedMessages logs;
  RepairProbe* reader = Open("reader");
  const std::string read = ReadBytes(reader, 0, static_cast<int64_t>(data.size()));
  enableEcConsistencyCheckOnFirstAccess.Set(false);
  EXPECT_THAT(logs.Get(), ::testing::Contains(HasSubstr(
                              "Stripe 2 of vol:42 was found to be inconsistent. Disabling.")));
  EXPECT_TRUE(reader->ec_state_holder()->IsStripeOutdated(2));
  EXPECT_TRUE(read == data);
}

// ----- Restore size and encrypted files.

TEST_F(CodedRepairTest, TheRestoreSizeCountsWholeBlockRowsThatEveryHealthyStripeHolds) {
  constexpr int64_t kBlockRow = 4 * kRepairBlock;
  struct Case {
    const char* name;
    std::vector<int32_t> healthy;
    std::vector<int64_t> reported;  // per stripe
    int64_t latest;
    int64_t restore_size;
  };
  const int64_t three = 3 * kRepairBlock;
  const std::vector<Case> cases = {
      {"no healthy stripe", {}, std::vector<int64_t>(6, three), 5000, 5000},
      {"three whole rows beyond row 0", {0, 1, 2, 3, 4, 5}, std::vector<int64_t>(6, three), 1000,
       3 * kBlockRow},
      {"only whole blocks count",
       {0, 1, 2, 3, 4, 5},
       {three + 100, three, 2 * kRepairBlock + 4000, three, three, three},
       1000,
       2 * kBlockRow},
      {"an outdated stripe does not count",
       {0, 1, 2, 3, 4},
       {three, three, three, three, three, 0},
       1000,
       3 * kBlockRow},
      {"data only in the row of the latest size", {0, 1, 2, 3, 4, 5},
       std::vector<int64_t>(6, kRepairBlock), 0, 0},
      {"latest size in the last held row", {0, 1, 2, 3, 4, 5}, std::vector<int64_t>(6, three),
       2 * kBlockRow + 10, 2 * kBlockRow + 10},
  };
  RepairProbe* segment = Open("restorer");
  for (const Case& c : cases) {
    auto records = std::make_unique<std::vector<StripeState>>(6);
    for (int32_t i = 0; i < 6; ++i) {
      StripeState& record = (*records)[static_cast<size_t>(i)];
      const bool healthy = std::count(c.healthy.begin(), c.healthy.end(), i) > 0;
      record.state = healthy ? StripeState::HEALTHY : StripeState::OUTDATED;
      record.ec_state.set_commit_id(healthy ? 1 : 0);
    }
    segment->ec_state_holder()->Reset();
    segment->ec_state_holder()->Update(std::move(records));
    std::vector<pbrpc::OSDWriteResponse> sizes(6);
    for (size_t i = 0; i < 6; ++i) sizes[i].set_size_in_bytes(c.reported[i]);
    EXPECT_EQ(c.restore_size, segment->GetRestoreSize(c.latest, sizes)) << c.name;
  }
}

class EncryptedCodedRepairTest : public CodedRepairTest {
 protected:
  EncryptedCodedRepairTest() : CodedRepairTest(true) {}
};

TEST_F(EncryptedCodedRepairTest, ARestoreThatMustTruncateAnEncryptedFileIsRefused) {
  const std::string data = Pattern(kRow + 4 * kRepairBlock, 17);
  WriteFile(data);
  RepairProbe* restorer = Open("restorer");
  EcLeaseReference lease = restorer->RepairLease();
  // Stripe 0 reports a block more than the file gives it.
  std::vector<pbrpc::OSDWriteResponse> sizes(6);
  for (size_t i = 0; i < 6; ++i) {
    sizes[i].set_size_in_bytes(restorer->stripes()[i]->GetStripeSize(metadata_size_));
  }
  sizes[0].set_size_in_bytes(sizes[0].size_in_bytes() + kRepairBlock);
  const CodedSegment::SegmentSection section(restorer);
  try {
    restorer->Restore(&sizes);
    ADD_FAILURE() << "the encrypted file was truncated";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EPERM, e.GetErrno());
    EXPECT_STREQ("Restore of encrypted EC files not fully supported yet", e.what());
  }
  EXPECT_FALSE(restorer->IsRepairInProgress());
}

// ----- Through the open file's maintenance attributes.

class CodedFileMaintenanceTest : public CodedRepairTest {
 protected:
  ~CodedFileMaintenanceTest() override {
    if (file_ != nullptr) file_->Close();
    file_.reset();
  }

  void OpenFile(int64_t size) {
    pbrpc::openResponse response;
    *response.mutable_file_storage_descriptor() = Descriptor(1);
    *response.mutable_file_storage_descriptor()->mutable_on_disk_format() = format_;
    *response.mutable_file_storage_descriptor()->mutable_distribution() = schema_;
    response.mutable_stat()->mutable_posix_attrs()->set_size(size);
    holder_.UpdateCredentials(response.file_storage_descriptor());
    file_ = std::make_unique<PlainFile>(&mrc_, &osd_factory_, &holder_, updater_.get(), nullptr,
                                        nullptr, false, 1, false,
                                        [](const char*, const Range&) {});
    file_->Reconfigure(response);
    file_->OpenFile(O_RDONLY, response, false, {}, false, {});
    // The metadata service knows the file's size.
    pbrpc::GetFileSizeAndTruncateEpochResponse known;
    known.set_file_size(size);
    known.set_truncate_epoch(0);
    mrc_node_.Script(pbrpc::MRCService::kInterfaceId,
                     pbrpc::MRCService::kGetFileSizeAndTruncateEpochProcId,
                     Response::Success(known), 0);
  }

  // A file written with `seed` whose stripe 3 then misses a rewrite of the first block rows,
  // opened.
  void OpenFileWithStripe3Outdated(int seed) {
    const std::string first = Pattern(kRow + 8 * kRepairBlock, seed);
    WriteFile(first);
    RepairProbe* writer = Open("writer2");
    FailAlways(3, Service::kWriteProcId);
    FailAlways(3, Service::kCommitEcStateProcId);
    WriteBytes(writer, 0, Pattern(8 * kRepairBlock, seed + 1));
    writer->Flush();
    ClearFaults();
    CloseClient(writer);
    OpenFile(static_cast<int64_t>(first.size()));
  }

  std::string Attribute(const std::string& name) {
    std::string value;
    EXPECT_TRUE(file_->GetClientXattr(name, &value)) << name;
    return value;
  }

  std::unique_ptr<PlainFile> file_;
};

TEST_F(CodedFileMaintenanceTest, TheFilesAttributesCheckRepairAndReportItsCodedSegment) {
  const std::string data = Pattern(kRow + 4 * kRepairBlock, 16);
  WriteFile(data);
  std::vector<std::string> before;
  for (int32_t i = 0; i < 6; ++i) before.push_back(Stored(i, 0) + Stored(i, 1));
  ASSERT_TRUE(store_->FlipByte(Device(3), StripeFileId(3), 1, 11));
  OpenFile(static_cast<int64_t>(data.size()));
  ASSERT_TRUE(file_->IsErasureCoded());
  EXPECT_EQ("Segment at offset 0: EC consistency check repaired vol:42#0 successfully. "
            "Inconsistent stripes: 3.",
            Attribute("norvane.ec_check_consistency"));
  for (int32_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(Stored(i, 0) + Stored(i, 1) == before[static_cast<size_t>(i)]) << i;
  }
  EXPECT_EQ("SUCCESS", Attribute("norvane.ec_catchup"));
  const std::string state = Attribute("norvane.ec_get_rebuild_state,0");
  EXPECT_THAT(state, HasSubstr("healthy_stripes: 5"));
  EXPECT_THAT(state, HasSubstr("required_number_of_stripes: 4"));
  EXPECT_THAT(state, ::testing::Not(HasSubstr("has_unavailable_stripes")));
}

TEST_F(CodedFileMaintenanceTest, ACatchUpThatCannotReachTheOutdatedStripeIsNoSuccess) {
  OpenFileWithStripe3Outdated(9);

  // Stripe 3's device takes no writes during the scrub: the catch-up leaves it outdated.
  FailAlways(3, Service::kWriteProcId);
  const std::string failed = Attribute("norvane.ec_catchup");
  EXPECT_THAT(failed, StartsWith("FAILED: Outdated stripes of vol:42 could not be caught up"));
  EXPECT_THAT(failed, HasSubstr("segments at offsets 0"));
  ClearFaults();
  EXPECT_EQ("SUCCESS", Attribute("norvane.ec_catchup"));
}

// Read for a request, a maintenance attribute waits for its call only until the request's
// deadline and then answers "later", while the catch-up goes on in the background; asked again
// meanwhile it waits for that catch-up instead of starting another, and once the catch-up has
// ended the attribute asked again takes its outcome. The next one starts afresh.
TEST_F(CodedFileMaintenanceTest,
       AnAttributeAnswersLaterAtTheDeadlineAndTheCallSentAgainTakesTheOutcome) {
  OpenFileWithStripe3Outdated(11);

  // Stripe 3's device holds its answers to the catch-up's writes until the test lets them go,
  // then answers them with an error: the catch-up that waited for them fails.
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  std::promise<void> reached;
  NodeOf(3).ScriptRewrite(
      Service::kInterfaceId, Service::kWriteProcId,
      [released, &held, &reached](const RecordedRequest&, Response* answer) {
        if (held++ == 0) reached.set_value();
        released.wait_for(std::chrono::seconds(30));
        *answer = Response::Error(pbrpc::INVALID_STATE, "down");
      },
      0);
  bool let_go = false;
  const auto let_writes_go = [&] {
    if (!let_go) release.set_value();
    let_go = true;
  };
  const ScopeGuard always_let_go(let_writes_go);
  const int64_t caught_up = clientErasureCodingCatchedupSegments.Get();
  const auto answers_later_within = [this](int64_t deadline_ms) {
    const auto start = std::chrono::steady_clock::now();
    const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + deadline_ms);
    std::string value;
    EXPECT_THROW(file_->GetClientXattr("norvane.ec_catchup", &value),
                 RequestDeadlineExceededException)
        << value;
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(deadline_ms + 1000));
  };
  answers_later_within(300);
  ASSERT_EQ(std::future_status::ready, reached.get_future().wait_for(std::chrono::seconds(30)))
      << "the catch-up never wrote to stripe 3";
  // Sent again while the catch-up still waits for the device.
  answers_later_within(200);
  let_writes_go();
  {
    const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 30000);
    EXPECT_THAT(Attribute("norvane.ec_catchup"),
                StartsWith("FAILED: Outdated stripes of vol:42 could not be caught up"));
  }
  EXPECT_EQ(caught_up + 1, clientErasureCodingCatchedupSegments.Get());
  NodeOf(3).ClearScripts();
  {
    const ScopedRequestDeadline deadline(GetClock()->GetSteadyCoarseTimeMs() + 30000);
    EXPECT_EQ("SUCCESS", Attribute("norvane.ec_catchup"));
  }
  EXPECT_EQ(caught_up + 2, clientErasureCodingCatchedupSegments.Get());
}

}  // namespace
}  // namespace testing
}  // namespace norvane
