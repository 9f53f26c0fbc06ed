/*
 * Runs the real metadata operations of a volume against a test cluster and checks them from three
 * sides: the values returned, the requests the service nodes recorded, and the change in metrics.
 * The fixture starts a volume handle with VolumeInodeOperations plugged in and hands out file
 * records whose last local write is dictated by the test. Errors and late answers come from
 * responses scripted on a node before the call under test. Time is the fixture's fake clock, so
 * cached entries outlive a test step unless the clock is moved. Counters and recorded requests add
 * up, so many tests take a baseline right before the step they measure.
 */
#include "client/inodeops/volume_inode_operations.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/mdcache/lowlevel_metadata_cache.h"
#include "client/threads/operation_context.h"
#include "client/util/feature_flag.h"
#include "client/volume/cached_directory_entries_chunk.h"
#include "client/volume/metadata_layer_metrics.h"
#include "metadata/MRCLOWLEVEL.client.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "registry/DIRVOLUMES.client.h"
#include "registry/DIRVOLUMES.pb.h"
#include "test/client/log/logged_messages.h"
#include "test/client/volume/volume_test_parts.h"
#include "testing/feature_flag_restorer.h"

namespace norvane::testing {
namespace {

using Posix = pbrpc::PosixFileService;

// A caller with a user and a group name.
class NamedContext : public TestOperationContext {
 public:
  explicit NamedContext(const std::string& user) {
    set_resolved_user_name(user);
    // Both users get the group "users", so when bob causes a new request after alice, the user
    // name is what made the difference.
    SetUserAndGroupNames(user, "users");
  }
};

// The last local write of an open file: what the fixture's `local_write` says, refreshed or not.
class WrittenFileInfo : public FakeFileInfo {
 public:
  // Both pointers are borrowed from the fixture, so the fixture's members have to outlive the
  // records of open files.
  WrittenFileInfo(FileInfoArguments arguments, const pbrpc::OSDWriteResponse* write,
                  std::atomic<int>* refreshes)
      : FakeFileInfo(std::move(arguments)), write_(write), refreshes_(refreshes) {}

  // The write is copied at each call and not at construction, so a value put into local_write_
  // after the open still takes effect, as the mtime test for SetAttr relies on.
  void GetFileSizeAndMtime(pbrpc::OSDWriteResponse* response, int64_t* mtime,
                           const pbrpc::OSDWriteResponse* metadata_size) override {
    *response = *write_;
    *mtime = mtime_ns.load();
    // A non-null metadata_size is taken as the sign that the caller wants the size refreshed.
    // GetAttr is expected to raise the count to 1, while SetAttr leaves it at 0.
    if (metadata_size != nullptr) ++*refreshes_;
  }

 private:
  const pbrpc::OSDWriteResponse* const write_;
  std::atomic<int>* const refreshes_;
};

class VolumeInodeOperationsTest : public VolumeHandleFixture {
 protected:
  void SetUp() override {
    // The base goes first because Start builds on what it sets up, such as MakeHandle and the
    // parts.
    VolumeHandleFixture::SetUp();
    OperationContext::Set(&context_);
    Start();
  }
  void TearDown() override {
    // The fixture's own reference goes before the base tears down, so it cannot keep the
    // operations alive past their handle. The context is cleared last and is still set while the
    // base cleans up.
    operations_.reset();
    VolumeHandleFixture::TearDown();
    OperationContext::Clear();
  }

  // Starts a volume handle whose metadata operations are the real ones.
  void Start() {
    // May be called again within a test once the earlier handles are stopped and cleared. The test
    // with the disabled cache does so to apply a changed option.
    std::shared_ptr<VolumeHandle> handle = MakeHandle();
    VolumeFactories factories = parts_.Factories();
    factories.make_inode_operations = VolumeInodeOperations::Factory();
    factories.make_file_info = [this](FileInfoArguments arguments) -> std::unique_ptr<FileInfo> {
      return std::make_unique<WrittenFileInfo>(std::move(arguments), &local_write_, &refreshes_);
    };
    handle->Start("vol", factories);
    // This pointer does not own the handle. The local shared pointer ends with this method, so
    // handle_ is usable only while handles_ holds the handle.
    handle_ = handle.get();
    // The cast is unchecked. It is right only because make_inode_operations was set to the factory
    // of this very class above.
    operations_ = std::static_pointer_cast<VolumeInodeOperations>(handle->GetInodeOperations());
  }

  // Some tests compare this with an absolute number, such as 2 for the missing file. That holds
  // only as long as SetUp and Create send no call of the same kind.
  int Calls(uint32_t proc_id) { return metadata_node().CallCount(Posix::kInterfaceId, proc_id); }

  // Creates `name` in `parent` at the service; its file id.
  int64_t Create(const std::string& name, int64_t parent = 1) {
    pbrpc::CreateOrOpenRequest request;
    request.set_volume_uuid(kVolumeUuid);
    request.set_parent_id(parent);
    request.set_file_name(name);
    request.set_flags(pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
    // The file belongs to alice, and 0644 leaves other users reading but no writing. The access
    // test depends on this: bob is granted 4 and denied 2.
    request.set_mode(0644);
    // The request goes through the operations under test, with alice's credentials. It does not
    // leave the name in the lookup cache: the first lookup after a Create still reaches the
    // service.
    return operations_->CreateOrOpen(request, context_.GenerateUserCredentials()).stat().file_id();
  }

  // Throws PosixErrorException when the name does not exist. A successful call also leaves the
  // entry in the cache, which matters to tests that count lookups or script the next answer. The
  // lifetimes are dropped.
  pbrpc::Stat LookupStat(const std::string& name, int64_t parent = 1) {
    pbrpc::Stat stat;
    int32_t attribute_lifetime = -1;
    int32_t entry_lifetime = -1;
    operations_->Lookup(0, file_id_t(parent), name, &stat, &attribute_lifetime, &entry_lifetime);
    return stat;
  }

  // The readdir requests the service received, oldest first.
  std::vector<pbrpc::ReaddirRequest> ReaddirRequests() {
    std::vector<pbrpc::ReaddirRequest> result;
    for (const RecordedRequest& request : metadata_node().requests()) {
      if (request.interface_id != Posix::kInterfaceId || request.proc_id != Posix::kReaddirProcId) {
        continue;
      }
      pbrpc::ReaddirRequest parsed;
      // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function
      // returns a vector.
      EXPECT_TRUE(parsed.ParseFromString(request.message));
      result.push_back(parsed);
    }
    return result;
  }

  // Reads directory 1 at snapshot version 0. An empty cursor starts at the beginning, and a
  // chunk's continuation_name leads to the next chunk. The prefetch calls in the tests pass the
  // same three flags (false, true, true), so both sides mean the same chunk.
  std::unique_ptr<CachedDirectoryEntriesChunk> ReadDir(const std::string& cursor, int32_t count,
                                                       bool bypass_cache = false) {
    std::unique_ptr<CachedDirectoryEntriesChunk> chunk;
    operations_->ReadDir(0, file_id_t(1), false, true, true, bypass_cache, cursor, count, &chunk,
                         nullptr);
    return chunk;
  }

  // OperationContext is given the address of this member, so the object has to stay in place until
  // TearDown clears the context.
  NamedContext context_{"alice"};
  // Set before a file is opened; read by every open file's record.
  pbrpc::OSDWriteResponse local_write_;
  std::atomic<int> refreshes_{0};
  VolumeHandle* handle_ = nullptr;
  std::shared_ptr<VolumeInodeOperations> operations_;
};

// ---- Attributes.

TEST_F(VolumeInodeOperationsTest, ASecondGetAttrWithinTheLifetimeIsServedFromTheCache) {
  const int64_t id = Create("f");
  pbrpc::Stat stat;
  int32_t attribute_lifetime = -1;
  int32_t entry_lifetime = -1;
  const int before = Calls(Posix::kGetAttrProcId);
  operations_->GetAttr(0, file_id_t(id), &stat, &attribute_lifetime, &entry_lifetime);
  EXPECT_EQ(Calls(Posix::kGetAttrProcId), before + 1);
  EXPECT_EQ(stat.file_id(), id);
  // Lifetimes are in seconds here: moving the clock by 11000 ms passes the 10 granted. ReadDir
  // reports the same span per entry as 10000 ms.
  EXPECT_EQ(attribute_lifetime, 10);
  EXPECT_EQ(entry_lifetime, 10);

  // The same counter also rises for a StatFS answered from the cache, so the baseline is taken
  // directly before the one call it should measure.
  const int64_t cached = MetricValueOf("/metadata/lowlevel/cached_lookups");
  pbrpc::Stat again;
  operations_->GetAttr(0, file_id_t(id), &again, &attribute_lifetime, &entry_lifetime);
  EXPECT_EQ(Calls(Posix::kGetAttrProcId), before + 1);
  EXPECT_EQ(MetricValueOf("/metadata/lowlevel/cached_lookups"), cached + 1);
  EXPECT_EQ(again.file_id(), id);
  EXPECT_EQ(again.posix_attrs().mode(), stat.posix_attrs().mode());

  // Past the lifetime the service is asked again.
  SetFakeTimeMs(kStartMs + 11000);
  operations_->GetAttr(0, file_id_t(id), &again, &attribute_lifetime, &entry_lifetime);
  EXPECT_EQ(Calls(Posix::kGetAttrProcId), before + 2);
}

TEST_F(VolumeInodeOperationsTest, GetAttrOfAFileOpenOnThisClientHasNoAttributeLifetime) {
  const int64_t id = Create("open");
  // The record is never read, but holding it is what keeps the file open on this client. Letting
  // go of it closes the file.
  std::shared_ptr<FileInfo> record = Open(handle_, id);
  pbrpc::Stat stat;
  int32_t attribute_lifetime = -1;
  int32_t entry_lifetime = -1;
  operations_->GetAttr(0, file_id_t(id), &stat, &attribute_lifetime, &entry_lifetime);
  // The size and mtime of an open file can change through local writes, so the caller gets no time
  // to keep them. The name is not affected by writes and keeps its 10 seconds.
  EXPECT_EQ(attribute_lifetime, 0);
  EXPECT_EQ(entry_lifetime, 10);
  // Also when the attributes come from the cache.
  attribute_lifetime = -1;
  operations_->GetAttr(0, file_id_t(id), &stat, &attribute_lifetime, &entry_lifetime);
  EXPECT_EQ(attribute_lifetime, 0);
}

TEST_F(VolumeInodeOperationsTest, GetAttrOfAMissingFileThrowsAndCachesNothing) {
  pbrpc::Stat stat;
  int32_t attribute_lifetime = -1;
  int32_t entry_lifetime = -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      operations_->GetAttr(0, file_id_t(4242), &stat, &attribute_lifetime, &entry_lifetime);
      // FAIL returns from the test and does not throw, so the catch below cannot swallow it.
      FAIL() << "no error";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), ENOENT);
    }
  }
  // Two attempts make two requests, so a missing file id is not remembered. Lookup differs: it
  // does remember a missing name.
  EXPECT_EQ(Calls(Posix::kGetAttrProcId), 2);
}

TEST_F(VolumeInodeOperationsTest, SetAttrReturnsTheNewAttributes) {
  const int64_t id = Create("g");
  pbrpc::Stat stat = LookupStat("g");
  stat.mutable_posix_attrs()->set_mode(0600);
  int32_t attribute_lifetime = -1;
  const int64_t updates = MetricValueOf("/metadata/lowlevel/updates");
  // The stat goes both ways: it brings the new values in and carries the resulting attributes out.
  // The mask selects which fields count, here only the mode.
  operations_->SetAttr(0, file_id_t(id), &stat, pbrpc::SETATTR_MODE, false, &attribute_lifetime);
  // The mask 07777 keeps the permission bits and drops the file type bits that the mode may also
  // carry.
  EXPECT_EQ(stat.posix_attrs().mode() & 07777, 0600u);
  EXPECT_EQ(attribute_lifetime, 10);
  EXPECT_EQ(MetricValueOf("/metadata/lowlevel/updates"), updates + 1);

  // Whether the entry was updated or invalidated, a later read shows the new mode.
  pbrpc::Stat read;
  int32_t entry_lifetime = -1;
  operations_->GetAttr(0, file_id_t(id), &read, &attribute_lifetime, &entry_lifetime);
  EXPECT_EQ(read.posix_attrs().mode() & 07777, 0600u);
}

TEST_F(VolumeInodeOperationsTest, AGrantedAccessIsCachedPerUserAndADenialIsNot) {
  const int64_t id = Create("h");
  operations_->Access(0, file_id_t(id), 4);
  operations_->Access(0, file_id_t(id), 4);
  // Two calls, one request: the second grant came from the cache.
  EXPECT_EQ(Calls(Posix::kAccessProcId), 1);

  // Another user asks the service for the same access.
  NamedContext bob("bob");
  OperationContext::Clear();
  OperationContext::Set(&bob);
  operations_->Access(0, file_id_t(id), 4);
  EXPECT_EQ(Calls(Posix::kAccessProcId), 2);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(operations_->Access(0, file_id_t(id), 2), PosixErrorException);
  }
  // Each denial went to the service, taking the count from 2 to 4. A remembered denial would have
  // stopped it at 3.
  EXPECT_EQ(Calls(Posix::kAccessProcId), 4);
  // bob is a local object, so the context has to point back to the fixture's member before the
  // test ends.
  OperationContext::Clear();
  OperationContext::Set(&context_);
}

TEST_F(VolumeInodeOperationsTest, StatFsIsCachedAndFailsWithoutExactlyOneRecord) {
  ServiceNode& registry = cluster_->registry_node();
  const uint32_t interface_id = dir::VolumeRegistry::kInterfaceId;
  const uint32_t proc_id = dir::VolumeRegistry::kStatVolumeProcId;
  struct Case {
    int records;
    int32_t bsize;
  };
  // Too few records, too many records, and a single record with a bsize of 0 are each answered
  // with EIO.
  for (const Case& c : {Case{0, 4096}, Case{2, 4096}, Case{1, 0}}) {
    SCOPED_TRACE("records " + std::to_string(c.records) + " bsize " + std::to_string(c.bsize));
    dir::StatVolumeResponse answer;
    for (int i = 0; i < c.records; ++i) answer.add_stat_record()->set_bsize(c.bsize);
    // One scripted answer serves one call. After the three cases nothing scripted is left, and the
    // registry's own answer reaches the StatFS below.
    registry.Script(interface_id, proc_id, Response::Success(answer));
    try {
      operations_->StatFS();
      FAIL() << "no error";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EIO);
    }
  }

  const int before = registry.CallCount(interface_id, proc_id);
  const int64_t stat_volume_calls = MetricValueOf("/client/volume_list/stat_volume_calls");
  // This call still reaches the registry, so none of the failed answers above was kept in the
  // cache.
  const dir::StatVolumeResponse_StatRecord record = operations_->StatFS();
  EXPECT_GT(record.bsize(), 0);
  EXPECT_EQ(record.fsid(), kVolumeUuid);
  EXPECT_EQ(MetricValueOf("/client/volume_list/stat_volume_calls"), stat_volume_calls + 1);
  const int64_t cached = MetricValueOf("/metadata/lowlevel/cached_lookups");
  EXPECT_EQ(operations_->StatFS().blocks(), record.blocks());
  EXPECT_EQ(registry.CallCount(interface_id, proc_id), before + 1);
  EXPECT_EQ(MetricValueOf("/metadata/lowlevel/cached_lookups"), cached + 1);
}

TEST_F(VolumeInodeOperationsTest, ASnapshotDirectoryIdChangeIsLoggedOnlyFromOneIdToAnother) {
  LoggedMessages logged;
  operations_->SetSnapshotDirectoryId(file_id_t(5));
  operations_->SetSnapshotDirectoryId(file_id_t(5));
  // Neither the first id, which replaces no earlier one, nor a repeat of the same id counts as a
  // change.
  EXPECT_TRUE(logged.Get().empty());
  operations_->SetSnapshotDirectoryId(file_id_t(6));
  // The change is logged as odd but is still taken over.
  EXPECT_EQ(operations_->GetSnapshotDirectoryId(), file_id_t(6));
  ASSERT_EQ(logged.Get().size(), 1u);
  EXPECT_EQ(logged.Get()[0], std::string("Snapshot directory ID has changed in volume ") +
                                 kVolumeUuid + " from file_id_t{5} to 6. That is odd.");
}

TEST_F(VolumeInodeOperationsTest,
       GetAttrAsksForPosixAttributesOnlyAndGetAttrsForWhatTheCallerWants) {
  const int64_t id = Create("filter");
  pbrpc::Stat stat;
  int32_t attribute_lifetime = -1;
  int32_t entry_lifetime = -1;
  operations_->GetAttr(0, file_id_t(id), &stat, &attribute_lifetime, &entry_lifetime);
  // The attributes cached by the GetAttr just before lack xattrs and ACLs. They do not satisfy
  // this call, which excludes neither, so a second request goes out within the lifetime.
  operations_->GetAttrs(0, file_id_t(id), &stat, false, false, false);
  std::vector<pbrpc::GetAttrRequest> sent;
  for (const RecordedRequest& request : metadata_node().requests()) {
    if (request.proc_id != Posix::kGetAttrProcId) continue;
    sent.emplace_back();
    ASSERT_TRUE(sent.back().ParseFromString(request.message));
  }
  // ASSERT, because the checks below index into both requests.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].volume_uuid(), kVolumeUuid);
  EXPECT_EQ(sent[0].file_or_directory_id(), id);
  EXPECT_FALSE(sent[0].stat_filter().exclude_posix_attrs());
  EXPECT_TRUE(sent[0].stat_filter().exclude_xattrs());
  EXPECT_TRUE(sent[0].stat_filter().exclude_acl());  // the base options enable no ACLs
  EXPECT_FALSE(sent[1].stat_filter().exclude_xattrs());
  EXPECT_FALSE(sent[1].stat_filter().exclude_acl());
}

TEST_F(VolumeInodeOperationsTest, TheLastLocalWriteOfAnOpenFileShowsInEveryAnswerButNotInTheCache) {
  const int64_t id = Create("w");
  // The service still holds a size of 0 for this file, so a 5000 in an answer can only come from
  // the local write.
  local_write_.set_size_in_bytes(5000);
  local_write_.set_truncate_epoch(0);
  std::shared_ptr<FileInfo> record = Open(handle_, id);
  // The pending mtime is in nanoseconds, while the stat shows whole seconds. The int64_t is needed
  // because 1234 * 1000000000 does not fit a 32-bit int.
  AsFake(record)->mtime_ns = int64_t{1234} * 1000000000;

  pbrpc::Stat stat;
  int32_t attribute_lifetime = -1;
  int32_t entry_lifetime = -1;
  operations_->GetAttr(0, file_id_t(id), &stat, &attribute_lifetime, &entry_lifetime);
  EXPECT_EQ(stat.posix_attrs().size(), 5000);
  EXPECT_EQ(stat.posix_attrs().mtime_s(), 1234);
  EXPECT_EQ(refreshes_.load(), 1);  // getattr asks the storage for the size first

  pbrpc::Stat all;
  operations_->GetAttrs(0, file_id_t(id), &all, false, true, true);
  EXPECT_EQ(all.posix_attrs().size(), 5000);

  pbrpc::Stat found;
  operations_->Lookup(0, file_id_t(1), "w", &found, &attribute_lifetime, &entry_lifetime);
  EXPECT_EQ(found.posix_attrs().size(), 5000);
  // Lookup follows the same rule as GetAttr: no attribute lifetime while the file is open here.
  EXPECT_EQ(attribute_lifetime, 0);

  // A count of 0 asks for the full chunk size, so the whole small directory arrives in one chunk.
  std::unique_ptr<CachedDirectoryEntriesChunk> chunk = ReadDir("", 0);
  bool listed = false;
  for (const auto& [entry, lifetime_ms] : chunk->entries) {
    if (entry.name() != "w") continue;
    listed = true;
    EXPECT_EQ(entry.stbuf().posix_attrs().size(), 5000);
  }
  EXPECT_TRUE(listed);

  // Closed, the file shows what the metadata service said.
  record.reset();
  const int getattrs = Calls(Posix::kGetAttrProcId);
  operations_->GetAttr(0, file_id_t(id), &stat, &attribute_lifetime, &entry_lifetime);
  EXPECT_EQ(Calls(Posix::kGetAttrProcId), getattrs);
  // No request was sent, so this is the cached entry, and its size is still 0. The 5000 was laid
  // over each answer and never written into the cache.
  EXPECT_EQ(stat.posix_attrs().size(), 0);
  EXPECT_EQ(attribute_lifetime, 10);
}

TEST_F(VolumeInodeOperationsTest, SetAttrOfTheMtimeOfAnOpenFileWinsOverItsPendingMtime) {
  const int64_t id = Create("m");
  std::shared_ptr<FileInfo> record = Open(handle_, id);
  FakeFileInfo* fake = AsFake(record);
  fake->mtime_ns = int64_t{1234} * 1000000000;
  // Without a size record the local write changes nothing; give it one the service's stat keeps.
  local_write_.set_size_in_bytes(0);
  local_write_.set_truncate_epoch(0);

  pbrpc::Stat stat = LookupStat("m");
  stat.mutable_posix_attrs()->set_mtime_s(777);
  int32_t attribute_lifetime = -1;
  operations_->SetAttr(0, file_id_t(id), &stat, pbrpc::SETATTR_MTIME, false, &attribute_lifetime);
  EXPECT_EQ(stat.posix_attrs().mtime_s(), 777);
  // SetAttr has to replace the pending mtime in the open file's record as well. Otherwise the next
  // answer would lay the old 1234 over the new 777.
  EXPECT_EQ(fake->mtime_ns.load(), int64_t{777} * 1000000000);
  EXPECT_EQ(refreshes_.load(), 0);  // setattr does not ask the storage

  // Another change keeps the open file's pending mtime in the answer.
  fake->mtime_ns = int64_t{1234} * 1000000000;
  stat.mutable_posix_attrs()->set_mode(0600);
  operations_->SetAttr(0, file_id_t(id), &stat, pbrpc::SETATTR_MODE, false, &attribute_lifetime);
  // The stat passed in still carried 777, but the mask named only the mode. The answer therefore
  // shows the pending mtime of the open file.
  EXPECT_EQ(stat.posix_attrs().mtime_s(), 1234);
}

// ---- Lookup.

TEST_F(VolumeInodeOperationsTest, LookupIsCachedAndAMissingNameIsRememberedAsMissing) {
  const int64_t id = Create("a");
  const int before = Calls(Posix::kLookupEntryProcId);
  EXPECT_EQ(LookupStat("a").file_id(), id);
  EXPECT_EQ(LookupStat("a").file_id(), id);
  EXPECT_EQ(Calls(Posix::kLookupEntryProcId), before + 1);

  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      LookupStat("missing");
      FAIL() << "no error";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), ENOENT);
    }
  }
  // Two failed attempts add only one request, so the second ENOENT came from the cache.
  EXPECT_EQ(Calls(Posix::kLookupEntryProcId), before + 2);
}

TEST_F(VolumeInodeOperationsTest, LookupOfAFileOpenOnThisClientHasNoAttributeLifetime) {
  const int64_t id = Create("o");
  std::shared_ptr<FileInfo> record = Open(handle_, id);
  for (int attempt = 0; attempt < 2; ++attempt) {  // from the service, then from the cache
    pbrpc::Stat stat;
    int32_t attribute_lifetime = -1;
    int32_t entry_lifetime = -1;
    operations_->Lookup(0, file_id_t(1), "o", &stat, &attribute_lifetime, &entry_lifetime);
    EXPECT_EQ(stat.file_id(), id);
    EXPECT_EQ(attribute_lifetime, 0);
    EXPECT_EQ(entry_lifetime, 10);
  }
}

// ---- Revalidation.

class RevalidationTest : public VolumeInodeOperationsTest {
 protected:
  // The tests need an id that Create does not return. Otherwise a cached link would look as if it
  // had never moved.
  static constexpr int64_t kStaleId = 999;

  // Makes the cache know the stale file under each of `names` in the root directory.
  void KnowStaleFileAs(const std::vector<std::string>& names) {
    // The names must not be empty, and the first one must exist at the service, because its real
    // stat serves as the template. Only the file id is replaced.
    pbrpc::Stat stale = LookupStat(names.front());
    stale.set_file_id(kStaleId);
    for (const std::string& name : names) {
      // The lookup above has just cached the true entry for the first name, so the stale one has
      // to be stored after it to win. The user is the one in context_, and the parent is the root
      // directory, 1.
      operations_->metadata_cache()->CacheLookupResponseWithPath(
          "alice", "", 0, file_id_t(kStaleId), file_id_t(1), name, stale, false, 0, false, true,
          true);
    }
  }
};

TEST_F(RevalidationTest, OneMovedLinkGivesTheNewFile) {
  const int64_t id = Create("moved");
  KnowStaleFileAs({"moved"});
  pbrpc::Stat stat;
  VolumeInodeOperations::NameLink link;
  // The cache knows 999 under the name "moved". Revalidation asks the service for that name and
  // finds another file, and because it is the only such link, it can fill in the new stat and the
  // link that led there.
  ASSERT_TRUE(operations_->RevalidateId(0, file_id_t(kStaleId), &stat, &link));
  EXPECT_EQ(stat.file_id(), id);
  EXPECT_EQ(link, VolumeInodeOperations::NameLink(file_id_t(1), "moved"));
}

TEST_F(RevalidationTest, TwoMovedLinksAreAmbiguous) {
  Create("one");
  Create("two");
  KnowStaleFileAs({"one", "two"});
  LoggedMessages logged;
  pbrpc::Stat stat;
  VolumeInodeOperations::NameLink link;
  // Both names now lead to different new files. Nothing tells which one continues 999, so no
  // choice is made.
  EXPECT_FALSE(operations_->RevalidateId(0, file_id_t(kStaleId), &stat, &link));
  const std::vector<std::string> messages = logged.Get();
  // The message is searched for instead of compared by position, so other messages logged on the
  // way do not matter.
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Cannot update stat for 999 due to ambiguous links"),
            messages.end());
}

TEST_F(RevalidationTest, AGoneLinkIsDroppedAndRevalidatesNothing) {
  Create("gone");
  // Has to run before the answer is scripted: its own LookupStat sends a lookup to the service and
  // would use up the ENOENT.
  KnowStaleFileAs({"gone"});
  // The name goes at the service (scripted answer), not only in this client's view.
  metadata_node().Script(Posix::kInterfaceId, Posix::kLookupEntryProcId,
                         ErrnoResponse(pbrpc::POSIX_ERROR_ENOENT, "gone"));
  pbrpc::Stat stat;
  VolumeInodeOperations::NameLink link;
  EXPECT_FALSE(operations_->RevalidateId(0, file_id_t(kStaleId), &stat, &link));
}

TEST_F(RevalidationTest, WithoutKnownLinksNothingIsAsked) {
  const int before = Calls(Posix::kLookupEntryProcId);
  pbrpc::Stat stat;
  VolumeInodeOperations::NameLink link;
  EXPECT_FALSE(operations_->RevalidateId(0, file_id_t(kStaleId), &stat, &link));
  // Without a cached link there is no name to look up, so the stale id alone causes no request.
  EXPECT_EQ(Calls(Posix::kLookupEntryProcId), before);
}

TEST_F(VolumeInodeOperationsTest, WithTheCacheDisabledAStaleIdIsNotRepointedByAnEmptyName) {
  // The running handle was made with the old options. It is released, stopped and removed first,
  // and Start then makes a new one without a metadata cache.
  operations_.reset();
  for (const auto& handle : handles_) handle->Stop();
  handles_.clear();
  options_.metadata_cache_size_ = 0;
  Start();
  const int before = Calls(Posix::kLookupEntryProcId);
  pbrpc::Stat stat;
  VolumeInodeOperations::NameLink link;
  EXPECT_FALSE(operations_->RevalidateId(0, file_id_t(999), &stat, &link));
  EXPECT_EQ(Calls(Posix::kLookupEntryProcId), before);
}

// ---- Directory reading.

TEST_F(VolumeInodeOperationsTest, ReadDirAsksForTheChunkSizeUnlessTheCountIsAboveTwo) {
  struct Case {
    int32_t count;
    uint32_t limit;
  };
  for (const Case& c : {Case{0, 1024}, Case{1, 1024}, Case{2, 1024}, Case{3, 3}}) {
    SCOPED_TRACE(c.count);
    // Bypassing the cache makes each case send a request of its own, so the last recorded one
    // belongs to this case.
    ReadDir("", c.count, /*bypass_cache=*/true);
    const pbrpc::ReaddirRequest request = ReaddirRequests().back();
    EXPECT_EQ(request.limit_directory_entries_count(), c.limit);
    EXPECT_EQ(request.volume_uuid(), kVolumeUuid);
    EXPECT_EQ(request.directory_id(), 1);
    // This checks only that the field is set, not its value.
    EXPECT_TRUE(request.stat_filter().has_exclude_posix_attrs());
    EXPECT_TRUE(request.stat_filter().exclude_xattrs());
    EXPECT_FALSE(request.has_names_only());
  }
}

TEST_F(VolumeInodeOperationsTest, ReadDirWalksTheDirectoryAndServesAChunkAgainFromTheCache) {
  for (const char* name : {"x1", "x2", "x3", "x4"}) Create(name);
  std::vector<std::string> names;
  std::string cursor;
  do {
    std::unique_ptr<CachedDirectoryEntriesChunk> chunk = ReadDir(cursor, 3);
    for (const auto& [entry, lifetime_ms] : chunk->entries) {
      names.push_back(entry.name());
      EXPECT_EQ(lifetime_ms, 10000);
    }
    // The validity is a point in time on the fake clock, not a duration like the lifetimes.
    EXPECT_GT(chunk->validity_time_ms, kStartMs);
    cursor = chunk->continuation_name;
  } while (!cursor.empty());
  // Six entries at three per chunk need more than one read: the first ends at x1, and the loop
  // follows continuation_name until it is empty.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "x1", "x2", "x3", "x4"}));

  const size_t sent = ReaddirRequests().size();
  const int64_t hits = MetricValueOf("/lowlevel/metadata/readdir_cache_hit");
  // The same cursor and count as the first read of the loop.
  std::unique_ptr<CachedDirectoryEntriesChunk> again = ReadDir("", 3);
  EXPECT_EQ(ReaddirRequests().size(), sent);
  EXPECT_EQ(MetricValueOf("/lowlevel/metadata/readdir_cache_hit"), hits + 1);
  ASSERT_EQ(again->entries.size(), 3u);
  EXPECT_EQ(again->entries[2].first.name(), "x1");
}

TEST_F(VolumeInodeOperationsTest, ReadDirOfASnapshotNeverTakesTheCache) {
  Create("s");
  const int64_t misses = MetricValueOf("/lowlevel/metadata/readdir_cache_miss");
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<CachedDirectoryEntriesChunk> chunk;
    // The snapshot version is 7 and bypass_cache is false, yet both reads reach the service and
    // both count as a miss.
    operations_->ReadDir(7, file_id_t(1), false, true, true, false, "", 0, &chunk, nullptr);
  }
  EXPECT_EQ(ReaddirRequests().size(), 2u);
  EXPECT_EQ(ReaddirRequests()[1].snapshot_version(), 7);
  EXPECT_EQ(MetricValueOf("/lowlevel/metadata/readdir_cache_miss"), misses + 2);
}

TEST_F(VolumeInodeOperationsTest, AFailedReadDirLeavesTheResultUntouched) {
  metadata_node().Script(Posix::kInterfaceId, Posix::kReaddirProcId,
                         ErrnoResponse(pbrpc::POSIX_ERROR_ENOTDIR, "not a directory"));
  std::unique_ptr<CachedDirectoryEntriesChunk> chunk;
  EXPECT_THROW(
      operations_->ReadDir(0, file_id_t(1), false, true, true, false, "", 0, &chunk, nullptr),
      PosixErrorException);
  // The caller's pointer is set only on success, so it is still null after the exception.
  EXPECT_EQ(chunk, nullptr);
  // A directory id of 0 fails in the same way, here without a scripted answer.
  EXPECT_THROW(
      operations_->ReadDir(0, file_id_t(0), false, true, true, false, "", 0, &chunk, nullptr),
      PosixErrorException);
  EXPECT_EQ(chunk, nullptr);
}

TEST_F(VolumeInodeOperationsTest, AReadDirWaitsForThePrefetchOfItsChunkAndSendsNothing) {
  for (const char* name : {"p1", "p2", "p3", "p4", "p5"}) Create(name);
  std::unique_ptr<CachedDirectoryEntriesChunk> first = ReadDir("", 3);
  // With "." and ".." the directory has seven entries. The first chunk ends at p1, so there must
  // be a further chunk to prefetch.
  ASSERT_FALSE(first->continuation_name.empty());
  const size_t sent = ReaddirRequests().size();

  // The prefetch's answer comes late, on the factory's thread.
  Response late;
  late.delay_ms = 300;
  // ScriptDelivery only delays the service's own answer: p2 to p5 still arrive below. Script would
  // replace the answer.
  metadata_node().ScriptDelivery(Posix::kInterfaceId, Posix::kReaddirProcId, late);
  const int64_t prefetches = MetricValueOf("/lowlevel/metadata/readdir_prefetch");
  // The first cursor names the chunk the reader already has, the second the chunk to fetch. The
  // first must still be cached, or the prefetch is skipped.
  operations_->PrefetchReaddir(0, file_id_t(1), false, true, true, "", first->continuation_name);
  // An identical prefetch while the first is running starts nothing, so the metric rises by 1 and
  // not by 2.
  operations_->PrefetchReaddir(0, file_id_t(1), false, true, true, "", first->continuation_name);
  EXPECT_EQ(MetricValueOf("/lowlevel/metadata/readdir_prefetch"), prefetches + 1);
  // Holds only while the delayed answer is outstanding, so the checks before it must finish well
  // within the 300 ms.
  EXPECT_TRUE(operations_->HasOperationsInFlight());

  // Blocks until the running prefetch has delivered its chunk.
  std::unique_ptr<CachedDirectoryEntriesChunk> second = ReadDir(first->continuation_name, 3);
  EXPECT_FALSE(operations_->HasOperationsInFlight());
  EXPECT_EQ(GaugeValue("/lowlevel/metadata/readdir_prefetch_in_flight"), 0);
  const std::vector<pbrpc::ReaddirRequest> requests = ReaddirRequests();
  // The one additional request is the prefetch itself; the read that waited sent none.
  ASSERT_EQ(requests.size(), sent + 1);
  EXPECT_EQ(requests.back().iteration_cursor(), first->continuation_name);
  EXPECT_EQ(requests.back().limit_directory_entries_count(), 1024u);
  // A prefetch sets names_only explicitly to false, while a plain read leaves it unset. This shows
  // that the request came from the prefetch.
  EXPECT_TRUE(requests.back().has_names_only());
  EXPECT_FALSE(requests.back().names_only());
  // The reader asked for 3 entries but gets the prefetched chunk as it is. It was fetched with the
  // limit of 1024 and so holds p2 to p5.
  ASSERT_EQ(second->entries.size(), 4u);
  EXPECT_EQ(second->entries[0].first.name(), "p2");

  // That chunk is cached now: a prefetch of it only counts.
  const int64_t cached = MetricValueOf("/lowlevel/metadata/readdir_prefetch_cached");
  operations_->PrefetchReaddir(0, file_id_t(1), false, true, true, "", first->continuation_name);
  EXPECT_EQ(MetricValueOf("/lowlevel/metadata/readdir_prefetch_cached"), cached + 1);
  EXPECT_EQ(ReaddirRequests().size(), sent + 1);
}

TEST_F(VolumeInodeOperationsTest, APrefetchDoesNothingWhenPrefetchingIsOff) {
  for (const char* name : {"n1", "n2", "n3"}) Create(name);
  std::unique_ptr<CachedDirectoryEntriesChunk> first = ReadDir("", 3);
  const size_t sent = ReaddirRequests().size();
  const int64_t prefetches = MetricValueOf("/lowlevel/metadata/readdir_prefetch");
  // The flag is shared by the whole process and is therefore set back before the checks. The first
  // chunk is cached and n2 and n3 remain, so it is the flag that stops this prefetch.
  disableReaddirPrefetch.Set(true);
  operations_->PrefetchReaddir(0, file_id_t(1), false, true, true, "", first->continuation_name);
  disableReaddirPrefetch.Set(false);
  EXPECT_EQ(ReaddirRequests().size(), sent);
  EXPECT_EQ(MetricValueOf("/lowlevel/metadata/readdir_prefetch"), prefetches);
}

TEST_F(VolumeInodeOperationsTest, DeprioritizedReadDirsGoOneBelowTheUsualPriority) {
  // Puts the flags back when the test ends, so the feature applied below does not reach other
  // tests.
  FeatureFlagRestorer restore_flags;
  ReadDir("", 0, /*bypass_cache=*/true);
  FeatureFlag::ApplyFeature("deprioritize-readdir");
  ReadDir("", 0, /*bypass_cache=*/true);
  std::vector<int32_t> priorities;
  for (const RecordedRequest& request : metadata_node().requests()) {
    if (request.proc_id == Posix::kReaddirProcId) priorities.push_back(request.priority);
  }
  ASSERT_EQ(priorities.size(), 2u);
  // Only the difference is checked, so the test does not depend on the usual priority's value.
  EXPECT_EQ(priorities[1], priorities[0] - 1);
}

TEST_F(VolumeInodeOperationsTest, APrefetchIsSkippedWhenTheCurrentChunkIsNotCached) {
  Create("q");
  const int64_t skipped = GaugeValue("/lowlevel/metadata/readdir_prefetch_skipped");
  // No ReadDir ran before, so the chunk at the empty cursor is not cached.
  operations_->PrefetchReaddir(0, file_id_t(1), false, true, true, "", "q");
  EXPECT_EQ(GaugeValue("/lowlevel/metadata/readdir_prefetch_skipped"), skipped + 1);
  EXPECT_TRUE(ReaddirRequests().empty());
}

TEST_F(VolumeInodeOperationsTest, AFailedPrefetchWakesTheReaderWhoThenAsksItself) {
  for (const char* name : {"r1", "r2", "r3"}) Create(name);
  std::unique_ptr<CachedDirectoryEntriesChunk> first = ReadDir("", 3);
  Response failure = ErrnoResponse(pbrpc::POSIX_ERROR_EIO, "broken");
  failure.delay_ms = 200;
  // The script answers one request, which is the prefetch's. The reader's own request afterwards
  // gets the service's real answer.
  metadata_node().Script(Posix::kInterfaceId, Posix::kReaddirProcId, failure);
  const size_t sent = ReaddirRequests().size();
  operations_->PrefetchReaddir(0, file_id_t(1), false, true, true, "", first->continuation_name);
  std::unique_ptr<CachedDirectoryEntriesChunk> second = ReadDir(first->continuation_name, 3);
  // One request is the failed prefetch, the other the reader's own. The EIO never reaches the
  // reader.
  EXPECT_EQ(ReaddirRequests().size(), sent + 2);
  ASSERT_FALSE(second->entries.empty());
  EXPECT_EQ(second->entries[0].first.name(), "r2");
}

TEST_F(VolumeInodeOperationsTest, DestroyingTheOperationsWaitsForARunningPrefetch) {
  Create("d1");
  Create("d2");
  // Three of the four entries fit, so d2 is left for the prefetch.
  std::unique_ptr<CachedDirectoryEntriesChunk> first = ReadDir("", 3);
  Response late;
  late.delay_ms = 200;
  metadata_node().ScriptDelivery(Posix::kInterfaceId, Posix::kReaddirProcId, late);
  operations_->PrefetchReaddir(0, file_id_t(1), false, true, true, "", first->continuation_name);
  std::weak_ptr<VolumeInodeOperations> weak = operations_;
  // This reference has to go first. Otherwise clearing handles_ would not destroy the operations,
  // and nothing would wait.
  operations_.reset();
  for (const auto& handle : handles_) handle->Stop();
  handles_.clear();  // the last reference: the destructor waits for the prefetch
  // The weak pointer would still be alive if the running prefetch owned the operations. The gauge
  // at 0 then shows that the prefetch had ended when the destructor returned.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(GaugeValue("/lowlevel/metadata/readdir_prefetch_in_flight"), 0);
}

}  // namespace
}  // namespace norvane::testing
