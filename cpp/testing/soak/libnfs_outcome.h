// The outcome of one libnfs call of the real-host soak, with a failure text that says what came
// back.
//
// Thread-safety: a plain function.

#ifndef NORVANE_TESTING_SOAK_LIBNFS_OUTCOME_H_
#define NORVANE_TESTING_SOAK_LIBNFS_OUTCOME_H_

#include <string>

#include "testing/soak/workload.h"

namespace norvane::testing::soak {

// The outcome of a libnfs call that returned `result` (below 0: the negative errno of a failure)
// for the request `what`, whose error text (nfs_get_error) is `message` (may be null): the text
// "<what>: <message> (errno <n>)", with the errno as the outcome's error. libnfs's pread and
// pwrite fail every READ or WRITE that did not succeed with EFAULT and the message
// '<call> call failed with "<the reply's raw bytes>"', whose quoted part means nothing: it is left
// out. Other bytes outside printable ASCII are shown escaped ("\x18").
Outcome LibnfsOutcome(int result, const char* what, const char* message);

}  // namespace norvane::testing::soak

#endif  // NORVANE_TESTING_SOAK_LIBNFS_OUTCOME_H_
