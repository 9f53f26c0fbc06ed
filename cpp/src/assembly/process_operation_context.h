// The operation context of the server process itself, for the client library's calls that no NFS
// request makes (starting and stopping the client, registering the service, giving up locks
// after a lost lease), and the scope that makes a context current on the calling thread.

#ifndef NORVANE_ASSEMBLY_PROCESS_OPERATION_CONTEXT_H_
#define NORVANE_ASSEMBLY_PROCESS_OPERATION_CONTEXT_H_

#include <vector>

#include "client/posix/posix_helper.h"

namespace norvane {

class LowlevelAdapter;

// The process's own uid, gid and pid; no client name, no supplementary groups.
class ProcessOperationContext : public PosixOperationContext {
 public:
  // `adapter` (may be null) gives the credentials cache.
  explicit ProcessOperationContext(LowlevelAdapter* adapter);
  ProcessOperationContext(const ProcessOperationContext& other) = default;
  ProcessOperationContext& operator=(const ProcessOperationContext&) = delete;
  ~ProcessOperationContext() override;

  // Appends nothing.
  void GetSupplementaryGroups(std::vector<unsigned int>* groups) override;
  OperationContext* Clone() override;
};

// Makes a context current on the calling thread for the life of the object.
// REQUIRES: the thread has no current context.
class ScopedOperationContext {
 public:
  explicit ScopedOperationContext(OperationContext* context);
  ~ScopedOperationContext();
  ScopedOperationContext(const ScopedOperationContext&) = delete;
  ScopedOperationContext& operator=(const ScopedOperationContext&) = delete;
};

// Runs `body` with the server process's own context current on this thread; returns what it
// returns. REQUIRES: the thread has no current context.
template <typename Body>
auto WithProcessContext(LowlevelAdapter* adapter, Body body) {
  ProcessOperationContext context(adapter);
  ScopedOperationContext scope(&context);
  return body();
}

}  // namespace norvane

#endif  // NORVANE_ASSEMBLY_PROCESS_OPERATION_CONTEXT_H_
