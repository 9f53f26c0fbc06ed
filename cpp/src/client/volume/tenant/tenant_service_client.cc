#include "client/volume/tenant/tenant_service_client.h"

#include "client/buffer/buffer_view.h"
#include "client/rpc/channel/rpc_channel.h"
#include "client/rpc/channel/rpc_control.h"

namespace norvane::registry {

TenantService::TenantService(RpcChannel* channel) : channel_(channel) {}

TenantService::~TenantService() {
  delete channel_;
}

RpcChannel* TenantService::GetChannel() {
  return channel_;
}

void TenantService::deleteTenant(RpcControl* control, const google::protobuf::Message* request,
                                 google::protobuf::Message* response) {
  control->SetResponseMessage(response);
  channel_->SendRequest("TenantService::deleteTenant", kInterfaceId, kDeleteTenantProcId, request,
                        &empty_data_, control, 0);
}

void TenantService::getTenants(RpcControl* control, const google::protobuf::Message* request,
                               google::protobuf::Message* response) {
  control->SetResponseMessage(response);
  channel_->SendRequest("TenantService::getTenants", kInterfaceId, kGetTenantsProcId, request,
                        &empty_data_, control, 0);
}

void TenantService::resolveTenantName(RpcControl* control, const google::protobuf::Message* request,
                                      google::protobuf::Message* response) {
  control->SetResponseMessage(response);
  channel_->SendRequest("TenantService::resolveTenantName", kInterfaceId, kResolveTenantNameProcId,
                        request, &empty_data_, control, 0);
}

void TenantService::setTenant(RpcControl* control, const google::protobuf::Message* request,
                              google::protobuf::Message* response) {
  control->SetResponseMessage(response);
  channel_->SendRequest("TenantService::setTenant", kInterfaceId, kSetTenantProcId, request,
                        &empty_data_, control, 0);
}

void TenantService::streamTenantEvents(RpcControl* control,
                                       const google::protobuf::Message* request,
                                       google::protobuf::Message* response) {
  control->SetResponseMessage(response);
  channel_->SendRequest("TenantService::streamTenantEvents", kInterfaceId,
                        kStreamTenantEventsProcId, request, &empty_data_, control, 0);
}

}  // namespace norvane::registry
