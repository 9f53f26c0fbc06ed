/*
 * Builds and checks the packed header of a packet, and refuses a received packet before its counts
 * and lengths can lead reads astray. IsValid goes first: it checks version, flags and sizes, then
 * adds up the part lengths it can see. For a packet with an extended parts table that sum is
 * partial, so IsValidExtendedPartsTable finishes it once the table has been fetched. Both use
 * SumDataParts, which adds to a running total.
 */
#include "client/rpc/rdma/messages/message_format.h"

#include <algorithm>
#include <sstream>

#include "client/log/logging.h"

namespace norvane {

void MessageFormat::SetVersion(uint8_t version) {
  CHECK(version <= 0xf);
  // The version takes the high four bits and the flags keep the low four: version 1 with flag 1
  // gives 0x11.
  version_and_flags = static_cast<uint8_t>((version << 4) | (version_and_flags & 0xf));
}

void MessageFormat::SetFlags(uint8_t flags) {
  CHECK(flags <= 0xf);
  version_and_flags = static_cast<uint8_t>((version_and_flags & 0xf0) | flags);
}

// With 2 parts the direct data starts at 19 + 2 x 16 = 51. A table packet yields its full size,
// 10227, so it has no room for direct data.
int64_t MessageFormat::GetDirectDataOffset() const {
  if (HasExtendedPartsTable()) return kExtendedPartsTablePacketSize;
  return static_cast<int64_t>(sizeof(MessageFormat)) +
         static_cast<int64_t>(sizeof(MessageFormatRdmaEntry)) * num_rdma_parts;
}

namespace {

// Sums the lengths of `count` entries; false (logged) when one of them is 0.
bool SumDataParts(const MessageFormatRdmaEntry* entries, int64_t first, int64_t count,
                  uint64_t* sum) {
  // At most 65535 lengths of 32 bits are added, so the 64-bit sum cannot wrap.
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t length = entries[i].length;
    if (length == 0) {
      LOG(ERROR) << "RDMA part with length 0: entry " << first + i;
      return false;
    }
    *sum += length;
  }
  return true;
}

}  // namespace

bool MessageFormat::IsValid(const MessageFormat* packet, int64_t byte_count,
                            uint64_t max_total_rdma_data_size) {
  if (packet->GetVersion() != kVersion) {
    LOG(ERROR) << "Unknown version " << static_cast<int>(packet->GetVersion());
    return false;
  }
  if ((packet->GetFlags() & ~kExtendedPartsTableFlag) != 0) {
    LOG(ERROR) << "Unknown flags " << static_cast<int>(packet->GetFlags());
    return false;
  }
  const int64_t num_parts = packet->num_rdma_parts;
  const MessageFormatRdmaEntry* entries = packet->GetRdmaEntries();
  uint64_t data_size = 0;
  if (packet->HasExtendedPartsTable()) {
    if (byte_count != kExtendedPartsTablePacketSize) {
      LOG(ERROR) << "Incorrect size for message with exteded parts table: " << byte_count;
      return false;
    }
    // Entry 0 is the table's, so 639 entries would mean 638 data parts, which fit in a packet
    // without a table. The smallest count accepted is 640: 637 data parts here and 2 in a table of
    // 32 bytes.
    if (num_parts <= kMaxNumRdmaEntriesInHeader + 1) {
      LOG(ERROR) << "Not enough RDMA parts for message with extended parts table: " << num_parts;
      return false;
    }
    const uint64_t table_length = static_cast<uint64_t>(num_parts - kMaxNumRdmaEntriesInHeader) *
                                  sizeof(MessageFormatRdmaEntry);
    if (entries[0].length != table_length) {
      LOG(ERROR) << "Incorrect length of extended parts table: " << entries[0].length
                 << " expected " << table_length;
      return false;
    }
    // Skips entry 0, whose length is the table's and not data; passing 1 keeps the logged index
    // that of the packet.
    if (!SumDataParts(entries + 1, 1, kMaxNumRdmaEntriesInHeader - 1, &data_size)) return false;
    if (data_size > packet->total_rdma_data_size) {
      LOG(ERROR) << "RDMA part lengths exceed total_rdma_data_size: " << data_size << " > "
                 << packet->total_rdma_data_size;
      return false;
    }
  } else {
    // Direct data may follow the entries, so only a shorter packet is refused. This check and the
    // next must precede the sum, which reads num_parts entries from the buffer.
    if (byte_count < static_cast<int64_t>(sizeof(MessageFormat)) +
                         num_parts * static_cast<int64_t>(sizeof(MessageFormatRdmaEntry))) {
      LOG(ERROR) << "Message without extended parts table too short";
      return false;
    }
    if (num_parts > kMaxNumRdmaEntriesInHeader) {
      LOG(ERROR) << "Too many RDMA parts for message without extended parts table: " << num_parts;
      return false;
    }
    if (!SumDataParts(entries, 0, num_parts, &data_size)) return false;
    if (data_size != packet->total_rdma_data_size) {
      LOG(ERROR) << "RDMA part lengths add up to " << data_size << " but total_rdma_data_size is "
                 << packet->total_rdma_data_size;
      return false;
    }
  }
  if (packet->total_rdma_data_size > max_total_rdma_data_size) {
    LOG(ERROR) << "total_rdma_data_size " << packet->total_rdma_data_size << " above limit "
               << max_total_rdma_data_size;
    return false;
  }
  return true;
}

// Relies on an earlier successful IsValid for the part count and the size limit, neither of which
// is checked again. `table` must hold num_rdma_parts - 638 entries.
bool MessageFormat::IsValidExtendedPartsTable(const MessageFormatRdmaEntry* table) const {
  CHECK(HasExtendedPartsTable());
  uint64_t data_size = 0;
  const MessageFormatRdmaEntry* entries = GetRdmaEntries();
  if (!SumDataParts(entries + 1, 1, kMaxNumRdmaEntriesInHeader - 1, &data_size)) return false;
  // Continues the sum of the packet's own parts, so the equality below covers the whole message.
  if (!SumDataParts(table, kMaxNumRdmaEntriesInHeader, num_rdma_parts - kMaxNumRdmaEntriesInHeader,
                    &data_size)) {
    return false;
  }
  if (data_size != total_rdma_data_size) {
    LOG(ERROR) << "RDMA part lengths add up to " << data_size << " but total_rdma_data_size is "
               << total_rdma_data_size;
    return false;
  }
  return true;
}

std::string MessageFormat::ToString() const {
  std::ostringstream out;
  out << "id=" << id << "," << (GetFlags() != 0 ? "ack" : "data") << ",rdma=" << num_rdma_parts
      << "x(";
  // The count may exceed the entries in the packet: with 640 parts, 638 lengths are printed, the
  // first being the table's.
  const int64_t present = std::min<int64_t>(num_rdma_parts, kMaxNumRdmaEntriesInHeader);
  const MessageFormatRdmaEntry* entries = GetRdmaEntries();
  for (int64_t i = 0; i < present; ++i) out << "+" << entries[i].length << ",";
  out << ")";
  return out.str();
}

}  // namespace norvane
