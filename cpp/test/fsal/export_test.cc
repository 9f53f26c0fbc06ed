#include "fsal/FSAL_NORVANE/export.h"

#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "bridge/fsal_operations.h"
#include "fsal/FSAL_NORVANE/export_config.h"
#include "fsal/FSAL_NORVANE/fsal_norvane_convert.h"
#include "fsal/FSAL_NORVANE/main.h"
#include "gtest/gtest.h"
#include "testing/ganesha_host/ganesha_host.h"

namespace {

// How far the tests have stepped the wall clock of this program, in seconds.
std::atomic<int64_t> wall_clock_step_s{0};

}  // namespace

// The program's clock_gettime: the kernel's clocks, the wall clock moved by the tests' step, as
// an administrator or a time daemon steps it.
extern "C" int clock_gettime(clockid_t clock, struct timespec* now) {
  const long result = syscall(SYS_clock_gettime, clock, now);
  if (result == 0 && clock == CLOCK_REALTIME) now->tv_sec += wall_clock_step_s.load();
  return static_cast<int>(result);
}

namespace {

using norvane::testing::HostRequest;

// Steps the wall clock by `seconds` for the life of the object.
class WallClockStep {
 public:
  explicit WallClockStep(int64_t seconds) { wall_clock_step_s += seconds; }
  ~WallClockStep() { wall_clock_step_s = 0; }
  WallClockStep(const WallClockStep&) = delete;
  WallClockStep& operator=(const WallClockStep&) = delete;
};

// An export record of the module as export creation leaves it, with a bound of `seconds`.
struct ExportRecord {
  explicit ExportRecord(uint32_t seconds)
      : record(static_cast<norvane_fsal_export*>(calloc(1, sizeof(norvane_fsal_export)))) {
    fsal_export_init(&record->exp);
    record->max_request_wait_s = seconds;
    norvane::fsal::RegisterExport(record);
  }
  ~ExportRecord() {
    norvane::fsal::UnregisterExport(record);
    free(record);
  }
  ExportRecord(const ExportRecord&) = delete;
  ExportRecord& operator=(const ExportRecord&) = delete;
  norvane_fsal_export* record;
};

// What a request whose stamp says nothing has passed may wait: the bound less a tenth of it, at
// most a second.
int64_t WholeWaitMs(int64_t seconds) {
  return seconds * 1000 - std::min<int64_t>(seconds * 100, 1000);
}

// A request of the host stamped `ago_ms` before the wall clock's now (negative: ahead).
void Stamp(HostRequest* request, int64_t ago_ms) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t at_ms = int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000 - ago_ms;
  request->context()->start_time.tv_sec = at_ms / 1000;
  request->context()->start_time.tv_nsec = at_ms % 1000 * 1000000;
}

// Every export keeps its own bound, however many there are; an export of another module, one
// released already (whose record is gone), or none, gets the default.
TEST(RequestWaitTest, EveryExportWaitsItsOwnBound) {
  std::vector<std::unique_ptr<ExportRecord>> exports;
  for (uint32_t i = 0; i < 300; ++i) exports.push_back(std::make_unique<ExportRecord>(2 + i));
  for (uint32_t i = 0; i < exports.size(); ++i) {
    HostRequest request;
    request.SetFsalExport(&exports[i]->record->exp);
    ASSERT_EQ(get_request_wait_ms(), WholeWaitMs(2 + i)) << "export " << i;
  }
  struct fsal_export foreign;
  memset(&foreign, 0, sizeof(foreign));
  HostRequest request;
  request.SetFsalExport(&foreign);
  EXPECT_EQ(get_request_wait_ms(), WholeWaitMs(NORVANE_DEFAULT_MAX_REQUEST_WAIT_S));
  request.SetFsalExport(nullptr);
  EXPECT_EQ(get_request_wait_ms(), WholeWaitMs(NORVANE_DEFAULT_MAX_REQUEST_WAIT_S));
  struct fsal_export* released = &exports.back()->record->exp;
  exports.pop_back();
  request.SetFsalExport(released);
  EXPECT_EQ(get_request_wait_ms(), WholeWaitMs(NORVANE_DEFAULT_MAX_REQUEST_WAIT_S));
}

// The host's stamp of a request is read against the wall clock once, when the module first sees
// the request; from then on its time runs on the monotonic clock, so that a step of the wall
// clock moves no request's deadline. What the stamp says had passed counts within [0, bound].
TEST(RequestWaitTest, ARequestsTimeRunsOnTheMonotonicClockFromWhenTheModuleSawIt) {
  const ExportRecord exp(10);
  const int64_t whole_ms = WholeWaitMs(10);
  HostRequest request;
  request.SetFsalExport(&exp.record->exp);
  Stamp(&request, 2000);
  const int64_t first = get_request_wait_ms();
  EXPECT_LE(first, whole_ms - 2000);
  EXPECT_GE(first, whole_ms - 2500);
  for (const int64_t step_s : {3600, -3600}) {
    const WallClockStep step(step_s);
    const int64_t later = get_request_wait_ms();
    EXPECT_LE(later, first) << "after a step of " << step_s << " s";
    EXPECT_GE(later, first - 500) << "after a step of " << step_s << " s";
  }
  // A request seen for the first time: the stamp's age, within [0, bound].
  HostRequest old;
  old.SetFsalExport(&exp.record->exp);
  Stamp(&old, 3600 * 1000);
  EXPECT_EQ(get_request_wait_ms(), 0);
  HostRequest ahead;
  ahead.SetFsalExport(&exp.record->exp);
  Stamp(&ahead, -3600 * 1000);
  EXPECT_EQ(get_request_wait_ms(), whole_ms);
}

// Every call for an export that is being removed shares the removal's one bound, from its
// beginning: the host's own calls then, which carry no stamp, and requests alike.
TEST(RequestWaitTest, TheCallsOfAnExportsRemovalShareOneBound) {
  const ExportRecord exp(10);
  HostRequest request;
  request.SetFsalExport(&exp.record->exp);
  EXPECT_EQ(get_request_wait_ms(), WholeWaitMs(10));
  const int64_t deadline = norvane::fsal::BeginRemoval(exp.record);
  EXPECT_EQ(norvane::fsal::BeginRemoval(exp.record), deadline);
  EXPECT_LE(get_request_wait_ms(), WholeWaitMs(10));
  // Part of the removal's bound has gone, then all of it.
  exp.record->removal_deadline_ms = norvane::fsal::MonotonicMs() + 1500;
  EXPECT_LE(get_request_wait_ms(), 1500);
  EXPECT_GE(get_request_wait_ms(), 1000);
  Stamp(&request, 100);
  EXPECT_LE(get_request_wait_ms(), 1500);
  exp.record->removal_deadline_ms = norvane::fsal::MonotonicMs() - 1;
  EXPECT_EQ(get_request_wait_ms(), 0);
}

TEST(ExportTest, DynamicInfoCountsBlocksInBytesAndKeepsTheHostsSizes) {
  struct statvfs st;
  memset(&st, 0, sizeof(st));
  st.f_bsize = 4096;
  st.f_blocks = 100;
  st.f_bfree = 40;
  st.f_bavail = 30;
  st.f_files = 7;
  st.f_ffree = 5;
  st.f_favail = 4;
  fsal_dynamicfsinfo_t info;
  memset(&info, 0, sizeof(info));
  info.maxread = 1048576;
  info.maxwrite = 65536;
  norvane::fsal::FillDynamicInfo(st, &info);
  EXPECT_EQ(info.total_bytes, 409600u);
  EXPECT_EQ(info.free_bytes, 163840u);
  EXPECT_EQ(info.avail_bytes, 122880u);
  EXPECT_EQ(info.total_files, 7u);
  EXPECT_EQ(info.free_files, 5u);
  EXPECT_EQ(info.avail_files, 4u);
  EXPECT_EQ(info.time_delta.tv_sec, 1);
  EXPECT_EQ(info.time_delta.tv_nsec, 0);
  EXPECT_EQ(info.maxread, 1048576u);
  EXPECT_EQ(info.maxwrite, 65536u);

  // Counts beyond 32 bits of bytes do not wrap.
  st.f_blocks = 1ULL << 33;
  norvane::fsal::FillDynamicInfo(st, &info);
  EXPECT_EQ(info.total_bytes, (1ULL << 33) * 4096);
}

TEST(ExportTest, StaticInfoAdvertisesWhatTheModuleProvides) {
  struct fsal_staticfsinfo_t info;
  memset(&info, 0xff, sizeof(info));
  norvane_fill_fs_info(&info);
  // Without the attributes the host refuses an NFSv4 SETATTR; without ATTR4_XATTR the NFSv4.2
  // extended-attribute operations.
  EXPECT_EQ(info.supported_attrs, NORVANE_SUPPORTED_ATTRIBUTES);
  EXPECT_TRUE(info.supported_attrs & ATTR4_XATTR);
  EXPECT_TRUE(info.supported_attrs & ATTR_ACL);
  // NFSv4 requires the change attribute of every object.
  EXPECT_TRUE(info.supported_attrs & ATTR_CHANGE);
  EXPECT_TRUE(info.link_support);
  EXPECT_TRUE(info.symlink_support);
  EXPECT_TRUE(info.lock_support);
  EXPECT_FALSE(info.lock_support_async_block);
  EXPECT_TRUE(info.homogenous);
  EXPECT_TRUE(info.cansettime);
  EXPECT_EQ(info.acl_support, FSAL_ACLSUPPORT_ALLOW | FSAL_ACLSUPPORT_DENY);
  EXPECT_EQ(info.maxread, static_cast<uint64_t>(FSAL_MAXIOSIZE));
  EXPECT_EQ(info.maxwrite, static_cast<uint64_t>(FSAL_MAXIOSIZE));
  EXPECT_EQ(info.maxnamelen, 255u);
  // The largest file every layout of the cluster addresses, not the largest signed offset.
  EXPECT_EQ(info.maxfilesize, 9223372035781033984u);
  EXPECT_EQ(info.umask, 0u);
  EXPECT_FALSE(info.pnfs_mds);
}

}  // namespace
