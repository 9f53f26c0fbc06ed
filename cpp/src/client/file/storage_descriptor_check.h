// Checks of what the metadata service hands out for a file's data: open answers (the storage
// descriptor with its capability and layout) and layouts that arrive on their own (segment
// lookups, credential renewals). The service's answers are outside input: a layout the file
// layer cannot serve is refused here, before any table of the client takes a value from it, with
// an ERROR line and a PosixErrorException of EIO for the caller.
//
// Safe from any thread; the checks read nothing but their arguments and the process's cache
// budget (ObjectCacheAllocator).

#ifndef NORVANE_FILE_STORAGE_DESCRIPTOR_CHECK_H_
#define NORVANE_FILE_STORAGE_DESCRIPTOR_CHECK_H_

#include <cstdint>
#include <limits>
#include <string>

#include "client/volume/file_handle.h"

namespace norvane::pbrpc {
class FileLayout;
class FileStorageDescriptor;
class openResponse;
}  // namespace norvane::pbrpc

namespace norvane {

// The largest object size the file layer serves. The object cache addresses the bytes of an
// object with 32-bit offsets and adds two of them (an offset and a length), so an object stays
// well inside that range.
constexpr int64_t kMaxObjectSizeBytes = int64_t{1} << 30;

// Every accepted layout addresses the file sizes below kMaxFileSizeBytes (client/volume/
// file_handle.h): an entry without a length ends at the largest multiple of its object size
// below 2^63.
static_assert(kMaxFileSizeBytes == std::numeric_limits<int64_t>::max() - kMaxObjectSizeBytes + 1);

// The smallest block size the file layer serves. Blocks are the unit of every storage request's
// data, checksum and encryption, and the headers of the 4K on-disk formats are a block of this
// size: a smaller block multiplies the storage calls and the per-block records of a write (a
// block of one byte makes every byte its own entry, an object of one byte its own call) without
// any format that needs it.
constexpr int32_t kMinBlockSizeBytes = 4096;

// The most coding rows (data stripes x object size each) an erasure-coded segment may have: the
// segment keeps a bit per row, so a length far beyond any real segment would allocate without
// bound.
constexpr int64_t kMaxCodingRowsPerSegment = int64_t{1} << 26;

// Logs at ERROR and throws PosixErrorException(EIO) naming the file and what was refused.
[[noreturn]] void RefuseFromMetadataService(const std::string& global_file_id,
                                            const std::string& what);

// The replication factor of segment `index` of `layout`: the segment's own, else the
// descriptor's, 1 for an erasure-coded descriptor, else the median of the devices its stripes
// name. REQUIRES: 0 <= index < layout.segment_size().
int32_t EffectiveReplicationFactor(const pbrpc::FileStorageDescriptor& descriptor,
                                   const pbrpc::FileLayout& layout, int index);

// Throws (as RefuseFromMetadataService) unless every segment of `layout`, with the file-wide
// defaults of `descriptor`, can be served: at least one segment; no negative start or length;
// an on-disk format and distribution either both present in a segment or both taken from the
// descriptor; a block size of at least kMinBlockSizeBytes, the object size a multiple of the
// block size and at most kMaxObjectSizeBytes, a positive length a multiple of the object size; at least one data
// stripe, no negative count, and as many stripes as the distribution counts, each naming a
// device; a replication factor of at least 1; an erasure-coded segment with a length of at most
// kMaxCodingRowsPerSegment coding rows, each row (an object of every stripe) within the cache
// budget; segments in the order of their starts, none overlapping
// the one before (an entry without a positive length covers the file from byte 0, so it can only
// stand alone).
void CheckFileLayout(const std::string& global_file_id,
                     const pbrpc::FileStorageDescriptor& descriptor,
                     const pbrpc::FileLayout& layout);

// Throws (as RefuseFromMetadataService) unless `response` carries a storage descriptor with a
// capability naming a file ("<volume>:<file id>"), an on-disk format and distribution both
// present or both absent, and a layout CheckFileLayout accepts. `context_file_id` names the file
// in the messages when the answer names none.
void CheckOpenResponse(const std::string& context_file_id, const pbrpc::openResponse& response);

}  // namespace norvane

#endif  // NORVANE_FILE_STORAGE_DESCRIPTOR_CHECK_H_
