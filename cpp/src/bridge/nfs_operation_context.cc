#include "bridge/nfs_operation_context.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>

#include "client/log/logging.h"
#include "client/posix/lowlevel_adapter.h"

namespace norvane {

int32_t PidOfClientAddress(const std::string& address_text) {
  return static_cast<int32_t>(std::hash<std::string>{}(address_text) & 0x7fffffffu);
}

}  // namespace norvane

namespace {

// The caller's address as text: dotted IPv4, IPv6, "-" for any other family, "" without one.
void AddressText(const struct sockaddr_storage* address, char* out) {
  out[0] = '\0';
  if (address == nullptr) return;
  const void* raw = nullptr;
  if (address->ss_family == AF_INET) {
    raw = &reinterpret_cast<const struct sockaddr_in*>(address)->sin_addr;
  } else if (address->ss_family == AF_INET6) {
    raw = &reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_addr;
  }
  if (raw == nullptr ||
      inet_ntop(address->ss_family, raw, out, NfsOperationContext::kAddressTextSize) == nullptr) {
    std::strcpy(out, "-");
  }
}

}  // namespace

NfsOperationContext::NfsOperationContext(const fsal_request_context* request,
                                         const std::string& volume,
                                         norvane::LowlevelAdapter* adapter)
    : PosixOperationContext(adapter != nullptr ? adapter->credentials_cache() : nullptr),
      request_context_(request) {
  AddressText(request->client_address, client_address_text_);
  SetCaller(static_cast<int32_t>(request->uid), static_cast<int32_t>(request->gid),
            norvane::PidOfClientAddress(client_address_text_), client_address_text_, 0);
  set_pid_is_local(false);
  if (request->client_address != nullptr) {
    SetClientName(client_address_text_);
  } else if (!volume.empty()) {
    CHECK(adapter != nullptr) << "adapter != nullptr from NfsOperationContext";
    SetVolumeName(adapter->GetVolumeTenant(volume));
  }
}

NfsOperationContext::NfsOperationContext(const NfsOperationContext& other)
    : PosixOperationContext(other), request_context_(other.request_context_) {
  std::memcpy(client_address_text_, other.client_address_text_, sizeof(client_address_text_));
}

NfsOperationContext::~NfsOperationContext() = default;

void NfsOperationContext::GetSupplementaryGroups(std::vector<unsigned int>* groups) {
  if (request_context_ == nullptr || request_context_->groups == nullptr) return;
  groups->reserve(groups->size() + request_context_->group_count);
  groups->insert(groups->end(), request_context_->groups,
                 request_context_->groups + request_context_->group_count);
}

norvane::OperationContext* NfsOperationContext::Clone() { return new NfsOperationContext(*this); }
