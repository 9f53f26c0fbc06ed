// RecordMarker: the 12-byte header in front of every RPC frame, on TCP, TLS and inside RDMA
// packets. It carries the lengths of the three segments that follow it back to back:
//
//   bytes 0-3   version (top 8 bits) and header_len (low 24 bits), one big-endian word
//   bytes 4-7   message_len, big-endian
//   bytes 8-11  data_len, big-endian
//
// The header segment is a 6-byte checksum record followed by the serialised RPCHeader, the
// message segment a 6-byte checksum record followed by the serialised message, and the data
// segment raw bulk bytes; the lengths include the checksum records. A frame whose three lengths
// are 0 is the empty frame (a keep-alive).
//
// Parsing accepts any bytes: what to do with an unknown version is the reader's decision.
// Neither serialising nor parsing allocates.
//
// Thread-safety: a plain value; not synchronised.

#ifndef NORVANE_RPC_WIRE_RECORD_MARKER_H_
#define NORVANE_RPC_WIRE_RECORD_MARKER_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace norvane {

class RecordMarker {
 public:
  // The version of every marker this system writes.
  static constexpr uint8_t kRpcVersionLegacy = 0;
  // Bytes of the wire form.
  static constexpr size_t get_size() { return 12; }

  // An unfilled marker (all fields 0), to be filled by Deserialize.
  RecordMarker() = default;
  // A marker for writing, version 0.
  // REQUIRES: header_len fits 24 bits (fatal otherwise).
  RecordMarker(uint32_t header_len, uint32_t message_len, uint32_t data_len);
  // Parses the get_size() bytes at `bytes`.
  explicit RecordMarker(const void* bytes);

  // Parses the get_size() bytes at `bytes` into this marker. Never fails.
  void Deserialize(const void* bytes);
  // Writes the wire form; `destination` must have room for get_size() bytes.
  void Serialize(void* destination) const;

  uint8_t version() const { return version_; }
  uint32_t header_len() const { return header_len_; }
  uint32_t message_len() const { return message_len_; }
  uint32_t data_len() const { return data_len_; }

  // "(v<version>,<header_len>,<message_len>,<data_len>)", all unsigned decimal.
  std::string ToString() const;
  // Why a reader refuses a marker of another version than kRpcVersionLegacy:
  // "unsupported record marker version <version> <ToString()>".
  std::string UnsupportedVersionText() const;

  // The first word: `version` in the top 8 bits, `length` in the low 24.
  // REQUIRES: length fits 24 bits and version fits 8 bits (fatal otherwise).
  static uint32_t AssembleFirstField(uint32_t version, uint32_t length);
  // The version part of a first word.
  static constexpr uint32_t GetVersion(uint32_t word) { return word >> 24; }
  // The length part of a first word.
  static constexpr uint32_t GetLength(uint32_t word) { return word & 0xffffff; }

 private:
  uint8_t version_ = 0;
  uint32_t header_len_ = 0;
  uint32_t message_len_ = 0;
  uint32_t data_len_ = 0;
};

}  // namespace norvane

#endif  // NORVANE_RPC_WIRE_RECORD_MARKER_H_
