/* Preloaded into the NFS-Ganesha host after its sanitizer runtime by the soak: the host's heap
 * figures on the soak's request, told apart from the memory the runtime keeps around them.
 *
 * NORVANE_HEAP_REQUESTS and NORVANE_HEAP_REPLIES name two FIFOs the soak made. A thread of the
 * host reads one request a line from the first and, when it has printed the answer to the host's
 * standard error (ganesha.out of the soak's run directory), writes the request's label to the
 * second:
 *
 *   statistics <label>  prints "norvane heap statistics: <label>", "norvane heap live: <n> bytes"
 *                       (the bytes in live allocations, as the runtime counts them), the
 *                       AddressSanitizer runtime's allocator statistics (its bytes freed and
 *                       really freed: the difference is its quarantine of freed blocks) and
 *                       "norvane heap statistics end: <label>". Cheap: counters the runtime
 *                       keeps, read without stopping the host's threads.
 *   profile <label>     prints "norvane heap profile: <label>", the allocator statistics and the
 *                       live allocations by stack. Dear: the runtime holds every thread of the
 *                       host while it walks the heap, and symbolizes the stacks it shows.
 *
 * The variables are taken out of the environment at the start, so that only the host takes part,
 * not the processes it starts with its environment (the runtime's symbolizer among them). Under
 * ThreadSanitizer, which has no quarantine and no such statistics, only the live bytes are
 * printed, and so they are with jemalloc preloaded (its count of bytes allocated, found at run
 * time); with neither, none. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern size_t __sanitizer_get_current_allocated_bytes(void) __attribute__((weak));
extern void __sanitizer_print_memory_profile(size_t top_percent, size_t max_contexts)
    __attribute__((weak));
extern void __asan_print_accumulated_stats(void) __attribute__((weak));
extern void __sanitizer_symbolize_pc(void* pc, const char* format, char* out, size_t out_size)
    __attribute__((weak));

struct Channel {
  int requests;
  int replies;
};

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

typedef int (*Mallctl)(const char* name, void* old, size_t* old_length, void* new_value,
                       size_t new_length);

/* jemalloc's bytes in live allocations, refreshed first (its statistics are taken at an epoch);
 * false without jemalloc or its statistics. */
static int JemallocAllocated(size_t* allocated) {
  const Mallctl mallctl = (Mallctl)dlsym(RTLD_DEFAULT, "mallctl");
  if (mallctl == NULL) return 0;
  uint64_t epoch = 1;
  size_t length = sizeof(epoch);
  if (mallctl("epoch", &epoch, &length, &epoch, sizeof(epoch)) != 0) return 0;
  length = sizeof(*allocated);
  return mallctl("stats.allocated", allocated, &length, NULL, 0) == 0;
}

static void PrintStatistics(const char* label) {
  fprintf(stderr, "norvane heap statistics: %s\n", label);
  size_t allocated = 0;
  if (__sanitizer_get_current_allocated_bytes != NULL) {
    fprintf(stderr, "norvane heap live: %zu bytes\n", __sanitizer_get_current_allocated_bytes());
  } else if (JemallocAllocated(&allocated)) {
    fprintf(stderr, "norvane heap live: %zu bytes\n", allocated);
  }
  fflush(stderr);
  if (__asan_print_accumulated_stats != NULL) __asan_print_accumulated_stats();
  fprintf(stderr, "norvane heap statistics end: %s\n", label);
  fflush(stderr);
}

static void PrintProfile(const char* label) {
  if (__sanitizer_symbolize_pc != NULL) dl_iterate_phdr(WarmObject, NULL);
  fprintf(stderr, "norvane heap profile: %s\n", label);
  fflush(stderr);
  if (__asan_print_accumulated_stats != NULL) __asan_print_accumulated_stats();
  /* Every stack up to the 200 largest: what grows in a long run is seldom among the few largest
   * blocks, which are the host's tables and pools made at its start. */
  if (__sanitizer_print_memory_profile != NULL) __sanitizer_print_memory_profile(100, 200);
  fflush(stderr);
}

/* Answers one request line; an unknown one is answered with nothing printed, so that the soak
 * does not wait for it. */
static void Answer(const struct Channel* channel, char* line) {
  char* label = strchr(line, ' ');
  if (label != NULL) *label++ = '\0';
  if (label == NULL) label = line + strlen(line);
  if (strcmp(line, "statistics") == 0) {
    PrintStatistics(label);
  } else if (strcmp(line, "profile") == 0) {
    PrintProfile(label);
  }
  char reply[160];
  const int length = snprintf(reply, sizeof(reply), "%s\n", label);
  if (length > 0 && (size_t)length < sizeof(reply) &&
      write(channel->replies, reply, (size_t)length) != length) {
    /* The soak reads its replies while it waits; a full FIFO means it stopped waiting. */
  }
}

static void* Serve(void* argument) {
  const struct Channel* channel = argument;
  char line[128];
  size_t used = 0;
  for (;;) {
    const ssize_t got = read(channel->requests, line + used, sizeof(line) - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return NULL;
    used += (size_t)got;
    for (char* end; (end = memchr(line, '\n', used)) != NULL;) {
      *end = '\0';
      Answer(channel, line);
      used -= (size_t)(end + 1 - line);
      memmove(line, end + 1, used);
    }
    /* A line longer than the buffer is no request: dropped. */
    if (used == sizeof(line) - 1) used = 0;
  }
}

__attribute__((constructor)) static void StartServing(void) {
  const char* requests = getenv("NORVANE_HEAP_REQUESTS");
  const char* replies = getenv("NORVANE_HEAP_REPLIES");
  if (requests == NULL || replies == NULL) return;
  /* Both ends open for reading and writing: neither open waits for the soak, and the request
   * FIFO never reads as ended while the soak reopens it. The replies are written without
   * waiting: a soak that gave up on them must not hold the thread. */
  static struct Channel channel;
  channel.requests = open(requests, O_RDWR | O_CLOEXEC);
  channel.replies = open(replies, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  unsetenv("NORVANE_HEAP_REQUESTS");
  unsetenv("NORVANE_HEAP_REPLIES");
  if (channel.requests < 0 || channel.replies < 0) {
    if (channel.requests >= 0) close(channel.requests);
    if (channel.replies >= 0) close(channel.replies);
    return;
  }
  /* The thread starts before the host blocks the signals it waits for in a thread of its own:
   * with every signal blocked here, a SIGTERM still reaches the host's handler and does not end
   * the process by its default action. */
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  const int started = pthread_create(&thread, NULL, Serve, &channel);
  pthread_sigmask(SIG_SETMASK, &previous, NULL);
  if (started != 0) {
    close(channel.requests);
    close(channel.replies);
    return;
  }
  pthread_detach(thread);
}
