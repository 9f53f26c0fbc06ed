// NfsOperationContext: the operation context of one NFS request while a bridge function runs in
// the client library on the calling worker thread.
//
// A context is built on the stack of one bridge call and made current only on that thread; the
// request record it points to belongs to the host's request and outlives the call.

#ifndef NORVANE_BRIDGE_NFS_OPERATION_CONTEXT_H_
#define NORVANE_BRIDGE_NFS_OPERATION_CONTEXT_H_

#include <string>
#include <vector>

#include "bridge/fsal_operations.h"
#include "client/posix/posix_helper.h"

namespace norvane {
class LowlevelAdapter;
}  // namespace norvane

class NfsOperationContext : public norvane::PosixOperationContext {
 public:
  // Room for the longest IPv6 text and its terminator.
  static constexpr size_t kAddressTextSize = 46;

  // The caller of `request`. With a caller address the context names the client by that
  // address; without one, and with a non-empty `volume`, it carries the volume's tenant
  // (asked of `adapter`, which must then exist). Throws what the tenant lookup throws.
  NfsOperationContext(const fsal_request_context* request, const std::string& volume,
                      norvane::LowlevelAdapter* adapter);
  NfsOperationContext(const NfsOperationContext& other);
  NfsOperationContext& operator=(const NfsOperationContext&) = delete;
  ~NfsOperationContext() override;

  // Appends the request's supplementary groups; nothing without a request.
  void GetSupplementaryGroups(std::vector<unsigned int>* groups) override;
  norvane::OperationContext* Clone() override;

  const char* client_address_text() const { return client_address_text_; }
  const fsal_request_context* request_context() const { return request_context_; }

 private:
  char client_address_text_[kAddressTextSize];
  const fsal_request_context* request_context_;
};

namespace norvane {

// The pid that stands for an NFS caller: the low 31 bits of the standard library's hash of its
// address text.
int32_t PidOfClientAddress(const std::string& address_text);

}  // namespace norvane

#endif  // NORVANE_BRIDGE_NFS_OPERATION_CONTEXT_H_
