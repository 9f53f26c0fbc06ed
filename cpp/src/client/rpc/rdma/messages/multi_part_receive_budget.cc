/*
 * Counts reserved bytes in two places at once, an account per budget and one total for the
 * process, and undoes both through the Reservation's lifetime. Reserve adds to both counters
 * before it compares them with the limits, and Release subtracts the same amount from both.
 */
#include "client/rpc/rdma/messages/multi_part_receive_budget.h"

#include <utility>

namespace norvane {
namespace {

std::atomic<int64_t> process_reserved{0};
std::atomic<int64_t> queue_pair_limit{MultiPartReceiveBudget::kDefaultQueuePairLimit};
std::atomic<int64_t> process_limit{MultiPartReceiveBudget::kDefaultProcessLimit};

}  // namespace

MultiPartReceiveBudget::Reservation::Reservation(std::shared_ptr<std::atomic<int64_t>> account,
                                                 int64_t bytes)
    : account_(std::move(account)), bytes_(bytes) {}

// The source is left with a null account, so its destructor gives nothing back and the bytes are
// returned once.
MultiPartReceiveBudget::Reservation::Reservation(Reservation&& other) noexcept
    : account_(std::move(other.account_)), bytes_(std::exchange(other.bytes_, 0)) {}

MultiPartReceiveBudget::Reservation& MultiPartReceiveBudget::Reservation::operator=(
    Reservation&& other) noexcept {
  if (this != &other) {
    // Bytes already held must go back first, or overwriting the account would leave them counted
    // for good.
    Release();
    account_ = std::move(other.account_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

MultiPartReceiveBudget::Reservation::~Reservation() { Release(); }

// A null account marks an empty reservation. The shared pointer keeps the counter alive even if
// the budget is already gone.
void MultiPartReceiveBudget::Reservation::Release() {
  if (account_ == nullptr) return;
  account_->fetch_sub(bytes_);
  process_reserved.fetch_sub(bytes_);
  account_.reset();
  bytes_ = 0;
}

MultiPartReceiveBudget::MultiPartReceiveBudget()
    : account_(std::make_shared<std::atomic<int64_t>>(0)) {}

bool MultiPartReceiveBudget::Reserve(int64_t bytes, Reservation* reservation, std::string* why) {
  if (bytes < 0) {
    *why = "a negative size";
    return false;
  }
  // Taken first and given back when over a limit: two receivers racing may both be refused, but
  // never both pass.
  const int64_t account = account_->fetch_add(bytes) + bytes;
  const int64_t process = process_reserved.fetch_add(bytes) + bytes;
  const int64_t account_limit = queue_pair_limit.load();
  const int64_t all_limit = process_limit.load();
  // Reaching a limit exactly is allowed. A reservation passed in with bytes still held releases
  // them only in the assignment below, so for a moment both amounts count: with a limit of 100,
  // replacing 60 by 60 is refused at 120.
  if (account <= account_limit && process <= all_limit) {
    *reservation = Reservation(account_, bytes);
    return true;
  }
  account_->fetch_sub(bytes);
  process_reserved.fetch_sub(bytes);
  *why = account > account_limit
             ? "the queue pair's unfinished multi-part receives would hold " +
                   std::to_string(account) + " bytes, more than " + std::to_string(account_limit)
             : "the process's unfinished multi-part receives would hold " +
                   std::to_string(process) + " bytes, more than " + std::to_string(all_limit);
  return false;
}

int64_t MultiPartReceiveBudget::ProcessReserved() { return process_reserved.load(); }

void MultiPartReceiveBudget::SetLimits(int64_t queue_pair, int64_t process) {
  // Reservations already made stay, even above a lowered limit; only later calls to Reserve are
  // measured against it.
  queue_pair_limit = queue_pair;
  process_limit = process;
}

}  // namespace norvane
