// OsdClientFactory makes the storage-service clients of one volume: each client gets a channel of
// its own from the volume's RPC channel factory, made without targets; the stripe file then points
// it at the devices of its replica set.
//
// Thread-safety: CreateClient may run on any thread (the channel factory's CreateChannel is).

#ifndef NORVANE_IO_OSD_CLIENT_FACTORY_H_
#define NORVANE_IO_OSD_CLIENT_FACTORY_H_

#include <memory>

namespace osd {
class StorageService;
}  // namespace osd

namespace norvane::rpc {
class RpcChannelFactory;
}  // namespace norvane::rpc

namespace norvane {

class OsdClientFactory {
 public:
  // `rpc_channel_factory` is not owned and must outlive every client made.
  explicit OsdClientFactory(rpc::RpcChannelFactory* rpc_channel_factory)
      : rpc_channel_factory_(rpc_channel_factory) {}
  virtual ~OsdClientFactory() = default;
  OsdClientFactory(const OsdClientFactory&) = delete;
  OsdClientFactory& operator=(const OsdClientFactory&) = delete;

  // A new client owning a new channel without targets.
  // REQUIRES: the channel factory is set (fatal otherwise).
  virtual std::unique_ptr<osd::StorageService> CreateClient();

 private:
  rpc::RpcChannelFactory* const rpc_channel_factory_;
};

}  // namespace norvane

#endif  // NORVANE_IO_OSD_CLIENT_FACTORY_H_
