// Conformance of the metadata double with POSIX, so that the client can be tested against it:
// every case runs against both hostings (the loopback RPC server with the client's real channel
// and sockets, and the in-process channel factory), driven through the generated client classes.

#include "testing/doubles/metadata_double.h"

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/buffer/scoped_global_buffer_pool.h"
#include "metadata/MRCHIGHLEVEL.client.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCMANAGEMENT.client.h"
#include "metadata/MRCMANAGEMENT.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "test/testing/posix_client.h"
#include "testing/doubles/capability_signer.h"
#include "testing/doubles/test_cluster.h"

namespace norvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr int64_t kRoot = MetadataDouble::kRootId;
// Open flags with the values the protocol defines, which need not be those of the host's
// <fcntl.h>.
constexpr uint32_t kCreate = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT;
constexpr uint32_t kExclusive = pbrpc::SYSTEM_V_FCNTL_H_O_EXCL;
constexpr uint32_t kTruncate = pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC;
constexpr uint32_t kReadOnly = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
constexpr uint32_t kWriteOnly = pbrpc::SYSTEM_V_FCNTL_H_O_WRONLY;

RPCOptions ClientOptions() {
  RPCOptions options;
  options.retry_delay_s = 1;
  options.request_timeout_s = 10;
  return options;
}

// Gives each test a freshly started cluster in the hosting under test, so ids and names from one
// test are not seen by another. fs_ acts as root; tests that need another caller take one from
// ClientAs.
class MetadataDoubleTest : public ::testing::TestWithParam<Hosting> {
 protected:
  // The volume's uuid is read before the cluster starts, but the client is built only after Start,
  // on a running cluster.
  MetadataDoubleTest() : cluster_(Options()), uuid_(cluster_.volumes().front().uuid) {
    cluster_.Start();
    client_ = std::make_unique<ClusterClient>(&cluster_, ClientOptions());
    fs_ = std::make_unique<PosixClient>(client_->factory(), uuid_);
    fs_->As("root", {"root"});
  }

  // Called while cluster_ is being initialised, before the later members exist, so it may use only
  // the test parameter and no member of the fixture.
  TestClusterOptions Options() {
    TestClusterOptions options;
    options.hosting = GetParam();
    return options;
  }

  // A second client of the same volume acting as `user`.
  std::unique_ptr<PosixClient> ClientAs(const std::string& user,
                                        const std::vector<std::string>& groups) {
    // Shares the channel factory and the volume with fs_, so both see the same tree and differ
    // only in the user and groups they act for.
    auto client = std::make_unique<PosixClient>(client_->factory(), uuid_);
    client->As(user, groups);
    return client;
  }

  pbrpc::Stat Stat(int64_t id) {
    // A failed call is recorded but does not stop the test; the caller then gets the stat as the
    // failed call left it.
    pbrpc::Stat stat;
    EXPECT_EQ(fs_->GetAttr(id, &stat), 0) << "getAttr of " << id;
    return stat;
  }

  // Moves a file's times into the past, so that a change made now shows.
  void AgeTimes(int64_t id) {
    // The times are compared in whole seconds: without this step, a change made within the second
    // of the file's creation would leave them equal. The tests take 1000 for "untouched" and more
    // for "updated".
    pbrpc::PosixAttributes attrs;
    attrs.set_atime_s(1000);
    attrs.set_mtime_s(1000);
    attrs.set_ctime_s(1000);
    ASSERT_EQ(
        fs_->SetAttr(id, pbrpc::SETATTR_ATIME | pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME, attrs),
        0);
  }

  // Every name of a listing walked with chunks of at most `limit` entries.
  std::vector<std::string> ListAll(int64_t directory, uint32_t limit, int* chunks) {
    std::vector<std::string> names;
    // An empty cursor asks for the start of the listing, and an empty cursor in the answer marks
    // its end. The bound of 100 chunks ends the loop should a cursor never advance.
    std::string cursor;
    *chunks = 0;
    do {
      pbrpc::ReaddirResponse response;
      EXPECT_EQ(fs_->Readdir(directory, limit, cursor, &response), 0);
      EXPECT_LE(response.entries_size(), static_cast<int>(limit));
      for (const auto& entry : response.entries()) names.push_back(entry.name());
      cursor = response.iteration_cursor();
      ++*chunks;
    } while (!cursor.empty() && *chunks < 100);
    return names;
  }

  // Members are built in this order and destroyed in reverse: the buffer pool outlives all that
  // follows, uuid_ is read from cluster_, client_ points to the cluster, and fs_ uses the client's
  // factory.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kMallocAllocator};
  TestCluster cluster_;
  const std::string uuid_;
  std::unique_ptr<ClusterClient> client_;
  std::unique_ptr<PosixClient> fs_;
};

// The errors a real metadata service answers, on a small tree:
//   /alice (0755, alice)   /alice/private (0600, alice)   /alice/closed (0700 dir, alice)
//   /sticky (01777, root)  /sticky/alices (0644, alice)   /full (dir with child "c")
//   /empty (dir)           /file (0644, root)             /link -> "target"
TEST_P(MetadataDoubleTest, AnswersErrorsAsPosixDoes) {
  // Made by root and then given to alice, because the entries below it are to be created by alice
  // herself: with mode 0755 only the owner may write there.
  const int64_t alice_dir = fs_->MakeDirectory(kRoot, "alice", 0755);
  pbrpc::PosixAttributes owner;
  owner.set_owner("alice");
  owner.set_group("staff");
  ASSERT_EQ(fs_->SetAttr(alice_dir, pbrpc::SETATTR_UID | pbrpc::SETATTR_GID, owner), 0);
  auto alice = ClientAs("alice", {"staff"});
  const int64_t private_file = alice->Create(alice_dir, "private", 0600);
  const int64_t closed = alice->MakeDirectory(alice_dir, "closed", 0700);
  // With 01777 any user may create entries here, but the sticky bit lets only an entry's owner,
  // the directory's owner or root remove them.
  const int64_t sticky = fs_->MakeDirectory(kRoot, "sticky", 01777);
  ASSERT_NE(alice->Create(sticky, "alices", 0644), 0);
  const int64_t full = fs_->MakeDirectory(kRoot, "full");
  ASSERT_NE(fs_->Create(full, "c"), 0);
  const int64_t empty = fs_->MakeDirectory(kRoot, "empty");
  const int64_t file = fs_->Create(kRoot, "file", 0644);
  ASSERT_EQ(fs_->Symlink(kRoot, "link", "target"), 0);
  ASSERT_TRUE(private_file != 0 && closed != 0 && sticky != 0 && empty != 0 && file != 0);
  // bob owns nothing in the tree and is not in "staff", so the permission bits for others decide
  // his calls: r-x on /alice, r-- on /file, none on /alice/private and /alice/closed.
  auto bob = ClientAs("bob", {"users"});

  struct Case {
    const char* name;
    std::function<int()> call;
    int expected;
  };
  // The lambdas below capture these by reference, so they must live until the loop has run.
  std::string link_target;
  pbrpc::Stat missing_stat;
  pbrpc::PosixAttributes size_zero;
  size_zero.set_size(0);
  pbrpc::PosixAttributes mode_777;
  mode_777.set_mode(0777);
  pbrpc::PosixAttributes owned_by_bob;
  owned_by_bob.set_owner("bob");
  // The cases run in this order on one tree. A refused call must leave the tree as it was, or
  // later cases would meet a different one. Order matters in the sticky directory: bob's refused
  // unlink comes before alice's, because once "alices" is gone he would get ENOENT instead of
  // EPERM.
  const Case cases[] = {
      {"lookup of a missing name", [&] { return fs_->Lookup(kRoot, "missing"); }, ENOENT},
      {"lookup below a file", [&] { return fs_->Lookup(file, "x"); }, ENOTDIR},
      {"lookup in a missing directory", [&] { return fs_->Lookup(999999, "x"); }, ENOENT},
      {"mkdir of an existing name", [&] { return fs_->Mkdir(kRoot, "file"); }, EEXIST},
      {"mkdir of \"..\"", [&] { return fs_->Mkdir(kRoot, ".."); }, EEXIST},
      {"exclusive create of an existing file",
       [&] { return fs_->Open(kRoot, "file", kCreate | kExclusive); }, EEXIST},
      {"open of a missing file without create",
       [&] { return fs_->Open(kRoot, "missing", kReadOnly); }, ENOENT},
      {"open of a directory for writing", [&] { return fs_->Open(kRoot, "empty", kWriteOnly); },
       EISDIR},
      {"rmdir of a non-empty directory", [&] { return fs_->Rmdir(kRoot, "full"); }, ENOTEMPTY},
      {"rmdir of a file", [&] { return fs_->Rmdir(kRoot, "file"); }, ENOTDIR},
      {"rmdir of a missing name", [&] { return fs_->Rmdir(kRoot, "missing"); }, ENOENT},
      {"unlink of a directory", [&] { return fs_->Unlink(kRoot, "empty"); }, EISDIR},
      {"unlink of a missing name", [&] { return fs_->Unlink(kRoot, "missing"); }, ENOENT},
      {"rename of a missing name", [&] { return fs_->Rename(kRoot, "missing", kRoot, "x"); },
       ENOENT},
      {"rename of a directory over a file",
       [&] { return fs_->Rename(kRoot, "empty", kRoot, "file"); }, ENOTDIR},
      {"rename of a file over a directory",
       [&] { return fs_->Rename(kRoot, "file", kRoot, "empty"); }, EISDIR},
      {"rename of a directory over a non-empty one",
       [&] { return fs_->Rename(kRoot, "empty", kRoot, "full"); }, ENOTEMPTY},
      {"rename of a directory below itself",
       [&] { return fs_->Rename(kRoot, "alice", closed, "moved"); }, EINVAL},
      {"hard link to a directory", [&] { return fs_->Link(empty, kRoot, "dirlink"); }, EPERM},
      {"hard link over an existing name", [&] { return fs_->Link(file, kRoot, "empty"); }, EEXIST},
      {"readlink of a file", [&] { return fs_->Readlink(file, &link_target); }, EINVAL},
      {"truncate of a directory",
       [&] { return fs_->SetAttr(empty, pbrpc::SETATTR_SIZE, size_zero); }, EISDIR},
      {"getattr of a missing file", [&] { return fs_->GetAttr(999999, &missing_stat); }, ENOENT},
      {"create in another user's 0755 directory", [&] { return bob->Mkdir(alice_dir, "x"); },
       EACCES},
      {"chmod of another user's file",
       [&] { return bob->SetAttr(file, pbrpc::SETATTR_MODE, mode_777); }, EPERM},
      {"chown by a user who is not root",
       [&] { return alice->SetAttr(private_file, pbrpc::SETATTR_UID, owned_by_bob); }, EPERM},
      {"truncate without write permission",
       [&] { return bob->SetAttr(file, pbrpc::SETATTR_SIZE, size_zero); }, EACCES},
      {"read open of another user's 0600 file",
       [&] { return bob->Open(alice_dir, "private", kReadOnly); }, EACCES},
      {"lookup in another user's 0700 directory", [&] { return bob->Lookup(closed, "x"); }, EACCES},
      {"readdir of another user's 0700 directory",
       [&] {
         pbrpc::ReaddirResponse response;
         return bob->Readdir(closed, 10, "", &response);
       },
       EACCES},
      {"unlink of another user's file in a sticky directory",
       [&] { return bob->Unlink(sticky, "alices"); }, EPERM},
      {"write access check on another user's 0644 file",
       [&] { return bob->Access(file, pbrpc::ACCESS_FLAGS_W_OK); }, EACCES},
      {"create-only xattr that exists",
       [&] {
         // Makes sure the attribute exists, so that the create-only write after it has something
         // to collide with. Its own result is not looked at; were it to fail, the second call
         // would not give EEXIST.
         fs_->SetXattr(file, "user.a", "1");
         return fs_->SetXattr(file, "user.a", "2", pbrpc::XATTR_FLAGS_CREATE);
       },
       EEXIST},
      {"replace-only xattr that does not exist",
       [&] { return fs_->SetXattr(file, "user.none", "2", pbrpc::XATTR_FLAGS_REPLACE); }, ENODATA},
      {"removal of a missing xattr", [&] { return fs_->RemoveXattr(file, "user.none"); }, ENODATA},
      {"xattr write by a user without write permission",
       [&] { return bob->SetXattr(file, "user.b", "1"); }, EACCES},
      // What succeeds must not be refused.
      {"root reads any file", [&] { return fs_->Open(alice_dir, "private", kReadOnly); }, 0},
      {"the owner truncates",
       [&] { return alice->SetAttr(private_file, pbrpc::SETATTR_SIZE, size_zero); }, 0},
      {"the owner removes in a sticky directory", [&] { return alice->Unlink(sticky, "alices"); },
       0},
      {"read access check on a 0644 file",
       [&] { return bob->Access(file, pbrpc::ACCESS_FLAGS_R_OK); }, 0},
      {"lookup of \".\"", [&] { return fs_->Lookup(empty, "."); }, 0},
  };
  for (const Case& c : cases) {
    // EXPECT and not ASSERT, so that one wrong answer does not hide the cases after it.
    EXPECT_EQ(c.call(), c.expected) << c.name;
  }
}

// A directory's link count is 2 (its name in the parent and its own ".") plus one for the ".." of
// each subdirectory; files in it do not count. A file's link count is the number of its names.
TEST_P(MetadataDoubleTest, CountsLinks) {
  const int64_t a = fs_->MakeDirectory(kRoot, "a");
  const int64_t b = fs_->MakeDirectory(kRoot, "b");
  const int64_t sub = fs_->MakeDirectory(a, "sub");
  EXPECT_EQ(Stat(kRoot).posix_attrs().nlinks(), 4);  // ".", "..", a and b
  EXPECT_EQ(Stat(a).posix_attrs().nlinks(), 3);
  EXPECT_EQ(Stat(sub).posix_attrs().nlinks(), 2);

  const int64_t file = fs_->Create(a, "f");
  // Both names lead to one file, so the count read through its id is 2 whichever directory is
  // asked.
  ASSERT_EQ(fs_->Link(file, b, "g"), 0);
  EXPECT_EQ(Stat(file).posix_attrs().nlinks(), 2);
  // Renaming a directory moves its ".." link to the new parent.
  ASSERT_EQ(fs_->Rename(a, "sub", b, "sub"), 0);
  // Back to 2 although "f" is still in the directory: only the loss of "sub" changed the count, 3
  // - 1, while b went from 2 to 3.
  EXPECT_EQ(Stat(a).posix_attrs().nlinks(), 2);
  EXPECT_EQ(Stat(b).posix_attrs().nlinks(), 3);
  // The count alone would not show a stale parent, so ".." is also resolved from inside the moved
  // directory.
  pbrpc::Stat dotdot;
  ASSERT_EQ(fs_->Lookup(sub, "..", &dotdot), 0);
  EXPECT_EQ(dotdot.file_id(), b);

  ASSERT_EQ(fs_->Unlink(a, "f"), 0);
  EXPECT_EQ(Stat(file).posix_attrs().nlinks(), 1);
  // The remaining name must still lead to the same id: removing "f" takes away a name, not the
  // file.
  pbrpc::Stat via_link;
  ASSERT_EQ(fs_->Lookup(b, "g", &via_link), 0);
  EXPECT_EQ(via_link.file_id(), file);
  ASSERT_EQ(fs_->Rmdir(b, "sub"), 0);
  // The removed subdirectory takes its ".." link with it; "g", still in b, adds nothing.
  EXPECT_EQ(Stat(b).posix_attrs().nlinks(), 2);
}

TEST_P(MetadataDoubleTest, UpdatesTimesOfChangedFilesAndDirectories) {
  const int64_t directory = fs_->MakeDirectory(kRoot, "d");
  const int64_t file = fs_->Create(directory, "f");
  // One change, the file or directory whose times it should touch, and whether mtime moves as well
  // as ctime. Changed content moves both (a directory's content is its entries); changed
  // attributes, names or links of a file move only ctime.
  struct Case {
    const char* name;
    std::function<int()> change;
    int64_t id;
    bool mtime;  // else only ctime
  };
  pbrpc::PosixAttributes mode;
  mode.set_mode(0600);
  pbrpc::PosixAttributes size;
  // The file is empty until then, so this "truncate" grows it from 0 to 10 bytes.
  size.set_size(10);
  // The cases build on each other: the first creates "g", the second renames it to "h" and the
  // last removes "h". The first also turns Create's result, an id or 0 for failure, into the 0 for
  // success that the loop expects.
  const Case cases[] = {
      {"create changes the directory", [&] { return fs_->Create(directory, "g") != 0 ? 0 : -1; },
       directory, true},
      {"rename changes the directory", [&] { return fs_->Rename(directory, "g", directory, "h"); },
       directory, true},
      {"rename changes the file's ctime",
       [&] { return fs_->Rename(directory, "f", directory, "f2"); }, file, false},
      {"chmod changes ctime", [&] { return fs_->SetAttr(file, pbrpc::SETATTR_MODE, mode); }, file,
       false},
      {"truncate changes mtime", [&] { return fs_->SetAttr(file, pbrpc::SETATTR_SIZE, size); },
       file, true},
      {"a new link changes ctime", [&] { return fs_->Link(file, kRoot, "l"); }, file, false},
      {"an xattr changes ctime", [&] { return fs_->SetXattr(file, "user.x", "y"); }, file, false},
      {"unlink changes the directory", [&] { return fs_->Unlink(directory, "h"); }, directory,
       true},
  };
  for (const Case& c : cases) {
    // Done again before each case, because the change before may have moved the times of the same
    // file or directory.
    AgeTimes(c.id);
    // Stops at the first failure, since later cases need the names that earlier ones leave behind.
    ASSERT_EQ(c.change(), 0) << c.name;
    const pbrpc::PosixAttributes after = Stat(c.id).posix_attrs();
    EXPECT_GT(after.ctime_s(), 1000) << c.name;
    if (c.mtime) {
      EXPECT_GT(after.mtime_s(), 1000) << c.name;
    } else {
      // Exactly 1000, so a change that wrongly moved mtime along with ctime is caught.
      EXPECT_EQ(after.mtime_s(), 1000) << c.name;
    }
  }
}

TEST_P(MetadataDoubleTest, RenameOverAFileReturnsTheReplacedFileId) {
  const int64_t source = fs_->Create(kRoot, "source");
  const int64_t target = fs_->Create(kRoot, "target");
  pbrpc::RenameResponse response;
  ASSERT_EQ(fs_->Rename(kRoot, "source", kRoot, "target", &response), 0);
  // The response tells two files apart: target_file_id is the one that lost its name, and stat
  // describes the one that now carries it.
  EXPECT_EQ(response.target_file_id(), target);
  EXPECT_EQ(response.stat().file_id(), source);
  pbrpc::Stat found;
  ASSERT_EQ(fs_->Lookup(kRoot, "target", &found), 0);
  // The name "target" now leads to the id that was created as "source"; a rename keeps the file's
  // id.
  EXPECT_EQ(found.file_id(), source);
  EXPECT_EQ(fs_->Lookup(kRoot, "source"), ENOENT);
  // The replaced file lost its last name but stays until it is forgotten.
  pbrpc::Stat replaced;
  // Asked by id, as no name leads to this file any more.
  ASSERT_EQ(fs_->GetAttr(target, &replaced), 0);
  EXPECT_EQ(replaced.posix_attrs().nlinks(), 0);

  // Without a target there is no target id; a rename onto another name of the same file changes
  // nothing.
  pbrpc::RenameResponse plain;
  // From here on "target" is the name of the file created as `source`, and "moved" is free, so
  // nothing is replaced.
  ASSERT_EQ(fs_->Rename(kRoot, "target", kRoot, "moved", &plain), 0);
  EXPECT_FALSE(plain.has_target_file_id());
  ASSERT_EQ(fs_->Link(source, kRoot, "alias"), 0);
  pbrpc::RenameResponse same;
  // POSIX has a rename between two links of one file succeed without doing anything. Removing the
  // old name would be the easy mistake: "moved" must still resolve, and the count stays at 2, for
  // "moved" and "alias".
  ASSERT_EQ(fs_->Rename(kRoot, "moved", kRoot, "alias", &same), 0);
  EXPECT_FALSE(same.has_target_file_id());
  EXPECT_EQ(fs_->Lookup(kRoot, "moved"), 0);
  EXPECT_EQ(Stat(source).posix_attrs().nlinks(), 2);
}

TEST_P(MetadataDoubleTest, ForgetRemovesFilesWithoutLinksOnly) {
  const int64_t kept = fs_->Create(kRoot, "kept");
  const int64_t gone = fs_->Create(kRoot, "gone");
  ASSERT_EQ(fs_->Unlink(kRoot, "gone"), 0);
  // One request names a file that still has a link and one that has none. It succeeds as a whole:
  // the linked file is passed over without an error, and only the other is removed.
  pbrpc::ForgetRequest request;
  request.add_file_or_directory_id(kept);
  request.add_file_or_directory_id(gone);
  pbrpc::ForgetResponse response;
  ASSERT_EQ(fs_->Call(&pbrpc::PosixFileService::forgetEntry, request, &response), 0);
  pbrpc::Stat stat;
  EXPECT_EQ(fs_->GetAttr(kept, &stat), 0);
  EXPECT_EQ(fs_->GetAttr(gone, &stat), ENOENT);
}

TEST_P(MetadataDoubleTest, ReaddirCursorsWalkTheWholeDirectory) {
  const int64_t directory = fs_->MakeDirectory(kRoot, "d");
  // The comparison is by order too: "." and ".." first, then the names f0 to f9, twelve entries in
  // all.
  std::vector<std::string> expected = {".", ".."};
  for (int i = 0; i < 10; ++i) {
    const std::string name = "f" + std::to_string(i);
    ASSERT_NE(fs_->Create(directory, name), 0);
    expected.push_back(name);
  }
  // Limits that split the twelve entries evenly, singly, in one exactly full chunk, and in one
  // chunk with room to spare.
  for (const uint32_t limit : {3u, 1u, 12u, 100u}) {
    int chunks = 0;
    EXPECT_THAT(ListAll(directory, limit, &chunks), ElementsAreArray(expected)) << limit;
    // The division rounds up: limit 3 gives (12 + 2) / 3 = 4 chunks and limit 100 gives 111 / 100
    // = 1. Limit 12 must give 1 as well, so a full last chunk already carries the empty cursor and
    // no empty chunk follows it.
    EXPECT_EQ(chunks, (expected.size() + limit - 1) / limit) << limit;
  }

  // Entries carry their stats; "." is the directory itself.
  pbrpc::ReaddirResponse first;
  ASSERT_EQ(fs_->Readdir(directory, 3, "", &first), 0);
  ASSERT_EQ(first.entries_size(), 3);
  EXPECT_EQ(first.entries(0).stbuf().file_id(), directory);
  // ".." carries the stat of the parent, here the volume's root.
  EXPECT_EQ(first.entries(1).stbuf().file_id(), kRoot);
  EXPECT_EQ(first.entries(2).stbuf().posix_attrs().mode() & S_IFMT, S_IFREG);

  // The name a cursor stands on may go between chunks: the listing goes on after it.
  pbrpc::ReaddirResponse second;
  ASSERT_EQ(fs_->Readdir(directory, 3, first.iteration_cursor(), &second), 0);
  // The chunks of three are ".", "..", "f0" and then "f1", "f2", "f3". The name removed is "f3",
  // the last one returned, so the third chunk has to begin with "f4" without skipping or repeating
  // an entry.
  ASSERT_EQ(fs_->Unlink(directory, second.entries(2).name()), 0);
  pbrpc::ReaddirResponse third;
  ASSERT_EQ(fs_->Readdir(directory, 3, second.iteration_cursor(), &third), 0);
  ASSERT_GT(third.entries_size(), 0);
  EXPECT_EQ(third.entries(0).name(), "f4");
}

TEST_P(MetadataDoubleTest, OpenCreatesTruncatesAndReportsLinks) {
  // Kept for the rest of the test: its stat gives the file's id, and its truncate epoch is the
  // value the later open is compared with.
  pbrpc::openResponse created;
  ASSERT_EQ(fs_->Open(kRoot, "f", kCreate | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, 0666, &created), 0);
  EXPECT_TRUE(created.file_was_created());
  EXPECT_EQ(created.parent_id(), kRoot);
  EXPECT_EQ(created.file_name(), "f");
  ASSERT_EQ(created.links_size(), 1);
  EXPECT_EQ(created.links(0).parent_id(), kRoot);
  EXPECT_EQ(created.stat().posix_attrs().mode(), S_IFREG | 0666);
  EXPECT_EQ(created.stat().posix_attrs().owner(), "root");

  pbrpc::PosixAttributes size;
  // Gives the file a size other than 0, so that the size of 0 after the truncating open proves
  // something.
  size.set_size(100);
  const int64_t id = created.stat().file_id();
  ASSERT_EQ(fs_->SetAttr(id, pbrpc::SETATTR_SIZE, size), 0);
  pbrpc::openResponse truncated;
  ASSERT_EQ(fs_->Open(kRoot, "f", kTruncate | kWriteOnly, 0, &truncated), 0);
  EXPECT_FALSE(truncated.file_was_created());
  EXPECT_EQ(truncated.stat().posix_attrs().size(), 0);
  // Truncating on open must raise the file's truncate epoch, not only set its size to 0.
  EXPECT_GT(truncated.truncate_epoch(), created.truncate_epoch());

  // An open by id names the file's directory and name as an open by name does.
  const int64_t directory = fs_->MakeDirectory(kRoot, "d");
  ASSERT_GT(directory, 0);
  const int64_t inner = fs_->Create(directory, "g");
  ASSERT_GT(inner, 0);
  pbrpc::CreateOrOpenRequest by_id;
  // Only the id and the flags are set, so the parent and name in the response have to be found
  // from the file itself.
  by_id.set_open_file_id(inner);
  by_id.set_flags(pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY);
  pbrpc::openResponse opened;
  ASSERT_EQ(fs_->Call(&pbrpc::PosixFileService::createOrOpen, by_id, &opened), 0);
  EXPECT_EQ(opened.parent_id(), directory);
  EXPECT_EQ(opened.file_name(), "g");

  // The umask applies to new entries; their owner and group are the caller's.
  auto alice = ClientAs("alice", {"staff", "users"});
  pbrpc::MkdirRequest mkdir;
  mkdir.set_parent_id(kRoot);
  mkdir.set_name("m");
  mkdir.set_mode(0777);
  // The umask clears the write bits of group and others: 0777 & ~022 = 0755.
  mkdir.set_umask(022);
  pbrpc::MkdirResponse made;
  ASSERT_EQ(alice->Call(&pbrpc::PosixFileService::mkdir, mkdir, &made), 0);
  EXPECT_EQ(made.stat().posix_attrs().mode(), S_IFDIR | 0755);
  EXPECT_EQ(made.stat().posix_attrs().owner(), "alice");
  // Of the caller's groups "staff" and "users", the first becomes the group of the new entry.
  EXPECT_EQ(made.stat().posix_attrs().group(), "staff");
}

TEST_P(MetadataDoubleTest, KeepsSymlinksSpecialFilesExtendedAttributesAndAcls) {
  // Nothing exists at this path. The target is kept as plain text and handed back unchanged, not
  // resolved or checked.
  ASSERT_EQ(fs_->Symlink(kRoot, "l", "../elsewhere"), 0);
  pbrpc::Stat link;
  ASSERT_EQ(fs_->Lookup(kRoot, "l", &link), 0);
  EXPECT_EQ(link.posix_attrs().mode() & S_IFMT, S_IFLNK);
  std::string target;
  ASSERT_EQ(fs_->Readlink(link.file_id(), &target), 0);
  EXPECT_EQ(target, "../elsewhere");

  pbrpc::CreateSpecialFileRequest fifo;
  fifo.set_parent_id(kRoot);
  fifo.set_name("p");
  // The file type travels in the mode next to the permission bits, and both must come back in the
  // stat.
  fifo.set_mode(S_IFIFO | 0640);
  pbrpc::CreateSpecialFileResponse special;
  ASSERT_EQ(fs_->Call(&pbrpc::PosixFileService::createSpecialFile, fifo, &special), 0);
  EXPECT_EQ(special.stat().posix_attrs().mode(), S_IFIFO | 0640);

  const int64_t file = fs_->Create(kRoot, "f");
  ASSERT_EQ(fs_->SetXattr(file, "user.b", "2"), 0);
  pbrpc::SetXattrsRequest several;
  several.set_file_or_directory_id(file);
  // "user.a" is new and would be accepted alone; "user.b" was set above and breaks the create-only
  // flag. The valid entry comes first, so a service that wrote entries as it checked them would
  // leave "user.a" behind.
  for (const char* name : {"user.a", "user.b"}) {
    auto* entry = several.add_key_value();
    entry->set_name(name);
    entry->set_value("new");
    entry->set_flags(pbrpc::XATTR_FLAGS_CREATE);
  }
  pbrpc::SetXattrResponse set;
  // user.b exists: nothing of the request is written.
  EXPECT_EQ(fs_->Call(&pbrpc::PosixFileService::setXattrs, several, &set), EEXIST);
  pbrpc::ListXattrRequest list;
  list.set_file_or_directory_id(file);
  pbrpc::ListXattrResponse listed;
  ASSERT_EQ(fs_->Call(&pbrpc::PosixFileService::listXattr, list, &listed), 0);
  // One attribute with its old value "2" shows both halves: "user.a" was not added and "user.b"
  // was not overwritten.
  ASSERT_EQ(listed.xattrs_size(), 1);
  EXPECT_EQ(listed.xattrs(0).name(), "user.b");
  EXPECT_EQ(listed.xattrs(0).value(), "2");
  pbrpc::GetXattrRequest get;
  get.set_file_or_directory_id(file);
  get.set_name("user.a");
  pbrpc::GetXattrResponse value;
  // Reading a missing attribute succeeds with the value unset, whereas removing one answers
  // ENODATA.
  ASSERT_EQ(fs_->Call(&pbrpc::PosixFileService::getXattr, get, &value), 0);
  EXPECT_FALSE(value.has_value()) << "a missing attribute has no value";
  ASSERT_EQ(fs_->RemoveXattr(file, "user.b"), 0);

  pbrpc::SetAclRequest set_acl;
  set_acl.set_file_or_directory_id(file);
  // Calling mutable_acl() marks the field as present though it holds no entries; that presence is
  // what has_acl() checks at the end.
  set_acl.mutable_acl();
  pbrpc::SetAclResponse acl_set;
  auto bob = ClientAs("bob", {"users"});
  // Changing an ACL is for the owner or root, as with chmod, so the refusal is EPERM and not
  // EACCES.
  EXPECT_EQ(bob->Call(&pbrpc::PosixFileService::setAcl, set_acl, &acl_set), EPERM);
  ASSERT_EQ(fs_->Call(&pbrpc::PosixFileService::setAcl, set_acl, &acl_set), 0);
  pbrpc::GetAclRequest get_acl;
  get_acl.set_file_or_directory_id(file);
  pbrpc::GetAclResponse acl;
  ASSERT_EQ(fs_->Call(&pbrpc::PosixFileService::getAcl, get_acl, &acl), 0);
  EXPECT_TRUE(acl.stat().has_acl());
}

TEST_P(MetadataDoubleTest, ACallWithoutCredentialsIsMadeByNobody) {
  ASSERT_NE(fs_->MakeDirectory(kRoot, "closed", 0755), 0);
  // As() is never called on this client, so its requests name no user.
  PosixClient anonymous(client_->factory(), uuid_);
  pbrpc::Stat stat;
  ASSERT_EQ(anonymous.Mkdir(kRoot, "open", 0777, &stat), 0);
  EXPECT_EQ(stat.posix_attrs().owner(), "nobody");
  // A name is a single path component: one with a slash is refused as invalid and not walked as a
  // path, although "closed" exists.
  EXPECT_EQ(anonymous.Mkdir(kRoot, "closed/x"), EINVAL);
  pbrpc::Stat closed;
  ASSERT_EQ(fs_->Lookup(kRoot, "closed", &closed), 0);
  // The same directory addressed properly by its id: root owns it with mode 0755, so "nobody" has
  // no write permission there.
  EXPECT_EQ(anonymous.Mkdir(closed.file_id(), "x"), EACCES);
}

TEST_P(MetadataDoubleTest, RequestsOfAnotherVolumeFindNothing) {
  PosixClient other(client_->factory(), uuid_);
  pbrpc::GetAttrRequest request;
  request.set_file_or_directory_id(kRoot);
  RpcControl control;
  pbrpc::GetAttrResponse response;
  // The request is filled in by hand and sent straight through service(), so that it carries a
  // different volume's uuid. The root's id is valid in this volume, which leaves the uuid as the
  // only thing wrong.
  request.set_volume_uuid("another-volume");
  other.service().getAttr(&control, &request, &response);
  // The error of the call surfaces in Wait(), not in the call to getAttr above.
  EXPECT_THROW(control.Wait(), PosixErrorException);
}

TEST_P(MetadataDoubleTest, RenewsCapabilitiesOfExistingFilesAndServesTheConfiguration) {
  const int64_t file = fs_->Create(kRoot, "f");
  const int64_t gone = fs_->Create(kRoot, "g");
  // Only unlinked: this test sends no forgetEntry for it, and the lost last name must be enough
  // for a renewal to be refused.
  ASSERT_EQ(fs_->Unlink(kRoot, "g"), 0);
  pbrpc::MRCService mrc(client_->factory()->CreateChannel({"volume:" + uuid_}).release());
  pbrpc::RenewMultipleCredentialsRequest request;
  // A global file id is the volume's uuid, a colon and the file's number. The three are an
  // existing file, a deleted one, and a text without that form.
  for (const std::string& id : {uuid_ + ":" + std::to_string(file),
                                uuid_ + ":" + std::to_string(gone), std::string("nonsense")}) {
    auto* capability = request.add_file_access_capability();
    capability->set_global_file_id(id);
    // One millisecond after the epoch, so any real renewal yields a later time. The capability is
    // signed last, once its id and expiry are filled in.
    capability->set_global_expiration_timestamp_ms(1);
    SignCapability(kDefaultCapabilityKey, capability);
  }
  pbrpc::RenewMultipleCredentialsResponse response;
  RpcControl control;
  mrc.renew_multiple_credentials(&control, &request, &response);
  // The call succeeds although two of its three entries cannot be renewed: errors are reported per
  // entry, and the answers stand in the order of the request.
  ASSERT_NO_THROW(control.Wait());
  ASSERT_EQ(response.renewed_credentials_size(), 3);
  EXPECT_FALSE(response.renewed_credentials(0).has_permanent_error());
  EXPECT_GT(
      response.renewed_credentials(0).file_access_capability().global_expiration_timestamp_ms(), 1);
  EXPECT_EQ(response.renewed_credentials(1).permanent_error(), pbrpc::DELETED_FILE);
  EXPECT_EQ(response.renewed_credentials(2).permanent_error(), pbrpc::INVALID_GLOBAL_FILE_ID);

  auto configuration = std::make_shared<pbrpc::VolumeConfiguration>();
  // Only the presence of this sub-message matters: it is the mark by which the response is
  // recognised as the configuration set here.
  configuration->mutable_security_configuration();
  // Set on the double directly, before it is asked for over the channel by the management client.
  cluster_.metadata(uuid_).SetConfiguration(configuration);
  mrc::MrcManagement management(client_->factory()->CreateChannel({"volume:" + uuid_}).release());
  mrc::GetEffectiveVolumeConfigurationRequest get;
  get.set_volume_uuid(uuid_);
  mrc::GetEffectiveVolumeConfigurationResponse effective;
  RpcControl get_control;
  management.getEffectiveVolumeConfiguration(&get_control, &get, &effective);
  ASSERT_NO_THROW(get_control.Wait());
  EXPECT_TRUE(effective.configuration().has_security_configuration());
}

// Runs every test of the fixture once per hosting. The returned text becomes part of the test's
// name, where GoogleTest allows only letters, digits and underscores, and it must differ between
// the hostings.
INSTANTIATE_TEST_SUITE_P(BothHostings, MetadataDoubleTest,
                         ::testing::Values(Hosting::kWire, Hosting::kInProcess),
                         [](const ::testing::TestParamInfo<Hosting>& info) {
                           return std::string(HostingName(info.param));
                         });

}  // namespace
}  // namespace norvane::testing
