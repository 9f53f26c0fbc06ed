// MessageFormat: the header at the start of every packet sent on an RDMA queue pair, followed by
// its part entries (MessageFormatRdmaEntry) and the direct data. The header is packed (19 bytes,
// unaligned fields in host byte order, little-endian on the hosts of this system) and is read in
// place in the receive buffer.
//
// A packet is direct-only (no parts), multi-part (1 to 638 entries, then direct data), or, with
// kExtendedPartsTableFlag, exactly 10227 bytes whose entry 0 describes an extended parts table in
// the sender's memory holding the entries after the first 637 data parts.
//
// Thread-safety: plain memory; a packet is built or read by one thread at a time.

#ifndef NORVANE_RPC_RDMA_MESSAGES_MESSAGE_FORMAT_H_
#define NORVANE_RPC_RDMA_MESSAGES_MESSAGE_FORMAT_H_

#include <cstdint>
#include <string>

namespace norvane {

struct __attribute__((packed)) MessageFormatRdmaEntry {
  uint64_t address;
  uint32_t length;
  uint32_t rkey;
};

struct __attribute__((packed)) MessageFormat {
  static constexpr uint8_t kVersion = 1;
  static constexpr uint8_t kExtendedPartsTableFlag = 1;
  // A receiver refuses messages whose RDMA data would need a larger buffer than this, unless it
  // passes another limit to IsValid.
  static constexpr uint64_t kDefaultMaxTotalRdmaDataSize = uint64_t{1} << 30;

  // REQUIRES: version <= 0xf (fatal otherwise).
  void SetVersion(uint8_t version);
  // REQUIRES: flags <= 0xf (fatal otherwise).
  void SetFlags(uint8_t flags);
  uint8_t GetVersion() const { return version_and_flags >> 4; }
  uint8_t GetFlags() const { return version_and_flags & 0xf; }
  bool HasExtendedPartsTable() const { return (version_and_flags & kExtendedPartsTableFlag) != 0; }
  int64_t GetDirectDataOffset() const;
  char* GetDirectData() { return reinterpret_cast<char*>(this) + GetDirectDataOffset(); }
  const char* GetDirectData() const {
    return reinterpret_cast<const char*>(this) + GetDirectDataOffset();
  }
  // The part entries that follow the header in the packet.
  const MessageFormatRdmaEntry* GetRdmaEntries() const {
    return reinterpret_cast<const MessageFormatRdmaEntry*>(this + 1);
  }

  // Whether a received packet of `byte_count` bytes may be interpreted. Beyond the version, flags
  // and size checks it refuses what would make the receiver read or cut beyond its buffers: a
  // data part of length 0, data-part lengths that do not add up to total_rdma_data_size (in a
  // table packet: that exceed it), a total above `max_total_rdma_data_size`, and a table entry
  // whose length is not (num_rdma_parts - 638) x 16. On false the reason is logged at Error.
  // REQUIRES: `packet` points at a buffer of at least kVerbsPacketSize bytes.
  static bool IsValid(const MessageFormat* packet, int64_t byte_count,
                      uint64_t max_total_rdma_data_size = kDefaultMaxTotalRdmaDataSize);
  // Checks the fetched extended parts table of this (valid, table) packet: no entry of length 0,
  // and the 637 data parts of the packet and those of the table add up to total_rdma_data_size.
  // On false the reason is logged at Error.
  bool IsValidExtendedPartsTable(const MessageFormatRdmaEntry* table) const;

  // "id=7,data,rdma=2x(+4096,+100,)": the entries present in the packet, at most 638.
  std::string ToString() const;

  uint8_t version_and_flags;
  uint16_t num_rdma_parts;
  uint32_t id;
  int32_t response_number;
  uint64_t total_rdma_data_size;
};

static_assert(sizeof(MessageFormat) == 19);
static_assert(sizeof(MessageFormatRdmaEntry) == 16);

inline constexpr int64_t kVerbsPacketSize = 10240;
inline constexpr int64_t kMaxNumRdmaEntriesInHeader = 638;
// The exact size of a packet with an extended parts table: the header and 638 entries.
inline constexpr int64_t kExtendedPartsTablePacketSize =
    sizeof(MessageFormat) + kMaxNumRdmaEntriesInHeader * sizeof(MessageFormatRdmaEntry);
// The most data parts that the 16-bit part count can describe (one entry is the table's).
inline constexpr int64_t kMaxNumDataParts = 65534;

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_MESSAGES_MESSAGE_FORMAT_H_
