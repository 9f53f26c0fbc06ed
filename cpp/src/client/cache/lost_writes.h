// The process's count of losses of written data: each time the object cache discards dirty data
// that it took from a writer and never wrote back (a write-back of a flush that failed, a lost
// lock, a coding row given up), the count goes up by one. A truncate that cuts dirty data away
// is no loss, nor is a flush that ran out of its request's time (its data stays dirty).
//
// Whoever told a writer that its data was taken without making it durable (an NFS server that
// acknowledged an UNSTABLE write) reads the count to learn that such data may be gone since it
// last looked; the count says nothing of which file or data. It starts at 0 with the process,
// only grows, and is never reset.
//
// Thread-safety: both functions are safe from any thread and take no lock.

#ifndef NORVANE_CACHE_LOST_WRITES_H_
#define NORVANE_CACHE_LOST_WRITES_H_

#include <cstdint>

namespace norvane {

// Counts one loss. Called where the data is discarded, before the flush that discarded it throws,
// so that whoever reads the count after hearing of that failure sees the loss.
void CountLostWrites();

// The losses counted so far.
uint64_t LostWritesCount();

}  // namespace norvane

#endif  // NORVANE_CACHE_LOST_WRITES_H_
