// Client class of the registry's tenant service TenantService. The service's messages are not
// part of our schemas, so this class carries the service's ids itself and its operations take
// any protobuf message; it has the form of the generated client classes.
//
// An operation registers the response with the call's RpcControl, hands the request to the
// channel without bulk data and returns at once; the outcome reaches the caller through the
// RpcControl. Request, response and control must live until the call has completed.
//
// Thread safety: the class keeps no per-call state; any number of threads may call it at once,
// relying on the channel's own locking, with one RpcControl per call.

#ifndef NORVANE_VOLUME_TENANT_TENANT_SERVICE_CLIENT_H_
#define NORVANE_VOLUME_TENANT_TENANT_SERVICE_CLIENT_H_

#include <cstdint>
#include <vector>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace norvane {
class BufferView;
class RpcChannel;
class RpcControl;
}  // namespace norvane

namespace norvane::registry {

class TenantService {
 public:
  static constexpr uint32_t kInterfaceId = 80001;
  static constexpr uint32_t kDeleteTenantProcId = 2;
  static constexpr uint32_t kGetTenantsProcId = 3;
  static constexpr uint32_t kResolveTenantNameProcId = 4;
  static constexpr uint32_t kSetTenantProcId = 5;
  static constexpr uint32_t kStreamTenantEventsProcId = 6;

  // Takes ownership of `channel`, which is deleted with this object.
  explicit TenantService(RpcChannel* channel);
  TenantService(const TenantService&) = delete;
  TenantService& operator=(const TenantService&) = delete;
  virtual ~TenantService();

  // The channel of every call; ownership stays with this object.
  virtual RpcChannel* GetChannel();

  // Sends "TenantService::deleteTenant".
  virtual void deleteTenant(RpcControl* control, const google::protobuf::Message* request,
                            google::protobuf::Message* response);

  // Sends "TenantService::getTenants".
  virtual void getTenants(RpcControl* control, const google::protobuf::Message* request,
                          google::protobuf::Message* response);

  // Sends "TenantService::resolveTenantName".
  virtual void resolveTenantName(RpcControl* control, const google::protobuf::Message* request,
                                 google::protobuf::Message* response);

  // Sends "TenantService::setTenant".
  virtual void setTenant(RpcControl* control, const google::protobuf::Message* request,
                         google::protobuf::Message* response);

  // Sends "TenantService::streamTenantEvents". The registry answers with a stream of responses
  // on the one call.
  virtual void streamTenantEvents(RpcControl* control, const google::protobuf::Message* request,
                                  google::protobuf::Message* response);

 private:
  RpcChannel* const channel_;
  // The bulk data of every call; stays empty.
  const std::vector<BufferView> empty_data_;
};

}  // namespace norvane::registry

#endif  // NORVANE_VOLUME_TENANT_TENANT_SERVICE_CLIENT_H_
