// MultiVolumeOperations: the metadata operations of the multi-volume root, a read-only virtual
// directory tree in the inode partition "::MULTI-VOLUME::" (partition 0, whose local ids are also
// global inode numbers). Its root directory (id 1) lists the registry's volumes by name; with the
// feature "tenant_hierarchy" it lists one directory per tenant (ids 2, 3, ... in order of first
// appearance, never reused) and each tenant directory lists that tenant's volumes. A volume entry
// carries the global inode number of the volume's own root directory, which the volume's own
// operations serve. The tree is rebuilt from the root's own volume list each time it arrives.
// Everything that would create, change or read file data is refused.
//
// The client makes one when "hierarchical_volumes" is on, registers its partition before any
// volume, and subscribes it (SubscribeToVolumeList) when it starts.
//
// Thread safety: every operation may be called from any thread. `volume_list_mutex_` guards the
// root's own volume list (taken before `lock_`); `lock_` guards the tree and the volume table; the volume list's pass holds it exclusively, readers shared. Readers ask the
// volume list to refresh before they take the lock, never while holding it. While holding it the
// root calls into the client (which never calls back) and the address translator.

#ifndef NORVANE_VOLUME_MULTI_VOLUME_OPERATIONS_H_
#define NORVANE_VOLUME_MULTI_VOLUME_OPERATIONS_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/base/global_constant.h"
#include "client/sync/mutex.h"
#include "client/volume/inode_operations.h"
#include "client/volume/subscriptions/volume_list_subscription.h"
#include "client/volume/subscriptions/volume_mapping_table.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "registry/DIRVOLUMES.pb.h"

namespace norvane {

class ClientImplementation;
class MultiVolumeAddressTranslator;

// "keep_volumes_open": listing or reading a volume of the root opens it when it is not open.
extern GlobalConstant<bool> keepVolumesOpen;

// Attributes of the root's own directories: mode 040555, one link, owner "norvane", group
// "nobody". Only those fields are set.
void MakeReadOnlyVirtualDirectoryStat(pbrpc::Stat* stat);
// Attributes a volume entry carries while its volume is not open: mode 040777, one link, owner
// and group "nobody".
void MakeWritableVirtualDirectoryStat(pbrpc::Stat* stat);
// The read-only attributes with file id 1 and ctime and mtime at the coarse wall clock, for
// roots that an adapter answers itself.
void MakeReadOnlyVirtualDirectoryStatNow(pbrpc::Stat* stat);

class MultiVolumeOperations : public InodeOperations {
 public:
  // What the root answers for its own ids: the validity of attributes and entries in seconds.
  static constexpr int kValiditySeconds = 10;
  // What a listing's entries carry (milliseconds), and the chunk's validity time: a fixed
  // millisecond long past, so that no reader keeps the chunk.
  static constexpr int64_t kListingValidityMs = 10000;
  // The message of every refused operation.
  static constexpr char kRefusalMessage[] = "Operation is not available in multi-volume root";

  // REQUIRES: `registry`, `address_translator` and `client` outlive the root. Reads the option
  // "no-volume-list" of `options`, the client's UUID and its tenant domain. `partition_name` is
  // what GetVolumeUuid answers ("::MULTI-VOLUME::").
  MultiVolumeOperations(const Options& options, dir::VolumeRegistry* registry,
                        MultiVolumeAddressTranslator* address_translator,
                        ClientImplementation* client, std::string partition_name);
  ~MultiVolumeOperations() override;
  MultiVolumeOperations(const MultiVolumeOperations&) = delete;
  MultiVolumeOperations& operator=(const MultiVolumeOperations&) = delete;

  // Registers OnVolumeList with the volume list (called at once with the empty list) and starts
  // the stream when the list streams. Call once.
  void SubscribeToVolumeList() EXCLUDES(volume_list_mutex_);
  // Ends the volume list (its stream at the registry) while the registry stub still exists: the
  // client calls it at shutdown, as callers may keep the root beyond the client. The tree stays
  // as it is; later refreshes do nothing.
  void StopVolumeList() EXCLUDES(volume_list_mutex_);
  // One pass over the complete volume list (keyed by UUID; the keys are not used): every listed
  // volume is entered under "<tenant name>/<name>" with "tenant_hierarchy", else "<name>", and
  // what the pass did not see is removed, empty directories (the root included) with it. Under
  // "tenant_hierarchy" a mapping without tenant name ends the pass at once (logged), removing
  // nothing. A volume keeps its partition and its entry for the life of the root.
  void OnVolumeList(const VolumeMappingTable& mappings) EXCLUDES(lock_);

  // ---- InodeOperations.
  std::string GetVolumeUuid() override;
  // Refused: EPERM.
  void SetAttr(int64_t snapshot_version, file_id_t file_id, const pbrpc::Stat& stat,
               uint32_t to_set, bool clear_special_capabilities, int* attribute_validity) override;
  // Refused: EPERM.
  pbrpc::openResponse CreateOrOpen(const pbrpc::CreateOrOpenRequest& request,
                                   const pbrpc::UserCredentials& credentials) override;
  // The root keeps no paths of files: empty.
  ResolvedPath ResolvePathname(int64_t snapshot_version, file_id_t file_id) override;
  // The root keeps no cache and has no open files: these do nothing.
  void InvalidateCachedEntry(file_id_t file_id) override;
  void UnpinCachedEntry(file_id_t file_id) override;
  void AbsorbNewSnapshot(file_id_t old_file_id, const pbrpc::Stat& stat) override;
  void UpdateStatFromOSDWriteResponse(file_id_t file_id, const std::string& path,
                                      const pbrpc::OSDWriteResponse& response,
                                      int64_t value) override;
  void UpdateMetadataCacheConfiguration(
      const pbrpc::FileMetadataCacheConfiguration& configuration) override;
  void UpdateSecurityConfiguration(
      const pbrpc::VolumeSecurityConfiguration& configuration) override;
  bool HasOperationsInFlight() override;

  // Statfs over every volume ever listed (one statVolume call), kept for "mount_statfs_ttl_s"
  // seconds. A failed call leaves the kept answer as it was.
  dir::StatVolumeResponse_StatRecord StatFS() override EXCLUDES(statfs_mutex_, lock_);
  // Access is granted.
  void Access(int64_t snapshot_version, file_id_t file_id, int32_t mask) override;
  // The read-only attributes of a directory of the root; ENOENT "No such multi-volume directory
  // <id>" for an id that is none.
  void GetAttr(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat,
               int* attribute_validity, int* entry_validity) override;
  // As GetAttr, without validities.
  void GetAttrs(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat,
                bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl) override;
  // EEXIST "Volume exists" for a listed name, EPERM "mkdir not allowed on multi-volume root"
  // otherwise.
  void MakeDirectory(int64_t snapshot_version, file_id_t parent_id, const std::string& name,
                     uint32_t mode, int32_t umask, pbrpc::Stat* stat) override;
  // The whole directory in one chunk, whatever the cursor and count: ".", "..", then the
  // children by name. A directory that is none lists nothing (no error). With
  // "keep_volumes_open" every listed volume is opened and shows its own root's attributes.
  void ReadDir(int64_t snapshot_version, file_id_t directory_id, bool exclude_posix_attrs,
               bool exclude_xattrs, bool exclude_acl, bool bypass_cache, const std::string& cursor,
               int32_t count, std::unique_ptr<CachedDirectoryEntriesChunk>* chunk,
               std::map<std::string, std::string>* names) override;
  // Refused: ENODATA.
  bool GetXAttr(int64_t snapshot_version, file_id_t file_id, const std::string& name,
                std::string* value) override;
  bool GetXAttrSize(int64_t snapshot_version, file_id_t file_id, const std::string& name,
                    int* size) override;
  // A tenant directory's attributes, or a volume's root: the volume's own attributes of its root
  // when it is open (not opened here), else the writable entry attributes; the file id is always
  // the volume root's global inode number. ENOENT "No such volume path <parent>:<name>".
  void Lookup(int64_t snapshot_version, file_id_t parent_id, const std::string& name,
              pbrpc::Stat* stat, int* attribute_validity, int* entry_validity) override;
  file_id_t GetSnapshotDirectoryId() override;
  void SetSnapshotDirectoryId(file_id_t id) override;

 private:
  // One child of a directory: a volume (its UUID; the entry stays cleared) or a tenant directory
  // (no UUID; the entry names it and carries its attributes with its id).
  struct VolumeTreeEntry {
    std::string volume_uuid;
    pbrpc::DirectoryEntry entry;
    bool seen = false;
  };
  struct Directory {
    int64_t id = 0;
    // By name: listings come out in name order.
    std::map<std::string, VolumeTreeEntry> children;
  };

  void EstablishPathUnmutexed(const std::string& path, const std::string& volume_uuid)
      REQUIRES(lock_);
  void ClearSeenMarksUnmutexed() REQUIRES(lock_);
  void SweepUnseenUnmutexed() REQUIRES(lock_);
  int64_t AllocateDirectoryIdUnmutexed() REQUIRES(lock_);
  void LookupUnmutexed(file_id_t parent_id, const std::string& name, pbrpc::Stat* stat,
                       int* attribute_validity, int* entry_validity) REQUIRES_SHARED(lock_);

  bool IsVolumeListExpired() EXCLUDES(volume_list_mutex_);
  void InvalidateVolumeList() EXCLUDES(volume_list_mutex_);
  void MaybeRefreshVolumeList() EXCLUDES(volume_list_mutex_);

  const bool no_volume_list_;
  dir::VolumeRegistry* const registry_;
  MultiVolumeAddressTranslator* const address_translator_;
  ClientImplementation* const client_;
  const std::string partition_name_;
  std::atomic<int64_t> snapshot_directory_id_{0};

  ReaderWriterMutex lock_;
  int64_t next_directory_id_ GUARDED_BY(lock_) = 2;
  std::unordered_map<int64_t, Directory> volume_tree_ GUARDED_BY(lock_);
  std::unordered_map<std::string, pbrpc::DirectoryEntry> volumes_by_uuid_ GUARDED_BY(lock_);
  // UUIDs in the order they were first listed (statVolume asks in this order).
  std::vector<std::string> volume_order_ GUARDED_BY(lock_);

  Mutex statfs_mutex_;
  dir::StatVolumeResponse_StatRecord cached_statfs_ GUARDED_BY(statfs_mutex_);
  // Time 0: never.
  int64_t statfs_time_s_ GUARDED_BY(statfs_mutex_) = 0;

  // Taken before lock_, never while holding it.
  Mutex volume_list_mutex_ ACQUIRED_BEFORE(lock_);
  // Null once stopped. Last: destroyed first, so that no list update reaches a root being torn
  // down.
  std::unique_ptr<VolumeListSubscription> volume_list_ GUARDED_BY(volume_list_mutex_);
};

}  // namespace norvane

#endif  // NORVANE_VOLUME_MULTI_VOLUME_OPERATIONS_H_
