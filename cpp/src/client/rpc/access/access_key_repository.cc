#include "client/rpc/access/access_key_repository.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/base/exceptions.h"
#include "client/util/md5.h"
#include "client/base/process.h"
#include "client/base/string.h"
#include "client/threads/operation_context.h"
#include "client/log/logging.h"

namespace norvane {
namespace {

constexpr size_t kAccessKeyIdLength = 20;
constexpr size_t kAccessKeySecretLength = 40;
// Of the requests that go unsigned for want of a key, the first and every this many-th of each
// kind is logged.
constexpr uint64_t kMissLogInterval = 100;

bool IsAsciiAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

[[noreturn]] void Refuse(int error_number) {
  throw PosixErrorException("", error_number);
}

// The parser's error without the "last read: '...'" part, which quotes the input (and with it
// possibly the secret). The rest names the kind and the position of the error only.
std::string ParseErrorWithoutInput(const nlohmann::json::parse_error& error) {
  std::string text = error.what();
  const size_t last_read = text.find("; last read: ");
  if (last_read != std::string::npos) text.erase(last_read);
  return text;
}

// The member `key` of `object` as text. False when the member is absent (a value that is not an
// object has no members). A member that is present but not a string is logged and refused.
bool GetStringMember(const nlohmann::json& object, const char* key, std::string* value) {
  if (!object.is_object()) return false;
  const auto member = object.find(key);
  if (member == object.end()) return false;
  if (!member->is_string()) {
    LOG(ERROR) << "Access key set failed: " << key << " should be a string, but is "
               << member->type_name();
    Refuse(EINVAL);
  }
  *value = member->get<std::string>();
  return true;
}

// Whether the caller of the current operation may bind keys that apply to other users.
bool IsPrivilegedCaller(int32_t uid) {
  return uid == 0 || static_cast<uid_t>(uid) == geteuid();
}

}  // namespace

bool IsValidAccessKeyId(const std::string& key_id) {
  if (key_id.size() != kAccessKeyIdLength) return false;
  for (char c : key_id) {
    if (!IsAsciiAlphanumeric(c)) return false;
  }
  return true;
}

bool IsValidAccessKeySecret(const std::string& secret) {
  if (secret.size() != kAccessKeySecretLength) return false;
  for (char c : secret) {
    if (!IsAsciiAlphanumeric(c) && c != '+' && c != '/') return false;
  }
  return true;
}

bool IsAccessContext(const std::string& handle) {
  return !handle.empty() && handle[0] == '@';
}

AccessKeyRepository& AccessKeyRepository::Instance() {
  static AccessKeyRepository* const instance = new AccessKeyRepository();
  return *instance;
}

AccessKeyRepository::AccessKeyRepository() {
  RegisterKeyFromEnvironment();
}

void AccessKeyRepository::RegisterKeyFromEnvironment() {
  const char* value = std::getenv(kEnvironmentVariable);
  if (value == nullptr) return;
  const std::vector<std::string> parts = SplitString(value, ":", /*skip_empty=*/false);
  if (parts.size() != 2) {
    LOG(WARNING) << "Ignoring malformed access key in " << kEnvironmentVariable
                 << ", expecting id:secret, ignoring";
    return;
  }
  if (!IsValidAccessKeyId(parts[0])) {
    LOG(ERROR) << "Wrong access key id format in " << kEnvironmentVariable << ", ignoring";
    return;
  }
  if (!IsValidAccessKeySecret(parts[1])) {
    LOG(ERROR) << "Wrong access key secret format in " << kEnvironmentVariable << ", ignoring";
    return;
  }
  const uid_t uid = geteuid();
  LOG(INFO) << "Enabling access key authentication with key from " << kEnvironmentVariable
            << " for local user " << GetUserName() << " (uid " << uid << ")";
  RegisterAccessKeyForUser(uid, parts[0], parts[1]);
}

std::string AccessKeyRepository::RegisterDigestUnmutexed(const std::string& key_id,
                                                         const std::string& secret) {
  std::string digest(kMd5DigestLength, '\0');
  Md5(secret.data(), secret.size(), reinterpret_cast<unsigned char*>(digest.data()));
  keys_by_id_.insert_or_assign(key_id, digest);
  return digest;
}

void AccessKeyRepository::RegisterAccessKey(const std::string& key_id, const std::string& secret) {
  CHECK(IsValidAccessKeyId(key_id));
  CHECK(IsValidAccessKeySecret(secret));
  enabled_.store(true);
  WriterMutexLock lock(&mutex_);
  RegisterDigestUnmutexed(key_id, secret);
}

void AccessKeyRepository::RegisterAccessKeyForUser(uint64_t uid, const std::string& key_id,
                                                   const std::string& secret) {
  CHECK(IsValidAccessKeyId(key_id));
  CHECK(IsValidAccessKeySecret(secret));
  enabled_.store(true);
  WriterMutexLock lock(&mutex_);
  std::string digest = RegisterDigestUnmutexed(key_id, secret);
  user_keys_.insert_or_assign(uid, AccessKey{key_id, std::move(digest)});
}

void AccessKeyRepository::RegisterAccessKeyForContext(const std::string& context_name,
                                                      const std::string& key_id,
                                                      const std::string& secret) {
  CHECK(IsValidAccessKeyId(key_id));
  CHECK(IsValidAccessKeySecret(secret));
  CHECK(!IsAccessContext(context_name)) << context_name;
  enabled_.store(true);
  WriterMutexLock lock(&mutex_);
  std::string digest = RegisterDigestUnmutexed(key_id, secret);
  context_keys_.insert_or_assign("@" + context_name, AccessKey{key_id, std::move(digest)});
}

void AccessKeyRepository::SetClientAccessKeyId(const std::string& key_id) {
  WriterMutexLock lock(&mutex_);
  client_access_key_id_ = key_id;
}

AccessKey AccessKeyRepository::GetAccessKeyForContext(const std::string& handle) const {
  if (!enabled_.load()) return AccessKey();
  CHECK(IsAccessContext(handle)) << handle;
  ReaderMutexLock lock(&mutex_);
  const auto found = context_keys_.find(handle);
  return found == context_keys_.end() ? AccessKey() : found->second;
}

std::string AccessKeyRepository::GetSecretDigest(const std::string& key_id) const {
  ReaderMutexLock lock(&mutex_);
  const auto found = keys_by_id_.find(key_id);
  return found == keys_by_id_.end() ? std::string() : found->second;
}

std::string AccessKeyRepository::GetAccessKeyIdForUser(uint64_t uid) const {
  if (!enabled_.load()) return std::string();
  ReaderMutexLock lock(&mutex_);
  const auto found = user_keys_.find(uid);
  return found == user_keys_.end() ? client_access_key_id_ : found->second.key_id;
}

std::string AccessKeyRepository::GetClientAccessKeyId() const {
  ReaderMutexLock lock(&mutex_);
  return client_access_key_id_;
}

std::map<uint64_t, AccessKey> AccessKeyRepository::GetUserAccessKeys() const {
  ReaderMutexLock lock(&mutex_);
  return user_keys_;
}

std::map<std::string, AccessKey> AccessKeyRepository::GetContextAccessKeys() const {
  ReaderMutexLock lock(&mutex_);
  return context_keys_;
}

void AccessKeyRepository::RegisterAccessKeyFromJson(const std::string& name,
                                                    const std::string& value) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(value);
  } catch (const nlohmann::json::parse_error& error) {
    LOG(INFO) << "Could not parse " << name << " : " << ParseErrorWithoutInput(error);
    Refuse(EINVAL);
  }

  std::string key_id;
  if (!GetStringMember(json, "access_key_id", &key_id)) {
    LOG(ERROR) << "Access key set failed: access_key_id should not be empty";
    Refuse(EINVAL);
  }
  if (!IsValidAccessKeyId(key_id)) Refuse(EINVAL);

  std::string secret;
  if (!GetStringMember(json, "access_key_secret", &secret)) {
    LOG(ERROR) << "Access key set failed: access_key_secret should not be empty (key_id: " << key_id
               << ")";
    Refuse(EINVAL);
  }
  if (!IsValidAccessKeySecret(secret)) {
    LOG(ERROR) << "Invalid access key secret for id " << key_id;
    Refuse(EINVAL);
  }

  std::string scope;
  if (!GetStringMember(json, "access_key_scope", &scope)) {
    LOG(ERROR) << "Access key set failed: access_key_scope should not be empty (key_id: " << key_id
               << ")";
    Refuse(EINVAL);
  }

  std::string access_context;
  if (!GetStringMember(json, "access_context", &access_context) && scope == "context") {
    LOG(ERROR) << "Access key set failed: access_context should not be empty (key_id: " << key_id
               << ")";
    Refuse(EINVAL);
  }

  if (scope != "user" && scope != "client" && scope != "context") {
    LOG(ERROR) << "Access key registration with unknown scope " << scope
               << ". Supported scopes: user, client, context.";
    Refuse(EINVAL);
  }

  const OperationContext* caller = OperationContext::Get();
  if (caller == nullptr || caller->GetUid() < 0) {
    LOG(ERROR) << "Access key set failed: no calling user (key_id: " << key_id << ")";
    Refuse(EPERM);
  }
  const int32_t caller_uid = caller->GetUid();

  if (scope == "user") {
    RegisterAccessKeyForUser(static_cast<uint64_t>(caller_uid), key_id, secret);
    LOG(INFO) << "Registered access key for user with uid " << caller_uid;
    return;
  }

  if (!IsPrivilegedCaller(caller_uid)) {
    LOG(ERROR) << "Access key set failed: scope " << scope
               << " may only be set by a privileged user, not by uid " << caller_uid
               << " (key_id: " << key_id << ")";
    Refuse(EPERM);
  }
  if (scope == "client") {
    RegisterAccessKey(key_id, secret);
    SetClientAccessKeyId(key_id);
    LOG(INFO) << "Registered client access key " << key_id;
    return;
  }
  if (IsAccessContext(access_context)) {
    LOG(ERROR) << "Access key set failed: access_context should not begin with '@' (key_id: "
               << key_id << ")";
    Refuse(EINVAL);
  }
  RegisterAccessKeyForContext(access_context, key_id, secret);
  LOG(INFO) << "Registered access key for access context " << access_context;
}

AccessKey AccessKeyRepository::GetSigningKey(const std::string& access_key_id) {
  if (access_key_id.empty()) return AccessKey();
  if (IsAccessContext(access_key_id)) {
    AccessKey key = GetAccessKeyForContext(access_key_id);
    if (!key.empty()) return key;
    if (context_misses_.fetch_add(1, std::memory_order_relaxed) % kMissLogInterval == 0) {
      LOG(WARNING) << "Access key for context " << access_key_id.substr(1)
                   << " not yet registered with client";
    }
    return AccessKey();
  }
  std::string digest = GetSecretDigest(access_key_id);
  if (!digest.empty()) return AccessKey{access_key_id, std::move(digest)};
  if (key_id_misses_.fetch_add(1, std::memory_order_relaxed) % kMissLogInterval == 0) {
    LOG(WARNING) << "Access key id " << access_key_id << " not yet registered with client";
  }
  return AccessKey();
}

}  // namespace norvane
