#include "fsal/FSAL_NORVANE/errno_to_string.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client/log/logging.h"

namespace {

// Formats into a heap string sized by a first formatting pass.
__attribute__((format(printf, 1, 2))) char* AllocatePrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  char* result_buffer = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  CHECK(result_buffer != NULL);
  va_start(args, format);
  vsnprintf(result_buffer, static_cast<size_t>(length) + 1, format, args);
  va_end(args);
  return result_buffer;
}

}  // namespace

extern "C" char* errno_to_string(int error_number) {
  char buffer[100];
  buffer[0] = '\0';
  // The C++ compiler declares the GNU strerror_r, which answers with a text (its own or one
  // written into `buffer`) for every number; a null answer is the only failure.
  const char* text = strerror_r(error_number, buffer, sizeof(buffer));
  if (text != nullptr) return AllocatePrintf("%d: %s", error_number, text);
  return AllocatePrintf("Unknown error: %d", error_number);
}
