#include "client/cache/lost_writes.h"

#include <atomic>

namespace norvane {
namespace {

std::atomic<uint64_t> lost_writes{0};

}  // namespace

void CountLostWrites() {
  lost_writes.fetch_add(1);
}

uint64_t LostWritesCount() {
  return lost_writes.load();
}

}  // namespace norvane
