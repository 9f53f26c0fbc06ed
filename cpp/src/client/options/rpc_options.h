// RPCOptions: the settings record of the RPC layer. One record type serves three levels: the
// channel factory and every channel it creates hold a copy made from the client options, and
// every call's control object holds one of its own whose unset numeric fields are -2 ("use the
// channel's value") and whose unset retry mode is kRpcRetryUndefined.
//
// Thread-safety: a plain value. It is filled on one thread and copied into the RPC stack;
// afterwards the copies are only read.

#ifndef NORVANE_OPTIONS_RPC_OPTIONS_H_
#define NORVANE_OPTIONS_RPC_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "client/threads/rpc_mode.h"

namespace norvane {

struct RPCOptions {
  // How persistently calls are retried.
  RpcRetryMode retry_mode = kRpcRetryUndefined;
  // Attempts before a call fails; 0 means no limit, -2 not set at this level.
  int32_t max_attempts = -2;
  // Starting delay of the exponential back-off, in seconds; -2 not set at this level.
  int32_t retry_delay_s = -2;
  // Time-out of one attempt of a request that sets none of its own, in seconds; -2 not set at
  // this level.
  int32_t request_timeout_s = -2;
  // Has no meaning in this system and is always false.
  bool reserved_flag = false;
  // Set by the channel factory when its TLS options are enabled.
  bool use_tls = false;
  // The network backend of the connection layer ("asio", or "dummy" for tests). A copy, so that
  // the record does not depend on the lifetime of the options it was made from.
  std::string net_backend;
  // Subnets ("10.0.0.0/8", ...) whose addresses the target resolver prefers, in order.
  std::vector<std::string> preferred_subnets;
};

}  // namespace norvane

#endif  // NORVANE_OPTIONS_RPC_OPTIONS_H_
