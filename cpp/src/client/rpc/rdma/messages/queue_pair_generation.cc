/*
 * Tracks one life of a queue pair with two kinds of counter: owners, which decide when a drain
 * ends, and operations per kind, which are checked to be 0 afterwards. StartDrain and
 * UnregisterOwning both end in ReduceOwners, where the step from 1 to 0 notifies the queue pair.
 * StartNextGeneration then opens the object for registrations again.
 */
#include "client/rpc/rdma/messages/queue_pair_generation.h"

#include <sstream>

#include "client/log/logging.h"
#include "client/rpc/rdma/messages/queue_pair_interface.h"

namespace norvane {

namespace {

// Indexed by RegisteredOperation, so the order must follow the enum.
const char* const kOperationLabels[QueuePairGeneration::kNumRegisteredOperations] = {
    "send with RDMA in progress", "receive with RDMA parts in progress", "send verbs posted",
    "receive verbs posted", "drain from previous generation finalizing"};

}  // namespace

QueuePairGeneration::QueuePairGeneration(QueuePairInterface* queue_pair) : queue_pair_(queue_pair) {
  if (!queue_pair_->IsServer()) {
    // Work-request ids carry the addresses of these elements, so the vector must not grow or be
    // reordered once receives are posted.
    client_receive_buffers_.reserve(kNumClientReceiveBuffers);
    for (int i = 0; i < kNumClientReceiveBuffers; ++i) client_receive_buffers_.emplace_back(this);
  }
}

QueuePairGeneration::~QueuePairGeneration() {
  CheckDrainComplete();
}

// The checks and the increment are separate steps, so the caller must keep StartDrain from running
// between them. A non-owning operation does not hold up the drain, yet its count must be 0 before
// the next generation starts.
void QueuePairGeneration::RegisterNonOwning(RegisteredOperation index) {
  CHECK(in_drain_ == false);
  CHECK(num_owners_ > 0)
      << "Non outdated generation has 0 owners, which should only happed for outdated generations";
  num_operations_in_progress_[index].fetch_add(1);
}

void QueuePairGeneration::RegisterOwning(RegisteredOperation index) {
  RegisterNonOwning(index);
  num_owners_.fetch_add(1);
}

void QueuePairGeneration::UnregisterNonOwning(RegisteredOperation index) {
  const int32_t previous = num_operations_in_progress_[index].fetch_sub(1);
  // The count is already lowered here, so the message shows -1 when nothing was registered.
  CHECK(previous > 0) << "qp=" << queue_pair_->GetQpNum() << ": Registered operation " << index
                      << " dropped below 0: " << DebugString();
}

void QueuePairGeneration::UnregisterOwning(RegisteredOperation index) {
  // The operation count must fall before the owner count: the last owner triggers the
  // notification, and CheckDrainComplete is fatal while a counter is above 0.
  UnregisterNonOwning(index);
  ReduceOwners();
}

void QueuePairGeneration::StartDrain() {
  CHECK(in_drain_ == false);
  // Set before ownership is given up, because ReduceOwners insists on it when the last owner
  // leaves.
  in_drain_ = true;
  ReduceOwners();
}

void QueuePairGeneration::ReduceOwners() {
  const int32_t previous_num_owners = num_owners_.fetch_sub(1);
  CHECK(previous_num_owners > 0);
  // fetch_sub returns the old value, so exactly one thread sees 1. With two owning operations in
  // flight there are 3 owners; StartDrain leaves 2, and the second unregistration notifies.
  if (previous_num_owners == 1) {
    CHECK(in_drain_ == true);
    LOG(INFO) << "qp=" << queue_pair_->GetQpNum() << ": Queue Pair Generation "
              << generation_number_ << " has no more owners. Drain complete.";
    // Nothing here touches the object after this call, so the queue pair may start the next
    // generation from within it.
    queue_pair_->NotifyDrainComplete();
  }
}

void QueuePairGeneration::CheckDrainComplete() const {
  CHECK(in_drain_ == true);
  CHECK(num_owners_ == 0);
  for (int index = 0; index < kNumRegisteredOperations; ++index) {
    CHECK(num_operations_in_progress_[index] == 0)
        << "qp=" << queue_pair_->GetQpNum()
        << ": Deleting QueuePairGeneration, but not all registered operation counters are 0: "
        << DebugString();
  }
}

void QueuePairGeneration::StartNextGeneration() {
  CheckDrainComplete();
  ++generation_number_;
  in_drain_ = false;
  // Restored last: registration stays fatal until there is an owner again, and by then the new
  // number is in place.
  num_owners_.exchange(1);
}

std::string QueuePairGeneration::DebugString() const {
  std::ostringstream out;
  out << "QueuePairGeneration(qp=" << queue_pair_->GetQpNum()
      << ", generation number: " << generation_number_ << ", " << (in_drain_ ? "" : "not ")
      << "draining, owners: " << num_owners_.load();
  for (int index = 0; index < kNumRegisteredOperations; ++index) {
    out << ", " << kOperationLabels[index] << ": " << num_operations_in_progress_[index].load();
  }
  out << ")";
  return out.str();
}

}  // namespace norvane
