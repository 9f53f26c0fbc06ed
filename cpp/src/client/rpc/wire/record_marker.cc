/*
 * Converts the three segment lengths and the version of a frame to and from 12 big-endian bytes.
 * Writing checks that version and header length fit their shared first word; reading takes the
 * bytes as they come and leaves judging them to the caller.
 */
#include "client/rpc/wire/record_marker.h"

#include <endian.h>

#include <cstring>

#include "client/log/logging.h"

namespace norvane {
namespace {

uint32_t ReadBigEndian(const char* at) {
  uint32_t word;
  // Copying avoids an unaligned read, since the marker may start at any address in a receive
  // buffer.
  std::memcpy(&word, at, sizeof(word));
  return be32toh(word);
}

void WriteBigEndian(uint32_t value, char* at) {
  const uint32_t word = htobe32(value);
  std::memcpy(at, &word, sizeof(word));
}

}  // namespace

RecordMarker::RecordMarker(uint32_t header_len, uint32_t message_len, uint32_t data_len)
    : version_(kRpcVersionLegacy),
      header_len_(header_len),
      message_len_(message_len),
      data_len_(data_len) {
  // Only header_len shares its word with the version, so it may be at most 16777215; message_len
  // and data_len use all 32 bits.
  CHECK(GetVersion(header_len) == 0) << header_len;
}

RecordMarker::RecordMarker(const void* bytes) {
  Deserialize(bytes);
}

void RecordMarker::Deserialize(const void* bytes) {
  const char* at = static_cast<const char*>(bytes);
  const uint32_t first = ReadBigEndian(at);
  // A first word of 0x01000010 gives version 1 and length 16.
  version_ = static_cast<uint8_t>(GetVersion(first));
  header_len_ = GetLength(first);
  message_len_ = ReadBigEndian(at + 4);
  data_len_ = ReadBigEndian(at + 8);
}

void RecordMarker::Serialize(void* destination) const {
  char* at = static_cast<char*>(destination);
  WriteBigEndian(AssembleFirstField(version_, header_len_), at);
  WriteBigEndian(message_len_, at + 4);
  WriteBigEndian(data_len_, at + 8);
}

std::string RecordMarker::ToString() const {
  return "(v" + std::to_string(static_cast<uint32_t>(version_)) + "," +
         std::to_string(header_len_) + "," + std::to_string(message_len_) + "," +
         std::to_string(data_len_) + ")";
}

std::string RecordMarker::UnsupportedVersionText() const {
  return "unsupported record marker version " + std::to_string(static_cast<uint32_t>(version_)) +
         " " + ToString();
}

uint32_t RecordMarker::AssembleFirstField(uint32_t version, uint32_t length) {
  // A longer length would spill into the version bits when the two are combined.
  CHECK(GetVersion(length) == 0) << length;
  CHECK((version & 0xff) == version) << version;
  return (version << 24) | length;
}

}  // namespace norvane
