/* Preloaded into the NFS-Ganesha host, ahead of the AddressSanitizer or ThreadSanitizer runtime,
 * when the module was built with one of them: the host opens its FSAL modules with RTLD_DEEPBIND,
 * which AddressSanitizer refuses (it stops the process) and which would keep the module's calls
 * away from ThreadSanitizer's interceptors, so this dlopen drops the flag and hands the call on.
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
