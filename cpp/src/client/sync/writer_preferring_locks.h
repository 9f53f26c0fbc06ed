// ScopedWriterPreferringLocks: while an instance lives, every ReaderWriterMutex
// (client/sync/mutex.h) made in the process prefers writers instead of readers. Once a writer waits
// for such a lock, readers wait too, also a thread that already holds the lock shared and takes it
// again: that thread then waits for ever. Tests use it to show that no thread takes a lock shared
// twice, which writer-preferring locks of other platforms punish; the kind of a lock is fixed when
// it is made.
//
// Thread-safety: instances may nest and live on any thread; a lock made while an instance comes
// or goes may get either kind.

#ifndef NORVANE_SYNC_WRITER_PREFERRING_LOCKS_H_
#define NORVANE_SYNC_WRITER_PREFERRING_LOCKS_H_

namespace norvane {

class ScopedWriterPreferringLocks {
 public:
  ScopedWriterPreferringLocks();
  ~ScopedWriterPreferringLocks();
  ScopedWriterPreferringLocks(const ScopedWriterPreferringLocks&) = delete;
  ScopedWriterPreferringLocks& operator=(const ScopedWriterPreferringLocks&) = delete;
};

// Whether a ReaderWriterMutex made now prefers writers.
bool WriterPreferringLocksInScope();

}  // namespace norvane

#endif  // NORVANE_SYNC_WRITER_PREFERRING_LOCKS_H_
