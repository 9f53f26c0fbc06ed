// MultiPartReceiveBudget: the bytes a queue pair has allocated for multi-part messages whose
// parts are still being read. A peer announces the size of a message's parts and the receiver
// allocates it before reading them; every queue pair keeps an account of its own, and all of
// them share the process's, so that peers cannot make the process allocate without bound. A
// message that would pass either limit is refused.
//
// Thread-safety: internal synchronization (atomics); safe from many threads. A Reservation may
// outlive the budget it came from.

#ifndef NORVANE_RPC_RDMA_MESSAGES_MULTI_PART_RECEIVE_BUDGET_H_
#define NORVANE_RPC_RDMA_MESSAGES_MULTI_PART_RECEIVE_BUDGET_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace norvane {

class MultiPartReceiveBudget {
 public:
  // The largest message a peer may announce fits a queue pair's account on its own.
  static constexpr int64_t kDefaultQueuePairLimit = int64_t{1} << 30;
  static constexpr int64_t kDefaultProcessLimit = int64_t{4} << 30;

  // Bytes taken from a queue pair's account and the process's until destroyed.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();

    int64_t bytes() const { return bytes_; }

   private:
    friend class MultiPartReceiveBudget;
    Reservation(std::shared_ptr<std::atomic<int64_t>> account, int64_t bytes);
    void Release();

    std::shared_ptr<std::atomic<int64_t>> account_;
    int64_t bytes_ = 0;
  };

  MultiPartReceiveBudget();
  MultiPartReceiveBudget(const MultiPartReceiveBudget&) = delete;
  MultiPartReceiveBudget& operator=(const MultiPartReceiveBudget&) = delete;

  // Takes `bytes` (at least 0) into `reservation`; false, with the reason in `why`, when that
  // would pass the queue pair's or the process's limit (nothing is taken then).
  bool Reserve(int64_t bytes, Reservation* reservation, std::string* why);

  // The bytes reserved now from this account and from the process's.
  int64_t reserved() const { return account_->load(); }
  static int64_t ProcessReserved();

  // The limits in force (the defaults unless changed); for tests, which restore them.
  static void SetLimits(int64_t queue_pair_limit, int64_t process_limit);

 private:
  const std::shared_ptr<std::atomic<int64_t>> account_;
};

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_MESSAGES_MULTI_PART_RECEIVE_BUDGET_H_
