/*
 * Supplies a client-library identity from the server's own uid, gid and pid, and a scope that sets
 * a context on the thread and clears it at the end.
 */
#include "assembly/process_operation_context.h"

#include <unistd.h>

#include "client/posix/lowlevel_adapter.h"

namespace norvane {

ProcessOperationContext::ProcessOperationContext(LowlevelAdapter* adapter)
    : PosixOperationContext(adapter != nullptr ? adapter->credentials_cache() : nullptr) {
  SetCaller(static_cast<int32_t>(getuid()), static_cast<int32_t>(getgid()),
            static_cast<int32_t>(getpid()), nullptr, 0);
}

ProcessOperationContext::~ProcessOperationContext() = default;

void ProcessOperationContext::GetSupplementaryGroups(std::vector<unsigned int>* /*groups*/) {}

OperationContext* ProcessOperationContext::Clone() { return new ProcessOperationContext(*this); }

ScopedOperationContext::ScopedOperationContext(OperationContext* context) {
  OperationContext::Set(context);
}

// Clears the slot and restores nothing, so a nested scope would leave its outer one without a
// context.
ScopedOperationContext::~ScopedOperationContext() { OperationContext::Clear(); }

}  // namespace norvane
