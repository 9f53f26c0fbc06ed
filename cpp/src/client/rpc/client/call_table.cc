/*
 * Maps call ids to slots by hashing to a home index and probing forward to the first match or free
 * slot. Setting a request or the socket mark makes the slot when it is missing, and clearing the
 * last of the two frees it. Adding can move every slot into a larger array and freeing can shift
 * slots back, so an index or reference to a slot holds only until the next such change.
 */
#include "client/rpc/client/call_table.h"

#include <algorithm>

#include "client/log/logging.h"

namespace norvane::rpc {
namespace {

// A power of two, which doubling preserves: size minus one is then a mask that wraps an index.
constexpr size_t kInitialSlots = 16;

}  // namespace

// Needs a non-empty array: with no slots the mask would be all ones.
size_t CallTable::Home(uint32_t call_id) const {
  // Call ids are mostly consecutive: a multiplicative hash spreads them over the array.
  return static_cast<size_t>((uint64_t{call_id} * 0x9E3779B97F4A7C15ull) >> 32) &
         (slots_.size() - 1);
}

int64_t CallTable::Find(uint32_t call_id) const {
  if (slots_.empty()) return -1;
  const size_t mask = slots_.size() - 1;
  for (size_t index = Home(call_id);; index = (index + 1) & mask) {
    const Slot& slot = slots_[index];
    if (!slot.used) return -1;
    if (slot.call_id == call_id) return static_cast<int64_t>(index);
  }
}

void CallTable::Grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? kInitialSlots : 2 * old.size(), Slot());
  const size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (!slot.used) continue;
    // The home depends on the array size, so each slot is placed anew instead of copied to its old
    // index.
    size_t index = Home(slot.call_id);
    while (slots_[index].used) index = (index + 1) & mask;
    slots_[index] = slot;
  }
}

CallTable::Slot& CallTable::FindOrAdd(uint32_t call_id) {
  const int64_t found = Find(call_id);
  if (found >= 0) return slots_[static_cast<size_t>(found)];
  // At most three quarters full, so that probes stay short and always end.
  if (4 * (used_ + 1) > 3 * slots_.size()) Grow();
  const size_t mask = slots_.size() - 1;
  size_t index = Home(call_id);
  while (slots_[index].used) index = (index + 1) & mask;
  Slot& slot = slots_[index];
  slot = Slot();
  slot.used = true;
  slot.call_id = call_id;
  ++used_;
  return slot;
}

void CallTable::RemoveIfUnused(size_t index) {
  if (slots_[index].request != nullptr || slots_[index].on_socket) return;
  // Shifts back every following slot of the run whose home lies at or before the hole, so that
  // no probe stops at the hole short of its slot.
  const size_t mask = slots_.size() - 1;
  size_t hole = index;
  for (size_t next = (hole + 1) & mask; slots_[next].used; next = (next + 1) & mask) {
    const size_t home = Home(slots_[next].call_id);
    // Distance from home to its slot against distance from home to the hole, both modulo size.
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = Slot();
  --used_;
}

ClientRequest* CallTable::FindRequest(uint32_t call_id) const {
  const int64_t index = Find(call_id);
  return index < 0 ? nullptr : slots_[static_cast<size_t>(index)].request;
}

void CallTable::SetRequest(uint32_t call_id, ClientRequest* request) {
  CHECK(request != nullptr) << "request of call " << call_id;
  Slot& slot = FindOrAdd(call_id);
  // A replaced request is already counted.
  if (slot.request == nullptr) ++requests_;
  slot.request = request;
}

ClientRequest* CallTable::TakeRequest(uint32_t call_id) {
  const int64_t index = Find(call_id);
  if (index < 0) return nullptr;
  Slot& slot = slots_[static_cast<size_t>(index)];
  ClientRequest* const request = slot.request;
  // A call only marked as on the socket has a slot but no request.
  if (request == nullptr) return nullptr;
  slot.request = nullptr;
  --requests_;
  RemoveIfUnused(static_cast<size_t>(index));
  return request;
}

bool CallTable::IsOnSocket(uint32_t call_id) const {
  const int64_t index = Find(call_id);
  return index >= 0 && slots_[static_cast<size_t>(index)].on_socket;
}

bool CallTable::SetOnSocket(uint32_t call_id) {
  Slot& slot = FindOrAdd(call_id);
  if (slot.on_socket) return false;
  slot.on_socket = true;
  ++on_socket_;
  return true;
}

bool CallTable::ClearOnSocket(uint32_t call_id) {
  const int64_t index = Find(call_id);
  if (index < 0 || !slots_[static_cast<size_t>(index)].on_socket) return false;
  slots_[static_cast<size_t>(index)].on_socket = false;
  --on_socket_;
  RemoveIfUnused(static_cast<size_t>(index));
  return true;
}

std::vector<uint32_t> CallTable::RequestCallIds() const {
  std::vector<uint32_t> ids;
  ids.reserve(requests_);
  for (const Slot& slot : slots_) {
    if (slot.used && slot.request != nullptr) ids.push_back(slot.call_id);
  }
  return ids;
}

std::vector<uint32_t> CallTable::OnSocketCallIds() const {
  std::vector<uint32_t> ids;
  ids.reserve(on_socket_);
  for (const Slot& slot : slots_) {
    if (slot.used && slot.on_socket) ids.push_back(slot.call_id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace norvane::rpc
