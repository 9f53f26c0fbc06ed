// The checksum records of RPC frames. In every frame the serialized header and the serialized
// message are each preceded by a 6-byte RPCHeaderChecksum record: the tag of field 666 (wire type
// fixed32, the bytes D5 29) and the CRC-32C of the bytes that follow, least significant byte
// first. Because RPCHeader declares the same field 666, a header segment (record and header)
// parses as one RPCHeader whose crc_iscsi is the record's value.
//
// Thread safety: functions of their arguments only.

#ifndef NORVANE_PBRPC_CHECKSUM_RECORD_H_
#define NORVANE_PBRPC_CHECKSUM_RECORD_H_

#include <cstddef>
#include <cstdint>

namespace norvane::rpc {

inline constexpr size_t kChecksumRecordSize = 6;

// Writes the record holding `crc` into the 6 bytes at `out`. False when the encoder fails.
bool WriteChecksumRecord(uint32_t crc, uint8_t* out);

enum class ChecksumRecordStatus {
  kValid,
  // Shorter than a record, or the first 6 bytes are no RPCHeaderChecksum.
  kUnparsable,
  // A parsable record that carries no crc_iscsi.
  kNoChecksum,
};

// Reads the record at the start of the `size` bytes at `segment`; sets `crc` when valid.
ChecksumRecordStatus ReadChecksumRecord(const uint8_t* segment, size_t size, uint32_t* crc);

// The CRC-32C of the bytes of a segment behind its record: what the record must hold. A segment
// of at most 6 bytes has nothing behind its record and gives 0.
uint32_t SegmentPayloadChecksum(const uint8_t* segment, size_t size);

}  // namespace norvane::rpc

#endif  // NORVANE_PBRPC_CHECKSUM_RECORD_H_
