// HighlevelAdapter: the path-based sibling of LowlevelAdapter, a public class of the library that
// its host builds, starts, stops and destroys (the NFS module uses LowlevelAdapter). Its
// operations name files by path; a few name a volume and file ids and reach the volume's
// metadata operations through GetInodeOperationsForVolume.
//
// Construction only records settings and builds the credentials cache: it contacts no service.
// The RPC stack, the client and the path resolver come with Start and go with Stop.
//
// Thread safety: the members are written only by construction, Start, Stop, SetClient and the
// destructor, with no lock: the host runs the other calls only while none of those is in
// progress. The credentials cache locks itself.

#ifndef NORVANE_POSIX_HIGHLEVEL_ADAPTER_H_
#define NORVANE_POSIX_HIGHLEVEL_ADAPTER_H_

#include <cstdint>
#include <memory>
#include <string>

namespace norvane {

class ClientImplementation;
class CredentialsCache;
class EffectiveVolumeAccessFactory;
class FuseOptions;
class InodeOperations;
struct ClientParts;

namespace rpc {
class RpcChannelFactory;
}  // namespace rpc

class HighlevelAdapter {
 public:
  // `options` (validated) outlives the adapter. `parts` go to the client that Start creates (the
  // crash handler among them). The credentials cache caches mappings with "cache-mappings".
  HighlevelAdapter(FuseOptions* options, int32_t service_type, ClientParts parts);
  // Releases the path resolver (and its client reference), the client and then the RPC stack;
  // stops nothing.
  ~HighlevelAdapter();
  HighlevelAdapter(const HighlevelAdapter&) = delete;
  HighlevelAdapter& operator=(const HighlevelAdapter&) = delete;

  // Installs the client the operations use (Start's; tests give their own). A null client
  // leaves the adapter without one.
  void SetClient(std::shared_ptr<ClientImplementation> client);

  // The following read the client. Without one they log at Error and throw NorvaneException
  // "client_ has failed: Client not yet initialized, ...".

  // 1 when the client is registered as a service (no address, port 0), else 0.
  int RegisterService();
  std::string GetClientUuid();
  // The metadata operations of the volume named by name or UUID, opened when not open; empty
  // when the client has no such volume. Throws what the client throws.
  std::shared_ptr<InodeOperations> GetInodeOperationsForVolume(const std::string& volume);
  // The client's tenant domain, "" when it has none.
  std::string GetEffectiveTenant();

  // Volume name, UUID and tenant resolution: 0 and `*out`, or a negative errno with `*out`
  // untouched.
  int resolve_volume_name(const std::string& tenant, const std::string& volume, std::string* out);
  int resolve_volume_uuid(const std::string& tenant, const std::string& volume, std::string* out);
  int resolve_volume_tenant(const std::string& volume_uuid, std::string* out);

  const std::string& mount_point_parent() const { return mount_point_parent_; }
  bool multi_volume() const { return multi_volume_; }
  int32_t service_type() const { return service_type_; }
  int64_t start_time_ms() const { return start_time_ms_; }
  CredentialsCache* credentials_cache() { return credentials_cache_.get(); }

 private:
  // The client, or the Error log and the NorvaneException of a missing one.
  ClientImplementation* RequireClient(const char* what);
  // The exception being handled as a negative errno, logged as the low-level adapter does.
  int ConvertCurrentException();

  FuseOptions* const options_;
  std::unique_ptr<CredentialsCache> credentials_cache_;
  std::unique_ptr<rpc::RpcChannelFactory> rpc_channel_factory_;
  std::shared_ptr<ClientImplementation> client_;
  std::string mount_point_parent_;
  const bool multi_volume_;
  const int32_t service_type_;
  int64_t start_time_ms_ = 0;
  std::unique_ptr<ClientParts> parts_;
  std::unique_ptr<EffectiveVolumeAccessFactory> volume_factory_;
};

}  // namespace norvane

#endif  // NORVANE_POSIX_HIGHLEVEL_ADAPTER_H_
