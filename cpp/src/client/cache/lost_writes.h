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
// Beside the count, each loss is kept for its file until a sync of the file takes it
// (TakeLostWrites): the record outlives the open file, so that a sync after the file's last close
// dropped data, through a new open, still hears of the loss. At most kLostWritesFilesKept files
// are kept; a loss of one more file drops the file whose latest loss is oldest, and that file's
// next take finds nothing (it is logged): its sync tells the writer its data is durable when it
// is not, as before the record (the count above still changes).
//
// Thread-safety: every function is safe from any thread. LostWritesCount takes no lock; the
// others take the record's mutex briefly, never across a call out of the process.

#ifndef NORVANE_CACHE_LOST_WRITES_H_
#define NORVANE_CACHE_LOST_WRITES_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace norvane {

// How many files the record keeps losses of at most.
constexpr size_t kLostWritesFilesKept = 4096;

// Counts one loss of the file `file_id` (its global file id). Called where the data is
// discarded, before the flush that discarded it throws, so that whoever reads the count or takes
// the file's losses after hearing of that failure sees the loss.
void CountLostWrites(const std::string& file_id);

// The losses counted so far, of every file.
uint64_t LostWritesCount();

// Whether the file `file_id` lost written data while LostWritesCount() had not passed `counted`
// and no take reported it yet. True takes those losses: a later take does not report them
// again. Losses counted after `counted` stay for a later take.
bool TakeLostWrites(const std::string& file_id, uint64_t counted);

}  // namespace norvane

#endif  // NORVANE_CACHE_LOST_WRITES_H_
