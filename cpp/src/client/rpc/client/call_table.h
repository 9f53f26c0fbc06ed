// rpc::CallTable: the calls one client connection holds, by call id: the request handed to the
// connection (until it completes, fails or is forgotten) and whether the call is on the socket
// (written or being written and not yet answered). A call id may have either or both.
//
// One flat array of slots with open addressing (linear probing, removal by shifting the
// following slots back), so that taking a call and forgetting it allocate nothing once the array
// has grown to the connection's largest number of calls at a time. Every slot carries its call
// id: a slot that a later call reuses never answers for the call that held it before.
//
// Thread-safety: none; the connection's worker thread only.

#ifndef NORVANE_RPC_CLIENT_CALL_TABLE_H_
#define NORVANE_RPC_CLIENT_CALL_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace norvane::rpc {

class ClientRequest;

class CallTable {
 public:
  CallTable() = default;
  CallTable(const CallTable&) = delete;
  CallTable& operator=(const CallTable&) = delete;

  // The request held for `call_id`, or null.
  ClientRequest* FindRequest(uint32_t call_id) const;
  // Holds `request` (not null) for `call_id`, replacing one held before.
  void SetRequest(uint32_t call_id, ClientRequest* request);
  // Forgets the request of `call_id` and returns it; null when none was held.
  ClientRequest* TakeRequest(uint32_t call_id);

  bool IsOnSocket(uint32_t call_id) const;
  // Marks the call as on the socket; false when it was already.
  bool SetOnSocket(uint32_t call_id);
  // Takes the mark off; false when the call was not on the socket.
  bool ClearOnSocket(uint32_t call_id);

  size_t request_count() const { return requests_; }
  size_t on_socket_count() const { return on_socket_; }
  // The call ids with a request, in no particular order.
  std::vector<uint32_t> RequestCallIds() const;
  // The call ids on the socket, in ascending order.
  std::vector<uint32_t> OnSocketCallIds() const;
  // Slots in the array (grows by doubling, never shrinks); for tests.
  size_t capacity() const { return slots_.size(); }

 private:
  struct Slot {
    uint32_t call_id = 0;
    bool used = false;
    bool on_socket = false;
    ClientRequest* request = nullptr;
  };

  // The slot of `call_id`, or -1.
  int64_t Find(uint32_t call_id) const;
  // The slot of `call_id`, made when missing.
  Slot& FindOrAdd(uint32_t call_id);
  // Frees the slot at `index` when it holds neither a request nor the socket mark.
  void RemoveIfUnused(size_t index);
  size_t Home(uint32_t call_id) const;
  void Grow();

  std::vector<Slot> slots_;
  size_t used_ = 0;
  size_t requests_ = 0;
  size_t on_socket_ = 0;
};

}  // namespace norvane::rpc

#endif  // NORVANE_RPC_CLIENT_CALL_TABLE_H_
