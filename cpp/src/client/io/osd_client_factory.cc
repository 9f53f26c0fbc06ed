#include "client/io/osd_client_factory.h"

#include "client/log/logging.h"
#include "client/rpc/channel/rpc_channel_impl.h"
#include "client/rpc/factory/rpc_channel_factory.h"
#include "data/STORAGESERVICE.client.h"

namespace norvane {

std::unique_ptr<osd::StorageService> OsdClientFactory::CreateClient() {
  CHECK(rpc_channel_factory_ != nullptr);
  return std::make_unique<osd::StorageService>(rpc_channel_factory_->CreateChannel({}).release());
}

}  // namespace norvane
