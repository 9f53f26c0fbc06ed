// The block pointers of one block row, as the codec takes them: `data()` holds the D data block
// pointers, `parity()` the P parity block pointers; block n is data n for n < D, else parity
// n - D. EcEncodeMemoryHolder only points at blocks that others own; EcRepairMemoryHolder owns a
// pooled buffer for every block, or only for the blocks a repair regenerates.
//
// Thread-safety: none; one holder serves one codec call at a time.

#ifndef NORVANE_EC_ROWS_EC_MEMORY_HOLDER_H_
#define NORVANE_EC_ROWS_EC_MEMORY_HOLDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/buffer/buffer_view.h"

namespace norvane {

class EcEncodeMemoryHolder {
 public:
  // `name` is the file name printed by checks and dumps.
  EcEncodeMemoryHolder(std::string name, int32_t block_row, int32_t num_data, int32_t num_parity);
  virtual ~EcEncodeMemoryHolder();
  EcEncodeMemoryHolder(const EcEncodeMemoryHolder&) = delete;
  EcEncodeMemoryHolder& operator=(const EcEncodeMemoryHolder&) = delete;

  // REQUIRES: ptr != nullptr (fatal).
  virtual void SetData(int32_t block_no, char* ptr);
  // REQUIRES: the block's pointer was set (fatal).
  virtual char* GetData(int32_t block_no) const;
  virtual unsigned char** data() { return data_.get(); }
  virtual unsigned char** parity() { return parity_.get(); }

  // Diagnostics, logged at Error: the first `n` bytes, or their CRC-32C, of every block.
  virtual void DumpBytes(const std::string& text, int32_t n) const;
  virtual void DumpChecksums(const std::string& text, int32_t n) const;

  int32_t block_row() const { return block_row_; }

 protected:
  std::string name_;
  int32_t block_row_;
  int32_t num_data_;
  int32_t num_parity_;
  std::unique_ptr<unsigned char*[]> data_;
  std::unique_ptr<unsigned char*[]> parity_;
};

class EcRepairMemoryHolder : public EcEncodeMemoryHolder {
 public:
  // One pooled buffer of `block_length` bytes for each of the D + P blocks, in block order.
  EcRepairMemoryHolder(std::string name, int32_t num_data, int32_t num_parity,
                       int32_t block_length);
  // A zeroed pooled buffer of `block_length` bytes only for each block of `blocks`; the caller
  // sets the pointers of the others.
  EcRepairMemoryHolder(std::string name, const std::vector<int32_t>& blocks, int32_t num_data,
                       int32_t num_parity, int32_t block_length);
  // Releases the buffers before the pointer arrays.
  ~EcRepairMemoryHolder() override;

 private:
  std::vector<BufferView> buffers_;
};

}  // namespace norvane

#endif  // NORVANE_EC_ROWS_EC_MEMORY_HOLDER_H_
