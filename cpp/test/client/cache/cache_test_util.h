// Helpers shared by the object-cache tests.

#ifndef NORVANE_TEST_CACHE_CACHE_TEST_UTIL_H_
#define NORVANE_TEST_CACHE_CACHE_TEST_UTIL_H_

#include <cstdint>
#include <memory>
#include <string>

#include "client/base/global_constant.h"
#include "client/buffer/buffer_view.h"
#include "client/cache/settings/cache_configuration.h"
#include "metadata/FILEDATAMODEL.pb.h"

namespace norvane {

// Sets a configuration constant for the rest of the scope.
template <typename T>
class ScopedValue {
 public:
  ScopedValue(GlobalConstant<T>* constant, T value) : constant_(constant), old_(constant->Get()) {
    constant_->Set(value);
  }
  ~ScopedValue() { constant_->Set(old_); }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;

 private:
  GlobalConstant<T>* constant_;
  T old_;
};

// The settings of a file with the given format and CRC method; client checksums on unless
// `checksums` is false.
inline std::unique_ptr<CacheConfiguration> FileConfig(
    pbrpc::PersistentFormat persistent, int32_t crc_method = pbrpc::OnDiskFormat::CRC_32C,
    bool encrypted = false, bool checksums = true) {
  pbrpc::IoPolicy policy;
  policy.set_enable_client_checksum_verification_after_read(checksums);
  policy.set_enable_client_checksum_computation_before_write(checksums);
  auto config = std::make_unique<CacheConfiguration>(policy, false, 0, encrypted);
  pbrpc::OnDiskFormat format;
  format.set_persistent_format(persistent);
  format.set_crc_method(static_cast<pbrpc::OnDiskFormat::CrcMethod>(crc_method));
  config->SetOnDiskFormat(format);
  return config;
}

// `length` bytes that differ within a block and from block to block.
inline std::string Pattern(int64_t length, char seed) {
  std::string data(static_cast<size_t>(length), '\0');
  for (int64_t i = 0; i < length; ++i) data[i] = static_cast<char>(seed + i % 251);
  return data;
}

inline std::string Bytes(const BufferView& view) {
  return view.empty() ? std::string() : std::string(view.data(), static_cast<size_t>(view.size()));
}

}  // namespace norvane

#endif  // NORVANE_TEST_CACHE_CACHE_TEST_UTIL_H_
