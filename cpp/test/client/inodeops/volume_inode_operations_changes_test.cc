// Opens, truncates, namespace changes, extended attributes and ACLs of VolumeInodeOperations
// against the metadata double.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/base/scope_guard.h"
#include "client/inodeops/volume_inode_operations.h"
#include "client/mdcache/lowlevel_metadata_cache.h"
#include "client/options/global_constant_lookup.h"
#include "client/threads/operation_context.h"
#include "client/volume/cached_directory_entries_chunk.h"
#include "client/volume/client_implementation.h"
#include "client/volume/file_handle.h"
#include "client/volume/metadata_layer_metrics.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.client.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "registry/DIRTYPES.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "test/client/volume/volume_test_parts.h"
#include "testing/fake_file_handle.h"

namespace norvane::testing {
namespace {

using Service = pbrpc::PosixFileService;

// The flag values come from the protocol's own enumeration, not from fcntl.h, because they travel
// inside requests such as the one CreateBehindTheCache builds.
constexpr int32_t kRdwr = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
constexpr int32_t kCreat = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT;
constexpr int32_t kExcl = pbrpc::SYSTEM_V_FCNTL_H_O_EXCL;

// What the records and handles of the opens did, shared by every record of a test.
struct OpenLog {
  // Tests compare this with handles_closed. Equal counts at the end mean that no handle leaked,
  // also on the paths where a call throws after it has opened a file.
  std::atomic<int> handles_made{0};
  std::atomic<int> handles_closed{0};
  // Counts calls to TruncateAtOSD whatever size they ask for; no stored data changes in these
  // tests.
  std::atomic<int> truncations{0};
  // CreateFileHandle fails with CONCURRENT_MODIFICATION this many more times.
  std::atomic<int> concurrent_modifications{0};
  // Atomic like the counters, because background pre-opens and the test thread can reach the same
  // log.
  std::atomic<bool> fail_client_xattr{false};
  // Records hand out handles from their open state.
  std::atomic<bool> serve_from_open_state{false};
  // Set by the first pre-open that reaches a record.
  std::promise<std::string> pre_opened;
  // A promise accepts one value and throws on the second, so this flag lets just the first
  // pre-open set it. Later pre-opens are ignored.
  std::atomic<bool> pre_open_seen{false};
};

// A handle that counts its closes in `log`, answers the client's own attributes as "health of
// <name>" (or fails when the log says so) and destroys itself on Close.
FakeFileHandle* LoggingHandle(OpenLog* log) {
  // The caller gets a raw pointer and releases the handle through Close, which deletes it. The log
  // is captured by pointer and must therefore outlive the handle; the fixture's log_ does, since
  // it is a member of the test object.
  auto* handle = new FakeFileHandle();
  handle->delete_on_close = true;
  handle->on_close = [log] { ++log->handles_closed; };
  handle->client_xattr = [log](const std::string& name, std::string* value) {
    // Throws before it touches *value, so a caller's string stays as it was when the attribute
    // fails.
    if (log->fail_client_xattr) throw NorvaneException("no health record");
    *value = "health of " + name;
    return true;
  };
  return handle;
}

// A file record whose handles are LoggingHandles and whose behaviour is steered by the shared log.
// A test sets a switch in log_, runs an operation and then reads the counters, without needing the
// record itself.
class OpeningFileInfo : public FakeFileInfo {
 public:
  OpeningFileInfo(FileInfoArguments arguments, OpenLog* log)
      : FakeFileInfo(std::move(arguments)), log_(log) {}

  FileHandle* CreateFileHandle(const pbrpc::openResponse&, int32_t, bool, int32_t,
                               const pbrpc::UserCredentials&, bool, bool pre_open,
                               std::function<void()>, RangeCallback) override {
    // Checked ahead of pre_open, so a pre-open would use up one of the failures too. The counter
    // drops before the throw: with a value of 1 the first call fails and the retry gets a handle,
    // with 2 the retry fails as well.
    if (log_->concurrent_modifications.load() > 0) {
      --log_->concurrent_modifications;
      throw ErrorResponseException("outdated open state", pbrpc::CONCURRENT_MODIFICATION);
    }
    // A pre-open yields no handle, so it must not raise handles_made, or the comparison with
    // handles_closed would never balance.
    if (pre_open) {
      if (!log_->pre_open_seen.exchange(true)) log_->pre_opened.set_value(GetFileName());
      return nullptr;
    }
    ++log_->handles_made;
    return LoggingHandle(log_);
  }
  void TruncateAtOSD(int64_t, int64_t) override { ++log_->truncations; }
  FileHandle* MaybeCreateFileHandleFromOpenState(const std::string&, int32_t, bool pre_open,
                                                 std::function<void()>, bool) override {
    // A null answer means that the record cannot serve the open, and the operation then goes to
    // the service. That is the default here, so tests that count createOrOpen calls see one for
    // each ordinary open.
    if (!log_->serve_from_open_state || pre_open) return nullptr;
    ++log_->handles_made;
    return LoggingHandle(log_);
  }

 private:
  OpenLog* const log_;
};

// Keeps the callback of the last access so that a test can answer with predicted names.
class CallingBackEngine : public FilenamePrefetchEngine {
 public:
  void UpdateConfiguration(const pbrpc::VolumePrefetchConfiguration&) override {}
  void RecordFileAccess(file_id_t, const std::string&, bool,
                        const PrefetchCallback& callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // An access without a callback leaves an earlier one in place. A test that expects no callback
    // must therefore check before any open that does carry one.
    if (callback) callback_ = callback;
  }
  PrefetchCallback callback() {
    // The copy is made under the lock, so a caller can run the callback afterwards without holding
    // the mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    return callback_;
  }

 private:
  std::mutex mutex_;
  PrefetchCallback callback_;
};

// Runs the real VolumeInodeOperations against the metadata double, with file records, handles and
// the prefetch engine replaced by the doubles above. Tests act through operations_ and judge by
// three things: what the call returned or threw, how many requests the service received, and what
// log_ counted.
class InodeChangesTest : public VolumeHandleFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since StartVolume takes its handle and its factories from
    // the base fixture.
    VolumeHandleFixture::SetUp();
    context_.SetUserAndGroupNames("alice", "users");
    // The context is set for the calling thread. A test that runs an operation on another thread
    // has to set it there as well, as the removal test does.
    OperationContext::Set(&context_);
    StartVolume(nullptr);
  }

  // Starts the volume (a client of NFS service type gets a prefetcher when configured).
  void StartVolume(ClientImplementation* client) {
    // A second call, as the prefetch tests make it, replaces handle_ and operations_ with those of
    // a newly started volume. Those tests release operations_ first.
    std::shared_ptr<VolumeHandle> handle = MakeHandle(client);
    VolumeFactories factories = parts_.Factories();
    factories.make_prefetch_engine = [this](const pbrpc::VolumePrefetchConfiguration&) {
      return engine_;
    };
    // The factories must be filled in before Start receives them. Records then made by the volume
    // are OpeningFileInfo objects that share this test's log_.
    factories.make_inode_operations = VolumeInodeOperations::Factory();
    factories.make_file_info = [this](FileInfoArguments arguments) -> std::unique_ptr<FileInfo> {
      return std::make_unique<OpeningFileInfo>(std::move(arguments), &log_);
    };
    handle->Start("vol", factories);
    // handle_ owns nothing: the local shared pointer ends with this method, and the pointer stays
    // usable only while the fixture's list of handles holds the volume.
    handle_ = handle.get();
    operations_ = std::static_pointer_cast<VolumeInodeOperations>(handle->GetInodeOperations());
  }
  void TearDown() override {
    // Drops the test's reference before the base fixture takes the volume down. The caller's
    // context is cleared last, so that work done during the shutdown still finds it.
    operations_.reset();
    VolumeHandleFixture::TearDown();
    OperationContext::Clear();
  }

  // Counts since the start of the test, including calls made by helpers such as CreateFile. Tests
  // that care about one step take the count before it and compare the difference.
  int Calls(uint32_t proc_id) { return metadata_node().CallCount(Service::kInterfaceId, proc_id); }

  // Creates `name` in the root and closes it again; its file id.
  int64_t CreateFile(const std::string& name) {
    pbrpc::Stat stat;
    // There is no O_EXCL, so a name that already exists is opened and its existing id returned.
    // One test relies on this to reopen "a" without creating anything.
    FileHandle* handle = operations_->OpenOrCreateByName(0, file_id_t(1), name, kCreat | kRdwr,
                                                         false, 0644, 0, nullptr, &stat, nullptr);
    EXPECT_NE(handle, nullptr);
    if (handle != nullptr) handle->Close(nullptr);
    return stat.file_id();
  }

  // A missing name surfaces as a PosixErrorException with ENOENT, so tests wrap this in ErrnoOf
  // when they expect the name to be gone. Called bare, it fails the test in that case.
  pbrpc::Stat Lookup(const std::string& name) {
    pbrpc::Stat stat;
    int32_t attribute_lifetime = 0;
    int32_t entry_lifetime = 0;
    operations_->Lookup(0, file_id_t(1), name, &stat, &attribute_lifetime, &entry_lifetime);
    return stat;
  }

  // Creates `name` in the root at the service without telling the cache (as the first try of a
  // create does whose answer is lost).
  void CreateBehindTheCache(const std::string& name) {
    pbrpc::CreateOrOpenRequest request;
    request.set_volume_uuid(kVolumeUuid);
    request.set_parent_id(1);
    request.set_file_name(name);
    request.set_flags(kCreat | kRdwr);
    request.set_mode(0644);
    operations_->CreateOrOpen(request, context_.GenerateUserCredentials());
  }
  // The root's names as a directory read answers them (from the cache when it can).
  std::vector<std::string> ListRoot() {
    std::vector<std::string> names;
    std::string cursor;
    // The empty cursor stands for both the start and the end of the directory, hence the do-while:
    // the first read has to happen before the cursor can be tested. Each further read resumes at
    // the continuation name of the chunk before it.
    do {
      std::unique_ptr<CachedDirectoryEntriesChunk> chunk;
      operations_->ReadDir(0, file_id_t(1), false, true, true, false, cursor, 0, &chunk, nullptr);
      for (const auto& [entry, lifetime_ms] : chunk->entries) names.push_back(entry.name());
      cursor = chunk->continuation_name;
    } while (!cursor.empty());
    return names;
  }
  size_t ReaddirCount() {
    return static_cast<size_t>(Calls(Service::kReaddirProcId));
  }
  // The names of the setXattr requests the service received, oldest first.
  std::vector<std::string> SetXattrNames() {
    std::vector<std::string> names;
    // The double records requests of all kinds in one list, so interface and procedure both have
    // to match before the bytes are parsed as a setXattr request.
    for (const RecordedRequest& request : metadata_node().requests()) {
      if (request.interface_id != Service::kInterfaceId ||
          request.proc_id != Service::kSetXattrProcId) {
        continue;
      }
      pbrpc::SetXattrRequest parsed;
      EXPECT_TRUE(parsed.ParseFromString(request.message));
      names.push_back(parsed.name());
    }
    return names;
  }

  // A caller with a user and a group name whose resolved name is the user's.
  class NamedContext : public TestOperationContext {
   public:
    explicit NamedContext(const std::string& user) {
      set_resolved_user_name(user);
      // alice belongs to "users", while any other user gets a group of the same name. So "bob"
      // shares no group with alice's files, and their mode 0644 grants him reading alone.
      SetUserAndGroupNames(user, user == "alice" ? "users" : user);
    }
  };
  class AliceContext : public NamedContext {
   public:
    AliceContext() : NamedContext("alice") {}
  };

  AliceContext context_;
  OpenLog log_;
  std::shared_ptr<CallingBackEngine> engine_ = std::make_shared<CallingBackEngine>();
  VolumeHandle* handle_ = nullptr;
  std::shared_ptr<VolumeInodeOperations> operations_;
};

// Turns the outcome of a call into a number: the errno of a PosixErrorException, or 0 when the
// call returned normally. Other exception types pass through and fail the test, so a 0 cannot hide
// them.
int ErrnoOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const PosixErrorException& e) {
    return e.GetErrno();
  }
  return 0;
}

// ---- Opens and truncates.

TEST_F(InodeChangesTest, ANegativeTruncateSizeIsRefusedBeforeAnythingIsSent) {
  const int64_t id = CreateFile("f");
  // Taken after the file is created, whose own open counts as well; from here on the number must
  // not move.
  const int opens = Calls(Service::kCreateOrOpenProcId);
  pbrpc::Stat stat;
  int32_t lifetime = 0;
  VolumeInodeOperations::OpenParameters parameters;
  parameters.file_id = file_id_t(id);
  parameters.flags = pbrpc::SYSTEM_V_FCNTL_H_O_WRONLY | pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC;
  parameters.truncate_size = -1;
  parameters.stat = &stat;
  parameters.attribute_lifetime = &lifetime;
  // Three ways to ask for a truncation to -1: Truncate itself, an open with an explicit size, and
  // an open whose flags carry O_TRUNC. All of them have to check the size before they open the
  // file.
  const std::vector<std::function<void()>> calls = {
      [&] { operations_->Truncate(file_id_t(id), -1, false); },
      [&] { operations_->OpenFileWithTruncateSize(parameters); },
      [&] { operations_->OpenFile(parameters); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EINVAL);
      EXPECT_NE(std::string(e.what()).find("Negative size"), std::string::npos) << e.what();
    }
  }
  // The check must precede the open: a refusal that came after it would leave one more
  // createOrOpen here, although the error looked the same to the caller.
  EXPECT_EQ(Calls(Service::kCreateOrOpenProcId), opens);
  EXPECT_EQ(log_.truncations.load(), 0);
}

TEST_F(InodeChangesTest, TruncateOpensTruncatesAndClosesItsHandle) {
  const int64_t id = CreateFile("f");
  operations_->Truncate(file_id_t(id), 5, false);
  EXPECT_EQ(log_.truncations.load(), 1);
  // Two handles on each side: one from CreateFile and one that Truncate opens for itself. The
  // caller never sees the second, so Truncate has to close it.
  EXPECT_EQ(log_.handles_made.load(), log_.handles_closed.load());
}

TEST_F(InodeChangesTest, AConcurrentModificationIsRetriedOnceAndASecondOnePropagates) {
  const int64_t id = CreateFile("f");
  const int opens = Calls(Service::kCreateOrOpenProcId);
  // One failure costs two requests. The first answer is thrown away as outdated when the record
  // refuses it, and the open is sent again for a fresh one: opens + 2.
  log_.concurrent_modifications = 1;
  FileHandle* handle =
      operations_->OpenFileById(0, file_id_t(id), kRdwr, false, 0, false, nullptr, nullptr, false);
  ASSERT_NE(handle, nullptr);
  handle->Close(nullptr);
  EXPECT_EQ(Calls(Service::kCreateOrOpenProcId), opens + 2);

  // Now the retry fails too. It has been sent by then, so the count grows by two again to opens +
  // 4, and the error reaches the caller in place of a third try.
  log_.concurrent_modifications = 2;
  try {
    operations_->OpenFileById(0, file_id_t(id), kRdwr, false, 0, false, nullptr, nullptr, false);
    ADD_FAILURE() << "no exception";
  } catch (const ErrorResponseException& e) {
    EXPECT_EQ(e.GetErrorType(), pbrpc::CONCURRENT_MODIFICATION);
  }
  EXPECT_EQ(Calls(Service::kCreateOrOpenProcId), opens + 4);
}

TEST_F(InodeChangesTest, AnExclusiveCreateOfAnExistingNameClearsItsNegativeRecord) {
  // This lookup leaves the negative record that the test is about. The same lookup after the
  // create still says ENOENT, which proves that the record, not the service, is answering.
  EXPECT_EQ(ErrnoOf([&] { Lookup("late"); }), ENOENT);
  // Created behind the cache's back: the cache still says the name is missing.
  CreateBehindTheCache("late");
  EXPECT_EQ(ErrnoOf([&] { Lookup("late"); }), ENOENT);

  pbrpc::Stat stat;
  EXPECT_EQ(ErrnoOf([&] {
              operations_->OpenOrCreateByName(0, file_id_t(1), "late", kCreat | kExcl | kRdwr,
                                              false, 0644, 0, nullptr, &stat, nullptr);
            }),
            EEXIST);
  // EEXIST shows that the name is there, so the failed create has to drop the record. Had it
  // stayed, this lookup would throw ENOENT.
  EXPECT_GT(Lookup("late").file_id(), 0);
}

// A create whose answer was lost (a reset connection, a restarted service) is sent again and
// finds the file its first try made: the service answers that this open created nothing. The
// parent's listing and negative records, read before, must not hide the name afterwards.
TEST_F(InodeChangesTest, ACreateThatFindsItsOwnEarlierTryLeavesNoRecordOfTheNameMissing) {
  // Opens `name` in the root with O_CREAT after its creation's answer was lost.
  const auto create_again = [&](const std::string& name) {
    CreateBehindTheCache(name);
    pbrpc::Stat stat;
    // Starts as true, the opposite of what is expected, so that the check below passes only if
    // OpenFile really wrote false.
    bool created = true;
    VolumeInodeOperations::OpenParameters parameters;
    parameters.parent_id = file_id_t(1);
    parameters.name = name;
    parameters.flags = kCreat | kRdwr;
    parameters.mode = 0644;
    parameters.stat = &stat;
    parameters.created = &created;
    FileHandle* handle = operations_->OpenFile(parameters);
    // Inside a lambda a failed ASSERT leaves just the lambda, not the test; its value is that the
    // null handle is not used.
    ASSERT_NE(handle, nullptr);
    handle->Close(nullptr);
    EXPECT_FALSE(created);
    EXPECT_EQ(Lookup(name).file_id(), stat.file_id());
  };
  CreateFile("a");

  // A negative record of the name.
  EXPECT_EQ(ErrnoOf([&] { Lookup("missing"); }), ENOENT);
  create_again("missing");

  // A complete listing without the name.
  EXPECT_EQ(ListRoot(), (std::vector<std::string>{".", "..", "a", "missing"}));
  // The next two checks establish the precondition: the complete listing is in the cache and a
  // further read sends nothing. Without that, "lost" would show up from a fresh read and the test
  // would prove nothing.
  const size_t listed = ReaddirCount();
  ASSERT_EQ(ListRoot().size(), 4u);
  ASSERT_EQ(ReaddirCount(), listed);  // the listing is served from the cache
  create_again("lost");
  EXPECT_EQ(ListRoot(), (std::vector<std::string>{".", "..", "a", "lost", "missing"}));

  // An open that finds a name the listing holds keeps the listing.
  const size_t sent = ReaddirCount();
  // Opening "a" again has the flags of a create but changes no name. The five names listed are
  // then answered from the cache, so the number of readdir requests stays at the value just taken.
  CreateFile("a");
  EXPECT_EQ(ListRoot().size(), 5u);
  EXPECT_EQ(ReaddirCount(), sent);
}

// The answer to a removal is lost (the service restarts after carrying it out); the call is sent
// again and answered ENOENT. The directories' listings, read before, must not keep the old names.
TEST_F(InodeChangesTest, ARemovalWhoseAnswerWasLostLeavesNoStaleListing) {
  struct Case {
    const char* what;
    uint32_t proc_id;
    std::function<void()> remove;
    std::vector<std::string> listed;
  };
  // The cases build on each other and must run in this order. The root starts with dir, gone and
  // moved; the unlink leaves dir and moved, the rename turns that into dir and renamed, and the
  // rmdir leaves renamed alone.
  CreateFile("gone");
  CreateFile("moved");
  pbrpc::Stat made;
  operations_->MakeDirectory(0, file_id_t(1), "dir", 0755, 0, &made);
  const std::vector<Case> cases = {
      {"unlink", Service::kUnlinkProcId,
       [&] { operations_->Unlink(0, file_id_t(1), "gone", 0, 0, false); },
       {".", "..", "dir", "moved"}},
      {"rename", Service::kRenameProcId,
       [&] {
         operations_->Rename(0, file_id_t(1), "moved", file_id_t(1), "renamed", false, 0, 0,
                             false, false);
       },
       {".", "..", "dir", "renamed"}},
      {"rmdir", Service::kRmdirProcId,
       [&] { operations_->DeleteDirectory(0, file_id_t(1), "dir"); }, {".", "..", "renamed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fills the cache with the listing from before the removal. This is the stale state that the
    // removal has to get rid of even though it ends in an error.
    ListRoot();
    // The service has made the change once the answer is being shaped; the answer is held.
    std::promise<void> served;
    metadata_node().ScriptRewrite(Service::kInterfaceId, c.proc_id,
                                  [&served](const auto& /*request*/, Response* answer) {
                                    // Holding the answer keeps the caller waiting while the change
                                    // already exists at the service, which is the state a lost
                                    // answer leaves behind.
                                    answer->hold = true;
                                    served.set_value();
                                  });
    // The removal blocks until it is answered, so it runs on its own thread while this one
    // restarts the service. That thread needs the caller's context for itself and clears it before
    // it ends.
    std::future<int> removed = std::async(std::launch::async, [&] {
      OperationContext::Set(&context_);
      const int error = ErrnoOf(c.remove);
      OperationContext::Clear();
      return error;
    });
    // Stopping before this point could cut off the request before it took effect. The second try
    // would then succeed and the ENOENT below would not appear.
    served.get_future().wait();
    metadata_node().Stop();
    metadata_node().Start();
    EXPECT_EQ(removed.get(), ENOENT);
    // ENOENT normally means that nothing changed, yet here the name went away in the first try.
    // The listing must be dropped on this error too, or the old name would still be shown.
    EXPECT_EQ(ListRoot(), c.listed);
  }
}

TEST_F(InodeChangesTest, OpenAnswersWithoutStatOrDescriptorFailWithEio) {
  const int64_t id = CreateFile("f");
  pbrpc::openResponse without_stat;
  // Calling the mutable accessor is enough to make the empty message present, so this answer lacks
  // the stat and nothing else.
  without_stat.mutable_file_storage_descriptor();
  pbrpc::openResponse without_descriptor;
  without_descriptor.mutable_stat()->set_file_id(id);
  for (const pbrpc::openResponse& answer : {without_stat, without_descriptor}) {
    metadata_node().Script(Service::kInterfaceId, Service::kCreateOrOpenProcId,
                           Response::Success(answer));
    EXPECT_EQ(ErrnoOf([&] {
                operations_->OpenFileById(0, file_id_t(id), kRdwr, false, 0, false, nullptr,
                                          nullptr, false);
              }),
              EIO);
  }
  // The failed opens must not leave a handle behind; the handle from CreateFile is the one pair
  // counted here.
  EXPECT_EQ(log_.handles_made.load(), log_.handles_closed.load());
}

TEST_F(InodeChangesTest, AnOpenStateHeldHereServesOpensButNeverATruncatingOne) {
  const int64_t id = CreateFile("f");
  // Keeps the file's record alive for the whole test, so that the opens below find a record that
  // can serve them from its open state.
  std::shared_ptr<FileInfo> record = Open(handle_, id);
  log_.serve_from_open_state = true;
  const int opens = Calls(Service::kCreateOrOpenProcId);
  bool keep = false;
  // Served from the record: the count of createOrOpen calls stays the same, and the open also
  // reports that the kernel may keep its cached pages.
  FileHandle* handle =
      operations_->OpenFileById(0, file_id_t(id), kRdwr, false, 0, false, &keep, nullptr, false);
  ASSERT_NE(handle, nullptr);
  handle->Close(nullptr);
  EXPECT_TRUE(keep);
  EXPECT_EQ(Calls(Service::kCreateOrOpenProcId), opens);

  // The record would still hand out handles, yet a truncating open has to reach the service, hence
  // one more call. Both handles, the served one and the one of the truncation, are closed.
  operations_->Truncate(file_id_t(id), 0, false);
  EXPECT_EQ(Calls(Service::kCreateOrOpenProcId), opens + 1);
  EXPECT_EQ(log_.handles_made.load(), log_.handles_closed.load());
}

TEST_F(InodeChangesTest, ANewNameAnsweredWithoutItsStatFailsWithEio) {
  // The call succeeds but its answer is empty. Without a stat there is no id or attributes to give
  // back, so success must not be reported.
  metadata_node().Script(Service::kInterfaceId, Service::kSymlinkProcId,
                         Response::Success(pbrpc::SymlinkResponse()));
  pbrpc::Stat stat;
  EXPECT_EQ(ErrnoOf([&] { operations_->Symlink(0, file_id_t(1), "s", "t", &stat); }), EIO);
}

TEST_F(InodeChangesTest, PredictedNamesArePreOpenedInTheBackground) {
  auto configuration = std::make_shared<pbrpc::VolumeConfiguration>();
  configuration->mutable_prefetch_configuration()->set_file_name_regex("img_(\\d+)\\.png");
  configuration->mutable_prefetch_configuration()->set_regex_match_index(1);
  // Has to be in place before StartVolume, because the volume decides at its start whether it gets
  // a prefetch engine. The volume from SetUp started without this configuration, so a second one
  // is needed.
  metadata().SetConfiguration(configuration);
  ClientImplementation client(cluster_client_->factory(), &options_, dir::NFS_PROXY);
  operations_.reset();
  StartVolume(&client);
  ASSERT_TRUE(handle_->HasPrefetchEngine());
  CreateFile("img_0001.png");
  CreateFile("img_0002.png");
  pbrpc::Stat stat;
  FileHandle* handle = operations_->OpenOrCreateByName(0, file_id_t(1), "img_0001.png", kRdwr,
                                                       false, 0, 0, nullptr, &stat, nullptr);
  ASSERT_NE(handle, nullptr);
  handle->Close(nullptr);
  PrefetchCallback callback = engine_->callback();
  ASSERT_TRUE(callback);
  // A name that does not exist is dropped quietly, also when the cache knows it is missing (the
  // listing is in the cache); the next one is pre-opened.
  ListRoot();
  // The missing name comes first on purpose. pre_opened takes the name of the first pre-open that
  // reaches a record, so receiving img_0002.png shows both that img_0009.png got no record and
  // that it did not stop the names after it.
  callback({{3, "img_0009.png"}, {2, "img_0002.png"}}, file_id_t(1));
  std::future<std::string> pre_opened = log_.pre_opened.get_future();
  ASSERT_EQ(pre_opened.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(pre_opened.get(), "img_0002.png");
  // The client is a local of this test while the volume started with it belongs to the fixture.
  // The volume must therefore be stopped and released here, before the client is destroyed.
  operations_.reset();
  for (const auto& started : handles_) started->Stop();
  handles_.clear();
}

// The opens of an application on the ignore list carry no prefetch callback, so that the prefetcher
// records nothing of them; the opens of other callers do, among them those of NFS requests, whose
// pid names no process of this machine.
TEST_F(InodeChangesTest, OnlyOpensOfCallersOffTheIgnoreListCarryAPrefetchCallback) {
  std::string program;
  // The arguments in this file are separated by NUL bytes, so reading up to the first one yields
  // the program as it was started, without its arguments.
  std::getline(std::ifstream("/proc/self/cmdline"), program, '\0');
  ASSERT_FALSE(program.empty());
  // The program stands second in the list, so the match has to work beyond the first entry. The
  // list is set before the client is constructed, whose own copy or view of it is checked below.
  ASSERT_TRUE(SetGlobalConstantFromString("ignore_for_file_prefetch", "other," + program));
  // The constant is global to the process and would reach later tests. The guard resets it also
  // when an ASSERT leaves the test early.
  const ScopeGuard no_list([] { SetGlobalConstantFromString("ignore_for_file_prefetch", ""); });
  auto configuration = std::make_shared<pbrpc::VolumeConfiguration>();
  configuration->mutable_prefetch_configuration()->set_file_name_regex("img_(\\d+)\\.png");
  configuration->mutable_prefetch_configuration()->set_regex_match_index(1);
  metadata().SetConfiguration(configuration);
  ClientImplementation client(cluster_client_->factory(), &options_, dir::NFS_PROXY);
  ASSERT_NE(client.prefetch_ignore_list(), nullptr);
  operations_.reset();
  StartVolume(&client);
  ASSERT_TRUE(handle_->HasPrefetchEngine());
  CreateFile("img_0001.png");
  auto open = [&] {
    pbrpc::Stat stat;
    FileHandle* handle = operations_->OpenOrCreateByName(0, file_id_t(1), "img_0001.png", kRdwr,
                                                         false, 0, 0, nullptr, &stat, nullptr);
    ASSERT_NE(handle, nullptr);
    handle->Close(nullptr);
  };
  // The caller now has the pid of this very process, whose command line names the program on the
  // list.
  context_.SetCaller(0, 0, getpid(), "test", 0);
  open();
  // The ignored open has to come first, since the engine keeps the last callback it was given.
  // This check also covers the create above: it stored no callback either.
  EXPECT_FALSE(engine_->callback());
  // The pid is unchanged but no longer stands for a local process, so it must not be looked up
  // here. The same open that was ignored a moment ago now carries a callback.
  context_.MarkPidNotLocal();
  open();
  EXPECT_TRUE(engine_->callback());
  operations_.reset();
  for (const auto& started : handles_) started->Stop();
  handles_.clear();
}

// Whether an open by id of `id` with a caller policy of `mode` lets the kernel keep its pages.
bool KeepsPageCache(VolumeInodeOperations* operations, int64_t id, pbrpc::PageCacheMode mode,
                    bool direct_io, int64_t mount_time_ms) {
  pbrpc::IoPolicy policy;
  policy.set_keep_page_cache_mode(mode);
  // Begins as false, so a true result has to come from the open itself.
  bool keep = false;
  pbrpc::Stat stat;
  int32_t lifetime = 0;
  FileHandle* handle =
      operations->OpenWithStat(0, file_id_t(id), kRdwr, direct_io, mount_time_ms, &stat, &lifetime,
                               &keep, nullptr, &policy, true, false, false);
  handle->Close(nullptr);
  return keep;
}

TEST_F(InodeChangesTest, ThePageCacheIsKeptByPolicyMountTimeOrAnUnchangedEarlierOpen) {
  const int64_t id = CreateFile("f");
  // The opens up to the next change of the clock share this moment, so the differences among them
  // come from the policy, the direct I/O flag and the mount time alone.
  SetFakeTimeMs(kStartMs + 1500);
  EXPECT_FALSE(KeepsPageCache(operations_.get(), id, pbrpc::FLUSH_ALWAYS, false, 0));
  EXPECT_TRUE(KeepsPageCache(operations_.get(), id, pbrpc::KEEP_ALWAYS, false, 0));
  // Direct I/O outweighs even KEEP_ALWAYS.
  EXPECT_FALSE(KeepsPageCache(operations_.get(), id, pbrpc::KEEP_ALWAYS, true, 0));
  // Changed before the client started.
  EXPECT_TRUE(KeepsPageCache(operations_.get(), id, pbrpc::USE_HEURISTIC, false, kStartMs + 1000));
  // The first open keeps nothing, nor a second one in the same second; one in a later second does.
  EXPECT_FALSE(KeepsPageCache(operations_.get(), id, pbrpc::USE_HEURISTIC, false, 0));
  EXPECT_FALSE(KeepsPageCache(operations_.get(), id, pbrpc::USE_HEURISTIC, false, 0));
  // Two seconds after the earlier opens, with the file untouched in between. The moving clock is
  // the one difference from the call before, which was refused.
  SetFakeTimeMs(kStartMs + 3500);
  EXPECT_TRUE(KeepsPageCache(operations_.get(), id, pbrpc::USE_HEURISTIC, false, 0));
}

TEST_F(InodeChangesTest, ATruncatingOpenCallsTheEntryCallbackPerLinkOnlyForSizeZero) {
  const int64_t id = CreateFile("f");
  pbrpc::Stat link;
  // The file now has two names in the root, f and f2, and the callback is expected once for each
  // of them.
  operations_->Link(0, file_id_t(id), "f2", file_id_t(1), &link);
  const int truncations = log_.truncations.load();
  std::vector<std::string> names;
  operations_->Truncate(file_id_t(id), 0, false, [&](file_id_t parent, const std::string& name) {
    EXPECT_EQ(parent, file_id_t(1));
    names.push_back(name);
  });
  EXPECT_EQ(names.size(), 2u);
  // A size other than zero still truncates, as the count of two more truncations shows, but adds
  // nothing to the two names collected before.
  operations_->Truncate(file_id_t(id), 3, false,
                        [&](file_id_t, const std::string& name) { names.push_back(name); });
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(log_.truncations.load(), truncations + 2);
}

TEST_F(InodeChangesTest, CreatingOpensCountAsUpdatesAndANewFileIsNotTruncated) {
  // The metrics are shared by the whole process, so the test compares them with their values at
  // the start instead of expecting fixed numbers.
  const int64_t updates = metadataLowlevelUpdates.Get();
  const int64_t lookups = metadataLowlevelLookups.Get();
  pbrpc::Stat stat;
  bool created = false;
  int32_t lifetime = 0;
  VolumeInodeOperations::OpenParameters parameters;
  parameters.parent_id = file_id_t(1);
  parameters.name = "new";
  parameters.flags = kCreat | pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC | kRdwr;
  parameters.mode = 0600;
  parameters.stat = &stat;
  parameters.attribute_lifetime = &lifetime;
  parameters.created = &created;
  FileHandle* handle = operations_->OpenFile(parameters);
  ASSERT_NE(handle, nullptr);
  handle->Close(nullptr);
  EXPECT_TRUE(created);
  // O_TRUNC was requested, but a file this open has just created is already empty, so no
  // truncation is sent to the storage.
  EXPECT_EQ(log_.truncations.load(), 0);
  EXPECT_EQ(metadataLowlevelUpdates.Get(), updates + 1);
  EXPECT_EQ(lifetime, operations_->GetMetadataCacheTtlSeconds());

  // Without O_CREAT the open counts as a lookup: the number of updates stays where the create left
  // it.
  FileHandle* reopened = operations_->OpenFileById(0, file_id_t(stat.file_id()), kRdwr, false, 0,
                                                   false, nullptr, nullptr, false);
  reopened->Close(nullptr);
  EXPECT_EQ(metadataLowlevelUpdates.Get(), updates + 1);
  EXPECT_GE(metadataLowlevelLookups.Get(), lookups + 1);
}

// ---- Namespace changes.

TEST_F(InodeChangesTest, RenameOntoItselfSendsNothing) {
  CreateFile("f");
  // Compares the number of requests of all kinds, so a stray lookup or open would be noticed as
  // well as a rename.
  const size_t requests = metadata_node().requests().size();
  operations_->Rename(0, file_id_t(1), "f", file_id_t(1), "f", false, 0, 0, false, false);
  EXPECT_EQ(metadata_node().requests().size(), requests);
}

TEST_F(InodeChangesTest, UnlinkOfAnEmptyNeverTruncatedFileForgetsItWithoutDeletingData) {
  CreateFile("f");
  const int64_t inodes = metadata().inode_count();
  operations_->Unlink(0, file_id_t(1), "f", 0, 0, false);
  // An empty file that never had a size has no data to delete, so its inode can be forgotten at
  // once. The inode count falling by one shows that the service really removed it.
  EXPECT_EQ(Calls(Service::kForgetEntryProcId), 1);
  // Deleting data is not possible here: a deletion would have failed and be waiting.
  EXPECT_EQ(operations_->failed_deleter_count(), 0u);
  EXPECT_EQ(metadata().inode_count(), inodes - 1);
}

TEST_F(InodeChangesTest, UnlinkOfOneOfSeveralLinksForgetsNothing) {
  const int64_t id = CreateFile("f");
  pbrpc::Stat link;
  // With a second link, removing "f" takes away a name and not the file. Forgetting the inode here
  // would destroy what "f2" still refers to.
  operations_->Link(0, file_id_t(id), "f2", file_id_t(1), &link);
  operations_->Unlink(0, file_id_t(1), "f", 0, 0, false);
  EXPECT_EQ(Calls(Service::kForgetEntryProcId), 0);
  EXPECT_EQ(Lookup("f2").file_id(), id);
}

TEST_F(InodeChangesTest, MakeDirectorySendsTheUmaskItIsGivenOrTheCallersWhenThatIsSet) {
  struct Case {
    int32_t argument;
    int32_t caller;
    bool sent;
    uint32_t expected;
  };
  // The first case has both values and the argument 077 wins over the caller's 022. In the second,
  // -1 gives way to the caller's 022. In the third neither is set and the field must be absent,
  // which differs from sending 0.
  const Case cases[] = {{077, 022, true, 077}, {-1, 022, true, 022}, {-1, -1, false, 0}};
  int n = 0;
  for (const Case& c : cases) {
    context_.SetCaller(1000, 1000, 1, "test", c.caller);
    pbrpc::Stat stat;
    operations_->MakeDirectory(0, file_id_t(1), "d" + std::to_string(n++), 0777, c.argument, &stat);
    pbrpc::MkdirRequest sent;
    // The list holds the mkdir requests of earlier cases too. Each match overwrites the one
    // before, so what remains is the request of this case.
    for (const RecordedRequest& request : metadata_node().requests()) {
      if (request.interface_id == Service::kInterfaceId &&
          request.proc_id == Service::kMkdirProcId) {
        ASSERT_TRUE(sent.ParseFromString(request.message));
      }
    }
    EXPECT_EQ(sent.has_umask(), c.sent) << c.argument << " " << c.caller;
    if (c.sent) EXPECT_EQ(sent.umask(), c.expected);
  }
}

TEST_F(InodeChangesTest, AFailedDataDeletionIsRetriedLaterAndTheUnlinkSucceeds) {
  const int64_t id = CreateFile("f");
  pbrpc::Stat stat;
  stat.mutable_posix_attrs()->set_size(10);
  int32_t lifetime = 0;
  // Giving the file a size of 10 is what makes the unlink attempt a data deletion. That deletion
  // fails here, but the name is gone and the caller sees success.
  operations_->SetAttr(0, file_id_t(id), &stat, pbrpc::SETATTR_SIZE, false, &lifetime);
  operations_->Unlink(0, file_id_t(1), "f", 0, 0, false);
  EXPECT_EQ(Calls(Service::kForgetEntryProcId), 1);
  EXPECT_EQ(operations_->failed_deleter_count(), 1u);
  EXPECT_EQ(ErrnoOf([&] { Lookup("f"); }), ENOENT);
  // The next removal retries the data deletion, not the forget.
  CreateFile("g");
  operations_->Unlink(0, file_id_t(1), "g", 0, 0, false);
  // Two forgets: one for f and one for g. A third would mean that f's forget had been sent again
  // along with its data deletion. The deletion fails once more, so one entry keeps waiting.
  EXPECT_EQ(Calls(Service::kForgetEntryProcId), 2);
  EXPECT_EQ(operations_->failed_deleter_count(), 1u);
}

TEST_F(InodeChangesTest, AFailedForgetIsRetriedByTheNextRemoval) {
  CreateFile("f");
  // The unlink itself succeeds and just the forget that follows is refused. The caller must not
  // see that error, since the name is already removed; the forget waits in the list instead.
  metadata_node().Script(Service::kInterfaceId, Service::kForgetEntryProcId,
                         Response::Error(pbrpc::ERRNO, "busy", pbrpc::POSIX_ERROR_EAGAIN));
  operations_->Unlink(0, file_id_t(1), "f", 0, 0, false);
  EXPECT_EQ(operations_->failed_deleter_count(), 1u);
  EXPECT_EQ(ErrnoOf([&] { Lookup("f"); }), ENOENT);
  CreateFile("g");
  operations_->Unlink(0, file_id_t(1), "g", 0, 0, false);
  // Three calls in all: the refused one for f, its repetition, and the one for g. The empty list
  // shows that the repetition succeeded.
  EXPECT_EQ(Calls(Service::kForgetEntryProcId), 3);
  EXPECT_EQ(operations_->failed_deleter_count(), 0u);
}

TEST_F(InodeChangesTest, AnUnlinkedOpenFileIsForgottenAtItsLastClose) {
  const int64_t id = CreateFile("f");
  // Holding the record makes the file count as open, so the unlink may remove the name but has to
  // leave the inode alone until the record is released.
  std::shared_ptr<FileInfo> record = Open(handle_, id);
  operations_->Unlink(0, file_id_t(1), "f", 0, 0, false);
  EXPECT_EQ(Calls(Service::kForgetEntryProcId), 0);
  record.reset();
  EXPECT_EQ(Calls(Service::kForgetEntryProcId), 1);
}

TEST_F(InodeChangesTest, OnlyARenameThatReplacedATargetForgetsIt) {
  CreateFile("a");
  // No file was called "b" yet, so the rename replaces nothing and there is nothing to forget.
  operations_->Rename(0, file_id_t(1), "a", file_id_t(1), "b", false, 0, 0, false, false);
  EXPECT_EQ(Calls(Service::kForgetEntryProcId), 0);
  EXPECT_EQ(ErrnoOf([&] { Lookup("a"); }), ENOENT);
  const int64_t b = Lookup("b").file_id();

  const int64_t c = CreateFile("c");
  // Now "b" names the file that was "a". The rename takes that name from it, it was the file's
  // last one, and so exactly this file is forgotten.
  operations_->Rename(0, file_id_t(1), "c", file_id_t(1), "b", false, 0, 0, false, false);
  EXPECT_EQ(Calls(Service::kForgetEntryProcId), 1);
  EXPECT_EQ(Lookup("b").file_id(), c);
  EXPECT_NE(b, c);
}

// Two names of one file: the service keeps both, and so does the cache, with the link count;
// the rename reports that nothing changed, whether the cache knew the new name or not.
TEST_F(InodeChangesTest, ARenameOntoAnotherNameOfTheSameFileChangesNothing) {
  for (const bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "the new name cached" : "the new name not cached");
    // Both rounds use the same root directory, so the second needs names of its own to start
    // without anything the first round cached.
    const std::string f = cached ? "f" : "uncached-f";
    const std::string g = cached ? "g" : "uncached-g";
    const int64_t id = CreateFile(f);
    pbrpc::Stat link;
    operations_->Link(0, file_id_t(id), g, file_id_t(1), &link);
    // Without the new name: the cache forgot the file and its names, then learnt the old one.
    if (!cached) operations_->metadata_cache()->InvalidateEntryAndLinks(0, file_id_t(id));
    // Looked up after the invalidation, so that in the second round the cache knows the old name
    // but has no record of the new one.
    Lookup(f);
    const int renames = Calls(Service::kRenameProcId);
    // Unlike a rename onto the very same name, this one is sent: the client leaves it to the
    // service to find that both names belong to one file. The false result tells the caller that
    // no name moved.
    EXPECT_FALSE(
        operations_->Rename(0, file_id_t(1), f, file_id_t(1), g, false, 0, 0, false, false));
    EXPECT_EQ(Calls(Service::kRenameProcId), renames + 1);
    const int lookups = Calls(Service::kLookupEntryProcId);
    EXPECT_EQ(Lookup(f).file_id(), id);
    EXPECT_EQ(Lookup(f).posix_attrs().nlinks(), 2);
    // When both names were cached, a rename that changed nothing must leave the record of the old
    // name in place, so both lookups above are answered without a request.
    if (cached) EXPECT_EQ(Calls(Service::kLookupEntryProcId), lookups) << "forgotten";
    EXPECT_EQ(Lookup(g).file_id(), id);
    EXPECT_EQ(Lookup(g).posix_attrs().nlinks(), 2);
    EXPECT_EQ(Calls(Service::kForgetEntryProcId), 0);
  }
}

// A rename moves a name: the moved file or directory keeps the link count the service answered.
TEST_F(InodeChangesTest, ARenameKeepsTheLinkCountOfWhatItMoves) {
  const int64_t id = CreateFile("a");
  pbrpc::Stat link;
  operations_->Link(0, file_id_t(id), "b", file_id_t(1), &link);
  pbrpc::Stat directory;
  operations_->MakeDirectory(0, file_id_t(1), "d", 0755, 0, &directory);
  // Taken before the rename as the value to compare with, so the test does not depend on how the
  // service counts a directory's links.
  const int32_t directory_links = Lookup("d").posix_attrs().nlinks();
  EXPECT_TRUE(
      operations_->Rename(0, file_id_t(1), "a", file_id_t(1), "c", false, 0, 0, false, false));
  EXPECT_TRUE(
      operations_->Rename(0, file_id_t(1), "d", file_id_t(1), "e", false, 0, 0, false, false));
  EXPECT_EQ(ErrnoOf([&] { Lookup("a"); }), ENOENT);
  EXPECT_EQ(Lookup("c").posix_attrs().nlinks(), 2);
  EXPECT_EQ(Lookup("b").posix_attrs().nlinks(), 2);
  EXPECT_EQ(Lookup("e").posix_attrs().nlinks(), directory_links);
}

// The service has renamed a file with two names; the lookup that asks whether the old name still
// names it fails. The rename stands: it is answered as done and the cache moves the name.
TEST_F(InodeChangesTest, ARenameWhoseFollowingLookupFailsIsStillAMove) {
  const int64_t id = CreateFile("a");
  pbrpc::Stat link;
  operations_->Link(0, file_id_t(id), "b", file_id_t(1), &link);
  // Must precede the scripted error. It puts the old name in the cache, and a lookup sent after
  // the script would use up the failure meant for the rename.
  Lookup("a");
  metadata_node().Script(Service::kInterfaceId, Service::kLookupEntryProcId,
                         Response::Error(pbrpc::ERRNO, "disk failed", pbrpc::POSIX_ERROR_EIO));
  const int lookups = Calls(Service::kLookupEntryProcId);
  EXPECT_TRUE(
      operations_->Rename(0, file_id_t(1), "a", file_id_t(1), "c", false, 0, 0, false, false));
  // One further lookup proves that the rename did ask and ran into the error, so its true result
  // was given in spite of the failure.
  EXPECT_EQ(Calls(Service::kLookupEntryProcId), lookups + 1);
  EXPECT_EQ(ErrnoOf([&] { Lookup("a"); }), ENOENT);
  EXPECT_EQ(Lookup("c").file_id(), id);
  EXPECT_EQ(Lookup("b").file_id(), id);
}

TEST_F(InodeChangesTest, DirectoriesAndLinksChangeTheCachedNames) {
  pbrpc::Stat directory;
  context_.SetCaller(1000, 1000, 1, "test", 022);
  // An umask of -1 leaves the choice to the caller's 022, set just above.
  operations_->MakeDirectory(0, file_id_t(1), "d", 0777, -1, &directory);
  EXPECT_EQ(Lookup("d").file_id(), directory.file_id());
  EXPECT_EQ(ErrnoOf([&] {
              pbrpc::Stat again;
              operations_->MakeDirectory(0, file_id_t(1), "d", 0777, 0, &again);
            }),
            EEXIST);

  pbrpc::Stat link;
  operations_->Symlink(0, file_id_t(1), "s", "target", &link);
  std::string target;
  const int readlinks = Calls(Service::kReadlinkProcId);
  operations_->ReadLink(0, file_id_t(link.file_id()), &target);
  EXPECT_EQ(target, "target");
  // Either answer is accepted, from the cache or with a single request; what matters is the
  // target.
  EXPECT_LE(Calls(Service::kReadlinkProcId), readlinks + 1);

  const int64_t f = CreateFile("f");
  pbrpc::Stat hard;
  operations_->Link(0, file_id_t(f), "f2", file_id_t(1), &hard);
  EXPECT_EQ(Lookup("f2").file_id(), f);

  // Returns the id of the removed directory, the same one that MakeDirectory reported.
  EXPECT_EQ(operations_->DeleteDirectory(0, file_id_t(1), "d"), file_id_t(directory.file_id()));
  EXPECT_EQ(ErrnoOf([&] { Lookup("d"); }), ENOENT);
  operations_.reset();  // waits for the directory's forget
  EXPECT_EQ(Calls(Service::kForgetEntryProcId), 1);
}

// ---- Extended attributes and ACLs.

TEST_F(InodeChangesTest, SetXAttrsFallsBackToOneSetXattrPerItemInOrder) {
  const int64_t id = CreateFile("f");
  // Refusing the combined call as an unknown procedure makes the client switch to single setXattr
  // calls.
  metadata_node().Script(Service::kInterfaceId, Service::kSetXattrsProcId,
                         Response::Error(pbrpc::INVALID_PROC_ID, "unknown procedure"));
  const std::string one = "1";
  const std::string two = "22";
  std::vector<XAttrItem> items(2);
  items[0].name = "user.b";
  // The items hold plain pointers and lengths, not copies, so the strings one and two have to live
  // until SetXAttrs returns.
  items[0].value = one.data();
  items[0].value_length = one.size();
  items[1].name = "user.a";
  items[1].value = two.data();
  items[1].value_length = two.size();
  operations_->SetXAttrs(0, file_id_t(id), items);
  // user.b comes before user.a, against alphabetical order, so a fallback that sorted its items
  // would be caught.
  EXPECT_EQ(SetXattrNames(), (std::vector<std::string>{"user.b", "user.a"}));
  std::string value;
  ASSERT_TRUE(operations_->GetXAttr(0, file_id_t(id), "user.a", &value));
  EXPECT_EQ(value, "22");
  int size = -1;
  // A missing attribute is reported through the result, and the output keeps the value it had.
  EXPECT_FALSE(operations_->GetXAttrSize(0, file_id_t(id), "user.none", &size));
  EXPECT_EQ(size, -1);
}

TEST_F(InodeChangesTest, OrdinaryNamesAreAnsweredFromTheCachedListSpecialNamesAreNot) {
  const int64_t id = CreateFile("f");
  const std::string value = "v";
  operations_->SetXAttr(0, file_id_t(id), "user.x", value.data(), value.size(), 0);
  std::string read;
  EXPECT_TRUE(operations_->GetXAttr(0, file_id_t(id), "user.x", &read));
  EXPECT_TRUE(operations_->GetXAttr(0, file_id_t(id), "user.x", &read));
  // The first read fetches the whole list and the second finds it in the cache: two reads, one
  // request. A name under user.norvane, by contrast, costs one getXattr each time it is read.
  EXPECT_EQ(Calls(Service::kListXattrProcId), 1);
  operations_->GetXAttr(0, file_id_t(id), "user.norvane.tag", &read);
  operations_->GetXAttr(0, file_id_t(id), "user.norvane.tag", &read);
  EXPECT_EQ(Calls(Service::kGetXattrProcId), 2);
  operations_->RemoveXAttr(0, file_id_t(id), "user.x");
  // The removal has to reach the cached list as well, or the old value would still be found there.
  EXPECT_FALSE(operations_->GetXAttr(0, file_id_t(id), "user.x", &read));
}

TEST_F(InodeChangesTest, AClientAnsweredNameReadsTheOpenFileAndAFailureIsAnError) {
  const int64_t id = CreateFile("f");
  std::string value;
  EXPECT_TRUE(operations_->GetXAttr(0, file_id_t(id), "norvane.health", &value));
  EXPECT_EQ(value, "health of norvane.health");
  // The open file's handle supplied the value, so the service never received a request for this
  // attribute.
  EXPECT_EQ(Calls(Service::kGetXattrProcId), 0);
  log_.fail_client_xattr = true;
  value.clear();
  EXPECT_THROW(operations_->GetXAttr(0, file_id_t(id), "norvane.health", &value), NorvaneException);
  EXPECT_EQ(value, "");
  // The handle opened to read the attribute has to be closed on the throwing path too.
  EXPECT_EQ(log_.handles_made.load(), log_.handles_closed.load());
}

TEST_F(InodeChangesTest, MaintenanceThatRewritesStorageNeedsTheRightToWrite) {
  const int64_t id = CreateFile("f");  // alice's, mode 0644
  // The file belongs to alice with mode 0644. bob may read it, so he gets the reports but is
  // refused the two maintenance names; alice may write as the owner, and root is let through
  // although the file is not his.
  struct {
    const char* user;
    const char* name;
    bool answered;
  } cases[] = {
      {"bob", "norvane.ec_catchup", false},
      {"bob", "norvane.ec_check_consistency", false},
      {"bob", "norvane.health", true},
      {"bob", "norvane.ec_state", true},
      {"bob", "norvane.ec_get_rebuild_state,0", true},
      {"alice", "norvane.ec_catchup", true},
      {"alice", "norvane.ec_check_consistency", true},
      {"root", "norvane.ec_catchup", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.name);
    NamedContext caller(c.user);
    // The caller lives on the stack of this round. It is set in place of the fixture's context and
    // must be taken out again before the round ends, or a pointer to a destroyed object would
    // remain.
    OperationContext::Clear();
    OperationContext::Set(&caller);
    std::string value;
    try {
      EXPECT_TRUE(operations_->GetXAttr(0, file_id_t(id), c.name, &value));
      EXPECT_TRUE(c.answered) << value;
    } catch (const PosixErrorException& e) {
      EXPECT_FALSE(c.answered) << e.what();
      EXPECT_EQ(e.GetErrno(), EACCES) << e.what();
    }
    OperationContext::Clear();
    OperationContext::Set(&context_);
  }
  EXPECT_EQ(log_.handles_made.load(), log_.handles_closed.load());
}

TEST_F(InodeChangesTest, GetAclIsCachedAfterSetAclAndFallsBackToGetAttr) {
  const int64_t id = CreateFile("f");
  pbrpc::AccessControlList acl;
  auto* entry = acl.add_entries();
  entry->set_type(pbrpc::AccessControlList::ALLOW);
  entry->set_flags(0);
  entry->set_permissions(7);
  entry->set_principal("bob");
  operations_->SetAcl(0, file_id_t(id), acl);
  pbrpc::AccessControlList read;
  operations_->GetAcl(0, file_id_t(id), &read);
  operations_->GetAcl(0, file_id_t(id), &read);
  // Two reads cost one request: the first fetches the list and the second is answered from the
  // cache.
  EXPECT_EQ(Calls(Service::kGetAclProcId), 1);
  ASSERT_EQ(read.entries_size(), acl.entries_size());

  // Setting the list again discards the cached one. Otherwise the next read would never reach the
  // service and the scripted refusal would go unused.
  operations_->SetAcl(0, file_id_t(id), acl);
  metadata_node().Script(Service::kInterfaceId, Service::kGetAclProcId,
                         Response::Error(pbrpc::NOT_IMPLEMENTED, "no getAcl"));
  const int getattrs = Calls(Service::kGetAttrProcId);
  pbrpc::AccessControlList fallback;
  operations_->GetAcl(0, file_id_t(id), &fallback);
  EXPECT_EQ(Calls(Service::kGetAttrProcId), getattrs + 1);
  // The list obtained through the attributes has to equal the one getAcl gave earlier, so callers
  // cannot tell which way was taken. Comparing the serialized forms covers all fields at once.
  EXPECT_EQ(fallback.SerializeAsString(), read.SerializeAsString());
}

}  // namespace
}  // namespace norvane::testing
