// The last resort for an exception that nothing else handled, called from catch blocks at the
// boundaries where an exception must not travel further (timer callbacks, tasks, adapter
// operations, the terminate handler).
//
// Thread-safety: works on its own stack, standard error and the log; any thread may call it.

#ifndef NORVANE_UTIL_UNCAUGHT_EXCEPTION_H_
#define NORVANE_UTIL_UNCAUGHT_EXCEPTION_H_

#include "client/log/logging.h"

namespace norvane {

// Describes the exception being handled (if any) and the call stack on standard error, after
// "Abnormal Termination", and logs "Abnormal Termination " with the same report at `level`. At
// kLogEmergency that log message ends the process. An exception that says memory ran out
// (std::bad_alloc, std::system_error ENOMEM) or another resource did (std::system_error EAGAIN)
// is logged at Error level and ends the process at once with exit status 1.
// REQUIRES: called while an exception is being handled, or from a terminate handler.
void HandleUncaughtExceptionsAndMaybeExit(LogLevel level);

}  // namespace norvane

#endif  // NORVANE_UTIL_UNCAUGHT_EXCEPTION_H_
