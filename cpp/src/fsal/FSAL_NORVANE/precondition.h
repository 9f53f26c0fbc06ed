// The argument check of the host-facing handlers: a failed condition is logged at critical level
// as "Precondition <condition> failed in <handler>" and answered with (ERR_FSAL_INVAL, 0).

#ifndef NORVANE_FSAL_FSAL_NORVANE_PRECONDITION_H_
#define NORVANE_FSAL_FSAL_NORVANE_PRECONDITION_H_

#include "fsal/ganesha/host.h"

// Logs the failure of `condition_text` (a string literal) in the calling function.
#define NORVANE_LOG_PRECONDITION_FAILURE(condition_text) \
  LogCrit(COMPONENT_FSAL, "Precondition " condition_text " failed in %s", __func__)

#define NORVANE_PRECONDITION_FAILED(condition) NORVANE_LOG_PRECONDITION_FAILURE(#condition)

#define NORVANE_PRECONDITION(condition)                   \
  do {                                                    \
    if (!(condition)) {                                   \
      NORVANE_LOG_PRECONDITION_FAILURE(#condition);       \
      return fsalstat(ERR_FSAL_INVAL, 0);                 \
    }                                                     \
  } while (0)

#endif  // NORVANE_FSAL_FSAL_NORVANE_PRECONDITION_H_
