/*
 * Answers metadata requests on a virtual directory tree whose leaves are volumes. OnVolumeList
 * writes the tree in passes: clear the marks, enter every listed path, sweep what stayed unmarked.
 * Lookup and ReadDir first ask the list to refresh, then read the tree under the shared lock and
 * overlay a volume's own root attributes where its operations can be had. Tree entries hold only a
 * volume's UUID, and its global inode number sits in a table that is never pruned, so renaming or
 * relisting a volume keeps its number. StatFS works from the same volumes but keeps its answer
 * under a mutex of its own.
 */
#include "client/volume/multi_volume_operations.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "client/base/clock.h"
#include "client/base/exceptions.h"
#include "client/base/global_constant.h"
#include "client/base/string.h"
#include "client/log/logging.h"
#include "client/metrics/metric.h"
#include "client/oft/open_file_table_status_page.h"
#include "client/options/options.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/util/feature_flag.h"
#include "client/volume/cached_directory_entries_chunk.h"
#include "client/volume/client_implementation.h"
#include "client/volume/multi_volume_address_translator.h"
#include "client/volume/subscriptions/client_constants.h"
#include "client/volume/tenant_volumes.h"
#include "client/volume/volume_stats.h"
#include "registry/DIRVOLUMES.client.h"

namespace norvane {

GlobalConstant<bool> keepVolumesOpen("keep_volumes_open", true,
                                     "Open volumes instantly and keep them open");

namespace {

constexpr int32_t kDirectoryMode = 040000;

// Leaves the file id and the times unset; a caller that needs them sets them afterwards. The mode
// joins type and permission bits, for example 040000 | 0555 = 040555.
void FillVirtualDirectoryStat(pbrpc::Stat* stat, int32_t permissions, const char* owner) {
  pbrpc::PosixAttributes* attributes = stat->mutable_posix_attrs();
  attributes->set_mode(kDirectoryMode | permissions);
  attributes->set_nlinks(1);
  attributes->set_owner(owner);
  attributes->set_group("nobody");
}

// The [[noreturn]] attribute is what lets refused operations with a return type end in this call
// without a return statement.
[[noreturn]] void Refuse(int error_number) {
  throw PosixErrorException(MultiVolumeOperations::kRefusalMessage, error_number);
}

// A path component that a listing can present: not empty, not "." and not "..".
bool IsPresentableName(const std::string& component) {
  return !component.empty() && component != "." && component != "..";
}

}  // namespace

void MakeReadOnlyVirtualDirectoryStat(pbrpc::Stat* stat) {
  FillVirtualDirectoryStat(stat, 0555, "norvane");
}

void MakeWritableVirtualDirectoryStat(pbrpc::Stat* stat) {
  FillVirtualDirectoryStat(stat, 0777, "nobody");
}

void MakeReadOnlyVirtualDirectoryStatNow(pbrpc::Stat* stat) {
  MakeReadOnlyVirtualDirectoryStat(stat);
  stat->set_file_id(kRootDirectoryId.get());
  const int64_t now_s = GetClock()->GetSystemCoarseTimeS();
  stat->mutable_posix_attrs()->set_ctime_s(now_s);
  stat->mutable_posix_attrs()->set_mtime_s(now_s);
}

// Building the list does not fill the tree, which stays empty until SubscribeToVolumeList
// registers the callback.
MultiVolumeOperations::MultiVolumeOperations(const Options& options,
                                             dir::VolumeRegistry* registry,
                                             MultiVolumeAddressTranslator* address_translator,
                                             ClientImplementation* client,
                                             std::string partition_name)
    : no_volume_list_(options.no_volume_list_),
      registry_(registry),
      address_translator_(address_translator),
      client_(client),
      partition_name_(std::move(partition_name)),
      volume_list_(std::make_unique<VolumeListSubscription>(
          client->client_uuid(), client->tenant_domain(), registry, false)) {}

// The list must be gone before the members its callback uses. After an earlier StopVolumeList this
// finds null and does nothing.
MultiVolumeOperations::~MultiVolumeOperations() {
  StopVolumeList();
}

void MultiVolumeOperations::SubscribeToVolumeList() {
  MutexLock lock(&volume_list_mutex_);
  if (volume_list_ == nullptr) return;
  // The callback runs at once, with `volume_list_mutex_` held, and takes `lock_`. This fixes the
  // lock order: code holding `lock_` must never ask for `volume_list_mutex_`. The captured `this`
  // is valid as long as the list is destroyed before the root.
  volume_list_->RegisterCallback(
      [this](const VolumeMappingTable& mappings) { OnVolumeList(mappings); });
  volume_list_->SubscribeIfStreaming();
}

void MultiVolumeOperations::StopVolumeList() {
  std::unique_ptr<VolumeListSubscription> stopped;
  {
    MutexLock lock(&volume_list_mutex_);
    // From here the other list methods find null and skip their work, while lookups go on serving
    // the last tree.
    stopped = std::move(volume_list_);
  }
  // Waits for a running list update, which takes lock_: never under volume_list_mutex_.
  stopped.reset();
}

void MultiVolumeOperations::OnVolumeList(const VolumeMappingTable& mappings) {
  // Read once, so that a flag changed during the pass cannot mix paths with and without a tenant
  // in one tree.
  const bool tenant_hierarchy = features::tenant_hierarchy.IsEnabled();
  WriterMutexLock lock(&lock_);
  ClearSeenMarksUnmutexed();
  for (const auto& [key, mapping] : mappings) {
    if (tenant_hierarchy && !mapping.has_tenant_name()) {
      LOG(ERROR) << "VolumeList received from registry does not contain a proper tenant name. "
                    "Please update the registry to the latest 2.0 release!";
      // Returning before the sweep is what keeps the old entries: the marks are incomplete here,
      // and a sweep would remove volumes merely not reached yet. Volumes entered earlier in this
      // pass stay, and the next pass starts by clearing the marks.
      return;
    }
    // Tenant "acme" with volume "logs" gives "acme/logs", so directory "acme" holds volume "logs".
    // A slash inside a volume name splits in the same way: "a/b" without tenants becomes directory
    // "a" with volume "b".
    const std::string path =
        tenant_hierarchy ? mapping.tenant_name() + "/" + mapping.name() : mapping.name();
    EstablishPathUnmutexed(path, mapping.uuid());
  }
  // Must follow the last EstablishPathUnmutexed call. With an empty list nothing is marked, so the
  // sweep empties the whole tree.
  SweepUnseenUnmutexed();
}

void MultiVolumeOperations::EstablishPathUnmutexed(const std::string& path,
                                                   const std::string& volume_uuid) {
  const std::vector<std::string> components = SplitString(path, "/", false);
  if (components.empty()) {
    LOG(WARNING) << "Volume " << volume_uuid
                 << " is not listed in the multi-volume root: it has an empty name";
    return;
  }
  // All components are checked before anything is changed, so a rejected path leaves neither a
  // partition taken nor half a branch in the tree.
  for (const std::string& component : components) {
    // A name the listing cannot present would shadow or hide entries: such a volume stays out
    // of the tree (it is still reachable by its UUID).
    if (!IsPresentableName(component)) {
      LOG(WARNING) << "Volume " << volume_uuid << " is not listed in the multi-volume root: its "
                   << "path '" << path << "' has an empty, '.' or '..' component";
      return;
    }
  }
  // A volume seen before skips this block even if it was swept from the tree in between, and so
  // returns with its old inode number.
  if (!volumes_by_uuid_.contains(volume_uuid)) {
    // Each volume gets its partition by UUID, once for the life of the root.
    try {
      // The UUID is registered in the place of the name, so a rename of the volume does not touch
      // the mapping. When no partition is free this throws before the tables and the tree are
      // changed, and the other volumes of the pass are still entered.
      address_translator_->UpdateVolumeMapping(volume_uuid, "", 0);
      pbrpc::DirectoryEntry entry;
      entry.set_name(volume_uuid);
      MakeWritableVirtualDirectoryStat(entry.mutable_stbuf());
      // The global number of the volume's root: with a partition size of 1000, nothing reserved
      // and partition 3, local id 1 becomes 3001.
      entry.mutable_stbuf()->set_file_id(
          address_translator_->GetGlobalAddress(volume_uuid, 0, kRootDirectoryId).get());
      // Done before any tree entry gets this UUID, and nothing erases from this table. The
      // readers' at() calls rely on both.
      volumes_by_uuid_.emplace(volume_uuid, std::move(entry));
      volume_order_.push_back(volume_uuid);
    } catch (const PosixErrorException& e) {
      LOG(ERROR) << "Volume " << volume_uuid << " is not listed in the multi-volume root: "
                 << e.what();
      return;
    }
  }

  // The root directory exists only while it has children: it is made here for the first volume,
  // and a sweep that empties it removes it. Until then its id 1 answers ENOENT in GetAttr.
  if (!volume_tree_.contains(kRootDirectoryId.get())) {
    volume_tree_[kRootDirectoryId.get()].id = kRootDirectoryId.get();
  }
  int64_t directory_id = kRootDirectoryId.get();
  // Walks down from the root, marking each entry on the way. For "acme/logs" in an empty tree,
  // step 0 creates "acme" with id 2 and moves into it, and step 1 makes "logs" a volume entry
  // there.
  for (size_t i = 0; i < components.size(); ++i) {
    const std::string& component = components[i];
    // This reference stays valid when a directory is added to `volume_tree_` below: a rehash of an
    // unordered_map does not move its elements.
    VolumeTreeEntry& child = volume_tree_[directory_id].children[component];
    if (!child.entry.has_name()) child.entry.set_name(component);
    child.seen = true;
    if (i + 1 < components.size()) {
      // A tenant directory. A volume entry of the same name becomes the directory: the list is
      // the registry's, the last pass wins.
      if (!child.entry.has_stbuf()) {
        // Reached only for a new entry or one that held a volume, since volume entries carry no
        // stat. A tenant already in the tree therefore keeps its id from pass to pass.
        const int64_t id = AllocateDirectoryIdUnmutexed();
        // An empty UUID is how readers tell a directory from a volume; left set, the entry would
        // still be served as the volume.
        child.volume_uuid.clear();
        child.entry.set_name(component);
        MakeReadOnlyVirtualDirectoryStat(child.entry.mutable_stbuf());
        child.entry.mutable_stbuf()->set_file_id(id);
        volume_tree_[id].id = id;
      }
      directory_id = child.entry.stbuf().file_id();
    } else {
      // A tenant directory of the same name is replaced by the volume; its own directory goes
      // with the next sweep.
      child.volume_uuid = volume_uuid;
      // Dropping the stat also lets a later pass turn the entry back into a directory, which then
      // gets a fresh id. Readers need nothing from here: they take the name from the map key and
      // the attributes from `volumes_by_uuid_`.
      child.entry.Clear();
    }
  }
}

void MultiVolumeOperations::ClearSeenMarksUnmutexed() {
  for (auto& [id, directory] : volume_tree_) {
    for (auto& [name, child] : directory.children) child.seen = false;
  }
}

// The order matters: unmarked children go first, so that only surviving entries count as
// references when directories are dropped.
void MultiVolumeOperations::SweepUnseenUnmutexed() {
  for (auto& [id, directory] : volume_tree_) {
    std::erase_if(directory.children, [](const auto& item) { return !item.second.seen; });
  }
  // A directory that no child names any more (a tenant whose entry became a volume) goes too.
  std::unordered_map<int64_t, bool> referenced;
  for (const auto& [id, directory] : volume_tree_) {
    for (const auto& [name, child] : directory.children) {
      if (child.volume_uuid.empty() && child.entry.has_stbuf()) {
        referenced[child.entry.stbuf().file_id()] = true;
      }
    }
  }
  // No child names the root, so it is exempt from the reference test, though not from the test for
  // emptiness. If tenant 2 loses its last volume, its entry in the root was not marked either, and
  // entry and directory go in the same sweep.
  std::erase_if(volume_tree_, [&referenced](const auto& item) {
    return item.second.children.empty() ||
           (item.first != kRootDirectoryId.get() && !referenced.contains(item.first));
  });
}

int64_t MultiVolumeOperations::AllocateDirectoryIdUnmutexed() {
  // Ids only grow, so an id kept by a caller after its tenant was removed cannot come to mean
  // another tenant.
  return next_directory_id_++;
}

bool MultiVolumeOperations::IsVolumeListExpired() {
  if (no_volume_list_) return false;
  MutexLock lock(&volume_list_mutex_);
  return volume_list_ != nullptr && volume_list_->IsCacheExpired();
}

void MultiVolumeOperations::InvalidateVolumeList() {
  MutexLock lock(&volume_list_mutex_);
  if (volume_list_ != nullptr) volume_list_->InvalidateCache();
}

// Call without `lock_`: a refresh can deliver a new list, whose callback takes `lock_`
// exclusively. The mutex is released on return, before the caller locks the tree.
void MultiVolumeOperations::MaybeRefreshVolumeList() {
  if (no_volume_list_) return;
  MutexLock lock(&volume_list_mutex_);
  if (volume_list_ != nullptr) volume_list_->MaybeRefreshCache();
}

std::string MultiVolumeOperations::GetVolumeUuid() {
  return partition_name_;
}

void MultiVolumeOperations::SetAttr(int64_t, file_id_t, const pbrpc::Stat&, uint32_t, bool,
                                    int*) {
  Refuse(EPERM);
}

pbrpc::openResponse MultiVolumeOperations::CreateOrOpen(const pbrpc::CreateOrOpenRequest&,
                                                        const pbrpc::UserCredentials&) {
  Refuse(EPERM);
}

ResolvedPath MultiVolumeOperations::ResolvePathname(int64_t, file_id_t) {
  return ResolvedPath();
}

void MultiVolumeOperations::InvalidateCachedEntry(file_id_t) {}

void MultiVolumeOperations::UnpinCachedEntry(file_id_t) {}

void MultiVolumeOperations::AbsorbNewSnapshot(file_id_t, const pbrpc::Stat&) {}

void MultiVolumeOperations::UpdateStatFromOSDWriteResponse(file_id_t, const std::string&,
                                                           const pbrpc::OSDWriteResponse&,
                                                           int64_t) {}

void MultiVolumeOperations::UpdateMetadataCacheConfiguration(
    const pbrpc::FileMetadataCacheConfiguration&) {}

void MultiVolumeOperations::UpdateSecurityConfiguration(
    const pbrpc::VolumeSecurityConfiguration&) {}

bool MultiVolumeOperations::HasOperationsInFlight() {
  return false;
}

dir::StatVolumeResponse_StatRecord MultiVolumeOperations::StatFS() {
  {
    MutexLock lock(&statfs_mutex_);
    // An answer fetched at second 1000 with a lifetime of 10 is served up to second 1009; at 1010
    // the registry is asked again.
    if (statfs_time_s_ != 0 &&
        GetClock()->GetSystemCoarseTimeS() < statfs_time_s_ + mountStatfsTtlS.Get()) {
      return cached_statfs_;
    }
  }
  dir::StatVolumeRequest request;
  {
    ReaderMutexLock lock(&lock_);
    // Copied under the shared lock, which is released before the call so that a slow registry does
    // not hold up list updates. `statfs_mutex_` is free during the call too, so concurrent callers
    // may each send one, and the last to finish sets the kept answer.
    for (const std::string& uuid : volume_order_) request.add_volume_uuid(uuid);
  }
  clientVolumeListStatVolumeCalls.Increment();
  dir::StatVolumeResponse response;
  RpcControl control;
  control.SetPriority(volumeRpcPriority.Get());
  registry_->statVolume(&control, &request, &response);
  control.Wait();
  const dir::StatVolumeResponse_StatRecord record =
      AggregateVolumeStats(response, "the multi-volume root");
  // Reached only when the call and the aggregation did not throw. The time is taken now, so the
  // lifetime counts from the answer and not from the request.
  MutexLock lock(&statfs_mutex_);
  cached_statfs_ = record;
  statfs_time_s_ = GetClock()->GetSystemCoarseTimeS();
  return record;
}

void MultiVolumeOperations::Access(int64_t, file_id_t, int32_t) {}

void MultiVolumeOperations::GetAttr(int64_t, file_id_t file_id, pbrpc::Stat* stat,
                                    int* attribute_validity, int* entry_validity) {
  {
    ReaderMutexLock lock(&lock_);
    // Only directories are found here. Volume roots have numbers of their own partitions and are
    // served by the volumes' own operations. The lock covers just this check, as the attributes
    // depend on nothing but the id.
    if (!volume_tree_.contains(file_id.get())) {
      throw PosixErrorException(
          "No such multi-volume directory " + std::to_string(file_id.get()), ENOENT);
    }
  }
  stat->Clear();
  MakeReadOnlyVirtualDirectoryStat(stat);
  stat->set_file_id(file_id.get());
  *attribute_validity = kValiditySeconds;
  *entry_validity = kValiditySeconds;
}

// The exclusion flags have no effect here.
void MultiVolumeOperations::GetAttrs(int64_t snapshot_version, file_id_t file_id,
                                     pbrpc::Stat* stat, bool, bool, bool) {
  int attribute_validity = 0;
  int entry_validity = 0;
  GetAttr(snapshot_version, file_id, stat, &attribute_validity, &entry_validity);
}

// Ends with an exception on every path. The list is invalidated first so that the refresh does not
// settle for the cached one when deciding between the two errors.
void MultiVolumeOperations::MakeDirectory(int64_t snapshot_version, file_id_t parent_id,
                                          const std::string& name, uint32_t, int32_t,
                                          pbrpc::Stat*) {
  InvalidateVolumeList();
  MaybeRefreshVolumeList();
  pbrpc::Stat stat;
  int attribute_validity = 0;
  int entry_validity = 0;
  try {
    Lookup(snapshot_version, parent_id, name, &stat, &attribute_validity, &entry_validity);
  } catch (const PosixErrorException& e) {
    // An unknown parent also gives ENOENT and so ends as EPERM. Other errors, such as one from an
    // open volume's GetAttr, pass through unchanged.
    if (e.GetErrno() != ENOENT) throw;
    throw PosixErrorException("mkdir not allowed on multi-volume root", EPERM);
  }
  // A tenant directory of that name is reported in the same way as a volume.
  throw PosixErrorException("Volume exists", EEXIST);
}

void MultiVolumeOperations::ReadDir(int64_t, file_id_t directory_id, bool, bool, bool, bool,
                                    const std::string&, int32_t,
                                    std::unique_ptr<CachedDirectoryEntriesChunk>* chunk,
                                    std::map<std::string, std::string>* names) {
  // Before the shared lock below, since a list update needs `lock_` exclusively.
  MaybeRefreshVolumeList();
  auto result = std::make_unique<CachedDirectoryEntriesChunk>();
  result->validity_time_ms = kListingValidityMs;
  ReaderMutexLock lock(&lock_);
  auto directory = volume_tree_.find(directory_id.get());
  if (directory != volume_tree_.end()) {
    for (const char* dot : {".", ".."}) {
      pbrpc::DirectoryEntry entry;
      entry.set_name(dot);
      MakeReadOnlyVirtualDirectoryStat(entry.mutable_stbuf());
      entry.mutable_stbuf()->set_file_id(directory_id.get());
      result->entries.emplace_back(std::move(entry), kListingValidityMs);
    }
    for (const auto& [name, child] : directory->second.children) {
      if (child.volume_uuid.empty()) {
        result->entries.emplace_back(child.entry, kListingValidityMs);
        continue;
      }
      // A copy, because the name and attributes are changed below while `lock_` is held only
      // shared. The stored entry must keep its UUID as name and its default attributes.
      pbrpc::DirectoryEntry entry = volumes_by_uuid_.at(child.volume_uuid);
      entry.set_name(name);
      if (keepVolumesOpen.Get()) {
        std::string tenant;
        std::shared_ptr<InodeOperations> operations =
            client_->GetInodeOperations(child.volume_uuid, false, true, 0, &tenant, nullptr);
        if (operations != nullptr) {
          // Saved because GetAttr below writes into the same stat. It is asked for the volume's
          // local root id 1, which in this tree means the multi-volume root, so the global number
          // has to be put back afterwards.
          const int64_t global_root = entry.stbuf().file_id();
          int attribute_validity = 0;
          int entry_validity = 0;
          operations->GetAttr(0, kRootDirectoryId, entry.mutable_stbuf(), &attribute_validity,
                              &entry_validity);
          entry.mutable_stbuf()->set_file_id(global_root);
        }
      }
      // Reached by volumes only; ".", ".." and tenant directories add nothing to `names`.
      if (names != nullptr) names->emplace(name, "");
      result->entries.emplace_back(std::move(entry), kListingValidityMs);
    }
  }
  *chunk = std::move(result);
}

bool MultiVolumeOperations::GetXAttr(int64_t, file_id_t, const std::string&, std::string*) {
  Refuse(ENODATA);
}

bool MultiVolumeOperations::GetXAttrSize(int64_t, file_id_t, const std::string&, int*) {
  Refuse(ENODATA);
}

void MultiVolumeOperations::Lookup(int64_t, file_id_t parent_id, const std::string& name,
                                   pbrpc::Stat* stat, int* attribute_validity,
                                   int* entry_validity) {
  MaybeRefreshVolumeList();
  ReaderMutexLock lock(&lock_);
  LookupUnmutexed(parent_id, name, stat, attribute_validity, entry_validity);
}

void MultiVolumeOperations::LookupUnmutexed(file_id_t parent_id, const std::string& name,
                                            pbrpc::Stat* stat, int* attribute_validity,
                                            int* entry_validity) {
  const VolumeTreeEntry* child = nullptr;
  const auto directory = volume_tree_.find(parent_id.get());
  if (directory != volume_tree_.end()) {
    const auto found = directory->second.children.find(name);
    if (found != directory->second.children.end()) child = &found->second;
  }
  // An unknown parent and an unknown name in a known parent end in the same error.
  if (child == nullptr) {
    throw PosixErrorException(
        "No such volume path " + std::to_string(parent_id.get()) + ":" + name, ENOENT);
  }
  if (child->volume_uuid.empty()) {
    *stat = child->entry.stbuf();
  } else {
    const pbrpc::DirectoryEntry& entry = volumes_by_uuid_.at(child->volume_uuid);
    std::string tenant;
    // Differs from ReadDir in the third argument: a lookup uses the volume's operations if it is
    // open but does not open it, whatever "keep_volumes_open" says.
    std::shared_ptr<InodeOperations> operations = client_->GetInodeOperations(
        child->volume_uuid, false, false, 0, &tenant, nullptr);
    if (operations != nullptr) {
      // The volume's own validities are dropped; callers get the root's fixed value for tenants
      // and volumes alike.
      int volume_attribute_validity = 0;
      int volume_entry_validity = 0;
      operations->GetAttr(0, kRootDirectoryId, stat, &volume_attribute_validity,
                          &volume_entry_validity);
      // Replaces what GetAttr stored for local id 1 with the number that leads to this volume's
      // partition.
      stat->set_file_id(entry.stbuf().file_id());
    } else {
      *stat = entry.stbuf();
    }
  }
  *attribute_validity = kValiditySeconds;
  *entry_validity = kValiditySeconds;
}

// Reads 0 until SetSnapshotDirectoryId is called. The value is atomic and unrelated to the tree,
// so neither method takes `lock_`.
file_id_t MultiVolumeOperations::GetSnapshotDirectoryId() {
  return file_id_t(snapshot_directory_id_.load());
}

void MultiVolumeOperations::SetSnapshotDirectoryId(file_id_t id) {
  snapshot_directory_id_.store(id.get());
}

}  // namespace norvane
