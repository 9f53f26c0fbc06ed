// QuorumReadHandler: the fast first read of a small replicated file. Two inconsistentRead
// requests travel at the same time, each through its own storage-service client of the stripe's
// replicas: the primary also returns the data of object 0, the secondary only the object
// version. When both replies come from different devices with the same object version, file size
// and truncate epoch, the primary's size report and data are taken as consistent; otherwise the
// caller asks for the size the normal way.
//
// Lifetime: made on the caller's stack for one DoRead and destroyed after the results were read.
// Both requests have finished when DoRead returns, whatever went wrong; the destructor frees the
// data, the messages and the two clients the handler created (each with its channel).
//
// Thread-safety: one thread runs a handler; none of its state is shared.

#ifndef NORVANE_CACHE_QUORUM_QUORUM_READ_HANDLER_H_
#define NORVANE_CACHE_QUORUM_QUORUM_READ_HANDLER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "client/buffer/buffer_view.h"

namespace google::protobuf {
class Arena;
}  // namespace google::protobuf

namespace osd {
class StorageService;
class StorageServiceRequest;
class StorageServiceResponse;
}  // namespace osd

namespace norvane {

namespace pbrpc {
class OSDWriteResponse;
}  // namespace pbrpc

class BlockCrypto;
class CacheConfiguration;
class ReadDataProcessor;
class RpcControl;
class StorageRequestContext;

class QuorumReadHandler {
 public:
  // `storage_service` is the stripe's client; the handler makes two more over clones of its
  // channel. `request_context` (may be null) fills the stripe's common request fields. Pointers
  // are not owned and must outlive the handler; `crypto` is null exactly for files that are not
  // encrypted.
  QuorumReadHandler(const std::string& path, osd::StorageService* storage_service,
                    StorageRequestContext* request_context, int32_t block_size,
                    const CacheConfiguration* config,
                    const ReadDataProcessor* read_processor, const BlockCrypto* crypto);
  ~QuorumReadHandler();
  QuorumReadHandler(const QuorumReadHandler&) = delete;
  QuorumReadHandler& operator=(const QuorumReadHandler&) = delete;

  // Reads up to `length` bytes of object 0 through the primary and the object version through
  // the secondary. True when the two replies agree; every failure (sending, waiting, checksums,
  // a malformed reply, disagreement) is logged at Info and gives false. Call once.
  bool DoRead(int64_t length, int64_t size_hint);

  // The results of a DoRead that returned true: the primary's size report (without allocated
  // size) and the data of object 0 from offset 0 (plain text also for encrypted files).
  const pbrpc::OSDWriteResponse& file_size_update() const;
  const BufferView& data() const { return data_; }
  int64_t data_length() const { return data_length_; }

  // The order in which the candidates [stripe client, clone 1, clone 2] are tried: the same
  // shuffle for every handler of the process.
  static void ShuffleCandidates(osd::StorageService** candidates, int count);

 private:
  void ReadPrimaryAsync(int64_t length, int64_t size_hint);
  void ReadSecondaryAsync();
  // Checks the primary's data against its checksums and takes it into data_. Throws
  // NorvaneException for a mismatch or a reply that cannot be taken.
  void VerifyResponseCrc();
  // Waits for a request in flight during a fall-back; its failure is only logged.
  void WaitQuietly(RpcControl* control, bool* in_flight);

  const std::string path_;
  StorageRequestContext* const request_context_;
  const int32_t block_size_;
  const CacheConfiguration* const config_;
  const ReadDataProcessor* const read_processor_;
  const BlockCrypto* const crypto_;
  std::unique_ptr<osd::StorageService> clone1_;
  std::unique_ptr<osd::StorageService> clone2_;
  osd::StorageService* primary_ = nullptr;
  osd::StorageService* secondary_ = nullptr;
  std::unique_ptr<google::protobuf::Arena> arena_;
  std::unique_ptr<RpcControl> primary_control_;
  std::unique_ptr<RpcControl> secondary_control_;
  bool primary_in_flight_ = false;
  bool secondary_in_flight_ = false;
  // On the arena.
  osd::StorageServiceRequest* primary_request_ = nullptr;
  osd::StorageServiceRequest* secondary_request_ = nullptr;
  osd::StorageServiceResponse* primary_response_ = nullptr;
  osd::StorageServiceResponse* secondary_response_ = nullptr;
  BufferView data_;
  int64_t data_length_ = 0;
};

}  // namespace norvane

#endif  // NORVANE_CACHE_QUORUM_QUORUM_READ_HANDLER_H_
