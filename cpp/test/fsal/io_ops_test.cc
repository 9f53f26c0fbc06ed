// File data and byte-range locks of the module (read2, write2, commit2, fallocate, lock_op2) as
// the host calls them, against the bridge double: each read and write completes exactly once,
// with what status and amount; which bridge calls each operation makes; which lock owner a
// closing descriptor releases; and at which level what clients send and the errors they are
// answered with are logged.

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/uio.h>

#include <functional>
#include <string>
#include <vector>

#include "fsal/FSAL_NORVANE/export.h"
#include "fsal/FSAL_NORVANE/limited_log.h"
#include "fsal/FSAL_NORVANE/main.h"
#include "fsal/FSAL_NORVANE/object_ops.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test/fsal/bridge_double.h"
#include "testing/ganesha_host/ganesha_host.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using norvane::testing::BridgeDouble;
using norvane::testing::GaneshaHost;
using norvane::testing::HostRequest;

constexpr fsal_uint128_t kIoVolume = {0x2122232425262728ULL, 0x3132333435363738ULL};
constexpr uint64_t kIoFileId = 77;

// A lock owner of the NFSv4 client `client_id` (the host's record; the rest stays empty).
struct state_owner_t OwnerOfClient(clientid4 client_id) {
  struct state_owner_t owner = {};
  owner.so_type = STATE_LOCK_OWNER_NFSV4;
  owner.so_owner.so_nfs4_owner.so_clientid = client_id;
  return owner;
}

// The bridge call that releases `owner`'s locks at a close.
std::string FlushOf(const struct state_owner_t& owner) {
  return "flush owner=" + std::to_string(reinterpret_cast<uintptr_t>(&owner));
}

// Every completion a read or write made.
struct Completions {
  std::vector<fsal_status_t> statuses;
  std::vector<size_t> amounts;
};

void RecordCompletion(struct fsal_obj_handle*, fsal_status_t status, void* obj_data,
                      void* caller_data) {
  auto* seen = static_cast<Completions*>(caller_data);
  seen->statuses.push_back(status);
  seen->amounts.push_back(static_cast<struct fsal_io_arg*>(obj_data)->io_amount);
}

class IoOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BridgeDouble::Get().Reset();
    GaneshaHost::Get().ClearLog();
    handle_ops_init(&NORVANE.handle_ops);
    export_ = static_cast<norvane_fsal_export*>(calloc(1, sizeof(norvane_fsal_export)));
    fsal_export_init(&export_->exp);
    export_->exp.up_ops = GaneshaHost::Get().UpVector();
    export_->mount_path = strdup("/volume");
    export_->root_file_id = 1;
    request_.SetCaller(1000, 1000, {5, 6}).SetExportPath("/export").SetFsalExport(&export_->exp);
    BridgeDouble::Get().AddFile(kIoVolume, kIoFileId, S_IFREG | 0644);
    struct stat st;
    memset(&st, 0, sizeof(st));
    st.st_ino = kIoFileId;
    st.st_mode = S_IFREG | 0644;
    file_ = &new_norvane_fsal_obj_handle(nullptr, kIoVolume.high, kIoVolume.low, kIoFileId, 5,
                                         &st, &export_->exp)
                 ->handle;
  }

  void TearDown() override {
    EXPECT_EQ(file_->obj_ops->close(file_).major, ERR_FSAL_NO_ERROR);
    file_->obj_ops->release(file_);
    EXPECT_EQ(BridgeDouble::Get().OpenFileHandles(), 0);
    free(export_->mount_path);
    free(export_);
  }

  // A read or write of `length` bytes at `offset` over `buffer`.
  struct fsal_io_arg IoArg(char* buffer, size_t length, uint64_t offset) {
    iov_.iov_base = buffer;
    iov_.iov_len = length;
    struct fsal_io_arg arg;
    memset(&arg, 0, sizeof(arg));
    arg.offset = offset;
    arg.iov_count = 1;
    arg.iov = &iov_;
    return arg;
  }

  std::vector<std::string> CallsOf(const std::string& operation) {
    std::vector<std::string> found;
    for (const std::string& call : BridgeDouble::Get().Calls()) {
      if (call.rfind(operation + " ", 0) == 0) found.push_back(call);
    }
    return found;
  }

  HostRequest request_;
  norvane_fsal_export* export_ = nullptr;
  struct fsal_obj_handle* file_ = nullptr;
  struct iovec iov_;
};

TEST_F(IoOpsTest, ReadsCompleteOnceWithAmountAndEndOfFile) {
  BridgeDouble::Get().SetData("0123456789");
  char buffer[16];
  struct {
    const char* name;
    size_t length;
    uint64_t offset;
    const char* data;
    bool end_of_file;
  } cases[] = {
      {"exact", 4, 2, "2345", false},
      {"short at the end", 8, 6, "6789", true},
      {"beyond the end", 4, 20, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memset(buffer, 'x', sizeof(buffer));
    struct fsal_io_arg arg = IoArg(buffer, c.length, c.offset);
    Completions seen;
    file_->obj_ops->read2(file_, false, RecordCompletion, &arg, &seen);
    ASSERT_EQ(seen.statuses.size(), 1u);
    EXPECT_EQ(seen.statuses[0].major, ERR_FSAL_NO_ERROR);
    ASSERT_EQ(arg.io_amount, strlen(c.data));
    EXPECT_EQ(arg.end_of_file, c.end_of_file);
    EXPECT_EQ(std::string(buffer, arg.io_amount), c.data);
  }
  // Every read without a state gave its share reservation back.
  EXPECT_EQ(get_private_handle(file_)->share.share_access_read, 0u);
}

TEST_F(IoOpsTest, ReadsThatNeverReachTheBridge) {
  char buffer[8];
  struct iovec two[2] = {{buffer, 4}, {nullptr, 4}};
  struct {
    const char* name;
    int iov_count;
    void* base;
    size_t length;
    uint64_t offset;
    bool read_plus;
    fsal_errors_t major;
  } cases[] = {
      {"zero bytes", 1, buffer, 0, 0, false, ERR_FSAL_NO_ERROR},
      {"zero bytes without a buffer", 1, nullptr, 0, 0, false, ERR_FSAL_NO_ERROR},
      {"a second vector without a buffer", 2, buffer, 4, 0, false, ERR_FSAL_INVAL},
      {"no buffer", 1, nullptr, 4, 0, false, ERR_FSAL_INVAL},
      {"read plus", 1, buffer, 4, 0, true, ERR_FSAL_NOTSUPP},
      {"offset beyond 2^63-1", 1, buffer, 4, UINT64_C(1) << 63, false, ERR_FSAL_INVAL},
      {"end beyond 2^63-1", 1, buffer, 4, INT64_MAX - 2, false, ERR_FSAL_INVAL},
      {"length beyond the result", 1, buffer, size_t{1} << 31, 0, false, ERR_FSAL_INVAL},
  };
  struct io_info info = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct fsal_io_arg arg = IoArg(static_cast<char*>(c.base), c.length, c.offset);
    arg.io_amount = 99;
    if (c.iov_count == 2) {
      arg.iov_count = 2;
      arg.iov = two;
    }
    if (c.read_plus) arg.info = &info;
    Completions seen;
    file_->obj_ops->read2(file_, false, RecordCompletion, &arg, &seen);
    ASSERT_EQ(seen.statuses.size(), 1u);
    EXPECT_EQ(seen.statuses[0].major, c.major);
    EXPECT_EQ(seen.statuses[0].minor, 0u);
    if (c.major == ERR_FSAL_NO_ERROR) {
      EXPECT_EQ(arg.io_amount, 0u);
    }
  }
  EXPECT_THAT(CallsOf("read"), IsEmpty());
  EXPECT_THAT(CallsOf("open"), IsEmpty());
  EXPECT_TRUE(GaneshaHost::Get().Logged(
      "Precondition read_arg->iov[i].iov_base != NULL || read_arg->iov[i].iov_len == 0 failed "
      "in norvane_read2"));
}

// The host hands the data of one request in as many buffers as it came in: a write takes them
// in order, a read fills them in order, empty ones included, and a short read stops in the
// buffer where the file ends.
TEST_F(IoOpsTest, ReadsAndWritesSpanEveryBufferTheHostGives) {
  char first[3] = {'a', 'b', 'c'};
  char second[4] = {'d', 'e', 'f', 'g'};
  char third[2] = {'h', 'i'};
  struct iovec pieces[4] = {{first, 3}, {nullptr, 0}, {second, 4}, {third, 2}};
  struct fsal_io_arg write = IoArg(nullptr, 0, 1);
  write.iov_count = 4;
  write.iov = pieces;
  Completions wrote;
  file_->obj_ops->write2(file_, false, RecordCompletion, &write, &wrote);
  ASSERT_EQ(wrote.statuses.size(), 1u);
  EXPECT_EQ(wrote.statuses[0].major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(write.io_amount, 9u);
  EXPECT_EQ(BridgeDouble::Get().Data(), std::string("\0abcdefghi", 10));
  EXPECT_THAT(CallsOf("write"), ElementsAre("write size=9 offset=1 stable=0"));

  struct {
    const char* name;
    uint64_t offset;
    size_t amount;
    const char* first;
    const char* second;
    const char* third;
    bool end_of_file;
  } cases[] = {
      {"all of it", 0, 9, "\0ab", "cdef", "gh", false},
      {"ending in the second buffer", 4, 6, "def", "ghi.", "..", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memset(first, '.', sizeof(first));
    memset(second, '.', sizeof(second));
    memset(third, '.', sizeof(third));
    struct fsal_io_arg read = IoArg(nullptr, 0, c.offset);
    read.iov_count = 4;
    read.iov = pieces;
    Completions seen;
    file_->obj_ops->read2(file_, false, RecordCompletion, &read, &seen);
    ASSERT_EQ(seen.statuses.size(), 1u);
    EXPECT_EQ(seen.statuses[0].major, ERR_FSAL_NO_ERROR);
    EXPECT_EQ(read.io_amount, c.amount);
    EXPECT_EQ(read.end_of_file, c.end_of_file);
    EXPECT_EQ(std::string(first, 3), std::string(c.first, 3));
    EXPECT_EQ(std::string(second, 4), c.second);
    EXPECT_EQ(std::string(third, 2), c.third);
  }
  EXPECT_THAT(CallsOf("read"),
              ElementsAre("read size=9 offset=0", "read size=9 offset=4"));
}

TEST_F(IoOpsTest, WritesStoreDataAndFailuresCompleteOnceWithoutAmount) {
  char data[] = "abcdef";
  struct fsal_io_arg arg = IoArg(data, 6, 3);
  arg.fsal_stable = true;
  Completions seen;
  file_->obj_ops->write2(file_, false, RecordCompletion, &arg, &seen);
  ASSERT_EQ(seen.statuses.size(), 1u);
  EXPECT_EQ(seen.statuses[0].major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(arg.io_amount, 6u);
  EXPECT_TRUE(arg.fsal_stable);
  EXPECT_EQ(BridgeDouble::Get().Data(), std::string("\0\0\0abcdef", 9));
  EXPECT_THAT(CallsOf("write"), ElementsAre("write size=6 offset=3 stable=1"));
  EXPECT_EQ(get_private_handle(file_)->share.share_access_write, 0u);

  BridgeDouble::Get().FailNext("write", -EIO);
  struct fsal_io_arg failing = IoArg(data, 6, 0);
  Completions failed;
  file_->obj_ops->write2(file_, false, RecordCompletion, &failing, &failed);
  ASSERT_EQ(failed.statuses.size(), 1u);
  EXPECT_EQ(failed.statuses[0].major, ERR_FSAL_IO);
  EXPECT_EQ(failed.statuses[0].minor, 0u);
  EXPECT_EQ(failing.io_amount, 0u);
  EXPECT_TRUE(GaneshaHost::Get().Logged("Write error: 5: "));

  struct fsal_io_arg far = IoArg(data, 6, UINT64_MAX - 1);
  Completions refused;
  file_->obj_ops->write2(file_, false, RecordCompletion, &far, &refused);
  ASSERT_EQ(refused.statuses.size(), 1u);
  EXPECT_EQ(refused.statuses[0].major, ERR_FSAL_INVAL);
  EXPECT_EQ(CallsOf("write").size(), 2u);
}

// A close that runs out of its request's time leaves nothing open: the host's close of the
// global descriptor answers "try again later", the open file is released all the same (its
// write-back goes on in the background) and no line is logged as a major or critical fault.
TEST_F(IoOpsTest, AGlobalCloseThatRanOutOfTimeReleasesTheFileWithoutASevereLine) {
  BridgeDouble::Get().SetData("0123456789");
  char buffer[4];
  struct fsal_io_arg arg = IoArg(buffer, sizeof(buffer), 0);
  Completions seen;
  file_->obj_ops->read2(file_, false, RecordCompletion, &arg, &seen);
  ASSERT_EQ(seen.statuses.size(), 1u);
  ASSERT_EQ(BridgeDouble::Get().OpenFileHandles(), 1);

  BridgeDouble::Get().FailNext("flush", -EAGAIN);
  BridgeDouble::Get().FailNext("release", -EAGAIN);
  EXPECT_EQ(file_->obj_ops->close(file_).major, ERR_FSAL_DELAY);
  EXPECT_EQ(BridgeDouble::Get().OpenFileHandles(), 0);
  EXPECT_TRUE(GaneshaHost::Get().Logged(
      "Released the open file of a descriptor before its write-back ended"));
  for (const auto& line : GaneshaHost::Get().LogLines()) {
    EXPECT_GT(line.level, NIV_CRIT) << line.function << ": " << line.text;
  }
}

// NFSv3's COMMIT also asks to hear of dropped written data, which NFSv4 learns from its verifier.
TEST_F(IoOpsTest, CommitSyncsDataOnlyExceptForNfsV3AndRestoresTheCaller) {
  struct {
    uint32_t version;
    const char* call;
  } cases[] = {{3, "fsync data_only=0 report_lost_writes=1"},
               {4, "fsync data_only=1 report_lost_writes=0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    BridgeDouble::Get().ClearCalls();
    request_.SetNfsVersion(c.version);
    EXPECT_EQ(file_->obj_ops->commit2(file_, 0, 0).major, ERR_FSAL_NO_ERROR);
    EXPECT_THAT(CallsOf("fsync"), ElementsAre(c.call));
  }
  EXPECT_EQ(op_ctx->creds.caller_uid, 1000u);
  EXPECT_EQ(op_ctx->creds.caller_gid, 1000u);
  EXPECT_EQ(op_ctx->creds.caller_glen, 2u);
  BridgeDouble::Get().FailNext("fsync", -EIO);
  EXPECT_EQ(file_->obj_ops->commit2(file_, 0, 0).major, ERR_FSAL_IO);
}

TEST_F(IoOpsTest, FallocatePassesTheDeallocateFlagAndRefusesBadRanges) {
  EXPECT_EQ(file_->obj_ops->fallocate(file_, nullptr, 4096, 8192, false).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(file_->obj_ops->fallocate(file_, nullptr, 0, 10, true).major, ERR_FSAL_NO_ERROR);
  EXPECT_THAT(CallsOf("fallocate"),
              ElementsAre("fallocate deallocate=1 offset=4096 length=8192",
                          "fallocate deallocate=0 offset=0 length=10"));
  for (const auto& range : {std::pair<uint64_t, uint64_t>{0, 0},
                            {UINT64_C(1) << 63, 1},
                            {INT64_MAX, 2}}) {
    const fsal_status_t status =
        file_->obj_ops->fallocate(file_, nullptr, range.first, range.second, true);
    EXPECT_EQ(status.major, ERR_FSAL_INVAL);
    EXPECT_EQ(status.minor, 0u);
  }
  EXPECT_EQ(CallsOf("fallocate").size(), 2u);
  BridgeDouble::Get().FailNext("fallocate", -ENOSPC);
  const fsal_status_t full = file_->obj_ops->fallocate(file_, nullptr, 0, 10, true);
  EXPECT_EQ(full.major, ERR_FSAL_NOSPC);
  EXPECT_EQ(full.minor, static_cast<uint32_t>(ENOSPC));
  EXPECT_EQ(get_private_handle(file_)->share.share_access_write, 0u);
}

TEST_F(IoOpsTest, LockTestsAndConflicts) {
  // Two lock owners of one NFSv4 client: they share the client id, and their locks conflict.
  struct state_owner_t first = OwnerOfClient(7);
  struct state_owner_t second = OwnerOfClient(7);
  fsal_lock_param_t write_lock = {.lock_type = FSAL_LOCK_W, .lock_start = 100, .lock_length = 50};
  fsal_lock_param_t conflict = {.lock_type = FSAL_LOCK_R, .lock_start = 9, .lock_length = 9};
  ASSERT_EQ(file_->obj_ops->lock_op2(file_, nullptr, &first, FSAL_OP_LOCK, &write_lock, &conflict)
                .major,
            ERR_FSAL_NO_ERROR);
  EXPECT_EQ(conflict.lock_type, FSAL_NO_LOCK);
  EXPECT_EQ(conflict.lock_start, 0u);
  EXPECT_EQ(conflict.lock_length, 0u);

  // Another owner's test meets the write lock: it answers as a refused lock does (the host takes
  // a test's success for "no conflict"), with the conflict filled in.
  fsal_lock_param_t probe = {.lock_type = FSAL_LOCK_R, .lock_start = 120, .lock_length = 10};
  ASSERT_EQ(file_->obj_ops->lock_op2(file_, nullptr, &second, FSAL_OP_LOCKT, &probe, &conflict)
                .major,
            ERR_FSAL_DELAY);
  EXPECT_EQ(conflict.lock_type, FSAL_LOCK_W);
  EXPECT_EQ(conflict.lock_start, 100u);
  EXPECT_EQ(conflict.lock_length, 50u);

  // A test without conflict.
  fsal_lock_param_t elsewhere = {.lock_type = FSAL_LOCK_W, .lock_start = 0, .lock_length = 10};
  conflict = {.lock_type = FSAL_LOCK_R, .lock_start = 9, .lock_length = 9};
  ASSERT_EQ(file_->obj_ops->lock_op2(file_, nullptr, &second, FSAL_OP_LOCKT, &elsewhere,
                                     &conflict)
                .major,
            ERR_FSAL_NO_ERROR);
  EXPECT_EQ(conflict.lock_type, FSAL_NO_LOCK);
  EXPECT_EQ(conflict.lock_start, 0u);
  EXPECT_EQ(conflict.lock_length, 0u);

  // A blocked set: try again later, with the conflict filled in.
  fsal_lock_param_t blocked = {.lock_type = FSAL_LOCK_W, .lock_start = 110, .lock_length = 5};
  const fsal_status_t status =
      file_->obj_ops->lock_op2(file_, nullptr, &second, FSAL_OP_LOCK, &blocked, &conflict);
  EXPECT_EQ(status.major, ERR_FSAL_DELAY);
  EXPECT_EQ(conflict.lock_type, FSAL_LOCK_W);
  EXPECT_EQ(conflict.lock_start, 110u);
  EXPECT_EQ(conflict.lock_length, 5u);

  // Refused before the bridge: no owner, a cancel, a start beyond 2^63-1.
  BridgeDouble::Get().ClearCalls();
  EXPECT_EQ(file_->obj_ops->lock_op2(file_, nullptr, nullptr, FSAL_OP_LOCK, &blocked, nullptr)
                .major,
            ERR_FSAL_NOTSUPP);
  EXPECT_TRUE(GaneshaHost::Get().Logged("Locking without owner is not supported."));
  EXPECT_EQ(file_->obj_ops->lock_op2(file_, nullptr, &second, FSAL_OP_CANCEL, &blocked, nullptr)
                .major,
            ERR_FSAL_NOTSUPP);
  fsal_lock_param_t far = {.lock_type = FSAL_LOCK_W, .lock_start = UINT64_C(1) << 63, .lock_length = 1};
  EXPECT_EQ(
      file_->obj_ops->lock_op2(file_, nullptr, &second, FSAL_OP_LOCK, &far, nullptr).major,
      ERR_FSAL_INVAL);
  EXPECT_THAT(CallsOf("lock"), IsEmpty());
}

TEST_F(IoOpsTest, AClosingStateReleasesItsOwnLockOwner) {
  // Two clients, each with its own open state, lock the same file.
  fsal_verifier_t verifier = {};
  struct state_t* state_a = norvane_alloc_state(&export_->exp, STATE_TYPE_SHARE, nullptr);
  struct state_t* state_b = norvane_alloc_state(&export_->exp, STATE_TYPE_SHARE, nullptr);
  for (struct state_t* state : {state_a, state_b}) {
    ASSERT_EQ(file_->obj_ops->open2(file_, state, FSAL_O_RDWR, FSAL_NO_CREATE, nullptr, nullptr,
                                    verifier, nullptr, nullptr, nullptr, nullptr, nullptr)
                  .major,
              ERR_FSAL_NO_ERROR);
  }
  struct state_owner_t owner_a = OwnerOfClient(101);
  struct state_owner_t owner_b = OwnerOfClient(202);
  fsal_lock_param_t range_a = {.lock_type = FSAL_LOCK_W, .lock_start = 0, .lock_length = 10};
  fsal_lock_param_t range_b = {.lock_type = FSAL_LOCK_W, .lock_start = 20, .lock_length = 10};
  ASSERT_EQ(file_->obj_ops->lock_op2(file_, state_a, &owner_a, FSAL_OP_LOCK, &range_a, nullptr)
                .major,
            ERR_FSAL_NO_ERROR);
  ASSERT_EQ(file_->obj_ops->lock_op2(file_, state_b, &owner_b, FSAL_OP_LOCK, &range_b, nullptr)
                .major,
            ERR_FSAL_NO_ERROR);

  // The first client's close releases its owner's locks, not the last locker's; the second
  // client's locks stay until its own close.
  BridgeDouble::Get().ClearCalls();
  EXPECT_EQ(file_->obj_ops->close2(file_, state_a).major, ERR_FSAL_NO_ERROR);
  EXPECT_THAT(CallsOf("flush"), ElementsAre(FlushOf(owner_a)));
  BridgeDouble::Get().ClearCalls();
  EXPECT_EQ(file_->obj_ops->close2(file_, state_b).major, ERR_FSAL_NO_ERROR);
  EXPECT_THAT(CallsOf("flush"), ElementsAre(FlushOf(owner_b)));
  state_a->state_free(state_a);
  state_b->state_free(state_b);
}

TEST_F(IoOpsTest, AnUnlockTheClusterDidNotConfirmInTimeHasTakenEffect) {
  // The client library lets the range go whatever the cluster answers; "later" would make the
  // host, which has already dropped the range, log a conflict and deny the client's unlock.
  // Other failures are still the unlock's answer.
  struct Case {
    int bridge_result;
    fsal_errors_t answer;
    bool logged;
  };
  const std::string line = "took effect in the gateway; the cluster did not confirm it in time";
  for (const Case& c : {Case{-EAGAIN, ERR_FSAL_NO_ERROR, true}, Case{-EIO, ERR_FSAL_IO, false}}) {
    SCOPED_TRACE(c.bridge_result);
    GaneshaHost::Get().ClearLog();
    struct state_owner_t owner = OwnerOfClient(77);
    fsal_lock_param_t range = {.lock_type = FSAL_LOCK_W, .lock_start = 0, .lock_length = 10};
    ASSERT_EQ(file_->obj_ops->lock_op2(file_, nullptr, &owner, FSAL_OP_LOCK, &range, nullptr).major,
              ERR_FSAL_NO_ERROR);
    BridgeDouble::Get().FailNext("lock", c.bridge_result);
    EXPECT_EQ(
        file_->obj_ops->lock_op2(file_, nullptr, &owner, FSAL_OP_UNLOCK, &range, nullptr).major,
        c.answer);
    EXPECT_EQ(GaneshaHost::Get().Logged(line), c.logged);
    ASSERT_EQ(
        file_->obj_ops->lock_op2(file_, nullptr, &owner, FSAL_OP_UNLOCK, &range, nullptr).major,
        ERR_FSAL_NO_ERROR);
  }
  // A lock the cluster did not grant in time is still "later".
  struct state_owner_t owner = OwnerOfClient(78);
  fsal_lock_param_t range = {.lock_type = FSAL_LOCK_W, .lock_start = 0, .lock_length = 10};
  BridgeDouble::Get().FailNext("lock", -EAGAIN);
  EXPECT_EQ(file_->obj_ops->lock_op2(file_, nullptr, &owner, FSAL_OP_LOCK, &range, nullptr).major,
            ERR_FSAL_DELAY);
}

// What a client sent, and an error it is answered with, is no severe event of the gateway: such
// lines are logged at debug level, a failure of the cluster to serve as a warning (limited in
// rate, so not looked for here), a request that ran out of its time as an event.
TEST_F(IoOpsTest, WhatClientsSendAndErrorsTheyAreAnsweredAreNoSevereLines) {
  char buffer[6] = "abcde";
  struct state_owner_t owner = OwnerOfClient(5);
  struct Case {
    const char* what;
    std::function<void()> run;
    const char* line;  // logged at `level`; null: not looked for
    log_levels_t level;
  };
  const std::vector<Case> cases = {
      {"a read at 2^64-1",
       [&] {
         struct fsal_io_arg arg = IoArg(buffer, 5, UINT64_MAX);
         Completions seen;
         file_->obj_ops->read2(file_, false, RecordCompletion, &arg, &seen);
       },
       "I/O range out of bounds", NIV_DEBUG},
      {"a write the cluster refuses as invalid",
       [&] {
         BridgeDouble::Get().FailNext("write", -EINVAL);
         struct fsal_io_arg arg = IoArg(buffer, 5, 0);
         Completions seen;
         file_->obj_ops->write2(file_, false, RecordCompletion, &arg, &seen);
       },
       "Write error: 22: ", NIV_DEBUG},
      {"a write that ran out of its time",
       [&] {
         BridgeDouble::Get().FailNext("write", -EAGAIN);
         struct fsal_io_arg arg = IoArg(buffer, 5, 0);
         Completions seen;
         file_->obj_ops->write2(file_, false, RecordCompletion, &arg, &seen);
       },
       "Write error: 11: ", NIV_EVENT},
      {"a read the cluster fails",
       [&] {
         BridgeDouble::Get().FailNext("read", -EIO);
         struct fsal_io_arg arg = IoArg(buffer, 5, 0);
         Completions seen;
         file_->obj_ops->read2(file_, false, RecordCompletion, &arg, &seen);
       },
       nullptr, NIV_WARN},
      {"an allocation at 2^64-10 of 100 bytes",
       [&] { file_->obj_ops->fallocate(file_, nullptr, UINT64_MAX - 9, 100, true); },
       "fallocate range out of bounds", NIV_DEBUG},
      {"a lock of 2^63 bytes (it runs to the end of the file)",
       [&] {
         fsal_lock_param_t range = {
             .lock_type = FSAL_LOCK_W, .lock_start = 0, .lock_length = UINT64_C(1) << 63};
         file_->obj_ops->lock_op2(file_, nullptr, &owner, FSAL_OP_LOCK, &range, nullptr);
       },
       nullptr, NIV_DEBUG},
      {"a lock whose open the cluster fails",
       [&] {
         EXPECT_EQ(file_->obj_ops->close(file_).major, ERR_FSAL_NO_ERROR);
         BridgeDouble::Get().FailNext("open", -EIO);
         fsal_lock_param_t range = {.lock_type = FSAL_LOCK_W, .lock_start = 0, .lock_length = 1};
         file_->obj_ops->lock_op2(file_, nullptr, &owner, FSAL_OP_LOCK, &range, nullptr);
       },
       "fsal_start_io failed returning", NIV_DEBUG},
      {"a close whose write-back the cluster fails",
       [&] {
         struct fsal_io_arg arg = IoArg(buffer, 5, 0);
         Completions seen;
         file_->obj_ops->read2(file_, false, RecordCompletion, &arg, &seen);
         BridgeDouble::Get().FailNext("flush", -EIO);
         file_->obj_ops->close(file_);
       },
       nullptr, NIV_WARN},
      {"a close whose write-back and release the cluster fail",
       [&] {
         struct fsal_io_arg arg = IoArg(buffer, 5, 0);
         Completions seen;
         file_->obj_ops->read2(file_, false, RecordCompletion, &arg, &seen);
         BridgeDouble::Get().FailNext("flush", -EIO);
         BridgeDouble::Get().FailNext("release", -EIO);
         file_->obj_ops->close(file_);
       },
       nullptr, NIV_WARN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GaneshaHost::Get().ClearLog();
    c.run();
    bool found = c.line == nullptr;
    for (const auto& line : GaneshaHost::Get().LogLines()) {
      EXPECT_GT(line.level, NIV_CRIT) << line.function << ": " << line.text;
      found = found || (line.text.find(c.line) != std::string::npos && line.level == c.level);
    }
    EXPECT_TRUE(found) << c.line << " at level " << c.level;
  }
}

// Lines limited in rate: the first of an interval is logged, the ones after it within the
// interval are held back and counted into the next one logged.
TEST(LogLimitTest, OneLinePerIntervalWithTheCountOfTheLinesHeldBack) {
  norvane::fsal::LogLimit limit;
  const int64_t start = 1000000;
  const int64_t interval = norvane::fsal::LogLimit::kIntervalMs;
  int64_t held_back = -1;
  EXPECT_TRUE(limit.Due(start, &held_back));
  EXPECT_EQ(held_back, 0);
  EXPECT_FALSE(limit.Due(start + 1, &held_back));
  EXPECT_FALSE(limit.Due(start + interval - 1, &held_back));
  EXPECT_TRUE(limit.Due(start + interval, &held_back));
  EXPECT_EQ(held_back, 2);
  EXPECT_FALSE(limit.Due(start + interval + 5, &held_back));
  EXPECT_TRUE(limit.Due(start + 5 * interval, &held_back));
  EXPECT_EQ(held_back, 1);
}

TEST_F(IoOpsTest, AnUnlockThenCloseFlushesTheUnlockingOwner) {
  struct state_owner_t owner = OwnerOfClient(4242);
  fsal_lock_param_t range = {.lock_type = FSAL_LOCK_W, .lock_start = 0, .lock_length = 0};
  ASSERT_EQ(
      file_->obj_ops->lock_op2(file_, nullptr, &owner, FSAL_OP_LOCK, &range, nullptr).major,
      ERR_FSAL_NO_ERROR);
  ASSERT_EQ(
      file_->obj_ops->lock_op2(file_, nullptr, &owner, FSAL_OP_UNLOCK, &range, nullptr).major,
      ERR_FSAL_NO_ERROR);
  BridgeDouble::Get().ClearCalls();
  EXPECT_EQ(file_->obj_ops->close(file_).major, ERR_FSAL_NO_ERROR);
  EXPECT_THAT(CallsOf("flush"), ElementsAre(FlushOf(owner)));
}

}  // namespace
