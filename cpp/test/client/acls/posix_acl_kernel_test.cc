// The POSIX values that the conversions write, checked against the kernel's own reader: a tmpfs
// mounted in a private mount namespace of the test thread takes them with setxattr(2).

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/acls/acl_model.h"
#include "client/acls/mode_acl_rewrites.h"
#include "client/acls/posix_acl_parser.h"
#include "metadata/GlobalTypes.pb.h"
#include "test/client/acls/acl_test_helpers.h"

namespace norvane::testing {
namespace {

// Gives each test a fresh tmpfs, or skips it where the process may not mount one. directory_ and
// mounted_ record how far SetUp got; TearDown also runs after a skip and undoes just those steps.
class PosixAclKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Moves the calling thread into its own mount namespace, which needs privileges. Nothing moves
    // it back, so later tests on this thread stay in a private namespace.
    if (unshare(CLONE_NEWNS) != 0) {
      GTEST_SKIP() << "no private mount namespace here (" << strerror(errno) << ")";
    }
    // A new namespace inherits shared propagation from the old one. Without this step the tmpfs
    // could also show up outside the test.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "mounts cannot be made private here (" << strerror(errno) << ")";
    }
    // mkdtemp writes the final name into this array, so it can't be a string literal.
    char pattern[] = "/tmp/acls-kernel-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    if (mount("tmpfs", directory_.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
      // rmdir may overwrite errno before the skip message is built.
      const int error = errno;
      rmdir(directory_.c_str());
      // Tells TearDown that the directory has already been removed.
      directory_.clear();
      GTEST_SKIP() << "tmpfs cannot be mounted here (" << strerror(error) << ")";
    }
    mounted_ = true;
  }

  void TearDown() override {
    // The unmount has to come before rmdir, which fails on a mount point. MNT_DETACH lets it
    // succeed even if something below is still in use.
    if (mounted_) umount2(directory_.c_str(), MNT_DETACH);
    if (!directory_.empty()) rmdir(directory_.c_str());
  }

  // A new file (or directory) of `mode` below the mount.
  std::string Create(const std::string& name, mode_t mode) {
    const std::string path = directory_ + "/" + name;
    if (S_ISDIR(mode)) {
      EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    } else {
      const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
      EXPECT_GE(fd, 0);
      close(fd);
    }
    // The umask can clear bits of the mode given to mkdir or open, but not of one given to chmod.
    // The mask 07777 drops the file-type bits.
    EXPECT_EQ(chmod(path.c_str(), mode & 07777), 0);
    return path;
  }

  // The attribute's value, or "errno N".
  static std::string Read(const std::string& path, const char* name) {
    char buffer[256];
    const ssize_t length = getxattr(path.c_str(), name, buffer, sizeof(buffer));
    if (length < 0) return "errno " + std::to_string(errno);
    // The length is passed explicitly because the value contains zero bytes.
    return std::string(buffer, static_cast<size_t>(length));
  }

  std::string directory_;
  bool mounted_ = false;
  MapCredentialsCache cache_{{{1000, "user1"}}, {{50, "staff"}}};
};

TEST_F(PosixAclKernelTest, KernelStoresTheAccessValueUnchangedAndShowsTheMaskInTheMode) {
  const std::string value = FromHex(
      "02000000 01000600FFFFFFFF 02000700E8030000 04000400FFFFFFFF 10000500FFFFFFFF "
      "20000400FFFFFFFF");
  pbrpc::AccessControlList acl;
  ASSERT_EQ(ParsePosixAccessAclXattr(&acl, value.data(), value.size(), false, &cache_), 0);
  char converted[64];
  const int length = ConvertAclToPosixXattr(acl, kPosixAclAccessPart, converted, sizeof(converted),
                                            false, &cache_, "t:1", "");
  // 4 bytes of version plus five entries of 8 bytes.
  ASSERT_EQ(length, 44);

  const std::string path = Create("file", 0100664);
  if (setxattr(path.c_str(), kPosixAclAccessXattrName, converted, 44, 0) != 0) {
    if (errno == EOPNOTSUPP) GTEST_SKIP() << "this kernel's tmpfs has no POSIX ACLs";
    FAIL() << "setxattr: " << strerror(errno);
  }
  EXPECT_EQ(Read(path, kPosixAclAccessXattrName), std::string(converted, 44));
  struct stat kernel {};
  ASSERT_EQ(stat(path.c_str(), &kernel), 0);
  // The file was created as 0664. The mask entry r-x now fills the group bits, giving 0654,
  // although the owning group's own entry is r--.
  EXPECT_EQ(kernel.st_mode, 0100654u);
  struct stat ours {};
  // Starts from the mode before setxattr, so that ApplyAclMaskToMode has to reach the kernel's
  // result by itself.
  ours.st_mode = 0100664;
  ApplyAclMaskToMode(&ours, acl);
  EXPECT_EQ(ours.st_mode, kernel.st_mode);
}

TEST_F(PosixAclKernelTest, KernelKeepsNoAttributeForTheThreeEntriesOfTheMode) {
  pbrpc::AccessControlList from_mode;
  CreateAclFromMode(0100644, &from_mode);
  char converted[64];
  // Entries that say no more than the mode does are reported as a missing attribute, which is also
  // what the kernel answers below.
  EXPECT_EQ(ConvertAclToPosixXattr(from_mode, kPosixAclAccessPart, converted, sizeof(converted),
                                   false, &cache_, "t:2", ""),
            -ENODATA);
  // The same three entries written by hand: the kernel folds them into the mode.
  const std::string three = FromHex("02000000 01000600FFFFFFFF 04000400FFFFFFFF 20000400FFFFFFFF");
  // Created as 0600, so that a final mode of 0644 can only come from the three entries.
  const std::string path = Create("mode-only", 0100600);
  if (setxattr(path.c_str(), kPosixAclAccessXattrName, three.data(), three.size(), 0) != 0) {
    if (errno == EOPNOTSUPP) GTEST_SKIP() << "this kernel's tmpfs has no POSIX ACLs";
    FAIL() << "setxattr: " << strerror(errno);
  }
  EXPECT_EQ(Read(path, kPosixAclAccessXattrName), "errno " + std::to_string(ENODATA));
  struct stat kernel {};
  ASSERT_EQ(stat(path.c_str(), &kernel), 0);
  EXPECT_EQ(kernel.st_mode, 0100644u);
}

TEST_F(PosixAclKernelTest, KernelStoresTheDefaultValueOfADirectoryUnchanged) {
  // The value names group 50 but has no mask entry, and the kernel refuses named entries without
  // one. The converted bytes are therefore what is stored and compared, and their length is not
  // fixed in advance.
  const std::string value =
      FromHex("02000000 01000700FFFFFFFF 04000500FFFFFFFF 0800070032000000 20000000FFFFFFFF");
  pbrpc::AccessControlList acl;
  ASSERT_EQ(ParsePosixDefaultAclXattr(&acl, value.data(), value.size(), true, &cache_), 0);
  char converted[64];
  const int length = ConvertAclToPosixXattr(acl, kPosixAclDefaultPart, converted, sizeof(converted),
                                            true, &cache_, "t:3", "");
  ASSERT_GT(length, 0);
  // Linux accepts a default ACL on directories only.
  const std::string path = Create("directory", 040755);
  if (setxattr(path.c_str(), kPosixAclDefaultXattrName, converted, static_cast<size_t>(length),
               0) != 0) {
    if (errno == EOPNOTSUPP) GTEST_SKIP() << "this kernel's tmpfs has no POSIX ACLs";
    FAIL() << "setxattr: " << strerror(errno);
  }
  EXPECT_EQ(Read(path, kPosixAclDefaultXattrName),
            std::string(converted, static_cast<size_t>(length)));
}

}  // namespace
}  // namespace norvane::testing
