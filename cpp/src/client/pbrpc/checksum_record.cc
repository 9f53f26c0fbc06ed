/*
 * Encodes and decodes the record in front of a frame segment and computes the matching CRC-32C;
 * comparing the two is left to the caller.
 */
#include "client/pbrpc/checksum_record.h"

#include "client/base/checksum.h"
#include "pbrpc/RPC.pb.h"

namespace norvane::rpc {

bool WriteChecksumRecord(uint32_t crc, uint8_t* out) {
  pbrpc::RPCHeaderChecksum record;
  record.set_crc_iscsi(crc);
  // The size is tested first, so a record of another length is not written to `out`.
  return record.ByteSizeLong() == kChecksumRecordSize &&
         record.SerializeToArray(out, kChecksumRecordSize);
}

ChecksumRecordStatus ReadChecksumRecord(const uint8_t* segment, size_t size, uint32_t* crc) {
  pbrpc::RPCHeaderChecksum record;
  if (size < kChecksumRecordSize || !record.ParseFromArray(segment, kChecksumRecordSize)) {
    return ChecksumRecordStatus::kUnparsable;
  }
  // `crc` keeps its old value on this return.
  if (!record.has_crc_iscsi()) return ChecksumRecordStatus::kNoChecksum;
  *crc = record.crc_iscsi();
  return ChecksumRecordStatus::kValid;
}

uint32_t SegmentPayloadChecksum(const uint8_t* segment, size_t size) {
  if (size <= kChecksumRecordSize) return 0;
  return Crc32c(segment + kChecksumRecordSize, size - kChecksumRecordSize);
}

}  // namespace norvane::rpc
