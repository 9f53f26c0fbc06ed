/* Preloaded into the NFS-Ganesha host, after the AddressSanitizer runtime, by the soak's
 * --heap-profile: a thread of the host waits for the file named by
 * NORVANE_HEAP_PROFILE_TRIGGER to appear and then prints to the host's standard error a line
 * "norvane heap profile: <the file's first line>", the runtime's allocator statistics and the
 * live allocations by stack (the same report the stand-in soak prints), and removes the file, so
 * that the soak knows the report is complete. The soak triggers it after the warm-up and at the
 * end of the workload: what the host's live heap holds, told apart from what the allocator keeps
 * around it.
 *
 * Only the host process takes part: the runtime's symbolizer, which it starts as a child with
 * the same environment, does not. Without the runtime (a tree without sanitizers) the thread only
 * removes the file. */
#define _GNU_SOURCE
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void __sanitizer_print_memory_profile(size_t top_percent, size_t max_contexts)
    __attribute__((weak));
extern void __asan_print_accumulated_stats(void) __attribute__((weak));
extern void __sanitizer_symbolize_pc(void* pc, const char* format, char* out, size_t out_size)
    __attribute__((weak));

/* Symbolizes one address of every loaded object that has code, so that the runtime's symbolizer
 * reads their debug information now, while the host runs, and not while the report holds every
 * thread of the host stopped (the module's alone takes seconds to read). */
static int WarmObject(struct dl_phdr_info* info, size_t size, void* unused) {
  (void)size;
  (void)unused;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
    if (segment->p_type != PT_LOAD || (segment->p_flags & PF_X) == 0) continue;
    char text[256];
    __sanitizer_symbolize_pc((void*)(info->dlpi_addr + segment->p_vaddr), "%p %F %L", text,
                             sizeof(text));
    break;
  }
  return 0;
}

static void Report(const char* trigger) {
  char label[128] = "";
  FILE* file = fopen(trigger, "r");
  if (file != NULL) {
    if (fgets(label, sizeof(label), file) == NULL) label[0] = '\0';
    fclose(file);
  }
  label[strcspn(label, "\n")] = '\0';
  if (__sanitizer_symbolize_pc != NULL) dl_iterate_phdr(WarmObject, NULL);
  fprintf(stderr, "norvane heap profile: %s\n", label);
  fflush(stderr);
  if (__asan_print_accumulated_stats != NULL) __asan_print_accumulated_stats();
  if (__sanitizer_print_memory_profile != NULL) __sanitizer_print_memory_profile(90, 25);
  fflush(stderr);
}

static void* Watch(void* trigger) {
  for (;;) {
    sleep(1);
    if (access((const char*)trigger, F_OK) != 0) continue;
    Report((const char*)trigger);
    unlink((const char*)trigger);
  }
  return NULL;
}

__attribute__((constructor)) static void StartWatching(void) {
  const char* trigger = getenv("NORVANE_HEAP_PROFILE_TRIGGER");
  if (trigger == NULL || trigger[0] == '\0') return;
  char program[4096];
  const ssize_t length = readlink("/proc/self/exe", program, sizeof(program) - 1);
  if (length <= 0) return;
  program[length] = '\0';
  const char* base = strrchr(program, '/');
  if (strcmp(base != NULL ? base + 1 : program, "ganesha.nfsd") != 0) return;
  char* copy = strdup(trigger);
  if (copy == NULL) return;
  /* The thread starts before the host blocks the signals it waits for in a thread of its own:
   * with every signal blocked here, a SIGTERM still reaches the host's handler and does not end
   * the process by its default action. */
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  const int started = pthread_create(&thread, NULL, Watch, copy);
  pthread_sigmask(SIG_SETMASK, &previous, NULL);
  if (started != 0) {
    free(copy);
    return;
  }
  pthread_detach(thread);
}
