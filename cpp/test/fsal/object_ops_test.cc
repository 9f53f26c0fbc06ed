// The object-handle operations of the module (namespace, attributes, opens and closes, extended
// attributes) as the host calls them, against the bridge double: which bridge calls each makes,
// with which arguments, and what the host gets back.

#include "fsal/FSAL_NORVANE/object_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/sysmacros.h>

#include <string>
#include <thread>
#include <vector>

#include "fsal/FSAL_NORVANE/export.h"
#include "fsal/FSAL_NORVANE/main.h"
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

constexpr fsal_uint128_t kOpsVolume = {0x0102030405060708ULL, 0x1112131415161718ULL};
constexpr uint64_t kOpsRootId = 1;
// An attribute that no stat can give.
constexpr attrmask_t kUnfillable = static_cast<attrmask_t>(1) << 40;

// What the host's readdir callback saw.
struct HostListing {
  std::vector<std::string> names;
  std::vector<fsal_cookie_t> cookies;
  std::vector<attrmask_t> valid_masks;
  size_t stop_after = 0;  // 0: never stop
};

fsal_dir_result CollectHostEntry(const char* name, struct fsal_obj_handle* obj,
                                 struct fsal_attrlist* attrs, void* dir_state,
                                 fsal_cookie_t cookie) {
  auto* listing = static_cast<HostListing*>(dir_state);
  listing->names.push_back(name);
  listing->cookies.push_back(cookie);
  listing->valid_masks.push_back(attrs->valid_mask);
  obj->obj_ops->release(obj);
  if (listing->stop_after != 0 && listing->names.size() >= listing->stop_after) {
    return DIR_TERMINATE;
  }
  return DIR_CONTINUE;
}

struct fsal_attrlist AttrsWithMode(uint32_t mode) {
  struct fsal_attrlist attrs;
  memset(&attrs, 0, sizeof(attrs));
  attrs.valid_mask = ATTR_MODE;
  attrs.mode = mode;
  return attrs;
}

xattrkey4 Key(std::string* storage) {
  return xattrkey4{static_cast<uint32_t>(storage->size()), storage->data()};
}

class ObjectOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BridgeDouble::Get().Reset();
    GaneshaHost::Get().ClearLog();
    handle_ops_init(&NORVANE.handle_ops);
    live_at_start_ = GaneshaHost::Get().LiveObjectHandles();
    export_ = static_cast<norvane_fsal_export*>(calloc(1, sizeof(norvane_fsal_export)));
    fsal_export_init(&export_->exp);
    export_->exp.up_ops = GaneshaHost::Get().UpVector();
    export_->mount_path = strdup("/volume");
    export_->root_file_id = kOpsRootId;
    request_.SetCaller(1000, 1000).SetExportPath("/export").SetFsalExport(&export_->exp);
    BridgeDouble::Get().AddFile(kOpsVolume, kOpsRootId, S_IFDIR | 0755);
    root_ = Object(kOpsRootId, S_IFDIR | 0755);
  }

  void TearDown() override {
    root_->obj_ops->release(root_);
    EXPECT_EQ(GaneshaHost::Get().LiveObjectHandles(), live_at_start_);
    EXPECT_EQ(BridgeDouble::Get().TotalLiveHandles(), 0);
    EXPECT_EQ(BridgeDouble::Get().OpenFileHandles(), 0);
    free(export_->mount_path);
    free(export_);
  }

  struct fsal_obj_handle* Object(uint64_t id, mode_t mode) {
    struct stat st;
    memset(&st, 0, sizeof(st));
    st.st_ino = id;
    st.st_mode = mode;
    return &new_norvane_fsal_obj_handle(nullptr, kOpsVolume.high, kOpsVolume.low, id, 5, &st,
                                        &export_->exp)
                ->handle;
  }

  // A file entry `name` in the root with its object.
  struct fsal_obj_handle* File(const std::string& name, uint64_t id, mode_t mode = 0644) {
    BridgeDouble::Get().AddEntry(kOpsVolume, kOpsRootId, name, id, S_IFREG | mode);
    return Object(id, S_IFREG | mode);
  }

  std::vector<std::string> TakeCalls() {
    std::vector<std::string> calls = BridgeDouble::Get().Calls();
    BridgeDouble::Get().ClearCalls();
    return calls;
  }

  HostRequest request_;
  norvane_fsal_export* export_ = nullptr;
  struct fsal_obj_handle* root_ = nullptr;
  int live_at_start_ = 0;
};

TEST_F(ObjectOpsTest, ReaddirResumesAtTheCookieAndHidesDotEntries) {
  BridgeDouble& bridge = BridgeDouble::Get();
  for (int i = 0; i < 12; ++i) {
    bridge.AddEntry(kOpsVolume, kOpsRootId, "e" + std::to_string(10 + i), 100 + i,
                    S_IFREG | 0644);
  }
  struct {
    fsal_cookie_t cookie;
    const char* readdir_call;
    size_t entries;
  } cases[] = {{0, "readdir 1 offset=0", 12}, {10, "readdir 1 offset=9", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie);
    HostListing listing;
    fsal_cookie_t whence = c.cookie;
    bool eof = false;
    ASSERT_EQ(root_->obj_ops->readdir(root_, &whence, &listing, CollectHostEntry, ATTR_MODE, &eof)
                  .major,
              ERR_FSAL_NO_ERROR);
    EXPECT_TRUE(eof);
    EXPECT_THAT(TakeCalls(), ElementsAre("opendir 1", c.readdir_call, "releasedir"));
    ASSERT_EQ(listing.names.size(), c.entries);
    EXPECT_EQ(listing.names.back(), "e21");
    // The host's cookie of the entry at listing position p is p + 2; resuming from it asks
    // for the position after it.
    EXPECT_EQ(listing.cookies.back(), 13u + 2u);
  }
  // A listing resumed from the cookie of "e12" (position 4) starts right after it.
  HostListing resumed;
  fsal_cookie_t whence = 6;
  bool eof = false;
  ASSERT_FALSE(FSAL_IS_ERROR(
      root_->obj_ops->readdir(root_, &whence, &resumed, CollectHostEntry, 0, &eof)));
  EXPECT_EQ(resumed.names.front(), "e13");
  TakeCalls();

  // A host that stops after one entry ends the listing; the directory is still released.
  HostListing first_only;
  first_only.stop_after = 1;
  whence = 0;
  eof = true;
  ASSERT_FALSE(FSAL_IS_ERROR(
      root_->obj_ops->readdir(root_, &whence, &first_only, CollectHostEntry, 0, &eof)));
  EXPECT_THAT(first_only.names, ElementsAre("e10"));
  EXPECT_FALSE(eof);
  EXPECT_THAT(TakeCalls(), ElementsAre("opendir 1", "readdir 1 offset=0", "releasedir"));

  // Entries whose requested attributes the stat cannot give still come, marked.
  HostListing marked;
  whence = 0;
  ASSERT_FALSE(FSAL_IS_ERROR(
      root_->obj_ops->readdir(root_, &whence, &marked, CollectHostEntry, kUnfillable, &eof)));
  ASSERT_EQ(marked.valid_masks.size(), 12u);
  EXPECT_NE(marked.valid_masks[0] & ATTR_RDATTR_ERR, 0u);
  EXPECT_TRUE(
      GaneshaHost::Get().Logged("readdir_fill_helper: could not set all requested attributes"));
  TakeCalls();

  // A failed listing still releases the directory; a failed opendir has none to release.
  bridge.FailNext("readdir", -EIO);
  EXPECT_EQ(root_->obj_ops->readdir(root_, &whence, &first_only, CollectHostEntry, 0, &eof).major,
            ERR_FSAL_IO);
  EXPECT_THAT(TakeCalls(), ElementsAre("opendir 1", "readdir 1 offset=0", "releasedir"));
  bridge.FailNext("opendir", -EACCES);
  EXPECT_EQ(root_->obj_ops->readdir(root_, &whence, &first_only, CollectHostEntry, 0, &eof).major,
            ERR_FSAL_ACCESS);
  EXPECT_THAT(TakeCalls(), ElementsAre("opendir 1"));
}

TEST_F(ObjectOpsTest, ModesOfNewObjectsAndSetattr) {
  struct fsal_attrlist attrs = AttrsWithMode(0777);
  struct fsal_obj_handle* dir = nullptr;
  ASSERT_EQ(root_->obj_ops->mkdir(root_, "d", &attrs, &dir, nullptr, nullptr, nullptr).major, ERR_FSAL_NO_ERROR);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->type, DIRECTORY);

  attrs = AttrsWithMode(0644);
  attrs.rawdev = {3, 4};
  struct fsal_obj_handle* fifo = nullptr;
  ASSERT_EQ(root_->obj_ops->mknode(root_, "p", FIFO_FILE, &attrs, &fifo, nullptr, nullptr, nullptr).major,
            ERR_FSAL_NO_ERROR);
  struct fsal_obj_handle* none = nullptr;
  EXPECT_EQ(root_->obj_ops->mknode(root_, "r", REGULAR_FILE, &attrs, &none, nullptr, nullptr, nullptr).major,
            ERR_FSAL_ATTRNOTSUPP);
  EXPECT_EQ(none, nullptr);

  struct fsal_obj_handle* file = File("f", 50);
  attrs = AttrsWithMode(0666);
  ASSERT_EQ(file->obj_ops->setattr2(file, false, nullptr, &attrs).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(attrs.mode, 0644u);
  EXPECT_THAT(TakeCalls(),
              ElementsAre("mkdir 1 d mode=755",
                          "mknod 1 p mode=10644 dev=" +
                              std::to_string(static_cast<unsigned long>(makedev(3, 4))),
                          "setattr 50 to_set=0x1 mode=644 size=0 fh=no"));
  EXPECT_EQ(BridgeDouble::Get().StatOf(kOpsVolume, 50).st_mode, S_IFREG | 0644u);
  for (auto* obj : {dir, fifo, file}) obj->obj_ops->release(obj);
}

TEST_F(ObjectOpsTest, LookupAndAttributes) {
  struct fsal_obj_handle* file = File("f", 50);
  struct fsal_obj_handle* found = nullptr;
  struct fsal_attrlist attrs;
  memset(&attrs, 0, sizeof(attrs));
  attrs.request_mask = ATTR_TYPE | ATTR_MODE | ATTR_FILEID;
  ASSERT_EQ(root_->obj_ops->lookup(root_, "f", &found, &attrs).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(found->fileid, 50u);
  EXPECT_EQ(attrs.expire_time_attr, 5);
  found->obj_ops->release(found);
  EXPECT_EQ(root_->obj_ops->lookup(root_, "missing", &found, nullptr).major, ERR_FSAL_NOENT);
  EXPECT_EQ(found, nullptr);
  // An NFSv3 client's empty name reaches the module: the client's error, no severe line.
  GaneshaHost::Get().ClearLog();
  EXPECT_EQ(root_->obj_ops->lookup(root_, "", &found, nullptr).major, ERR_FSAL_INVAL);
  for (const auto& line : GaneshaHost::Get().LogLines()) {
    EXPECT_GT(line.level, NIV_CRIT) << line.function << ": " << line.text;
  }
  // An attribute the stat cannot give: no object.
  attrs.request_mask = kUnfillable;
  EXPECT_EQ(root_->obj_ops->lookup(root_, "f", &found, &attrs).major, ERR_FSAL_ATTRNOTSUPP);
  EXPECT_EQ(found, nullptr);
  EXPECT_TRUE(GaneshaHost::Get().Logged("norvane_lookup: could not set all requested attributes"));

  // The export's root that the caller may not read still answers as a directory.
  BridgeDouble::Get().FailGetattr(kOpsVolume, kOpsRootId, -EACCES);
  memset(&attrs, 0, sizeof(attrs));
  attrs.request_mask = ATTR_TYPE | ATTR_MODE | ATTR_NUMLINKS;
  ASSERT_EQ(root_->obj_ops->getattrs(root_, &attrs).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(attrs.type, DIRECTORY);
  EXPECT_EQ(attrs.mode, 0u);
  EXPECT_EQ(attrs.numlinks, 1u);
  EXPECT_EQ(attrs.expire_time_attr, 1);
  BridgeDouble::Get().FailGetattr(kOpsVolume, 50, -EACCES);
  EXPECT_EQ(file->obj_ops->getattrs(file, &attrs).major, ERR_FSAL_ACCESS);
  // Unavailable attributes: 10032, unless the host accepts the error marker.
  BridgeDouble::Get().FailGetattr(kOpsVolume, 50, 0);
  attrs.request_mask = kUnfillable;
  EXPECT_EQ(file->obj_ops->getattrs(file, &attrs).major, ERR_FSAL_ATTRNOTSUPP);
  attrs.request_mask = kUnfillable | ATTR_RDATTR_ERR;
  EXPECT_EQ(file->obj_ops->getattrs(file, &attrs).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(attrs.valid_mask, ATTR_RDATTR_ERR);
  file->obj_ops->release(file);
}

TEST_F(ObjectOpsTest, SetattrSizeAndTruncateToZero) {
  struct fsal_obj_handle* dir = Object(7, S_IFDIR | 0755);
  struct state_t* state = norvane_alloc_state(&export_->exp, STATE_TYPE_SHARE, nullptr);
  struct fsal_attrlist attrs;
  memset(&attrs, 0, sizeof(attrs));
  attrs.valid_mask = ATTR_SIZE;
  EXPECT_EQ(dir->obj_ops->setattr2(dir, false, state, &attrs).major, ERR_FSAL_INVAL);
  EXPECT_EQ(dir->obj_ops->setattr2(dir, false, state, &attrs).minor, EINVAL);
  EXPECT_THAT(TakeCalls(), IsEmpty());
  // A size the file system cannot hold reaches no bridge function.
  struct fsal_obj_handle* big = File("big", 49);
  attrs.filesize = static_cast<uint64_t>(INT64_MAX) + 1;
  EXPECT_EQ(big->obj_ops->setattr2(big, false, nullptr, &attrs).major, ERR_FSAL_FBIG);
  EXPECT_THAT(TakeCalls(), IsEmpty());
  big->obj_ops->release(big);
  attrs.filesize = 0;

  // A truncation to zero that answers a new file id moves the object (and its count) there.
  struct fsal_obj_handle* file = File("f", 50);
  BridgeDouble::Get().NewIdOnTruncate(50, 51);
  ASSERT_EQ(file->obj_ops->setattr2(file, false, nullptr, &attrs).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(get_file_or_directory_id(get_private_handle(file)), 51u);
  EXPECT_EQ(BridgeDouble::Get().LiveHandles(kOpsVolume, 51), 1);
  EXPECT_EQ(BridgeDouble::Get().LiveHandles(kOpsVolume, 50), 0);
  EXPECT_TRUE(GaneshaHost::Get().Logged(
      "snapshot by truncate-to-zero: statbuf st_ino = 51 wire file_id = 50 object handle "
      "file_id = 51"));

  // With a state the truncation goes through the open descriptor.
  TakeCalls();
  attrs.filesize = 0;
  ASSERT_EQ(file->obj_ops->setattr2(file, false, state, &attrs).major, ERR_FSAL_NO_ERROR);
  EXPECT_THAT(TakeCalls(), ElementsAre("open 51 flags=0x1", "setattr 51 to_set=0x8 mode=0 "
                                       "size=0 fh=yes"));
  EXPECT_TRUE(GaneshaHost::Get().Logged("truncate-to-zero did not create a new snapshot"));
  file->obj_ops->release(file);
  state->state_free(state);
  dir->obj_ops->release(dir);
}

TEST_F(ObjectOpsTest, SetattrStoresTheAclAfterTheOtherAttributes) {
  struct fsal_obj_handle* file = File("f", 50);
  fsal_ace_t ace = {FSAL_ACE_TYPE_ALLOW, 0x1, 0, FSAL_ACE_IFLAG_SPECIAL_ID,
                    FSAL_ACE_SPECIAL_OWNER};
  fsal_acl_t acl = {1, &ace};
  struct fsal_attrlist attrs = AttrsWithMode(0600);
  attrs.valid_mask |= ATTR_ACL;
  attrs.acl = &acl;
  ASSERT_EQ(file->obj_ops->setattr2(file, false, nullptr, &attrs).major, ERR_FSAL_NO_ERROR);
  EXPECT_THAT(TakeCalls(), ElementsAre("setattr 50 to_set=0x1 mode=600 size=0 fh=no",
                                       "setacl 50 count=1"));
  // A failed ACL store: its code first, the other attributes' code second.
  BridgeDouble::Get().FailNext("setacl", -EPERM);
  fsal_status_t status = file->obj_ops->setattr2(file, false, nullptr, &attrs);
  EXPECT_EQ(status.major, ERR_FSAL_PERM);
  EXPECT_EQ(status.minor, 0);
  BridgeDouble::Get().FailNext("setattr", -EACCES);
  BridgeDouble::Get().FailNext("setacl", -EPERM);
  status = file->obj_ops->setattr2(file, false, nullptr, &attrs);
  EXPECT_EQ(status.major, ERR_FSAL_PERM);
  EXPECT_EQ(status.minor, ERR_FSAL_ACCESS);
  // An entry without a bridge form fails the setattr after the other attributes.
  ace.type = FSAL_ACE_TYPE_AUDIT;
  TakeCalls();
  EXPECT_EQ(file->obj_ops->setattr2(file, false, nullptr, &attrs).major, ERR_FSAL_INVAL);
  EXPECT_THAT(TakeCalls(), ElementsAre("setattr 50 to_set=0x1 mode=600 size=0 fh=no"));
  file->obj_ops->release(file);
}

TEST_F(ObjectOpsTest, SymlinkLinkRenameUnlink) {
  struct fsal_attrlist attrs;
  memset(&attrs, 0, sizeof(attrs));
  struct fsal_obj_handle* link = nullptr;
  ASSERT_EQ(root_->obj_ops->symlink(root_, "l", "target", &attrs, &link, nullptr, nullptr, nullptr).major,
            ERR_FSAL_NO_ERROR);
  struct gsh_buffdesc content = {nullptr, 0};
  ASSERT_EQ(link->obj_ops->readlink(link, &content, false).major, ERR_FSAL_NO_ERROR);
  EXPECT_STREQ(static_cast<char*>(content.addr), "target");
  EXPECT_EQ(content.len, 7u);
  free(content.addr);
  link->obj_ops->release(link);
  // The symlink's status is that of applying its attributes; a failed one leaves no object.
  attrs = AttrsWithMode(0700);
  BridgeDouble::Get().FailNext("setattr", -EPERM);
  EXPECT_EQ(root_->obj_ops->symlink(root_, "l2", "target", &attrs, &link, nullptr, nullptr, nullptr).major,
            ERR_FSAL_PERM);
  EXPECT_EQ(link, nullptr);

  struct fsal_obj_handle* file = File("f", 50);
  struct fsal_obj_handle* dir = Object(7, S_IFDIR | 0755);
  BridgeDouble::Get().AddEntry(kOpsVolume, kOpsRootId, "d", 7, S_IFDIR | 0755);
  const size_t invalidations = GaneshaHost::Get().Invalidations().size();
  ASSERT_EQ(file->obj_ops->link(file, dir, "hard", nullptr, nullptr).major, ERR_FSAL_NO_ERROR);
  ASSERT_EQ(GaneshaHost::Get().Invalidations().size(), invalidations + 1);
  EXPECT_EQ(GaneshaHost::Get().Invalidations().back(),
            std::string(reinterpret_cast<const char*>(&get_private_handle(dir)->wire_handle), 45));
  // A directory that lost an entry has the host drop its cached listing (the module's cookies
  // are positions, which the removal moved): the old directory of a rename, its new directory
  // (where it may have replaced a name) and the directory of a removal; a failed change none.
  const auto key_of = [](struct fsal_obj_handle* object) {
    return std::string(reinterpret_cast<const char*>(&get_private_handle(object)->wire_handle),
                       45);
  };
  const auto listings_dropped_since = [](size_t from) {
    const std::vector<std::string> keys = GaneshaHost::Get().Invalidations();
    const std::vector<uint32_t> flags = GaneshaHost::Get().InvalidationFlags();
    std::vector<std::string> dropped;
    for (size_t i = from; i < keys.size(); ++i) {
      if ((flags[i] & FSAL_UP_INVALIDATE_CONTENT) != 0) dropped.push_back(keys[i]);
    }
    return dropped;
  };
  size_t before = GaneshaHost::Get().Invalidations().size();
  ASSERT_EQ(file->obj_ops->rename(file, root_, "f", dir, "g", nullptr, nullptr, nullptr, nullptr).major, ERR_FSAL_NO_ERROR);
  EXPECT_TRUE(BridgeDouble::Get().HasEntry(kOpsVolume, 7, "g"));
  EXPECT_THAT(listings_dropped_since(before), ElementsAre(key_of(root_), key_of(dir)));
  before = GaneshaHost::Get().Invalidations().size();
  ASSERT_EQ(
      dir->obj_ops->rename(file, dir, "g", dir, "h", nullptr, nullptr, nullptr, nullptr).major,
      ERR_FSAL_NO_ERROR);
  EXPECT_THAT(listings_dropped_since(before), ElementsAre(key_of(dir)));
  ASSERT_EQ(
      dir->obj_ops->rename(file, dir, "h", dir, "g", nullptr, nullptr, nullptr, nullptr).major,
      ERR_FSAL_NO_ERROR);
  TakeCalls();
  before = GaneshaHost::Get().Invalidations().size();
  EXPECT_EQ(root_->obj_ops->unlink(root_, dir, "d", nullptr, nullptr).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(dir->obj_ops->unlink(dir, file, "g", nullptr, nullptr).major, ERR_FSAL_NO_ERROR);
  EXPECT_THAT(TakeCalls(), ElementsAre("rmdir 1 d", "unlink 7 g"));
  EXPECT_THAT(listings_dropped_since(before), ElementsAre(key_of(root_), key_of(dir)));
  // "No such file" says the host listed a name the service does not have (a change carried out
  // by an attempt whose answer was lost): the host's listings are dropped as after the change.
  before = GaneshaHost::Get().Invalidations().size();
  EXPECT_EQ(root_->obj_ops->unlink(root_, file, "gone", nullptr, nullptr).major, ERR_FSAL_NOENT);
  EXPECT_THAT(listings_dropped_since(before), ElementsAre(key_of(root_)));
  before = GaneshaHost::Get().Invalidations().size();
  EXPECT_EQ(
      file->obj_ops->rename(file, root_, "gone", dir, "x", nullptr, nullptr, nullptr, nullptr)
          .major,
      ERR_FSAL_NOENT);
  EXPECT_THAT(listings_dropped_since(before), ElementsAre(key_of(root_), key_of(dir)));
  // Any other failure changed nothing the host lists.
  before = GaneshaHost::Get().Invalidations().size();
  BridgeDouble::Get().FailNext("unlink", -EACCES);
  EXPECT_EQ(dir->obj_ops->unlink(dir, file, "g", nullptr, nullptr).major, ERR_FSAL_ACCESS);
  BridgeDouble::Get().FailNext("rename", -EIO);
  EXPECT_EQ(
      file->obj_ops->rename(file, dir, "g", root_, "x", nullptr, nullptr, nullptr, nullptr).major,
      ERR_FSAL_IO);
  EXPECT_THAT(listings_dropped_since(before), ElementsAre());
  file->obj_ops->release(file);
  dir->obj_ops->release(dir);
}

TEST_F(ObjectOpsTest, ReopenOnlyWhenAccessTruncateOrCreateAsks) {
  struct fsal_obj_handle* file = File("f", 50);
  struct state_t* state = norvane_alloc_state(&export_->exp, STATE_TYPE_SHARE, nullptr);
  ASSERT_EQ(file->obj_ops->reopen2(file, state, FSAL_O_RDWR).major, ERR_FSAL_NO_ERROR);
  EXPECT_THAT(TakeCalls(), ElementsAre("open 50 flags=0x2"));
  EXPECT_EQ(file->obj_ops->status2(file, state), FSAL_O_RDWR);
  EXPECT_EQ(get_private_handle(file)->share.share_access_write, 1u);

  ASSERT_EQ(file->obj_ops->reopen2(file, state, FSAL_O_RDWR).major, ERR_FSAL_NO_ERROR);
  EXPECT_THAT(TakeCalls(), IsEmpty());
  EXPECT_TRUE(GaneshaHost::Get().Logged("no-op reopen2"));
  // Truncate always reopens, with O_TRUNC; the old handle is flushed and released first.
  ASSERT_EQ(file->obj_ops->reopen2(file, state, FSAL_O_RDWR | FSAL_O_TRUNC).major,
            ERR_FSAL_NO_ERROR);
  EXPECT_THAT(TakeCalls(), ElementsAre("open 50 flags=0x202", "flush owner=0", "release"));
  EXPECT_EQ(file->obj_ops->status2(file, state), FSAL_O_RDWR);

  // A reopen whose close of the old handle fails keeps the old one and releases the new one.
  BridgeDouble::Get().FailNext("flush", -EIO);
  EXPECT_EQ(file->obj_ops->reopen2(file, state, FSAL_O_READ).major, ERR_FSAL_IO);
  EXPECT_THAT(TakeCalls(), ElementsAre("open 50 flags=0", "flush owner=0", "release"));
  EXPECT_EQ(BridgeDouble::Get().OpenFileHandles(), 1);

  // Another state's deny-write conflicts with this writer: no reopen, counters unchanged.
  struct state_t* other = norvane_alloc_state(&export_->exp, STATE_TYPE_SHARE, nullptr);
  EXPECT_EQ(file->obj_ops->reopen2(file, other, FSAL_O_READ | FSAL_O_DENY_WRITE).major,
            ERR_FSAL_ACCESS);
  EXPECT_THAT(TakeCalls(), IsEmpty());
  EXPECT_EQ(get_private_handle(file)->share.share_deny_write, 0u);

  ASSERT_EQ(file->obj_ops->close2(file, state).major, ERR_FSAL_NO_ERROR);
  EXPECT_THAT(TakeCalls(), ElementsAre("flush owner=0", "release"));
  EXPECT_EQ(get_private_handle(file)->share.share_access_write, 0u);
  // Closing a closed descriptor makes no call.
  EXPECT_EQ(file->obj_ops->close2(file, state).major, ERR_FSAL_NO_ERROR);
  EXPECT_THAT(TakeCalls(), IsEmpty());
  // The host ends a state whatever its close answers: a close whose flush fails reports it and
  // still releases the open file, which would otherwise stay open for good.
  ASSERT_EQ(file->obj_ops->reopen2(file, state, FSAL_O_RDWR).major, ERR_FSAL_NO_ERROR);
  TakeCalls();
  BridgeDouble::Get().FailNext("flush", -EIO);
  EXPECT_EQ(file->obj_ops->close2(file, state).major, ERR_FSAL_IO);
  EXPECT_THAT(TakeCalls(), ElementsAre("flush owner=0", "release"));
  EXPECT_EQ(get_fd_from_state(state)->fsal_fd.openflags, FSAL_O_CLOSED);
  EXPECT_EQ(BridgeDouble::Get().OpenFileHandles(), 0);
  state->state_free(state);
  other->state_free(other);
  file->obj_ops->release(file);
}

// The host lowers its count of open global descriptors whenever a close answers anything but
// "not opened", a failure included, and aborts when the count goes below zero. A global
// descriptor whose close fails its write-back reports the failure and is closed all the same:
// kept open, the object's close or release closed it a second time.
TEST_F(ObjectOpsTest, AGlobalDescriptorWhoseCloseFailsIsClosedAsTheHostCountsIt) {
  GaneshaHost& host = GaneshaHost::Get();
  struct fsal_obj_handle* file = File("f", 50);
  const int open_before = host.OpenGlobalFds();
  const auto open_global = [&] {
    bool perm_check = false;
    ASSERT_EQ(file->obj_ops
                  ->open2(file, nullptr, FSAL_O_RDWR, FSAL_NO_CREATE, nullptr, nullptr, nullptr,
                          nullptr, nullptr, &perm_check, nullptr, nullptr)
                  .major,
              ERR_FSAL_NO_ERROR);
    EXPECT_EQ(host.OpenGlobalFds(), open_before + 1);
    EXPECT_EQ(BridgeDouble::Get().OpenFileHandles(), 1);
    TakeCalls();
  };
  // The object's close (the host's, e.g. before a remove): the failure is reported.
  open_global();
  BridgeDouble::Get().FailNext("flush", -EIO);
  EXPECT_EQ(file->obj_ops->close(file).major, ERR_FSAL_IO);
  EXPECT_THAT(TakeCalls(), ElementsAre("flush owner=0", "release"));
  EXPECT_EQ(get_private_handle(file)->fd.fsal_fd.openflags, FSAL_O_CLOSED);
  EXPECT_EQ(host.OpenGlobalFds(), open_before);
  EXPECT_EQ(BridgeDouble::Get().OpenFileHandles(), 0);
  EXPECT_EQ(file->obj_ops->close(file).major, ERR_FSAL_NO_ERROR);
  EXPECT_THAT(TakeCalls(), IsEmpty());
  // The object's release with the descriptor open and its write-back failing.
  open_global();
  BridgeDouble::Get().FailNext("flush", -EIO);
  file->obj_ops->release(file);
  EXPECT_THAT(TakeCalls(), ElementsAre("flush owner=0", "release"));
  EXPECT_EQ(host.OpenGlobalFds(), open_before);
  EXPECT_EQ(BridgeDouble::Get().OpenFileHandles(), 0);
}

// Opens and closes of one file by many states on many worker threads: the share counters and the
// open handles come back to zero.
TEST_F(ObjectOpsTest, ConcurrentOpensAndClosesKeepTheShareCountersExact) {
  struct fsal_obj_handle* file = File("f", 50);
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([this, file, t] {
      HostRequest worker_request;
      worker_request.SetCaller(1000, 1000).SetFsalExport(&export_->exp);
      for (int i = 0; i < 50; ++i) {
        struct state_t* state = norvane_alloc_state(&export_->exp, STATE_TYPE_SHARE, nullptr);
        const fsal_openflags_t flags = (t % 2 == 0) ? FSAL_O_READ : FSAL_O_RDWR;
        EXPECT_FALSE(FSAL_IS_ERROR(file->obj_ops->reopen2(file, state, flags)));
        EXPECT_FALSE(FSAL_IS_ERROR(file->obj_ops->close2(file, state)));
        state->state_free(state);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  const struct fsal_share& share = get_private_handle(file)->share;
  EXPECT_EQ(share.share_access_read, 0u);
  EXPECT_EQ(share.share_access_write, 0u);
  EXPECT_EQ(BridgeDouble::Get().OpenFileHandles(), 0);
  file->obj_ops->release(file);
}

TEST_F(ObjectOpsTest, TheAttributesOfAnOpenAreLoggedOnlyAtFullDebug) {
  BridgeDouble::Get().AddEntry(kOpsVolume, kOpsRootId, "exists", 50, S_IFREG | 0644);
  fsal_verifier_t verifier = {};
  bool perm_check = false;
  for (const log_levels_t level : {NIV_EVENT, NIV_FULL_DEBUG}) {
    SCOPED_TRACE(level);
    GaneshaHost::Get().SetLogLevel(level);
    GaneshaHost::Get().ClearLog();
    struct fsal_attrlist attrs = AttrsWithMode(0666);
    struct fsal_obj_handle* created = nullptr;
    EXPECT_EQ(root_->obj_ops
                  ->open2(root_, nullptr, FSAL_O_RDWR, FSAL_GUARDED, "exists", &attrs, verifier,
                          &created, nullptr, &perm_check, nullptr, nullptr)
                  .major,
              ERR_FSAL_EXIST);
    // The host's attribute-list logger writes whatever level it is called at.
    EXPECT_EQ(GaneshaHost::Get().Logged("attrs  valid="), level == NIV_FULL_DEBUG);
  }
  GaneshaHost::Get().SetLogLevel(NIV_FULL_DEBUG);
  TakeCalls();
}

TEST_F(ObjectOpsTest, CreateModes) {
  BridgeDouble::Get().AddEntry(kOpsVolume, kOpsRootId, "exists", 50, S_IFREG | 0644);
  struct fsal_obj_handle* created = nullptr;
  bool perm_check = true;
  fsal_verifier_t verifier = {1, 0, 0, 0, 2, 0, 0, 0};

  // Guarded create of an existing name.
  struct fsal_attrlist attrs = AttrsWithMode(0666);
  fsal_status_t status = root_->obj_ops->open2(root_, nullptr, FSAL_O_RDWR, FSAL_GUARDED,
                                               "exists", &attrs, verifier, &created, nullptr,
                                               &perm_check, nullptr, nullptr);
  EXPECT_EQ(status.major, ERR_FSAL_EXIST);
  EXPECT_EQ(status.minor, EEXIST);
  EXPECT_THAT(TakeCalls(), ElementsAre("create 1 exists mode=644 flags=0xc2"));

  // Unchecked with attributes beyond the mode: exclusive first, then an open of the existing
  // file without applying the attributes.
  attrs = AttrsWithMode(0666);
  attrs.valid_mask |= ATTR_OWNER;
  attrs.owner = 4242;
  ASSERT_EQ(root_->obj_ops->open2(root_, nullptr, FSAL_O_RDWR, FSAL_UNCHECKED, "exists", &attrs,
                                  verifier, &created, nullptr, &perm_check, nullptr, nullptr)
                .major,
            ERR_FSAL_NO_ERROR);
  EXPECT_FALSE(perm_check);
  EXPECT_THAT(TakeCalls(), ElementsAre("create 1 exists mode=644 flags=0xc2",
                                       "create 1 exists mode=644 flags=0x42"));
  EXPECT_NE(BridgeDouble::Get().StatOf(kOpsVolume, 50).st_uid, 4242u);
  // The stateless create opened the object's own descriptor.
  EXPECT_EQ(get_private_handle(created)->fd.fsal_fd.openflags, FSAL_O_RDWR);
  ASSERT_EQ(created->obj_ops->close(created).major, ERR_FSAL_NO_ERROR);
  EXPECT_THAT(TakeCalls(), ElementsAre("flush owner=0", "release"));
  created->obj_ops->release(created);

  // A new file gets the remaining attributes applied.
  attrs = AttrsWithMode(0640);
  attrs.valid_mask |= ATTR_OWNER;
  attrs.owner = 4242;
  struct state_t* state = norvane_alloc_state(&export_->exp, STATE_TYPE_SHARE, nullptr);
  ASSERT_EQ(root_->obj_ops->open2(root_, state, FSAL_O_WRITE, FSAL_UNCHECKED, "new", &attrs,
                                  verifier, &created, nullptr, &perm_check, nullptr, nullptr)
                .major,
            ERR_FSAL_NO_ERROR);
  const uint64_t new_id = created->fileid;
  EXPECT_EQ(BridgeDouble::Get().StatOf(kOpsVolume, new_id).st_uid, 4242u);
  EXPECT_EQ(BridgeDouble::Get().StatOf(kOpsVolume, new_id).st_mode, S_IFREG | 0640u);
  EXPECT_EQ(get_private_handle(created)->share.share_access_write, 1u);
  ASSERT_FALSE(FSAL_IS_ERROR(created->obj_ops->close2(created, state)));
  created->obj_ops->release(created);
  state->state_free(state);

  // Exclusive opens of an existing file by handle: mode 3 checks the verifier, mode 5 does not.
  struct fsal_obj_handle* file = Object(50, S_IFREG | 0644);
  EXPECT_EQ(file->obj_ops->open2(file, nullptr, FSAL_O_READ, FSAL_EXCLUSIVE, nullptr, nullptr,
                                 verifier, nullptr, nullptr, &perm_check, nullptr, nullptr)
                .major,
            ERR_FSAL_EXIST);
  EXPECT_EQ(file->obj_ops->open2(file, nullptr, FSAL_O_READ, FSAL_EXCLUSIVE_9P, nullptr, nullptr,
                                 verifier, nullptr, nullptr, &perm_check, nullptr, nullptr)
                .major,
            ERR_FSAL_NO_ERROR);
  EXPECT_TRUE(perm_check);
  file->obj_ops->release(file);
}

TEST_F(ObjectOpsTest, CreateWhoseAttributesFailLeavesNothing) {
  struct fsal_attrlist attrs = AttrsWithMode(0600);
  attrs.valid_mask |= ATTR_OWNER;
  attrs.owner = 7;
  struct fsal_obj_handle* created = reinterpret_cast<struct fsal_obj_handle*>(0x1);
  bool perm_check = false;
  fsal_verifier_t verifier = {};
  BridgeDouble::Get().FailNext("setattr", -EPERM);
  EXPECT_EQ(root_->obj_ops->open2(root_, nullptr, FSAL_O_RDWR, FSAL_GUARDED, "a", &attrs,
                                  verifier, &created, nullptr, &perm_check, nullptr, nullptr)
                .major,
            ERR_FSAL_PERM);
  EXPECT_EQ(created, nullptr);
  EXPECT_FALSE(BridgeDouble::Get().HasEntry(kOpsVolume, kOpsRootId, "a"));

  // The attributes of the result cannot be read: the new file goes again, nothing half-made.
  struct fsal_attrlist out;
  memset(&out, 0, sizeof(out));
  out.request_mask = kUnfillable;
  struct state_t* state = norvane_alloc_state(&export_->exp, STATE_TYPE_SHARE, nullptr);
  EXPECT_EQ(root_->obj_ops->open2(root_, state, FSAL_O_RDWR, FSAL_GUARDED, "b", &attrs, verifier,
                                  &created, &out, &perm_check, nullptr, nullptr)
                .major,
            ERR_FSAL_ATTRNOTSUPP);
  EXPECT_EQ(created, nullptr);
  EXPECT_FALSE(BridgeDouble::Get().HasEntry(kOpsVolume, kOpsRootId, "b"));
  EXPECT_EQ(get_fd_from_state(state)->fsal_fd.openflags, FSAL_O_CLOSED);
  state->state_free(state);
}

TEST_F(ObjectOpsTest, OpenByNameAndCloses) {
  BridgeDouble::Get().AddEntry(kOpsVolume, kOpsRootId, "f", 50, S_IFREG | 0644);
  struct fsal_obj_handle* opened = nullptr;
  bool perm_check = false;
  fsal_verifier_t verifier = {};
  struct state_t* state = norvane_alloc_state(&export_->exp, STATE_TYPE_SHARE, nullptr);
  ASSERT_EQ(root_->obj_ops->open2(root_, state, FSAL_O_READ, FSAL_NO_CREATE, "f", nullptr,
                                  verifier, &opened, nullptr, &perm_check, nullptr, nullptr)
                .major,
            ERR_FSAL_NO_ERROR);
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(perm_check);
  EXPECT_EQ(opened->fileid, 50u);
  struct fsal_obj_handle* missing = nullptr;
  EXPECT_EQ(root_->obj_ops->open2(root_, state, FSAL_O_READ, FSAL_NO_CREATE, "missing", nullptr,
                                  verifier, &missing, nullptr, &perm_check, nullptr, nullptr)
                .major,
            ERR_FSAL_NOENT);
  EXPECT_EQ(missing, nullptr);
  ASSERT_EQ(root_->obj_ops->close(root_).major, ERR_FSAL_INVAL);
  EXPECT_TRUE(GaneshaHost::Get().Logged("Precondition obj_hdl->type == REGULAR_FILE failed in "
                                        "norvane_close"));
  struct fsal_obj_handle* other_dir = Object(7, S_IFDIR | 0755);
  EXPECT_EQ(root_->obj_ops->merge(root_, other_dir).major, ERR_FSAL_NO_ERROR);
  other_dir->obj_ops->release(other_dir);

  // A failed flush keeps the descriptor open; a failed release still closes it.
  BridgeDouble::Get().FailNext("flush", -EIO);
  struct norvane_fd* fd = get_fd_from_state(state);
  EXPECT_EQ(norvane_close_fd(opened, &fd->fsal_fd).major, ERR_FSAL_IO);
  EXPECT_EQ(fd->fsal_fd.openflags, FSAL_O_READ);
  BridgeDouble::Get().FailNext("release", -EIO);
  EXPECT_EQ(norvane_close_fd(opened, &fd->fsal_fd).major, ERR_FSAL_IO);
  EXPECT_EQ(fd->fsal_fd.openflags, FSAL_O_CLOSED);
  EXPECT_EQ(fd->internal_file_handle, nullptr);
  state->state_free(state);
  opened->obj_ops->release(opened);
}

TEST_F(ObjectOpsTest, ADescriptorOpenedForAnyModeIsOpenForReadingAndItsCloseReleasesTheFile) {
  struct fsal_obj_handle* file = File("f", 50);
  struct norvane_fd fd;
  memset(&fd, 0, sizeof(fd));
  ASSERT_EQ(norvane_reopen_func(file, FSAL_O_ANY, &fd.fsal_fd).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(fd.fsal_fd.openflags, FSAL_O_READ);
  EXPECT_EQ(BridgeDouble::Get().OpenFileHandles(), 1);
  EXPECT_EQ(norvane_close_fd(file, &fd.fsal_fd).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(BridgeDouble::Get().OpenFileHandles(), 0);
  file->obj_ops->release(file);
}

TEST_F(ObjectOpsTest, ExtendedAttributesLiveInTheUserNamespace) {
  struct fsal_obj_handle* file = File("f", 50);
  std::string name = "color";
  xattrkey4 key = Key(&name);
  std::string blue = "blue!";
  xattrvalue4 value = {static_cast<uint32_t>(blue.size()), blue.data()};
  ASSERT_EQ(file->obj_ops->setxattrs(file, SETXATTR4_CREATE, &key, &value).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(BridgeDouble::Get().XattrOf(kOpsVolume, 50, "user.color"), "blue!");
  EXPECT_EQ(file->obj_ops->setxattrs(file, SETXATTR4_CREATE, &key, &value).major, ERR_FSAL_EXIST);
  std::string missing_name = "none";
  xattrkey4 missing = Key(&missing_name);
  EXPECT_EQ(file->obj_ops->setxattrs(file, SETXATTR4_REPLACE, &missing, &value).major, ERR_FSAL_NOXATTR);
  TakeCalls();
  EXPECT_EQ(file->obj_ops->setxattrs(file, static_cast<setxattr_option4>(3), &key, &value).major, ERR_FSAL_NOTSUPP);
  EXPECT_THAT(TakeCalls(), IsEmpty());

  // Size only, then the value with a NUL after it.
  char buffer[64];
  memset(buffer, 'x', sizeof(buffer));
  xattrvalue4 out = {0, buffer};
  ASSERT_EQ(file->obj_ops->getxattrs(file, &key, &out).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(out.utf8string_len, 5u);
  EXPECT_EQ(buffer[0], 'x');
  out = {64, buffer};
  ASSERT_EQ(file->obj_ops->getxattrs(file, &key, &out).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(out.utf8string_len, 5u);
  EXPECT_EQ(std::string(buffer, 6), std::string("blue!\0", 6));
  EXPECT_THAT(TakeCalls(), ElementsAre("getxattr 50 user.color size=0",
                                       "getxattr 50 user.color size=64"));
  // A value that fills the host's buffer gets no NUL beyond it.
  memset(buffer, 'x', sizeof(buffer));
  out = {5, buffer};
  ASSERT_EQ(file->obj_ops->getxattrs(file, &key, &out).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(buffer[5], 'x');
  out = {4, buffer};
  EXPECT_EQ(file->obj_ops->getxattrs(file, &key, &out).major, ERR_FSAL_XATTR2BIG);

  // Names a client may send that name no attribute: empty, or with a NUL byte inside. They are
  // the client's error (INVAL), logged at debug level, never as a severe line.
  GaneshaHost::Get().ClearLog();
  char empty_text[] = "";
  char bad[] = {'a', '\0', 'b', '\0'};
  const std::vector<xattrkey4> client_names = {{0, empty_text}, {0, nullptr}, {3, bad}};
  for (xattrkey4 name : client_names) {
    xattrvalue4 value = {64, buffer};
    EXPECT_EQ(file->obj_ops->getxattrs(file, &name, &value).major, ERR_FSAL_INVAL);
    EXPECT_EQ(file->obj_ops->setxattrs(file, SETXATTR4_EITHER, &name, &value).major,
              ERR_FSAL_INVAL);
    EXPECT_EQ(file->obj_ops->removexattrs(file, &name).major, ERR_FSAL_INVAL);
  }
  for (const norvane::testing::HostLogLine& line : GaneshaHost::Get().LogLines()) {
    EXPECT_GT(line.level, NIV_WARN) << line.text;
  }
  // A name the host did not terminate at its length is the host's fault.
  char unterminated[] = {'a', 'b', 'c', 'd'};
  xattrkey4 no_nul = {3, unterminated};
  EXPECT_EQ(file->obj_ops->removexattrs(file, &no_nul).major, ERR_FSAL_INVAL);
  EXPECT_TRUE(GaneshaHost::Get().Logged(
      "Precondition xa_name->utf8string_val[xa_name->utf8string_len] == 0 failed in "
      "norvane_removexattrs"));
  EXPECT_THAT(TakeCalls(), ElementsAre("getxattr 50 user.color size=5",
                                       "getxattr 50 user.color size=4"));

  // A list that grows between the size query and the read is read again.
  BridgeDouble::Get().GrowXattrListOnce();
  uint64_t cookie = 0;
  bool_t eof = false;
  xattrlist4 names = {0, nullptr};
  ASSERT_EQ(file->obj_ops->listxattrs(file, 4096, &cookie, &eof, &names).major,
            ERR_FSAL_NO_ERROR);
  EXPECT_TRUE(eof);
  ASSERT_EQ(names.xl4_count, 2u);
  EXPECT_EQ(std::string(names.xl4_entries[0].utf8string_val), "color");
  EXPECT_THAT(TakeCalls(), ElementsAre("listxattr 50 size=0", "listxattr 50 size=11",
                                       "listxattr 50 size=0", "listxattr 50 size=40"));

  EXPECT_EQ(file->obj_ops->removexattrs(file, &key).major, ERR_FSAL_NO_ERROR);
  EXPECT_EQ(file->obj_ops->removexattrs(file, &key).major, ERR_FSAL_NOXATTR);
  EXPECT_EQ(file->obj_ops->getxattrs(file, &key, &out).major, ERR_FSAL_NOXATTR);
  file->obj_ops->release(file);
}

}  // namespace
