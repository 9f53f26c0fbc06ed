/* Preloaded into the NFS-Ganesha host, ahead of the AddressSanitizer or ThreadSanitizer runtime,
 * when the module was built with one of them: the host opens its FSAL modules with RTLD_DEEPBIND,
 * which AddressSanitizer refuses (it stops the process) and which would keep the module's calls
 * away from ThreadSanitizer's interceptors, so this dlopen drops the flag and hands the call on.
 * Without it the module's own definitions are no longer preferred over the host's; its
 * sanitizer test runs accept that.
 *
 * It also starts the sanitizer runtime before the C library's message-catalogue calls take their
 * lock. A preloaded runtime starts on the first call it intercepts, and in Debian's packaged host
 * that call is the malloc inside bindtextdomain, made by a library's constructor (libgpg-error's)
 * with the C library's catalogue lock held for writing. The runtime's start-up asks dlerror, which
 * translates its message under the same lock: the read lock fails on the thread that holds it for
 * writing, the unlock after it releases the write lock, and the caller's own unlock then leaves the
 * lock's count of readers at -1. The next bindtextdomain (the Kerberos library's, as the host
 * starts its NFS service) then waits forever. Allocating once before the call starts the runtime
 * outside the lock; afterwards it costs one small allocation. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <stdlib.h>

void* dlopen(const char* file, int mode) {
  static void* (*next)(const char*, int);
  if (next == NULL) next = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
  return next(file, mode & ~RTLD_DEEPBIND);
}

/* One allocation through the preloaded runtime's malloc, which starts the runtime if it has not
 * started yet. The volatile pointer keeps the compiler from dropping the pair. */
static void start_runtime(void) {
  void* volatile block = malloc(1);
  free(block);
}

char* bindtextdomain(const char* domain, const char* directory) {
  static char* (*next)(const char*, const char*);
  start_runtime();
  if (next == NULL) next = (char* (*)(const char*, const char*))dlsym(RTLD_NEXT, "bindtextdomain");
  return next(domain, directory);
}

char* bind_textdomain_codeset(const char* domain, const char* codeset) {
  static char* (*next)(const char*, const char*);
  start_runtime();
  if (next == NULL)
    next = (char* (*)(const char*, const char*))dlsym(RTLD_NEXT, "bind_textdomain_codeset");
  return next(domain, codeset);
}

char* textdomain(const char* domain) {
  static char* (*next)(const char*);
  start_runtime();
  if (next == NULL) next = (char* (*)(const char*))dlsym(RTLD_NEXT, "textdomain");
  return next(domain);
}
