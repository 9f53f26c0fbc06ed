/* Preloaded into the NFS-Ganesha host, ahead of the AddressSanitizer runtime, when the module was
 * built with the sanitizers: the host opens its FSAL modules with RTLD_DEEPBIND, which that
 * runtime refuses (it stops the process), so this dlopen drops the flag and hands the call on.
 * Without it the module's own definitions are no longer preferred over the host's; its
 * sanitizer test runs accept that. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

void* dlopen(const char* file, int mode) {
  static void* (*next)(const char*, int);
  if (next == NULL) next = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
  return next(file, mode & ~RTLD_DEEPBIND);
}
