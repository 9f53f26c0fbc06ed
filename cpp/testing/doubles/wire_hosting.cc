#include "testing/doubles/wire_hosting.h"

#include <utility>

#include "testing/doubles/service_node.h"

namespace norvane::testing {

WireHosting::WireHosting(ServiceNode* node, LoopbackRpcServerOptions options)
    : node_(node), server_(std::move(options)) {
  // The server gives each request up once it is recorded: a storage write's data becomes the
  // stored blocks without a copy.
  server_.SetTakingHandler(
      [node](RecordedRequest* request) { return node->DispatchTaking(request); });
}

WireHosting::~WireHosting() {
  Stop();
}

void WireHosting::Start() {
  if (server_.running()) return;
  node_->Start();
  server_.Start();
}

void WireHosting::Stop() {
  if (!server_.running()) return;
  // The node first: its streams end with their connections, which the server then closes.
  node_->Stop();
  server_.Stop(CloseMode::kEof);
}

void WireHosting::Restart() {
  Stop();
  Start();
}

}  // namespace norvane::testing
