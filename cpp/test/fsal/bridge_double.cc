#include "test/fsal/bridge_double.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "ganesha/fsal_api.h"

namespace norvane::testing {

BridgeDouble& BridgeDouble::Get() {
  static BridgeDouble* bridge = new BridgeDouble();
  return *bridge;
}

void BridgeDouble::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  files_.clear();
  paths_.clear();
  live_handles_.clear();
  looked_up_paths_.clear();
  lookup_contexts_.clear();
  getattr_calls_ = 0;
}

void BridgeDouble::AddFile(fsal_uint128_t volume, uint64_t id, mode_t mode, int validity) {
  File file;
  memset(&file.st, 0, sizeof(file.st));
  file.st.st_ino = id;
  file.st.st_mode = mode;
  file.st.st_nlink = 1;
  file.validity = validity;
  file.getattr_result = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  files_[KeyOf(volume, id)] = file;
}

void BridgeDouble::FailGetattr(fsal_uint128_t volume, uint64_t id, int result) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[KeyOf(volume, id)].getattr_result = result;
}

void BridgeDouble::AddPath(const std::string& path, fsal_uint128_t volume, uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  paths_[path] = KeyOf(volume, id);
}

int BridgeDouble::LiveHandles(fsal_uint128_t volume, uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = live_handles_.find(KeyOf(volume, id));
  return it == live_handles_.end() ? 0 : it->second;
}

int BridgeDouble::TotalLiveHandles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int total = 0;
  for (const auto& [key, count] : live_handles_) total += count;
  return total;
}

std::vector<std::string> BridgeDouble::LookedUpPaths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return looked_up_paths_;
}

std::vector<fsal_request_context> BridgeDouble::LookupContexts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lookup_contexts_;
}

int BridgeDouble::GetattrCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return getattr_calls_;
}

int BridgeDouble::Getattr(fsal_uint128_t volume, uint64_t id, struct stat* st, int* validity) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++getattr_calls_;
  auto it = files_.find(KeyOf(volume, id));
  if (it == files_.end()) return -ESTALE;
  if (it->second.getattr_result != 0) return it->second.getattr_result;
  *st = it->second.st;
  *validity = it->second.validity;
  return 0;
}

int BridgeDouble::LookupPath(const fsal_request_context* ctx, const std::string& mount_path,
                             const std::string& path, struct stat* st,
                             fsal_uint128_t* volume_out) {
  std::string joined = mount_path + "/" + path;
  std::string collapsed;
  for (char c : joined) {
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed += c;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  looked_up_paths_.push_back(collapsed);
  lookup_contexts_.push_back(*ctx);
  auto it = paths_.find(collapsed);
  if (it == paths_.end()) return -ENOENT;
  *st = files_.at(it->second).st;
  volume_out->high = std::get<0>(it->second);
  volume_out->low = std::get<1>(it->second);
  return 0;
}

void BridgeDouble::Notify(fsal_uint128_t volume, uint64_t id, int delta) {
  std::lock_guard<std::mutex> lock(mutex_);
  live_handles_[KeyOf(volume, id)] += delta;
}

}  // namespace norvane::testing

using norvane::testing::BridgeDouble;

extern "C" {

fsal_request_context* get_request_context(fsal_request_context* out) {
  memset(out, 0, sizeof(*out));
  if (op_ctx != nullptr && op_ctx->creds != nullptr) {
    out->uid = op_ctx->creds->caller_uid;
    out->gid = op_ctx->creds->caller_gid;
    out->group_count = op_ctx->creds->caller_glen;
    out->groups = op_ctx->creds->caller_garray;
    out->client_address = op_ctx->caller_addr;
  } else {
    out->uid = getuid();
    out->gid = getgid();
  }
  return out;
}

int fsal_op_getattr(const fsal_request_context* ctx, fsal_uint128_t vol, nv::ino_t id,
                    struct stat* st, int* validity, bool* has_acl) {
  if (has_acl != nullptr) *has_acl = false;
  return BridgeDouble::Get().Getattr(vol, id, st, validity);
}

int fsal_op_lookup_path(const fsal_request_context* ctx, const char* mount_path, const char* path,
                        struct stat* st, fsal_uint128_t* vol_out, int* validity) {
  return BridgeDouble::Get().LookupPath(ctx, mount_path, path, st, vol_out);
}

void fsal_op_notify_handle_create(fsal_uint128_t vol, nv::ino_t id) {
  BridgeDouble::Get().Notify(vol, id, 1);
}

void fsal_op_notify_handle_release(fsal_uint128_t vol, nv::ino_t id) {
  BridgeDouble::Get().Notify(vol, id, -1);
}

}  // extern "C"
