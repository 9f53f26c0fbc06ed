// LeanStorageServer: the least storage service that answers the read and write calls of a file's
// data path correctly, for benchmarks that compare the client stack with raw requests against the
// same peer. It runs on LeanRpcServer (one thread per connection) and keeps each stripe file as
// one plain buffer in memory, addressed by object number times the object size plus the offset
// in the object, with one checksum per block and the file's size: the least a correct answer
// needs. Nothing else is recorded or checked (no capabilities, locks, versions or replicas).
//
// A write stores its blocks' bytes and the checksums the client sent (computed here only for a
// block it writes in part) and answers with the file's size record. A read answers as a storage
// device does: one entry per block below the end of file, with its checksum, or as a padding
// block when never written, and the blocks' bytes (the last one up to the end of file only,
// outside the block-length format). Any other call, or a request that does not parse or does not
// match its blocks, ends the connection, so that a benchmark that sends one fails loudly.
//
// Thread-safety: Start and Stop from one thread; Fill before the calls that read the file; the
// calls themselves from any number of connections (a mutex per file; the files' map under one).

#ifndef NORVANE_BENCH_LEAN_STORAGE_SERVER_H_
#define NORVANE_BENCH_LEAN_STORAGE_SERVER_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/io/block_data.h"
#include "data/STORAGESERVICE.client.h"
#include "data/STORAGESERVICE.pb.h"
#include "lean_rpc_server.h"
#include "metadata/GlobalTypes.pb.h"

namespace norvane::bench {

class LeanStorageServer {
 public:
  LeanStorageServer() : server_([this](const LeanRequest& request, LeanAnswer* answer) {
    return Answer(request, answer);
  }) {}

  void Start() { server_.Start(); }
  void Stop() { server_.Stop(); }
  uint16_t port() const { return server_.port(); }

  // Writes `size` bytes of `byte` from offset 0 of `file_id` in `format`, as full-block writes do.
  void Fill(const std::string& file_id, const pbrpc::OnDiskFormat& format, int64_t size,
            char byte) {
    const int64_t block_size = format.block_size_bytes();
    const std::string block(static_cast<size_t>(block_size), byte);
    const bool has_crc = format.crc_method() == pbrpc::OnDiskFormat::CRC_32C ||
                         format.crc_method() == pbrpc::OnDiskFormat::CRC_32_ISCSI;
    const uint32_t crc =
        has_crc ? BlockChecksum(format.crc_method(), block.data(), block.size(), 0) : 0;
    File* file = Find(file_id);
    std::lock_guard<std::mutex> lock(file->mutex);
    for (int64_t start = 0; start < size; start += block_size) {
      Store(file, start, block.data(), block_size, block_size, format, crc, true);
    }
  }

  // Read and write calls answered so far.
  int64_t calls() const { return calls_.load(std::memory_order_relaxed); }

 private:
  struct File {
    std::mutex mutex;
    std::vector<char> bytes;
    // Per block: its checksum, or -1 when never written.
    std::vector<int64_t> crcs;
    int64_t size = 0;
    int64_t allocated_blocks = 0;
  };

  File* Find(const std::string& file_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<File>& file = files_[file_id];
    if (file == nullptr) file = std::make_unique<File>();
    return file.get();
  }

  // Copies `length` bytes to `start` (file offset) of the block that holds it; `block_size` the
  // format's. REQUIRES: file->mutex held; the bytes stay inside one block.
  static void Store(File* file, int64_t start, const char* data, int64_t length,
                    int64_t block_size, const pbrpc::OnDiskFormat& format, uint32_t sent_crc,
                    bool has_crc) {
    const int64_t block = start / block_size;
    const int64_t block_start = block * block_size;
    if (file->bytes.size() < static_cast<size_t>(block_start + block_size)) {
      file->bytes.resize(static_cast<size_t>(block_start + block_size), '\0');
      file->crcs.resize(static_cast<size_t>(block + 1), -1);
    }
    std::memcpy(file->bytes.data() + start, data, static_cast<size_t>(length));
    int64_t& crc = file->crcs[static_cast<size_t>(block)];
    if (crc < 0) ++file->allocated_blocks;
    const int64_t end = std::max(file->size, start + length);
    if (start == block_start && length == block_size && has_crc) {
      crc = sent_crc;
    } else if (format.crc_method() == pbrpc::OnDiskFormat::CRC_32C ||
               format.crc_method() == pbrpc::OnDiskFormat::CRC_32_ISCSI) {
      // The valid bytes padded with zeros, as the client checks them.
      const int64_t valid = std::min(block_size, end - block_start);
      crc = BlockChecksum(format.crc_method(), file->bytes.data() + block_start,
                          static_cast<size_t>(valid), block_size - valid);
    } else {
      crc = 0;
    }
    file->size = end;
  }

  static void SizeRecord(const File& file, int64_t block_size, osd::StorageServiceResponse* out) {
    pbrpc::OSDWriteResponse* record = out->mutable_file_size_update();
    record->set_size_in_bytes(file.size);
    record->set_truncate_epoch(0);
    record->set_allocated_size_in_bytes(file.allocated_blocks * block_size);
  }

  bool Answer(const LeanRequest& call, LeanAnswer* answer) {
    using Service = osd::StorageService;
    const uint32_t proc_id = call.header->request_header().proc_id();
    if (call.header->request_header().interface_id() != Service::kInterfaceId ||
        (proc_id != Service::kReadProcId && proc_id != Service::kWriteProcId)) {
      return false;
    }
    // Per connection thread: parsing reuses the message's memory.
    thread_local osd::StorageServiceRequest request;
    thread_local osd::StorageServiceResponse response;
    if (!request.ParseFromArray(call.message, static_cast<int>(call.message_size))) return false;
    response.Clear();
    const pbrpc::OnDiskFormat& format = request.on_disk_format();
    const int64_t block_size = format.block_size_bytes();
    const int64_t object_size = format.object_size_bytes();
    if (block_size <= 0 || object_size < block_size || object_size % block_size != 0) {
      return false;
    }
    File* file = Find(request.storage_file_id());
    std::lock_guard<std::mutex> lock(file->mutex);
    if (proc_id == Service::kWriteProcId) {
      if (!Write(request, call, file)) return false;
      response.mutable_write_response();
    } else {
      Read(request.read_request(), format, *file, &response, &answer->data);
    }
    SizeRecord(*file, block_size, &response);
    calls_.fetch_add(1, std::memory_order_relaxed);
    return response.AppendToString(&answer->message);
  }

  // REQUIRES: file->mutex held.
  static bool Write(const osd::StorageServiceRequest& request, const LeanRequest& call,
                    File* file) {
    const osd::WriteRequest& write = request.write_request();
    const pbrpc::OnDiskFormat& format = request.on_disk_format();
    const int64_t block_size = format.block_size_bytes();
    const int64_t object_start = write.object_number() * format.object_size_bytes();
    const int64_t blocks_per_object = format.object_size_bytes() / block_size;
    if (write.deallocate_blocks() || write.object_number() < 0) return false;
    size_t used = 0;
    int32_t previous = -1;
    const int count = write.block_metadata_size();
    for (int i = 0; i < count; ++i) {
      const osd::BlockMetadata& block = write.block_metadata(i);
      const int32_t number = block.block_number();
      const int64_t offset = block.block_offset();
      if (number <= previous || number >= blocks_per_object || offset < 0 ||
          offset >= block_size) {
        return false;
      }
      previous = number;
      const size_t room = static_cast<size_t>(block_size - offset);
      const size_t left = call.data_size - used;
      const size_t length = i + 1 < count ? room : left;
      if (length > room || length > left) return false;
      Store(file, object_start + number * block_size + offset, call.data + used,
            static_cast<int64_t>(length), block_size, format,
            static_cast<uint32_t>(block.crc()), block.has_crc());
      used += length;
    }
    return used == call.data_size;
  }

  // REQUIRES: the file's mutex held.
  static void Read(const osd::ReadRequest& read, const pbrpc::OnDiskFormat& format,
                   const File& file, osd::StorageServiceResponse* response, std::string* data) {
    const int64_t block_size = format.block_size_bytes();
    const int64_t object_start = read.object_number() * format.object_size_bytes();
    if (read.offset_in_object() < 0 || read.bytes_to_read() <= 0 || read.object_number() < 0) {
      response->mutable_read_response();
      return;
    }
    const bool block_length_format =
        format.persistent_format() == pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
    auto* list = response->mutable_read_response()->mutable_block_metadata();
    const int64_t first = read.offset_in_object() / block_size;
    const int64_t last =
        std::min((int64_t{read.offset_in_object()} + read.bytes_to_read() + block_size - 1) /
                     block_size,
                 format.object_size_bytes() / block_size);
    int64_t valid = 0;
    for (int64_t number = first; number < last; ++number) {
      const int64_t start = object_start + number * block_size;
      if (start >= file.size) break;
      valid = std::min(block_size, file.size - start);
      osd::BlockMetadata* entry = list->Add();
      entry->set_block_number(static_cast<int32_t>(number));
      const size_t index = static_cast<size_t>(start / block_size);
      const int64_t crc = index < file.crcs.size() ? file.crcs[index] : -1;
      if (crc < 0) {
        entry->set_padding_block(true);
        if (block_length_format) entry->set_block_length(0);
        data->append(static_cast<size_t>(block_size), '\0');
        continue;
      }
      entry->set_crc(static_cast<int32_t>(crc));
      if (block_length_format) entry->set_block_length(static_cast<int32_t>(valid));
      data->append(file.bytes.data() + start, static_cast<size_t>(block_size));
    }
    if (!list->empty() && !block_length_format) {
      data->resize(static_cast<size_t>((list->size() - 1) * block_size + valid));
    }
  }

  std::atomic<int64_t> calls_{0};
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<File>> files_;
  LeanRpcServer server_;
};

}  // namespace norvane::bench

#endif  // NORVANE_BENCH_LEAN_STORAGE_SERVER_H_
