// AccessKeyRepository: the process-wide store of the access keys with which RPC requests are
// signed. An access key is a key id (20 letters or digits) and a secret (40 characters of the
// base64 alphabet); the id travels in a request's delegation credentials, the secret never leaves
// the process: the repository keeps only its 16-byte MD5 digest, which keys the SipHash signature
// of the request header.
//
// A key is bound in one of three scopes: to a local uid (requests made for that uid carry the key
// id), to the whole client (requests of users without a key of their own), or to an access
// context, a handle "@" + context name that a mount may put into the credentials instead of a key
// id. Keys come from the environment variable NORVANE_ACCESS_KEY ("id:secret", bound to the
// effective uid when the repository is created) and from JSON registrations that a user makes by
// setting the extended attribute "norvane.access_key". Bindings are only added or overwritten,
// never removed.
//
// Thread-safety: internal synchronisation, safe from any thread. Registrations take the write
// lock, lookups the read lock and return copies; the lock is a leaf lock (nothing is called while
// it is held). While no key was ever registered, the user and context lookups take no lock.

#ifndef NORVANE_RPC_ACCESS_ACCESS_KEY_REPOSITORY_H_
#define NORVANE_RPC_ACCESS_ACCESS_KEY_REPOSITORY_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "client/sync/mutex.h"

namespace norvane {

// Exactly 20 characters, each an ASCII letter or digit.
bool IsValidAccessKeyId(const std::string& key_id);
// Exactly 40 characters, each an ASCII letter, digit, '+' or '/'.
bool IsValidAccessKeySecret(const std::string& secret);
// Whether `handle` names an access context: its first character is '@'.
bool IsAccessContext(const std::string& handle);

// A key as the repository keeps it: the id and the 16-byte MD5 digest of the secret. Both empty
// means "no key".
struct AccessKey {
  std::string key_id;
  std::string secret_digest;

  bool empty() const { return key_id.empty(); }
  bool operator==(const AccessKey& other) const = default;
};

class AccessKeyRepository {
 public:
  static constexpr char kEnvironmentVariable[] = "NORVANE_ACCESS_KEY";

  // The repository of the process, created on first use (from any thread), which reads
  // NORVANE_ACCESS_KEY then. Lives until the process exits.
  static AccessKeyRepository& Instance();

  // A repository that has read NORVANE_ACCESS_KEY: a malformed value is logged and ignored, a
  // valid one is bound to the effective uid. The library uses Instance(); separate repositories
  // serve tests.
  AccessKeyRepository();
  AccessKeyRepository(const AccessKeyRepository&) = delete;
  AccessKeyRepository& operator=(const AccessKeyRepository&) = delete;

  // The three registrations also make `key_id` known for signing (GetSecretDigest), replacing
  // the digest an earlier registration of the same id left there; existing user and context
  // bindings keep the digest they were registered with.
  // REQUIRES: IsValidAccessKeyId(key_id) and IsValidAccessKeySecret(secret) (fatal otherwise).
  void RegisterAccessKey(const std::string& key_id, const std::string& secret);
  // Binds the key to `uid`, replacing its earlier binding.
  void RegisterAccessKeyForUser(uint64_t uid, const std::string& key_id, const std::string& secret);
  // Binds the key to the handle "@" + `context_name`, replacing its earlier binding.
  // REQUIRES: `context_name` does not begin with '@' (fatal otherwise).
  void RegisterAccessKeyForContext(const std::string& context_name, const std::string& key_id,
                                   const std::string& secret);
  // Makes `key_id` the key of users without a key of their own.
  void SetClientAccessKeyId(const std::string& key_id);

  // The key bound to the access-context `handle`, or an empty key.
  // REQUIRES: IsAccessContext(handle) once any key was registered (fatal otherwise).
  AccessKey GetAccessKeyForContext(const std::string& handle) const;
  // The digest registered for `key_id`, or empty.
  std::string GetSecretDigest(const std::string& key_id) const;
  // The key id bound to `uid`; else the client key id; else empty.
  std::string GetAccessKeyIdForUser(uint64_t uid) const;
  // The client key id, empty when none is set.
  std::string GetClientAccessKeyId() const;
  // Snapshots of the user and context bindings, for display.
  std::map<uint64_t, AccessKey> GetUserAccessKeys() const;
  std::map<std::string, AccessKey> GetContextAccessKeys() const;

  // Registers one key from the JSON object `value` of the attribute `name`, with the members
  // "access_key_id", "access_key_secret", "access_key_scope" ("user", "client" or "context") and
  // "access_context" (the context name, for the context scope); other members are ignored. The
  // user scope binds the key to the uid of the current OperationContext. The client and context
  // scopes decide which key other users' requests carry, so only a privileged caller (uid 0 or
  // the process's own effective uid) may use them.
  //
  // Refusals are logged (never with `value`, which holds the secret, nor with the secret) and
  // thrown as PosixErrorException with an empty message: EINVAL for a text that is not JSON,
  // a missing, mistyped or invalid member, an unknown scope or a context name beginning with
  // '@'; EPERM for a client or context scope from an unprivileged caller, or when no operation
  // context names the caller. A refused registration leaves the repository unchanged.
  void RegisterAccessKeyFromJson(const std::string& name, const std::string& value);

  // The key with which to sign a request whose credentials carry `access_key_id`: for a handle
  // ("@" + name) the context's key, for a key id that id with its registered digest. An empty
  // result means the request goes unsigned; when `access_key_id` was not empty, the first and
  // every hundredth such miss of each kind (context or key id) is logged as a Warning.
  AccessKey GetSigningKey(const std::string& access_key_id);

 private:
  // Reads the environment variable and registers its key.
  void RegisterKeyFromEnvironment();
  // The common part of the three registrations: the digest, and the id for signing.
  std::string RegisterDigestUnmutexed(const std::string& key_id, const std::string& secret)
      REQUIRES(mutex_);

  // Set by every registration before it takes the lock and never cleared: lets the user and
  // context lookups answer without locking while no key exists.
  std::atomic<bool> enabled_{false};
  mutable ReaderWriterMutex mutex_;
  std::map<uint64_t, AccessKey> user_keys_;
  std::map<std::string, AccessKey> context_keys_;
  // Key id -> digest of its latest registration.
  std::map<std::string, std::string> keys_by_id_;
  std::string client_access_key_id_;
  // Requests sent unsigned because their context or key id has no key; relaxed counters, a lost
  // count only shifts which miss is logged.
  std::atomic<uint64_t> context_misses_{0};
  std::atomic<uint64_t> key_id_misses_{0};
};

}  // namespace norvane

#endif  // NORVANE_RPC_ACCESS_ACCESS_KEY_REPOSITORY_H_
