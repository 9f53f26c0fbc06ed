// LockFreeStack<T>: an unbounded last-in-first-out stack of small trivially copyable values
// (pointers in practice) that any number of threads push and pop without a lock.
//
// The head is a tagged pointer: the node address in the low 48 bits and a 16-bit counter in the
// high bits that every pop increments, so that a head that was popped and pushed back in between
// fails the compare-and-swap. Nodes come from the stack's own lock-free list of spare nodes,
// filled with `reserved_nodes` nodes at construction and grown when it runs dry; a popped node
// returns to that list and is never freed before the stack, so a pop may read a node that
// another thread recycled meanwhile without touching freed memory.
//
// Thread-safety: Push, Pop and empty may run on any thread at once. Construction and
// destruction must not overlap with any other operation.

#ifndef NORVANE_SYNC_LOCK_FREE_STACK_H_
#define NORVANE_SYNC_LOCK_FREE_STACK_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "client/log/logging.h"

namespace norvane {

template <typename T>
class LockFreeStack {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit LockFreeStack(size_t reserved_nodes) {
    for (size_t i = 0; i < reserved_nodes; ++i) {
      spare_.PushNode(NewNode());
    }
  }
  ~LockFreeStack() {
    for (Node* node; (node = items_.PopNode()) != nullptr;) delete node;
    for (Node* node; (node = spare_.PopNode()) != nullptr;) delete node;
  }
  LockFreeStack(const LockFreeStack&) = delete;
  LockFreeStack& operator=(const LockFreeStack&) = delete;

  void Push(T value) {
    Node* node = spare_.PopNode();
    if (node == nullptr) node = NewNode();
    node->value = value;
    items_.PushNode(node);
  }

  // False when the stack is empty.
  bool Pop(T* value) {
    Node* const node = items_.PopNode();
    if (node == nullptr) return false;
    *value = node->value;
    spare_.PushNode(node);
    return true;
  }

  bool empty() const { return items_.empty(); }

 private:
  struct Node {
    std::atomic<Node*> next{nullptr};
    T value{};
  };

  // A Treiber stack of nodes under a tagged head, alone on its cache line: every push and pop
  // touches both lists of a stack.
  class alignas(64) NodeList {
   public:
    void PushNode(Node* node) {
      uint64_t head = head_.load(std::memory_order_relaxed);
      uint64_t replacement;
      do {
        node->next.store(Address(head), std::memory_order_relaxed);
        replacement = Pack(node, Tag(head));
      } while (!head_.compare_exchange_weak(head, replacement, std::memory_order_release,
                                            std::memory_order_relaxed));
    }

    Node* PopNode() {
      uint64_t head = head_.load(std::memory_order_acquire);
      while (true) {
        Node* const node = Address(head);
        if (node == nullptr) return nullptr;
        // May be stale when another thread popped `node` meanwhile; the tag then differs and
        // the exchange fails.
        Node* const next = node->next.load(std::memory_order_relaxed);
        if (head_.compare_exchange_weak(head, Pack(next, Tag(head) + 1), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
          return node;
        }
      }
    }

    bool empty() const { return Address(head_.load(std::memory_order_acquire)) == nullptr; }

   private:
    static constexpr uint64_t kAddressMask = (uint64_t{1} << 48) - 1;

    static Node* Address(uint64_t head) { return reinterpret_cast<Node*>(head & kAddressMask); }
    static uint64_t Tag(uint64_t head) { return head >> 48; }
    static uint64_t Pack(Node* node, uint64_t tag) {
      return (reinterpret_cast<uint64_t>(node) & kAddressMask) | (tag << 48);
    }

    std::atomic<uint64_t> head_{0};
  };

  static Node* NewNode() {
    Node* const node = new Node();
    const uint64_t address = reinterpret_cast<uint64_t>(node);
    CHECK((address >> 48) == 0) << "node address does not fit 48 bits: " << address;
    return node;
  }

  NodeList items_;
  NodeList spare_;
};

}  // namespace norvane

#endif  // NORVANE_SYNC_LOCK_FREE_STACK_H_
