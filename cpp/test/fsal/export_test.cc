#include "fsal/FSAL_NORVANE/export.h"

#include <string.h>
#include <sys/statvfs.h>

#include "fsal/FSAL_NORVANE/fsal_norvane_convert.h"
#include "fsal/FSAL_NORVANE/main.h"
#include "gtest/gtest.h"

namespace {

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
