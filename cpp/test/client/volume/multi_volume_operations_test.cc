// The multi-volume root of a client against the registry double of an in-process cluster: its
// listing with and without tenant directories, lookups into open and closed volumes, list passes
// that remove volumes, tenants and everything, the refusals, and the aggregated statfs.

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/volume/cached_directory_entries_chunk.h"
#include "client/volume/effective_volume_access.h"
#include "client/volume/multi_volume_operations.h"
#include "registry/DIRVOLUMES.client.h"
#include "registry/DIRVOLUMES.pb.h"
#include "test/client/log/logged_messages.h"
#include "test/client/volume/volume_tree_parts.h"

namespace norvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Drives the multi-volume root through the same object that callers get when they resolve the
// global root inode. AddVolume puts volumes into the registry double, and the first listing brings
// them into the root; ApplyList then hands the root a complete new list directly, without changing
// the registry. Tests that apply lists therefore list once beforehand. The keep_volumes_open
// constant decides whether a listing opens the volumes, and with that whether entries show
// placeholder attributes or those of the real volume roots. Statfs is checked by the calls and
// requests the registry node records.
constexpr uint32_t kRootRegistryInterface = dir::VolumeRegistry::kInterfaceId;
constexpr uint32_t kRootStatVolume = dir::VolumeRegistry::kStatVolumeProcId;

// Assigns the tenant name even when it is empty. The test for lists without tenant names builds
// its mapping by hand to leave the field unset, which the root treats differently.
dir::VolumeNameMapping ListedVolume(const std::string& uuid, const std::string& name,
                               const std::string& tenant_name) {
  dir::VolumeNameMapping mapping;
  mapping.set_uuid(uuid);
  mapping.set_name(name);
  mapping.set_tenant_name(tenant_name);
  return mapping;
}

// Matches a part of a message, so callers can leave out the wording around the text they look for.
bool RootLogged(const LoggedMessages& logged, const std::string& text) {
  for (const std::string& message : logged.Get()) {
    if (message.find(text) != std::string::npos) return true;
  }
  return false;
}

// Helpers that fetch the root anew for each call and hide the arguments the tests do not vary.
class MultiVolumeOperationsTest : public MultiVolumeClientFixture {
 protected:
  // Resolves the root inode and returns the object behind it as a raw pointer. The pointer stays
  // valid because root_keepalive_ shares ownership until a later call replaces it.
  MultiVolumeOperations* Root() {
    EffectiveVolumeAccess access;
    Client()->ResolveInode(kGlobalRootDirectoryId, false, false, &access);
    EXPECT_EQ(access.file_or_directory_id, kRootDirectoryId);
    // The cast proves that the root itself answers for this inode and not the operations of some
    // volume.
    auto* root = dynamic_cast<MultiVolumeOperations*>(access.inode_operations.get());
    EXPECT_NE(root, nullptr);
    root_keepalive_ = access.inode_operations;
    return root;
  }
  // A chunk is expected for any directory id, even an unknown one, for which it has no entries.
  // The caller owns the chunk; `names` may stay null when the map is not wanted.
  std::unique_ptr<CachedDirectoryEntriesChunk> ReadDir(int64_t directory,
                                                       std::map<std::string, std::string>* names =
                                                           nullptr) {
    std::unique_ptr<CachedDirectoryEntriesChunk> chunk;
    Root()->ReadDir(0, file_id_t(directory), false, true, true, false, "", 100, &chunk, names);
    EXPECT_NE(chunk, nullptr);
    return chunk;
  }
  // The listing of `directory` as name -> file id, in order.
  std::vector<std::pair<std::string, int64_t>> Listing(int64_t directory) {
    // A vector of pairs rather than a map, so that tests can check the order of the entries as
    // well.
    std::vector<std::pair<std::string, int64_t>> listing;
    std::unique_ptr<CachedDirectoryEntriesChunk> chunk = ReadDir(directory);
    for (const auto& [entry, validity] : chunk->entries) {
      listing.emplace_back(entry.name(), entry.stbuf().file_id());
    }
    return listing;
  }
  // The validities start at 0, so finding 10 shows that the lookup filled them in. For a missing
  // name the lookup throws before these checks, and the caller catches it.
  pbrpc::Stat LookupInRoot(int64_t parent, const std::string& name) {
    pbrpc::Stat stat;
    int attribute_validity = 0;
    int entry_validity = 0;
    Root()->Lookup(0, file_id_t(parent), name, &stat, &attribute_validity, &entry_validity);
    EXPECT_EQ(attribute_validity, 10);
    EXPECT_EQ(entry_validity, 10);
    return stat;
  }
  // The mappings are the complete list, not an addition: volumes missing from it leave the
  // listing. The table is keyed by UUID, so the last mapping wins if a UUID is given twice.
  void ApplyList(const std::vector<dir::VolumeNameMapping>& mappings) {
    VolumeMappingTable table;
    for (const dir::VolumeNameMapping& mapping : mappings) table[mapping.uuid()] = mapping;
    Root()->OnVolumeList(table);
  }

  // Kept past the client, as callers of the root may: the root must not reach into the gone
  // client when it goes.
  std::shared_ptr<InodeOperations> root_keepalive_;
};

TEST_F(MultiVolumeOperationsTest, RootListsTheVolumesWithTheInodesOfTheirRoots) {
  // With the constant at false neither the listing nor the attribute calls may open a volume,
  // which the open_volume_count() check below confirms.
  ScopedConstant keep_closed("keep_volumes_open", "false", "true");
  AddVolume(kSecondUuid, "beta");
  std::map<std::string, std::string> names;
  std::unique_ptr<CachedDirectoryEntriesChunk> chunk = ReadDir(1, &names);
  EXPECT_EQ(chunk->validity_time_ms, 10000);
  EXPECT_TRUE(chunk->continuation_name.empty());
  ASSERT_EQ(chunk->entries.size(), 4u);
  const int64_t vol_root = VolumeRootInode(kVolumeUuid);
  const int64_t beta_root = VolumeRootInode(kSecondUuid);
  // The names come sorted after the two dot entries: "beta" precedes "vol" although it was added
  // later. The root is its own parent, so ".." also carries id 1.
  EXPECT_THAT(Listing(1), ElementsAre(std::pair<std::string, int64_t>{".", 1},
                                      std::pair<std::string, int64_t>{"..", 1},
                                      std::pair<std::string, int64_t>{"beta", beta_root},
                                      std::pair<std::string, int64_t>{"vol", vol_root}));
  for (const auto& [entry, validity] : chunk->entries) {
    SCOPED_TRACE(entry.name());
    EXPECT_EQ(validity, 10000);
    // The dot entries describe the read-only virtual directory. A closed volume gets placeholder
    // attributes instead, mode 0777 and owner "nobody", because its own are not known until it is
    // opened.
    const bool volume = entry.name() != "." && entry.name() != "..";
    EXPECT_EQ(entry.stbuf().posix_attrs().mode(), volume ? 040777 : 040555);
    EXPECT_EQ(entry.stbuf().posix_attrs().owner(), volume ? "nobody" : "norvane");
    EXPECT_EQ(entry.stbuf().posix_attrs().group(), "nobody");
  }
  // The map receives the volumes but not the dot entries.
  EXPECT_THAT(names, UnorderedElementsAre(std::pair<const std::string, std::string>{"beta", ""},
                                          std::pair<const std::string, std::string>{"vol", ""}));
  // Each volume has its own partition, past the root's partition 0.
  EXPECT_NE(vol_root, beta_root);
  EXPECT_FALSE(Client()->address_translator()->IsSameNamespace(kGlobalRootDirectoryId,
                                                               global_ino_t(vol_root)));
  EXPECT_EQ(Client()->open_volume_count(), 0u);

  pbrpc::Stat stat;
  int attribute_validity = 0;
  int entry_validity = 0;
  Root()->GetAttr(0, kRootDirectoryId, &stat, &attribute_validity, &entry_validity);
  EXPECT_EQ(stat.file_id(), 1);
  EXPECT_EQ(stat.posix_attrs().mode(), 040555);
  EXPECT_EQ(stat.posix_attrs().nlinks(), 1);
  EXPECT_EQ(stat.posix_attrs().owner(), "norvane");
  EXPECT_EQ(stat.posix_attrs().group(), "nobody");
  EXPECT_EQ(attribute_validity, 10);
  EXPECT_EQ(entry_validity, 10);
  EXPECT_EQ(Root()->GetVolumeUuid(), "::MULTI-VOLUME::");

  // The form for roots that adapters answer themselves carries the time.
  pbrpc::Stat now;
  MakeReadOnlyVirtualDirectoryStatNow(&now);
  EXPECT_EQ(now.file_id(), 1);
  EXPECT_EQ(now.posix_attrs().mode(), 040555);
  // The time comes from the fake clock, which still stands at kStartMs, and is cut from
  // milliseconds to seconds.
  EXPECT_EQ(now.posix_attrs().mtime_s(), kStartMs / 1000);
  EXPECT_EQ(now.posix_attrs().ctime_s(), kStartMs / 1000);
}

TEST_F(MultiVolumeOperationsTest, LookupAnswersAClosedVolumeWithoutOpeningItAndAnOpenOneItself) {
  ScopedConstant keep_closed("keep_volumes_open", "false", "true");
  pbrpc::Stat closed = LookupInRoot(1, "vol");
  const int64_t vol_root = VolumeRootInode(kVolumeUuid);
  EXPECT_EQ(closed.file_id(), vol_root);
  EXPECT_EQ(closed.posix_attrs().mode(), 040777);
  EXPECT_EQ(closed.posix_attrs().owner(), "nobody");
  EXPECT_EQ(Client()->open_volume_count(), 0u);

  std::string tenant;
  // Opens the volume. From here on the same lookup is answered with the attributes of the volume's
  // own root directory.
  ASSERT_NE(Client()->GetVolume(kVolumeUuid, false, true, 0, &tenant, nullptr), nullptr);
  pbrpc::Stat open = LookupInRoot(1, "vol");
  // The inode number must not change when the volume opens, or callers that looked it up earlier
  // would hold a number that no longer matches.
  EXPECT_EQ(open.file_id(), vol_root);
  EXPECT_EQ(open.posix_attrs().mode(), 040750);
  EXPECT_THAT(open.posix_attrs().owner(), ::testing::StartsWith("owner-"));

  // The dot names appear in listings but cannot be looked up. The message joins parent id and
  // name, as in "No such volume path 1:nope".
  for (const char* name : {"nope", ".", ".."}) {
    try {
      LookupInRoot(1, name);
      ADD_FAILURE() << name;
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), ENOENT);
      EXPECT_EQ(std::string(e.what()), std::string("No such volume path 1:") + name);
    }
  }
}

TEST_F(MultiVolumeOperationsTest, KeepVolumesOpenOpensListedVolumesAndShowsTheirOwnRoots) {
  AddVolume(kSecondUuid, "beta");
  // keep_volumes_open is not overridden here, so this one listing opens both volumes.
  std::unique_ptr<CachedDirectoryEntriesChunk> chunk = ReadDir(1);
  EXPECT_EQ(Client()->open_volume_count(), 2u);
  ASSERT_EQ(chunk->entries.size(), 4u);
  // Positions 0 and 1 are "." and "..", so the first volume by name is at 2.
  const pbrpc::DirectoryEntry& beta = chunk->entries[2].first;
  EXPECT_EQ(beta.name(), "beta");
  EXPECT_EQ(beta.stbuf().posix_attrs().mode(), 040750);
  EXPECT_EQ(beta.stbuf().file_id(), VolumeRootInode(kSecondUuid));
  EXPECT_EQ(LookupInRoot(1, "beta").file_id(), beta.stbuf().file_id());
}

TEST_F(MultiVolumeOperationsTest, TenantHierarchyListsTenantDirectoriesWithIdsFromTwo) {
  // Set before the first call that reaches the root, so the list is sorted into tenant directories
  // from the start.
  FeatureFlag::ApplyFeature("tenant_hierarchy");
  ScopedConstant keep_closed("keep_volumes_open", "false", "true");
  AddVolume(kSecondUuid, "a", "t1");
  AddVolume(kThirdUuid, "b", "t2");
  LoggedMessages logged;
  // "vol" has an empty tenant name: its path has an empty component and stays out.
  const std::vector<std::pair<std::string, int64_t>> root = Listing(1);
  ASSERT_EQ(root.size(), 4u);
  EXPECT_EQ(root[2].first, "t1");
  EXPECT_EQ(root[3].first, "t2");
  // 1 is the root's own id, so tenant ids begin at 2. Which tenant gets 2 and which 3 is left
  // open, and the later checks use the ids found here.
  EXPECT_THAT((std::vector<int64_t>{root[2].second, root[3].second}),
              UnorderedElementsAre(2, 3));
  EXPECT_TRUE(RootLogged(logged, "Volume " + std::string(kVolumeUuid) +
                              " is not listed in the multi-volume root"));

  const int64_t t1 = root[2].second;
  // ".." carries the tenant directory's own id, not the root's 1.
  EXPECT_THAT(Listing(t1), ElementsAre(std::pair<std::string, int64_t>{".", t1},
                                       std::pair<std::string, int64_t>{"..", t1},
                                       std::pair<std::string, int64_t>{"a", VolumeRootInode(
                                                                                kSecondUuid)}));
  pbrpc::Stat tenant = LookupInRoot(1, "t1");
  EXPECT_EQ(tenant.file_id(), t1);
  // A tenant is a virtual directory like the root, so it shows 0555 and not the 0777 of a closed
  // volume.
  EXPECT_EQ(tenant.posix_attrs().mode(), 040555);
  pbrpc::Stat stat;
  int attribute_validity = 0;
  int entry_validity = 0;
  Root()->GetAttr(0, file_id_t(t1), &stat, &attribute_validity, &entry_validity);
  EXPECT_EQ(stat.file_id(), t1);

  // A tenant that leaves and comes back gets a new id; its volume keeps its inode number.
  ApplyList({ListedVolume(kThirdUuid, "b", "t2")});
  // "a" was the only volume of "t1", so the tenant directory goes with it, while "t2" keeps its
  // id.
  EXPECT_THAT(Listing(1), ElementsAre(::testing::Pair(".", 1), ::testing::Pair("..", 1),
                                      ::testing::Pair("t2", root[3].second)));
  ApplyList({ListedVolume(kSecondUuid, "a", "t1"), ListedVolume(kThirdUuid, "b", "t2")});
  const std::vector<std::pair<std::string, int64_t>> again = Listing(1);
  ASSERT_EQ(again.size(), 4u);
  // Ids are not reused: 2 and 3 went to the first two tenants, so the returning "t1" gets 4,
  // whichever of them it had before.
  EXPECT_EQ(again[2].second, 4);
  EXPECT_EQ(again[3].second, root[3].second);
  EXPECT_THAT(Listing(4), ::testing::Contains(::testing::Pair("a", VolumeRootInode(kSecondUuid))));
}

TEST_F(MultiVolumeOperationsTest, AListWithoutTenantNamesEndsThePassAndRemovesNothing) {
  FeatureFlag::ApplyFeature("tenant_hierarchy");
  ScopedConstant keep_closed("keep_volumes_open", "false", "true");
  AddVolume(kSecondUuid, "a", "t1");
  // ".", ".." and "t1"; "vol" has no tenant and is left out.
  ASSERT_EQ(Listing(1).size(), 3u);
  LoggedMessages logged;
  // tenant_name stays unset, unlike in ListedVolume(), which would assign an empty one.
  dir::VolumeNameMapping untagged;
  untagged.set_uuid(kThirdUuid);
  untagged.set_name("b");
  ApplyList({untagged});
  EXPECT_TRUE(RootLogged(logged, "VolumeList received from registry does not contain a proper tenant "
                              "name. Please update the registry to the latest 2.0 release!"));
  // The list did not contain the volume of "t1", which would normally remove the tenant. It is
  // still there with its id 2, so the pass ended before the removal step.
  EXPECT_THAT(Listing(1), ::testing::Contains(::testing::Pair("t1", 2)));
}

TEST_F(MultiVolumeOperationsTest, AVolumeThatLeavesTheListKeepsItsPartitionAndItsStatfsShare) {
  ScopedConstant keep_closed("keep_volumes_open", "false", "true");
  AddVolume(kSecondUuid, "beta");
  // Brings both volumes into the root first, so that the next list has something to remove.
  ASSERT_EQ(Listing(1).size(), 4u);
  const int64_t beta_root = VolumeRootInode(kSecondUuid);

  ApplyList({ListedVolume(kVolumeUuid, "vol", "")});
  EXPECT_THAT(Listing(1), ElementsAre(::testing::Pair(".", 1), ::testing::Pair("..", 1),
                                      ::testing::Pair("vol", VolumeRootInode(kVolumeUuid))));
  // The partition outlives the listing entry, so inode numbers already given out for "beta" still
  // decode.
  EXPECT_EQ(VolumeRootInode(kSecondUuid), beta_root);
  Root()->StatFS();
  const std::vector<RecordedRequest> requests = cluster_->registry_node().requests();
  dir::StatVolumeRequest asked;
  // Parsing replaces the previous content, so after the loop `asked` holds the last statfs
  // request, the one sent by the call above.
  for (const RecordedRequest& request : requests) {
    if (request.interface_id == kRootRegistryInterface && request.proc_id == kRootStatVolume) {
      ASSERT_TRUE(asked.ParseFromString(request.message));
    }
  }
  // "beta" is no longer listed, yet its UUID is still sent, so its blocks remain part of the sum.
  EXPECT_THAT(asked.volume_uuid(), UnorderedElementsAre(kVolumeUuid, kSecondUuid));

  // No volumes at all: the root directory itself is gone.
  ApplyList({});
  pbrpc::Stat stat;
  int attribute_validity = 0;
  int entry_validity = 0;
  try {
    // Attributes of the vanished root fail with ENOENT, whereas a listing of it succeeds and is
    // empty, without even the dot entries.
    Root()->GetAttr(0, kRootDirectoryId, &stat, &attribute_validity, &entry_validity);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), ENOENT);
    EXPECT_EQ(std::string(e.what()), "No such multi-volume directory 1");
  }
  std::unique_ptr<CachedDirectoryEntriesChunk> chunk = ReadDir(1);
  EXPECT_TRUE(chunk->entries.empty());
  EXPECT_EQ(chunk->validity_time_ms, 10000);
  // An id that was never given to a directory is answered in the same way.
  EXPECT_TRUE(ReadDir(77)->entries.empty());
}

TEST_F(MultiVolumeOperationsTest, NamesTheListingCannotPresentStayOut) {
  ScopedConstant keep_closed("keep_volumes_open", "false", "true");
  ASSERT_EQ(Listing(1).size(), 3u);
  LoggedMessages logged;
  // ".." would clash with the parent entry and an empty name cannot form a path. Both are skipped
  // one by one, so "vol" from the same list stays visible.
  ApplyList({ListedVolume(kVolumeUuid, "vol", ""), ListedVolume(kSecondUuid, "..", ""),
             ListedVolume(kThirdUuid, "", "")});
  EXPECT_THAT(Listing(1), ElementsAre(::testing::Pair(".", 1), ::testing::Pair("..", 1),
                                      ::testing::Pair("vol", VolumeRootInode(kVolumeUuid))));
  // The log names the UUID, since the names themselves would not identify these volumes.
  EXPECT_TRUE(RootLogged(logged, "Volume " + std::string(kSecondUuid) + " is not listed"));
  EXPECT_TRUE(RootLogged(logged, "Volume " + std::string(kThirdUuid) + " is not listed"));
}

TEST_F(MultiVolumeOperationsTest, EverythingThatWouldChangeTheRootIsRefused) {
  // Loads the volumes, so that the first case finds "vol" as an existing name.
  ASSERT_EQ(Listing(1).size(), 3u);
  pbrpc::Stat stat;
  // One refused call with the errno and exact message it must raise; `what` labels the case in a
  // failure.
  struct Case {
    const char* what;
    std::function<void()> call;
    int error;
    const char* message;
  };
  // An existing name takes precedence: mkdir of "vol" gives EEXIST, and other names give EPERM
  // even below a missing directory. The attribute reads answer ENODATA, which callers understand
  // as an attribute that is not set rather than as a failed operation.
  const std::vector<Case> cases = {
      {"mkdir of a volume", [&] { Root()->MakeDirectory(0, kRootDirectoryId, "vol", 0755, 0, &stat); },
       EEXIST, "Volume exists"},
      {"mkdir of a new name",
       [&] { Root()->MakeDirectory(0, kRootDirectoryId, "new", 0755, 0, &stat); }, EPERM,
       "mkdir not allowed on multi-volume root"},
      {"mkdir in a missing directory",
       [&] { Root()->MakeDirectory(0, file_id_t(99), "x", 0755, 0, &stat); }, EPERM,
       "mkdir not allowed on multi-volume root"},
      {"setattr", [&] { Root()->SetAttr(0, kRootDirectoryId, stat, 1, false, nullptr); }, EPERM,
       "Operation is not available in multi-volume root"},
      {"create or open",
       [&] { Root()->CreateOrOpen(pbrpc::CreateOrOpenRequest(), pbrpc::UserCredentials()); },
       EPERM, "Operation is not available in multi-volume root"},
      {"getxattr",
       [&] {
         std::string value;
         Root()->GetXAttr(0, kRootDirectoryId, "user.a", &value);
       },
       ENODATA, "Operation is not available in multi-volume root"},
      {"getxattr size",
       [&] {
         int size = 0;
         Root()->GetXAttrSize(0, kRootDirectoryId, "user.a", &size);
       },
       ENODATA, "Operation is not available in multi-volume root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.GetErrno(), c.error);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Access checks are not refused: this returns without an exception even for mode 2.
  Root()->Access(0, kRootDirectoryId, 2);
  EXPECT_FALSE(Root()->HasOperationsInFlight());
}

TEST_F(MultiVolumeOperationsTest, StatfsSumsAllVolumesAndIsKeptForItsLifetime) {
  AddVolume(kSecondUuid, "beta", "", 10, 10);
  // Uses the UUID and name the volume already has, so this sets its figures and adds no entry; the
  // listing still has 4.
  AddVolume(kVolumeUuid, "vol", "", 100, 40);
  ScopedConstant keep_closed("keep_volumes_open", "false", "true");
  ASSERT_EQ(Listing(1).size(), 4u);

  // The registry may have been asked before, so calls are counted from here.
  const int calls = cluster_->registry_node().CallCount(kRootRegistryInterface, kRootStatVolume);
  const dir::StatVolumeResponse_StatRecord record = Root()->StatFS();
  EXPECT_EQ(record.bsize(), 4096);
  EXPECT_EQ(record.bavail(), 50);             // (40 + 10) blocks available
  // "vol" uses 100 - 40 = 60 blocks and "beta" 10 - 10 = 0. With the 50 available that makes 110.
  EXPECT_EQ(record.blocks(), 50 + 60);        // available plus the 60 used blocks
  EXPECT_EQ(record.inodes(), 0);
  EXPECT_EQ(cluster_->registry_node().CallCount(kRootRegistryInterface, kRootStatVolume), calls + 1);

  SetFakeTimeMs(kStartMs + 29000);
  // After 29 s the kept record is returned and the registry is not asked. Messages have no
  // equality operator, so the serialized forms are compared.
  EXPECT_EQ(Root()->StatFS().SerializeAsString(), record.SerializeAsString());
  EXPECT_EQ(cluster_->registry_node().CallCount(kRootRegistryInterface, kRootStatVolume), calls + 1);
  // The lifetime ends at exactly 30000 ms: at that moment the record is already too old and the
  // registry is asked again.
  SetFakeTimeMs(kStartMs + 30000);
  Root()->StatFS();
  EXPECT_EQ(cluster_->registry_node().CallCount(kRootRegistryInterface, kRootStatVolume), calls + 2);
}

TEST_F(MultiVolumeOperationsTest, WithoutHierarchicalVolumesThereIsNoRoot) {
  FeatureFlag::DisableFeature("hierarchical_volumes");
  EffectiveVolumeAccess access;
  // Two outcomes are accepted: ResolveInode throws ESTALE, or it returns and leaves the access
  // empty. The check after the block covers both.
  try {
    Client()->ResolveInode(kGlobalRootDirectoryId, false, false, &access);
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.GetErrno(), ESTALE);
  }
  EXPECT_EQ(access.inode_operations, nullptr);
}

// Inherits the helpers unchanged and differs in the hosting alone.
class MultiVolumeOperationsWireTest : public MultiVolumeOperationsTest {
 protected:
  Hosting hosting() const override { return Hosting::kWire; }
};

TEST_F(MultiVolumeOperationsWireTest, TheRootIsListedOpenedAndSummedOverTheWire) {
  AddVolume(kSecondUuid, "beta");
  // One listing at the default of keep_volumes_open again opens both volumes, this time over the
  // wire.
  std::unique_ptr<CachedDirectoryEntriesChunk> chunk = ReadDir(1);
  ASSERT_EQ(chunk->entries.size(), 4u);
  EXPECT_EQ(Client()->open_volume_count(), 2u);
  EXPECT_EQ(chunk->entries[3].first.name(), "vol");
  EXPECT_EQ(chunk->entries[3].first.stbuf().file_id(), VolumeRootInode(kVolumeUuid));
  EXPECT_EQ(LookupInRoot(1, "beta").file_id(), VolumeRootInode(kSecondUuid));
  const dir::StatVolumeResponse_StatRecord record = Root()->StatFS();
  EXPECT_EQ(record.bsize(), 4096);
  // Total blocks are available plus used ones, so this holds once the volumes report any used
  // block; exact figures are left to the statfs test above.
  EXPECT_GT(record.blocks(), record.bavail());
}

}  // namespace
}  // namespace norvane::testing
