// Helpers that the inode operations' requests to the metadata service share: the scope of a
// change, the fields that name its target, and the call itself. Internal to inodeops/.
//
// Thread-safety: plain functions and a scope object of the calling thread.

#ifndef NORVANE_INODEOPS_METADATA_REQUESTS_H_
#define NORVANE_INODEOPS_METADATA_REQUESTS_H_

#include <cstdint>
#include <string>

#include "client/mdcache/file_metadata.h"
#include "client/metrics/metric.h"
#include "client/rpc/channel/rpc_control.h"
#include "client/threads/rpc_mode.h"
#include "client/volume/metadata_layer_metrics.h"
#include "metadata/MRCLOWLEVEL.client.h"
#include "pbrpc/RPC.pb.h"

namespace norvane::inodeops_internal {

// What a change of the metadata holds while it runs: the write-latency timer and the volume's
// retry mode (given up in the reverse order).
struct WriteScope {
  explicit WriteScope(RpcRetryMode mode) : retry_mode(mode, false) {}
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
  LatencyHistogramMetric::ScopeTimer timer{&lowlevelMetadataWriteLatency};
  ScopedRpcRetryMode retry_mode;
};

// The fields of a request about the entry `name` of `parent_id` in a snapshot of the volume.
template <typename Request>
void SetEntry(Request* request, const std::string& volume_uuid, file_id_t parent_id,
              const std::string& name, int64_t snapshot_version) {
  request->set_volume_uuid(volume_uuid);
  request->set_parent_id(parent_id.get());
  request->set_name(name);
  request->set_snapshot_version(snapshot_version);
}

// The fields of a request about the file or directory `file_id` in a snapshot of the volume.
template <typename Request>
void SetFile(Request* request, const std::string& volume_uuid, file_id_t file_id,
             int64_t snapshot_version) {
  request->set_volume_uuid(volume_uuid);
  request->set_file_or_directory_id(file_id.get());
  request->set_snapshot_version(snapshot_version);
}

// Sends one request with `credentials` and waits for its answer; a failure is thrown.
template <typename Request, typename Response>
void SendMetadataRequest(void (pbrpc::PosixFileService::*method)(RpcControl*, const Request*,
                                                                 Response*),
                         pbrpc::PosixFileService* service,
                         const pbrpc::UserCredentials& credentials, const Request& request,
                         Response* response) {
  RpcControl control;
  control.SetUserCredentials(credentials);
  (service->*method)(&control, &request, response);
  control.Wait();
}

}  // namespace norvane::inodeops_internal

#endif  // NORVANE_INODEOPS_METADATA_REQUESTS_H_
