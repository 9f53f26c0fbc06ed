// Call ids and request ids of RPC calls. Every attempt of every call takes its call id from one
// process-wide unsigned 32-bit counter that starts at 1 and wraps from 4294967295 to 0; responses
// are matched to attempts by it. A call's request id is fixed for all its attempts.
//
// Thread safety: counters advance with an atomic fetch-and-add and are safe from any thread.

#ifndef NORVANE_PBRPC_CALL_ID_H_
#define NORVANE_PBRPC_CALL_ID_H_

#include <atomic>
#include <cstdint>

namespace norvane::rpc {

class CallIdCounter {
 public:
  constexpr explicit CallIdCounter(uint32_t first) : next_(first) {}
  CallIdCounter(const CallIdCounter&) = delete;
  CallIdCounter& operator=(const CallIdCounter&) = delete;

  // The current value; the counter moves on by one, wrapping at 2^32.
  uint32_t Next() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> next_;
};

// The next call id of the process-wide counter; the first is 1.
uint32_t NextCallId();

// The request id of a call: the wall-clock time in ns XOR the address of the request message XOR
// the call's first call id.
int64_t MakeRequestId(int64_t wall_clock_ns, const void* request_message, uint32_t call_id);

}  // namespace norvane::rpc

#endif  // NORVANE_PBRPC_CALL_ID_H_
