/*
 * Tests the conversions between Linux file structures and flags and the client's protobuf
 * messages, and the per-call context that produces user credentials. Stat tests start from one
 * complete message, change a field and check the filled struct stat, or check that a refusal
 * leaves it untouched. Setattr tests go the opposite way, from a struct stat and a bit set to a
 * message and a mask. Context tests set names, a key or an address and read back the generated
 * credentials. The platform bug list and the current operation context outlast a single test, so
 * tests compare with an earlier reading or clean up.
 */
#include "client/posix/posix_helper.h"

#include <fcntl.h>

#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/posix/adapter_metrics.h"
#include "client/time/time_sync.h"
#include "client/volume/users/credentials_cache.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "test/client/log/log_capture.h"

namespace norvane {
namespace {

// Builds a message that the conversion accepts as it stands, so a test can change one field and
// know that this field caused the result. Allocated bytes stay unset, which makes the block count
// fall back to the size. The mode needs its regular-file type bit (0100000), because a bare 0644
// is refused.
pbrpc::Stat CompleteStat(int64_t size) {
  pbrpc::Stat stat;
  stat.set_file_id(42);
  pbrpc::PosixAttributes* attributes = stat.mutable_posix_attrs();
  attributes->set_mode(0100644);
  attributes->set_nlinks(2);
  attributes->set_owner("root");
  attributes->set_group("root");
  attributes->set_size(size);
  attributes->set_block_size(4096);
  attributes->set_atime_s(100);
  attributes->set_mtime_s(200);
  attributes->set_ctime_s(300);
  attributes->set_rdev(7);
  return stat;
}

TEST(TranslateOpenFlagsTest, MapsEachFlagAndDropsTheOthers) {
  struct Case {
    int flags;
    int32_t expected;
  };
  // Expected values are sums of single bits plus the access mode in the low two bits. O_RDWR gives
  // 2, and O_CREAT with O_EXCL adds 256 + 1024, which makes 1282; O_LARGEFILE adds nothing.
  // O_DSYNC and O_SYNC both become 16, so O_WRONLY | O_DSYNC is 1 + 16 = 17. The contradictory
  // pair O_WRONLY | O_RDWR passes through as 3 and is not refused here.
  const std::vector<Case> cases = {
      {O_RDWR | O_CREAT | O_EXCL | O_LARGEFILE, 1282},
      {O_WRONLY | O_DSYNC, 17},
      {O_RDONLY, 0},
      {O_WRONLY | O_RDWR, 3},
      {O_SYNC, 16},
      {O_APPEND | O_TRUNC, 8 + 512},
      {O_DIRECT, 262144},
      {O_NOFOLLOW | O_CLOEXEC, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TranslateOpenFlags(c.flags), c.expected) << "flags " << c.flags;
  }
}

TEST(ConvertNorvaneStatToUnixTest, BlocksComeFromAllocatedBytesOrElseFromTheSize) {
  struct stat out {};
  pbrpc::Stat stat = CompleteStat(10000);
  ConvertNorvaneStatToUnix(nullptr, stat, &out);
  // Without allocated bytes the size is rounded up to 512-byte blocks: 10000 / 512 is about 19.5,
  // hence 20.
  EXPECT_EQ(out.st_blocks, 20);
  stat.mutable_posix_attrs()->set_allocated_bytes(1);
  ConvertNorvaneStatToUnix(nullptr, stat, &out);
  // A single allocated byte is rounded up to one block as well, and it takes precedence over the
  // size, which would still give 20.
  EXPECT_EQ(out.st_blocks, 1);
  EXPECT_EQ(out.st_ino, 42u);
  EXPECT_EQ(out.st_mode, 0100644u);
  EXPECT_EQ(out.st_nlink, 2u);
  EXPECT_EQ(out.st_size, 10000);
  // This is the preferred I/O size taken from the message; it is not the unit of st_blocks, which
  // stays at 512 bytes.
  EXPECT_EQ(out.st_blksize, 4096);
  EXPECT_EQ(out.st_atim.tv_sec, 100);
  EXPECT_EQ(out.st_mtim.tv_sec, 200);
  EXPECT_EQ(out.st_ctim.tv_sec, 300);
  EXPECT_EQ(out.st_mtim.tv_nsec, 0);
  EXPECT_EQ(out.st_rdev, 7u);
}

// A null cache is permitted. The names in the message then cannot be turned into ids, so whatever
// ids the caller preset survive. The device number is not touched either, so a caller that needs
// one has to fill it in.
TEST(ConvertNorvaneStatToUnixTest, WithoutACacheOwnerAndGroupAreLeftAlone) {
  struct stat out {};
  out.st_uid = 1234;
  out.st_gid = 5678;
  out.st_dev = 99;
  ConvertNorvaneStatToUnix(nullptr, CompleteStat(1), &out);
  EXPECT_EQ(out.st_uid, 1234u);
  EXPECT_EQ(out.st_gid, 5678u);
  EXPECT_EQ(out.st_dev, 99u);
}

TEST(ConvertNorvaneStatToUnixTest, WithACacheOwnerAndGroupAreMapped) {
  std::unique_ptr<CredentialsCache> cache = CreateCredentialsCache(false);
  struct stat out {};
  out.st_uid = 1234;
  ConvertNorvaneStatToUnix(cache.get(), CompleteStat(1), &out);
  // The preset 1234 is overwritten, since the cache resolves the owner and group "root" to id 0.
  EXPECT_EQ(out.st_uid, 0u);
  EXPECT_EQ(out.st_gid, 0u);
}

// Both the attributes and the file id are required. The two attempts share `out`, and its size is
// checked once at the end: had the second one written before throwing, 5 would have become 10.
TEST(ConvertNorvaneStatToUnixTest, AnIncompleteStatFromTheServiceIsAnErrorNotACrash) {
  struct stat out {};
  out.st_size = 5;
  pbrpc::Stat no_attributes;
  no_attributes.set_file_id(3);
  EXPECT_THROW(ConvertNorvaneStatToUnix(nullptr, no_attributes, &out), NorvaneException);
  pbrpc::Stat no_file_id = CompleteStat(10);
  no_file_id.clear_file_id();
  EXPECT_THROW(ConvertNorvaneStatToUnix(nullptr, no_file_id, &out), NorvaneException);
  EXPECT_EQ(out.st_size, 5);
}

// The metadata service's attributes are outside input: what no file can have is refused with
// EIO and an Error line naming the file and the field, and `out` is left as it was; the largest
// values a file can have pass.
TEST(ConvertNorvaneStatToUnixTest, AttributesNoFileCanHaveAreRefused) {
  // Equals 2^63 - 2^30. The subtraction comes first because 2^63 itself does not fit in int64_t.
  // One more than this is still representable, so the case just past the limit is built without
  // signed overflow.
  constexpr int64_t kLargestFile = std::numeric_limits<int64_t>::max() - (int64_t{1} << 30) + 1;
  struct Case {
    const char* name;
    // Applied to a fresh CompleteStat, so a case describes a single deviation from acceptable
    // attributes.
    std::function<void(pbrpc::PosixAttributes*)> change;
    const char* field;  // empty: taken
  };
  // 0xFFFFFFFF is stored as -1 in the signed mode field, yet the log shows it as unsigned octal.
  // 0170644 sets all four type bits, which names no file type, and 0300644 adds 0200000, a bit
  // above the type mask 0170000. 047777 is a directory's 040000 with all of 07777 and passes. A
  // block size of 0 is refused when set explicitly but an absent one is taken, so field presence
  // matters.
  const std::vector<Case> cases = {
      {"size -1", [](pbrpc::PosixAttributes* a) { a->set_size(-1); }, "size -1"},
      {"size INT64_MIN",
       [](pbrpc::PosixAttributes* a) { a->set_size(std::numeric_limits<int64_t>::min()); },
       "size -9223372036854775808"},
      {"size INT64_MAX",
       [](pbrpc::PosixAttributes* a) { a->set_size(std::numeric_limits<int64_t>::max()); },
       "size 9223372036854775807"},
      {"size past the largest file",
       [&](pbrpc::PosixAttributes* a) { a->set_size(kLargestFile + 1); }, "size "},
      {"the largest file", [&](pbrpc::PosixAttributes* a) { a->set_size(kLargestFile); }, ""},
      {"allocated bytes -1", [](pbrpc::PosixAttributes* a) { a->set_allocated_bytes(-1); },
       "allocated_bytes -1"},
      {"allocated bytes INT64_MAX",
       [](pbrpc::PosixAttributes* a) {
         a->set_allocated_bytes(std::numeric_limits<int64_t>::max());
       },
       "allocated_bytes "},
      {"nlinks -1", [](pbrpc::PosixAttributes* a) { a->set_nlinks(-1); }, "nlinks -1"},
      {"no links (open, unlinked)", [](pbrpc::PosixAttributes* a) { a->set_nlinks(0); }, ""},
      {"mode 0xFFFFFFFF",
       [](pbrpc::PosixAttributes* a) { a->set_mode(static_cast<int32_t>(0xFFFFFFFF)); },
       "mode 037777777777"},
      {"mode without a type", [](pbrpc::PosixAttributes* a) { a->set_mode(0644); },
       "mode 0644"},
      {"mode of no type", [](pbrpc::PosixAttributes* a) { a->set_mode(0170644); },
       "mode 0170644"},
      {"mode with a bit above the type",
       [](pbrpc::PosixAttributes* a) { a->set_mode(0300644); }, "mode 0300644"},
      {"every permission bit of a directory",
       [](pbrpc::PosixAttributes* a) { a->set_mode(047777); }, ""},
      {"block size 0", [](pbrpc::PosixAttributes* a) { a->set_block_size(0); }, "block_size 0"},
      {"block size -1", [](pbrpc::PosixAttributes* a) { a->set_block_size(-1); },
       "block_size -1"},
      {"block size above the largest object",
       [](pbrpc::PosixAttributes* a) { a->set_block_size((1 << 30) + 1); }, "block_size "},
      {"no block size given", [](pbrpc::PosixAttributes* a) { a->clear_block_size(); }, ""},
  };
  testing::CapturingHook& log = testing::CapturingHook::Installed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pbrpc::Stat stat = CompleteStat(10);
    c.change(stat.mutable_posix_attrs());
    struct stat out {};
    // Differs from the 10 in the message, so a write that happens before the refusal is noticed.
    out.st_size = 5;
    // Taken before the call, because refusals in earlier cases also name file 42 and could
    // otherwise satisfy this one.
    const size_t mark = log.Mark();
    if (std::string(c.field).empty()) {
      EXPECT_NO_THROW(ConvertNorvaneStatToUnix(nullptr, stat, &out));
      continue;
    }
    // EXPECT_THROW would not give access to the errno. A call that returns normally reaches
    // ADD_FAILURE, and an exception of another type escapes and fails the test.
    try {
      ConvertNorvaneStatToUnix(nullptr, stat, &out);
      ADD_FAILURE() << "taken";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), EIO);
    }
    EXPECT_EQ(out.st_size, 5);
    bool logged = false;
    for (const std::string& line : log.LinesSince(mark)) {
      // The file and the field must appear in the same line; once found, later lines cannot reset
      // the result.
      logged = logged || (line.find("Refusing the attributes of file 42") != std::string::npos &&
                          line.find(c.field) != std::string::npos);
    }
    EXPECT_TRUE(logged);
  }
}

TEST(ConvertSetattrToStatTest, TimesModeAndTheNowBits) {
  struct stat in {};
  in.st_mode = 0600;
  in.st_atim.tv_sec = 11;
  in.st_mtim.tv_sec = 22;
  in.st_ctim.tv_sec = 33;
  pbrpc::Stat stat;
  uint32_t mask = 0;
  // The clock is read on both sides of the conversion, so the stored time must lie between the two
  // readings even if a second passes in between.
  const int64_t before = TimeSync::GetInstance()->GetGlobalTimeSeconds();
  ConvertSetattrToStat(nullptr, in, 0x1 | 0x10 | 0x80 | 0x20 | 0x200 | 0x8, &stat, &mask);
  const int64_t after = TimeSync::GetInstance()->GetGlobalTimeSeconds();
  // Exact equality also shows that nothing else is reported: no size, owner or group bit may
  // appear in the mask.
  EXPECT_EQ(mask, static_cast<uint32_t>(pbrpc::SETATTR_MODE | pbrpc::SETATTR_ATIME |
                                        pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME));
  EXPECT_EQ(stat.posix_attrs().mode(), 0600);
  // Mode and times are written twice, to the attributes and to the obsolete fields, where times
  // are in nanoseconds: an mtime of 22 s becomes 22000000000.
  EXPECT_EQ(stat.obsolete_mode(), 0600u);
  // The now bit wins over the given atime.
  EXPECT_GE(stat.posix_attrs().atime_s(), before);
  EXPECT_LE(stat.posix_attrs().atime_s(), after);
  EXPECT_EQ(stat.obsolete_atime_ns(),
            static_cast<uint64_t>(stat.posix_attrs().atime_s()) * 1000000000ULL);
  EXPECT_EQ(stat.posix_attrs().mtime_s(), 22);
  EXPECT_EQ(stat.obsolete_mtime_ns(), 22000000000ULL);
  EXPECT_EQ(stat.posix_attrs().ctime_s(), 33);
  EXPECT_FALSE(stat.posix_attrs().has_size());
}

TEST(ConvertSetattrToStatTest, NanosecondFieldsAreClampedInsteadOfOverflowing) {
  struct stat in {};
  in.st_mtim.tv_sec = -1;  // as unsigned, far beyond the clamp
  in.st_atim.tv_sec = 18446744073;
  pbrpc::Stat stat;
  uint32_t mask = 0;
  ConvertSetattrToStat(nullptr, in, 0x10 | 0x20, &stat, &mask);
  // 18446744073 is the largest whole number of seconds whose nanoseconds fit in 64 unsigned bits,
  // as 2^64 - 1 is about 18446744073.7 * 10^9. The mtime of -1 turns into 2^64 - 1 and is cut to
  // that limit; the atime already sits on it and passes unchanged.
  EXPECT_EQ(stat.obsolete_mtime_ns(), 18446744073ULL * 1000000000ULL);
  EXPECT_EQ(stat.obsolete_atime_ns(), 18446744073ULL * 1000000000ULL);
  // The clamp applies to the nanosecond copy; the seconds field keeps the negative time.
  EXPECT_EQ(stat.posix_attrs().mtime_s(), -1);
}

TEST(PrintFlockTest, WritesEveryField) {
  struct flock lock {};
  lock.l_type = 1;
  lock.l_whence = 0;
  lock.l_start = 0;
  lock.l_len = 100;
  lock.l_pid = 42;
  std::ostringstream out;
  PrintFlock(out, lock);
  // Type and whence are printed as plain numbers, not as symbolic names.
  EXPECT_EQ(out.str(), "struct flock{l_type=1, l_whence=0, l_start=0, l_len=100, l_pid=42}");
}

TEST(ReportPlatformBugTest, TheListGrowsSpaceSeparated) {
  // The list is process-wide: earlier reports stay in front.
  auto text = [] { return client_platform_bugs.ToKeyValue().at(0).second; };
  // From an empty list the text becomes "first" and then "first second"; from "x" it ends as "x
  // first second". The separator goes between entries, so there is no leading space.
  const std::string before = text();
  ReportPlatformBug("first");
  EXPECT_EQ(text(), before.empty() ? "first" : before + " first");
  ReportPlatformBug("second");
  EXPECT_EQ(text(), (before.empty() ? "" : before + " ") + "first second");
}

// A context of a test host: no supplementary groups.
class HostContext : public PosixOperationContext {
 public:
  using PosixOperationContext::PosixOperationContext;
  // Leaves the vector as it is, so the number of groups in the credentials depends on the
  // context's own group alone.
  void GetSupplementaryGroups(std::vector<unsigned int>*) override {}
  // Keeps the derived type, so a clone adds no supplementary groups either.
  OperationContext* Clone() override { return new HostContext(*this); }
};

TEST(PosixOperationContextTest, SuppliedNamesGiveOneGroupAndNoLookup) {
  HostContext context(nullptr);  // a lookup would dereference the missing cache
  context.SetUserAndGroupNames("alice", "staff");
  const pbrpc::UserCredentials credentials = context.GenerateUserCredentials();
  EXPECT_EQ(credentials.username(), "alice");
  // Must stop the test on failure, because groups(0) on an empty list is out of range.
  ASSERT_EQ(credentials.groups_size(), 1);
  EXPECT_EQ(credentials.groups(0), "staff");
  EXPECT_EQ(context.GetResolvedUserName(), "alice");
  EXPECT_EQ(context.ResolveUserName(), "alice");
}

TEST(PosixOperationContextTest, AClientAddressIsSentInsteadOfTheTenant) {
  HostContext context(nullptr);
  context.SetUserAndGroupNames("alice", "staff");
  context.SetVolumeName("tenant-a");
  pbrpc::UserCredentials credentials = context.GenerateUserCredentials();
  EXPECT_EQ(credentials.tenant_domain(), "tenant-a");
  EXPECT_FALSE(credentials.has_ip_address());
  // The volume name is still set here, so this checks precedence: once a client name exists, the
  // address is filled in and the tenant is left out.
  context.SetClientName("10.0.0.7");
  credentials = context.GenerateUserCredentials();
  EXPECT_EQ(credentials.ip_address(), "10.0.0.7");
  EXPECT_FALSE(credentials.has_tenant_domain());
}

TEST(PosixOperationContextTest, AnAccessKeyReplacesTheNames) {
  HostContext context(nullptr);
  context.SetUserAndGroupNames("alice", "staff");
  context.SetAccessKeyId("key-1");
  const pbrpc::UserCredentials credentials = context.GenerateUserCredentials();
  EXPECT_EQ(credentials.access_key_id(), "key-1");
  // The names set earlier are left out rather than sent beside the key. The resolved name is empty
  // too, so code that reads it cannot count on a user name when a key is in use.
  EXPECT_FALSE(credentials.has_username());
  EXPECT_EQ(context.GetResolvedUserName(), "");
}

TEST(PosixOperationContextTest, WithoutNamesTheCacheNamesTheCaller) {
  std::unique_ptr<CredentialsCache> cache = CreateCredentialsCache(false);
  HostContext context(cache.get());
  context.SetCaller(0, 0, 1, "test", 022);
  const pbrpc::UserCredentials credentials = context.GenerateUserCredentials();
  EXPECT_EQ(credentials.username(), "root");
  EXPECT_EQ(context.ResolveUserName(), "root");
}

TEST(ClearTimeoutIfNamedCallerTest, OnlyNamedCallersLoseTheTimeout) {
  int timeout = 10;
  // No context is installed yet, which counts as an unnamed caller.
  EXPECT_FALSE(ClearTimeoutIfNamedCaller(&timeout));
  HostContext context(nullptr);
  // The context is installed by pointer, so the names set on the local object below are seen by
  // the later calls.
  OperationContext::Set(&context);
  EXPECT_FALSE(ClearTimeoutIfNamedCaller(&timeout));
  EXPECT_EQ(timeout, 10);
  context.SetUserAndGroupNames("alice", "staff");
  EXPECT_TRUE(ClearTimeoutIfNamedCaller(&timeout));
  EXPECT_EQ(timeout, 0);
  // A null timeout is allowed; the result still tells whether the caller is named.
  EXPECT_TRUE(ClearTimeoutIfNamedCaller(nullptr));
  // The context lives in this stack frame, so leaving it installed would give later code a
  // dangling pointer.
  OperationContext::Clear();
}

}  // namespace
}  // namespace norvane
