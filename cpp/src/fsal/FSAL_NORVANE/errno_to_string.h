// The text of an errno as the host-facing layer logs it.

#ifndef NORVANE_FSAL_FSAL_NORVANE_ERRNO_TO_STRING_H_
#define NORVANE_FSAL_FSAL_NORVANE_ERRNO_TO_STRING_H_

extern "C" {

// "<errno>: <system text>", or "Unknown error: <errno>" when the system has no text for it.
// Returns a heap string that the caller frees with free(). Aborts when it cannot be allocated.
char* errno_to_string(int error_number);

}  // extern "C"

#endif  // NORVANE_FSAL_FSAL_NORVANE_ERRNO_TO_STRING_H_
