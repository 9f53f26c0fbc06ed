// Volume operations that serve a small directory tree from memory, for the tests of the
// multi-volume root and of path resolution, and a client fixture in multi-volume mode against the
// in-process cluster whose volumes are started with them.
//
// Thread safety: the tree is filled before the client is used from other threads; lookups are
// recorded under a mutex.

#ifndef NORVANE_TEST_VOLUME_VOLUME_TREE_PARTS_H_
#define NORVANE_TEST_VOLUME_VOLUME_TREE_PARTS_H_

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/exceptions.h"
#include "client/base/global_constant.h"
#include "client/util/feature_flag.h"
#include "client/volume/client_implementation.h"
#include "client/volume/multi_volume_address_translator.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "test/client/volume/volume_test_parts.h"
#include "testing/feature_flag_restorer.h"

namespace norvane::testing {

// A volume whose root directory (owner "owner-<volume name>", mode 040750) holds what tests put
// into it with Add.
class TreeInodeOperations : public FakeInodeOperations {
 public:
  struct LookupCall {
    int64_t snapshot_version;
    int64_t parent_id;
    std::string name;
  };

  TreeInodeOperations(std::string volume_uuid, std::string volume_name)
      : FakeInodeOperations(std::move(volume_uuid)), volume_name_(std::move(volume_name)) {}

  // `name` in `parent_id` is `file_id`; `snapshot_version` is what its stat carries. A file id
  // of 0 gives a stat without file id.
  void Add(int64_t parent_id, const std::string& name, int64_t file_id,
           int64_t snapshot_version = 0) {
    pbrpc::Stat stat;
    if (file_id != 0) stat.set_file_id(file_id);
    if (snapshot_version != 0) stat.set_snapshot_version(snapshot_version);
    entries_[{parent_id, name}] = stat;
  }

  void GetAttr(int64_t, file_id_t file_id, pbrpc::Stat* stat, int* attribute_validity,
               int* entry_validity) override {
    stat->Clear();
    stat->set_file_id(file_id.get());
    stat->mutable_posix_attrs()->set_mode(040750);
    stat->mutable_posix_attrs()->set_owner("owner-" + volume_name_);
    *attribute_validity = 3;
    *entry_validity = 3;
  }
  void Lookup(int64_t snapshot_version, file_id_t parent_id, const std::string& name,
              pbrpc::Stat* stat, int* attribute_validity, int* entry_validity) override {
    {
      std::lock_guard<std::mutex> lock(lookup_mutex_);
      lookups.push_back({snapshot_version, parent_id.get(), name});
    }
    auto it = entries_.find({parent_id.get(), name});
    if (it == entries_.end()) throw PosixErrorException("No such file " + name, ENOENT);
    *stat = it->second;
    *attribute_validity = 3;
    *entry_validity = 3;
  }
  std::vector<LookupCall> Lookups() {
    std::lock_guard<std::mutex> lock(lookup_mutex_);
    return lookups;
  }

 private:
  const std::string volume_name_;
  std::map<std::pair<int64_t, std::string>, pbrpc::Stat> entries_;
  std::mutex lookup_mutex_;
  std::vector<LookupCall> lookups;
};

// Sets a configuration constant by name for the life of the object, then sets `restore` (the
// texts a constant prints are not always texts it parses: a bool prints 1 and parses "true").
class ScopedConstant {
 public:
  ScopedConstant(const std::string& name, const std::string& value, std::string restore)
      : restore_(std::move(restore)) {
    for (GlobalConstantInterface* constant : *GetGlobalConstants()) {
      if (constant->GetName() == name) constant_ = constant;
    }
    EXPECT_NE(constant_, nullptr) << name;
    if (constant_ != nullptr) {
      EXPECT_TRUE(constant_->SetFromString(value));
    }
  }
  ~ScopedConstant() {
    if (constant_ != nullptr) constant_->SetFromString(restore_);
  }
  ScopedConstant(const ScopedConstant&) = delete;
  ScopedConstant& operator=(const ScopedConstant&) = delete;

 private:
  GlobalConstantInterface* constant_ = nullptr;
  const std::string restore_;
};

// A multi-volume client (no volume named) of the cluster, started, with "hierarchical_volumes"
// on: the multi-volume root exists. The cluster holds "vol" (tenant "tenant") from the base
// fixture; tests add more volumes before the first Client() call.
class MultiVolumeClientFixture : public VolumeHandleFixture {
 protected:
  static constexpr char kSecondUuid[] = "1f0e0d0c-0b0a-0908-0706-050403020100";
  static constexpr char kThirdUuid[] = "2f0e0d0c-0b0a-0908-0706-050403020100";

  void SetUp() override {
    VolumeHandleFixture::SetUp();
    FeatureFlag::ApplyFeature("hierarchical_volumes");
    options_.no_statuspage_server_ = true;
    options_.no_timesync_ = true;
    options_.no_metric_pushes_ = true;
  }
  void TearDown() override {
    if (client_ != nullptr) client_->Shutdown();
    client_.reset();
    VolumeHandleFixture::TearDown();
  }

  // Adds (or replaces) a volume of tenant id "tenant"; statVolume answers its blocks of 4096
  // bytes.
  void AddVolume(const std::string& uuid, const std::string& name,
                 const std::string& tenant_name = "", int64_t total_blocks = 1 << 24,
                 int64_t available_blocks = 1 << 23) {
    VolumeRecord volume;
    volume.uuid = uuid;
    volume.name = name;
    volume.tenant_id = "tenant";
    volume.tenant_name = tenant_name;
    volume.total_blocks = total_blocks;
    volume.available_blocks = available_blocks;
    cluster_->RemoveVolume(uuid);
    cluster_->AddVolume(volume);
  }
  ClientImplementation* Client() {
    if (client_ == nullptr) {
      ClientParts parts;
      parts.volume_factories = parts_.Factories();
      parts.volume_factories.make_inode_operations = [this](const InodeOperationsArguments& a) {
        auto operations = std::make_shared<TreeInodeOperations>(a.volume_uuid, a.volume_name);
        if (populate_) populate_(operations.get());
        std::lock_guard<std::mutex> lock(operations_mutex_);
        operations_[a.volume_uuid] = operations;
        return operations;
      };
      client_ = std::make_unique<ClientImplementation>(cluster_client_->factory(), &options_,
                                                       dir::NFS_PROXY, std::move(parts));
      client_->Start();
    }
    return client_.get();
  }
  // The operations of the volume `uuid` made last, or null.
  std::shared_ptr<TreeInodeOperations> OperationsOf(const std::string& uuid) {
    std::lock_guard<std::mutex> lock(operations_mutex_);
    auto it = operations_.find(uuid);
    return it == operations_.end() ? nullptr : it->second.lock();
  }
  // The global inode number of the root directory of the volume `uuid` in the root's tree.
  int64_t VolumeRootInode(const std::string& uuid) {
    return Client()->address_translator()->GetGlobalAddress(uuid, 0, kRootDirectoryId).get();
  }

  FeatureFlagRestorer restore_features_;
  // Fills the tree of every volume started from now on.
  std::function<void(TreeInodeOperations*)> populate_;
  std::unique_ptr<ClientImplementation> client_;

 private:
  std::mutex operations_mutex_;
  std::map<std::string, std::weak_ptr<TreeInodeOperations>> operations_;
};

}  // namespace norvane::testing

#endif  // NORVANE_TEST_VOLUME_VOLUME_TREE_PARTS_H_
