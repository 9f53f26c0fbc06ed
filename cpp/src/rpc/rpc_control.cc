#include "rpc/rpc_control.h"

#include "pbrpc/RPC.pb.h"

namespace norvane {

RpcControl::RpcControl() = default;

RpcControl::~RpcControl() = default;

void RpcControl::SetPriority(int32_t priority) {
  priority_ = priority;
  priority_set_ = true;
}

void RpcControl::SetUserCredentials(const pbrpc::UserCredentials& credentials) {
  user_credentials_ = std::make_unique<pbrpc::UserCredentials>(credentials);
}

}  // namespace norvane
