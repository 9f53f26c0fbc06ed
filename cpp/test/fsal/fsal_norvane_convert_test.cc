/*
 * Checks the conversions between the host's types and those of POSIX and the bridge by calling
 * them directly on hand-built values; no file system or cluster takes part. Most expected results
 * are literal numbers, so a renumbered code or mask bit shows up here even if both sides of a
 * conversion changed together. The tests share one host object whose log records what a conversion
 * reports, which is why the fixture empties it before each test. Locks and ACLs are converted in
 * both directions, and the ACL tests also depend on the user and group database of the machine
 * they run on.
 */
#include "fsal/FSAL_NORVANE/fsal_norvane_convert.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>

#include <string>

#include "fsal/FSAL_NORVANE/errno_to_string.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/ganesha_host/ganesha_host.h"

namespace {

using norvane::testing::GaneshaHost;

class ConvertTest : public ::testing::Test {
 protected:
  // The host object outlives a single test, so without this a warning logged by one test would
  // break the empty-log and line-count checks of the next.
  void SetUp() override { GaneshaHost::Get().ClearLog(); }
};

// Several errnos share one code, such as EIO, ENFILE, EMFILE and EPIPE, which all give 5. The
// number 39 is accepted with either sign, but the sign is not dropped in general: -5 gives 10006,
// the same code as 200 and ENODATA, not the 5 of EIO.
TEST_F(ConvertTest, ErrnoToFsalError) {
  const struct {
    int error_number;
    int fsal_code;
  } cases[] = {
      {0, 0},         {EPERM, 1},      {ENOENT, 2},       {EINTR, 20013},  {EIO, 5},
      {ENFILE, 5},    {EMFILE, 5},     {EPIPE, 5},        {ENXIO, 6},      {ENODEV, 6},
      {EBADF, 10001}, {EAGAIN, 10008}, {EBUSY, 10008},    {ENOMEM, 12},    {ENOLCK, 12},
      {EACCES, 13},   {EFAULT, 14},    {EEXIST, 17},      {EXDEV, 18},     {ENOTDIR, 20},
      {EISDIR, 21},   {EINVAL, 22},    {EFBIG, 27},       {ENOSPC, 28},    {EROFS, 30},
      {EMLINK, 31},   {EDEADLK, 20011}, {ENAMETOOLONG, 78}, {39, 93},      {-39, 93},
      {EOVERFLOW, 20012}, {95, 10004}, {116, 151},        {122, 49},       {200, 10006},
      {-5, 10006},    {ENODATA, 10006},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(norvane_posix2fsal_error(c.error_number), c.fsal_code) << "errno " << c.error_number;
  }
  // The status form keeps the errno itself as the minor code, so the cause survives when several
  // errnos share a major code.
  const fsal_status_t status = norvane_posix2fsal_status(ESTALE);
  EXPECT_EQ(status.major, ERR_FSAL_STALE);
  EXPECT_EQ(status.minor, ESTALE);
  // Numbers that fall to 10006 are converted silently too; the loop above included some.
  EXPECT_TRUE(GaneshaHost::Get().LogLines().empty());
}

TEST_F(ConvertTest, ErrnoToString) {
  // The returned text is allocated for the caller, who must free it.
  char* text = errno_to_string(2);
  EXPECT_STREQ(text, "2: No such file or directory");
  free(text);
  // A number without a system text still gets one, never an empty or truncated string.
  text = errno_to_string(123456);
  // Only the prefix is compared, which leaves the wording after the number open.
  EXPECT_THAT(text, ::testing::StartsWith("123456: "));
  free(text);
}

// S_IFMT has all type bits set and so matches no single file type, yet it is expected to give
// REGULAR_FILE without a warning. Only a mode with no type bits gives NO_FILE_TYPE.
TEST_F(ConvertTest, ObjectTypes) {
  const struct {
    mode_t mode;
    object_file_type_t type;
  } cases[] = {
      {S_IFIFO | 0644, FIFO_FILE},    {S_IFCHR, CHARACTER_FILE}, {S_IFDIR | 0755, DIRECTORY},
      {S_IFBLK, BLOCK_FILE},          {S_IFREG | 0600, REGULAR_FILE}, {S_IFMT, REGULAR_FILE},
      {S_IFLNK | 0777, SYMBOLIC_LINK}, {S_IFSOCK, SOCKET_FILE},
  };
  for (const auto& c : cases) EXPECT_EQ(norvane_posix2fsal_type(c.mode), c.type) << c.mode;
  EXPECT_TRUE(GaneshaHost::Get().LogLines().empty());

  // The warning prints the mode in decimal: octal 0644 is 6*64 + 4*8 + 4 = 420.
  EXPECT_EQ(norvane_posix2fsal_type(0644), NO_FILE_TYPE);
  const auto lines = GaneshaHost::Get().LogLines();
  // Must stop the test when it fails, because the checks below index the first line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, NIV_WARN);
  EXPECT_EQ(lines[0].text, "Unknown object type: 420");
}

// A zeroed stat of a regular file with the given change and modification times. The mode carries
// the set-user-ID bit so that a test can see the type bits being stripped while 04000 is kept.
struct stat StatWithTimes(time_t ctime_s, long ctime_ns, time_t mtime_s, long mtime_ns) {
  struct stat st;
  memset(&st, 0, sizeof(st));
  st.st_mode = S_IFREG | 04755;
  st.st_ctim = {ctime_s, ctime_ns};
  st.st_mtim = {mtime_s, mtime_ns};
  return st;
}

// The change counter is the later of ctime and mtime in nanoseconds. Here the seconds are equal
// and mtime has the larger fraction, so 100 * 1000000000 + 700000000 = 100700000000. The space
// used counts st_blocks in units of 512 bytes: 8 * 512 = 4096.
TEST_F(ConvertTest, AttributesFromStat) {
  struct stat st = StatWithTimes(100, 500000000, 100, 700000000);
  st.st_ino = 77;
  st.st_size = 12345;
  st.st_nlink = 3;
  st.st_uid = 1000;
  st.st_gid = 2000;
  st.st_blocks = 8;
  st.st_atim = {50, 1};
  struct fsal_attrlist attrs;
  memset(&attrs, 0, sizeof(attrs));
  attrs.request_mask = ATTR_SIZE;
  attrs.expire_time_attr = 42;
  ASSERT_EQ(norvane_posix2fsal_attributes(&st, &attrs).major, ERR_FSAL_NO_ERROR);

  // Every filled attribute (the change counter and the raw device too) and ATTR4_XATTR.
  EXPECT_EQ(attrs.supported, 0x111DFEEu);
  // Two bits of the supported mask are absent here, 0x1000000 and 0x20: supported, but not filled
  // from a stat.
  EXPECT_EQ(attrs.valid_mask, 0x11DFCEu);  // every filled attribute, the change counter included
  EXPECT_EQ(attrs.type, REGULAR_FILE);
  EXPECT_EQ(attrs.filesize, 12345u);
  EXPECT_EQ(attrs.fsid.major, 0x0A91C54Cu);
  EXPECT_EQ(attrs.fsid.minor, 0u);
  EXPECT_EQ(attrs.fileid, 77u);
  EXPECT_EQ(attrs.mode, 04755u);
  EXPECT_EQ(attrs.numlinks, 3u);
  EXPECT_EQ(attrs.owner, 1000u);
  EXPECT_EQ(attrs.group, 2000u);
  EXPECT_EQ(attrs.atime.tv_sec, 50);
  EXPECT_EQ(attrs.change, 100700000000u);
  EXPECT_EQ(attrs.spaceused, 4096u);
  // Not touched: the request mask and the expiry time.
  EXPECT_EQ(attrs.request_mask, ATTR_SIZE);
  EXPECT_EQ(attrs.expire_time_attr, 42);

  // Equal times give the change time; a later change time wins.
  struct stat equal = StatWithTimes(7, 9, 7, 9);
  ASSERT_EQ(norvane_posix2fsal_attributes(&equal, &attrs).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(attrs.change, 7000000009u);
  // The nanoseconds alone would favour mtime (999999999 against 0), so this case fails if the
  // seconds are not compared first.
  struct stat ctime_later = StatWithTimes(8, 0, 7, 999999999);
  ASSERT_EQ(norvane_posix2fsal_attributes(&ctime_later, &attrs).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(attrs.change, 8000000000u);

  struct stat device = StatWithTimes(0, 0, 0, 0);
  device.st_mode = S_IFCHR | 0600;
  device.st_rdev = makedev(8, 1);
  ASSERT_EQ(norvane_posix2fsal_attributes(&device, &attrs).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(attrs.type, CHARACTER_FILE);
  EXPECT_EQ(attrs.rawdev.major, 8u);
  EXPECT_EQ(attrs.rawdev.minor, 1u);

  // A null argument on either side is answered with an error instead of being dereferenced.
  EXPECT_EQ(norvane_posix2fsal_attributes(nullptr, &attrs).major, ERR_FSAL_FAULT);
  EXPECT_EQ(norvane_posix2fsal_attributes(&st, nullptr).major, ERR_FSAL_FAULT);
}

// The first conversion fills valid_mask, against which the request masks are then checked.
// ATTR_ACL, ATTR_RDATTR_ERR and ATTR4_XATTR do not count as missing although the stat supplies
// none of them; other requested bits must be valid.
TEST_F(ConvertTest, RequestedAttributesSet) {
  struct stat st = StatWithTimes(1, 0, 1, 0);
  struct fsal_attrlist attrs;
  memset(&attrs, 0, sizeof(attrs));
  norvane_posix2fsal_attributes(&st, &attrs);

  attrs.request_mask = ATTR_ACL | ATTR_RDATTR_ERR;
  EXPECT_TRUE(requested_attrs_set(&attrs));
  attrs.request_mask = ATTR_SIZE | ATTR_MODE | ATTR_ACL | ATTR4_XATTR | ATTR_RAWDEV;
  EXPECT_TRUE(requested_attrs_set(&attrs));
  // A requested attribute that the stat cannot fill.
  attrs.request_mask = ATTR_SIZE | 0x2000;
  EXPECT_FALSE(requested_attrs_set(&attrs));
}

// Each case makes one attribute valid, so to_set shows exactly the bit that attribute maps to.
// ATTR_NUMLINKS cannot be set: it adds no bit, and the call still succeeds.
TEST_F(ConvertTest, AttributesToSet) {
  const struct {
    attrmask_t attribute;
    int to_set;
  } cases[] = {
      {ATTR_SIZE, 0x8},     {ATTR_MODE, 0x1},     {ATTR_OWNER, 0x2},
      {ATTR_GROUP, 0x4},    {ATTR_ATIME, 0x10},   {ATTR_CTIME, 0x200},
      {ATTR_MTIME, 0x20},   {ATTR_ATIME_SERVER, 0x80}, {ATTR_MTIME_SERVER, 0x100},
      {ATTR_NUMLINKS, 0},
  };
  for (const auto& c : cases) {
    struct fsal_attrlist attrs;
    memset(&attrs, 0, sizeof(attrs));
    attrs.valid_mask = c.attribute;
    struct stat st;
    int to_set = 0;
    EXPECT_EQ(fsal2posix_attributes(&attrs, &st, &to_set).major, ERR_FSAL_NO_ERROR);
    EXPECT_EQ(to_set, c.to_set) << std::hex << c.attribute;
  }

  struct fsal_attrlist attrs;
  memset(&attrs, 0, sizeof(attrs));
  attrs.valid_mask = ATTR_SIZE | ATTR_MODE | ATTR_OWNER | ATTR_GROUP | ATTR_MTIME;
  attrs.filesize = 4096;
  // The type bits must not reach st_mode; only 01777 is expected back.
  attrs.mode = S_IFDIR | 01777;
  attrs.owner = 12;
  attrs.group = 34;
  attrs.mtime = {99, 5};
  attrs.atime = {11, 0};  // not valid: not copied
  struct stat st;
  // Filling the stat with 0xff proves that the conversion clears it: atime is not valid here, and
  // its seconds would read -1 instead of 0 if the old bytes stayed.
  memset(&st, 0xff, sizeof(st));
  int to_set = 0;
  fsal2posix_attributes(&attrs, &st, &to_set);
  EXPECT_EQ(to_set, 0x8 | 0x1 | 0x2 | 0x4 | 0x20);
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_EQ(st.st_mode, 01777u);
  EXPECT_EQ(st.st_uid, 12u);
  EXPECT_EQ(st.st_gid, 34u);
  EXPECT_EQ(st.st_mtim.tv_sec, 99);
  EXPECT_EQ(st.st_atim.tv_sec, 0);
}

// The deny bit has no counterpart in the POSIX flags and is dropped, while FSAL_O_ANY and
// FSAL_O_CLOSED fall back to O_RDONLY.
TEST_F(ConvertTest, OpenFlags) {
  const struct {
    fsal_openflags_t fsal_flags;
    int posix_flags;
  } cases[] = {
      {FSAL_O_READ, O_RDONLY},
      {FSAL_O_WRITE, O_WRONLY},
      {FSAL_O_RDWR, O_RDWR},
      {FSAL_O_ANY, O_RDONLY},
      {FSAL_O_CLOSED, O_RDONLY},
      {FSAL_O_WRITE | FSAL_O_TRUNC, O_WRONLY | O_TRUNC},
      {FSAL_O_RDWR | FSAL_O_DENY_WRITE, O_RDWR},
  };
  for (const auto& c : cases) {
    int posix_flags = 0;
    EXPECT_EQ(norvane_fsal2posix_openflags(c.fsal_flags, &posix_flags), 0);
    EXPECT_EQ(posix_flags, c.posix_flags) << std::hex << c.fsal_flags;
  }
  // The flags are added to what the caller already holds, so the output must be initialised before
  // the call. A null output returns the positive code 14, unlike the lock conversion, whose
  // failure is a negated errno.
  int existing = O_CREAT | O_EXCL;
  norvane_fsal2posix_openflags(FSAL_O_RDWR, &existing);
  EXPECT_EQ(existing, O_CREAT | O_EXCL | O_RDWR);
  EXPECT_EQ(norvane_fsal2posix_openflags(FSAL_O_READ, nullptr), 14);
}

// A lock needs a handle opened for its kind of access, read for a read lock and write for a write
// lock, whereas a test or an unlock accepts any handle. Only the test operation sets bypass.
TEST_F(ConvertTest, LockArguments) {
  const struct {
    fsal_lock_op_t op;
    fsal_lock_t type;
    int command;
    short l_type;
    fsal_openflags_t openflags;
    bool bypass;
  } cases[] = {
      {FSAL_OP_LOCKT, FSAL_LOCK_R, F_GETLK, F_RDLCK, FSAL_O_ANY, true},
      {FSAL_OP_LOCKT, FSAL_LOCK_W, F_GETLK, F_WRLCK, FSAL_O_ANY, true},
      {FSAL_OP_LOCK, FSAL_LOCK_R, F_SETLK, F_RDLCK, FSAL_O_READ, false},
      {FSAL_OP_LOCK, FSAL_LOCK_W, F_SETLK, F_WRLCK, FSAL_O_WRITE, false},
      {FSAL_OP_LOCKB, FSAL_LOCK_W, F_SETLKW, F_WRLCK, FSAL_O_WRITE, false},
      {FSAL_OP_UNLOCK, FSAL_LOCK_W, F_SETLK, F_UNLCK, FSAL_O_ANY, false},
  };
  for (const auto& c : cases) {
    const fsal_lock_param_t request = {.lock_type = c.type, .lock_start = 100, .lock_length = 50};
    int command = -1;
    struct flock lock;
    // The outputs start with values that differ from most expected ones, so a field the conversion
    // forgets to write, such as l_pid, is noticed.
    memset(&lock, 0xff, sizeof(lock));
    fsal_openflags_t openflags = FSAL_O_RDWR;
    bool bypass = false;
    ASSERT_EQ(fsal2posix_lockargs(c.op, &request, &command, &lock, &openflags, &bypass), 0);
    EXPECT_EQ(command, c.command) << c.op;
    EXPECT_EQ(lock.l_type, c.l_type) << c.op;
    EXPECT_EQ(lock.l_whence, SEEK_SET);
    EXPECT_EQ(lock.l_start, 100);
    EXPECT_EQ(lock.l_len, 50);
    EXPECT_EQ(lock.l_pid, 0);
    EXPECT_EQ(openflags, c.openflags) << c.op;
    EXPECT_EQ(bypass, c.bypass) << c.op;
    // And back.
    fsal_lock_param_t back;
    norvane_posix2fsal_lockargs(&lock, &back);
    EXPECT_EQ(back.lock_start, 100u);
    EXPECT_EQ(back.lock_length, 50u);
    // An unlock does not survive the round trip: F_UNLCK comes back as FSAL_NO_LOCK, whatever lock
    // type the request named.
    EXPECT_EQ(back.lock_type, c.l_type == F_UNLCK ? FSAL_NO_LOCK : c.type);
  }
  // Has to come before the cancel case below, which does log.
  EXPECT_TRUE(GaneshaHost::Get().LogLines().empty());

  int command = 0;
  struct flock lock;
  fsal_openflags_t openflags = FSAL_O_RDWR;
  bool bypass = false;
  const fsal_lock_param_t whole_file = {.lock_type = FSAL_LOCK_W, .lock_start = 0, .lock_length = 0};
  EXPECT_EQ(fsal2posix_lockargs(FSAL_OP_CANCEL, &whole_file, &command, &lock, &openflags, &bypass),
            -EOPNOTSUPP);
  EXPECT_TRUE(GaneshaHost::Get().Logged("Unsupported lock operation: cancel."));

  // A range whose end passes the largest offset locks to the end of the file, whatever the
  // operation; one that ends at it is kept.
  struct Range {
    uint64_t start;
    uint64_t length;
    off_t l_len;
  };
  // The largest offset is 2^63 - 1, and a length of 0 means to the end of the file. Start 100 with
  // length 2^63 - 101 ends exactly at 2^63 - 1 and keeps its length; one byte more ends at 2^63
  // and becomes 0.
  const Range ranges[] = {
      {0, 1ULL << 63, 0},
      {0, ~0ULL - 1, 0},
      {(1ULL << 63) - 1, 2, 0},
      {(1ULL << 63) - 1, 1, 0},
      {(1ULL << 63) - 2, 1, 1},
      {100, (1ULL << 63) - 101, static_cast<off_t>((1ULL << 63) - 101)},
      {100, (1ULL << 63) - 100, 0},
      {0, (1ULL << 63) - 1, static_cast<off_t>((1ULL << 63) - 1)},
  };
  for (const Range& r : ranges) {
    // An unlock has to be cut like the lock it undoes, or a lock reaching to the end of the file
    // would keep its tail.
    for (const fsal_lock_op_t op : {FSAL_OP_LOCK, FSAL_OP_LOCKT, FSAL_OP_UNLOCK}) {
      SCOPED_TRACE(::testing::Message() << "op " << op << " start " << r.start << " length "
                                        << r.length);
      const fsal_lock_param_t request = {
          .lock_type = FSAL_LOCK_W, .lock_start = r.start, .lock_length = r.length};
      memset(&lock, 0xff, sizeof(lock));
      EXPECT_EQ(fsal2posix_lockargs(op, &request, &command, &lock, &openflags, &bypass), 0);
      EXPECT_EQ(lock.l_start, static_cast<off_t>(r.start));
      EXPECT_EQ(lock.l_len, r.l_len);
    }
  }
}

// The name of a user and a group of this system, for ACL look-ups that must succeed.
struct Principal {
  uint32_t id;
  std::string name;
};
// The name is copied into the string because getpwuid returns storage that a later call may
// overwrite.
Principal RootUser() {
  struct passwd* entry = getpwuid(0);
  return {0, entry != nullptr ? entry->pw_name : "root"};
}
Principal RootGroup() {
  struct group* entry = getgrgid(0);
  return {0, entry != nullptr ? entry->gr_name : "root"};
}

// The special names match in any case, but "GROUP@" and "everyone@" only together with flag 0x40.
// They get iflag 0x80000000 and the ids 1, 2 and 3. Other names are looked up as a group when 0x40
// is set and as a user otherwise; an unknown name does not fail the conversion but gets the id
// 0xFFFFFFFF. The entry of type 2 arrives as type 1.
TEST_F(ConvertTest, AclFromBridgeRecord) {
  // These strings must outlive the entries, which only point into them.
  const std::string user = RootUser().name;
  const std::string group = RootGroup().name;
  norvane_access_control_entry entries[] = {
      {0, 0, 0x1, const_cast<char*>("owner@")},
      {1, 0x40, 0x2, const_cast<char*>("GROUP@")},
      {2, 0x40 | 0x1, 0x4, const_cast<char*>("everyone@")},
      {0, 0, 0x8, const_cast<char*>("everyone@")},  // without the group bit: a user name
      {0, 0, 0x10, const_cast<char*>(user.c_str())},
      {0, 0x40, 0x20, const_cast<char*>(group.c_str())},
      {0, 0x40, 0x40, const_cast<char*>("no-such-group-xyzzy")},
  };
  const norvane_access_control_list acl = {7, entries};
  struct fsal_attrlist attrs;
  memset(&attrs, 0, sizeof(attrs));
  ASSERT_EQ(acl2fsal_attributes(&acl, &attrs).major, ERR_FSAL_NO_ERROR);
  EXPECT_TRUE(attrs.valid_mask & ATTR_ACL);
  ASSERT_NE(attrs.acl, nullptr);
  ASSERT_EQ(attrs.acl->naces, 7u);
  const fsal_ace_t* aces = attrs.acl->aces;
  const struct {
    uint32_t type, flag, perm, iflag, who;
  } expected[] = {
      {0, 0, 0x1, 0x80000000u, 1},
      {1, 0x40, 0x2, 0x80000000u, 2},
      {1, 0x41, 0x4, 0x80000000u, 3},
      {0, 0, 0x8, 0, 0xFFFFFFFFu},
      {0, 0, 0x10, 0, RootUser().id},
      {0, 0x40, 0x20, 0, RootGroup().id},
      {0, 0x40, 0x40, 0, 0xFFFFFFFFu},
  };
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(aces[i].type, expected[i].type) << i;
    EXPECT_EQ(aces[i].flag, expected[i].flag) << i;
    EXPECT_EQ(aces[i].perm, expected[i].perm) << i;
    EXPECT_EQ(aces[i].iflag, expected[i].iflag) << i;
    EXPECT_EQ(aces[i].who.uid, expected[i].who) << i;
  }
  // Gives back the ACL that the conversion attached to the attributes.
  fsal_release_attrs(&attrs);
}

// Frees each principal and then the array, but not the record itself, which the callers keep on
// the stack. A null principal is fine, since free ignores it; partly filled records rely on that.
void FreeAcl(norvane_access_control_list* acl) {
  for (int32_t i = 0; i < acl->count; ++i) free(acl->entries[i].principal);
  free(acl->entries);
}

TEST_F(ConvertTest, AclToBridgeRecord) {
  // The host's entry puts the permissions before the flags, while the bridge's entry has the flags
  // first, so rows cannot be copied between the two tables unchanged.
  fsal_ace_t aces[] = {
      {0, 0x1, 0, 0x80000000u, 1},
      {1, 0x2, 0, 0x80000000u, 2},
      {0, 0x4, 0x1, 0x80000000u, 3},
      {0, 0x8, 0, 0, RootUser().id},
      {1, 0x10, 0x40, 0, RootGroup().id},
  };
  fsal_acl_t host_acl = {5, aces};
  struct fsal_attrlist attrs;
  memset(&attrs, 0, sizeof(attrs));
  // The ACL is read although valid_mask is 0. It lives on the stack, so these attributes must not
  // be released as in the opposite test.
  attrs.acl = &host_acl;
  norvane_access_control_list acl = {0, nullptr};
  ASSERT_EQ(fsal_attributes2acl(&attrs, &acl).major, ERR_FSAL_NO_ERROR);
  ASSERT_EQ(acl.count, 5);
  EXPECT_STREQ(acl.entries[0].principal, "OWNER@");
  EXPECT_EQ(acl.entries[0].flags, 0u);
  EXPECT_STREQ(acl.entries[1].principal, "GROUP@");
  EXPECT_EQ(acl.entries[1].flags, 0x40u);
  EXPECT_EQ(acl.entries[1].type, 1u);
  EXPECT_STREQ(acl.entries[2].principal, "EVERYONE@");
  // The conversion adds 0x40 to the entry's own flag 0x1, giving 0x41; the way back needs that bit
  // to recognise the name.
  EXPECT_EQ(acl.entries[2].flags, 0x41u);
  EXPECT_EQ(acl.entries[3].principal, RootUser().name);
  EXPECT_EQ(acl.entries[3].mask, 0x8u);
  EXPECT_EQ(acl.entries[4].principal, RootGroup().name);
  FreeAcl(&acl);

  // Entries the bridge cannot carry fail with (22, 0); the record can still be freed entry by
  // entry.
  const fsal_ace_t bad[] = {
      {2, 0x1, 0, 0, 0},                  // audit
      {0, 0x1, 0, 0x80000000u, 9},        // unknown special principal
      {0, 0x1, 0, 0, 0xFFFFFFF0u},        // a user id without a name
  };
  for (const fsal_ace_t& bad_ace : bad) {
    // A good entry comes first, so the failure happens after one principal has already been
    // allocated.
    fsal_ace_t two[] = {aces[0], bad_ace};
    fsal_acl_t bad_acl = {2, two};
    attrs.acl = &bad_acl;
    norvane_access_control_list partial = {0, nullptr};
    const fsal_status_t status = fsal_attributes2acl(&attrs, &partial);
    EXPECT_EQ(status.major, ERR_FSAL_INVAL);
    EXPECT_EQ(status.minor, 0);
    // The count covers the failed entry as well, and its principal is null; this is what lets the
    // caller free the record after an error.
    ASSERT_EQ(partial.count, 2);
    EXPECT_EQ(partial.entries[1].principal, nullptr);
    FreeAcl(&partial);
  }
}

}  // namespace
