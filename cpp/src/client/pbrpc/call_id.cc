/*
 * Hands out call ids and mixes request ids by XOR.
 */
#include "client/pbrpc/call_id.h"

namespace norvane::rpc {
namespace {

// Constant initialization makes the counter usable even from constructors of other static objects.
constinit CallIdCounter process_call_ids(1);

}  // namespace

uint32_t NextCallId() {
  return process_call_ids.Next();
}

int64_t MakeRequestId(int64_t wall_clock_ns, const void* request_message, uint32_t call_id) {
  const uint64_t id = static_cast<uint64_t>(wall_clock_ns) ^
                      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(request_message)) ^
                      static_cast<uint64_t>(call_id);
  return static_cast<int64_t>(id);
}

}  // namespace norvane::rpc
