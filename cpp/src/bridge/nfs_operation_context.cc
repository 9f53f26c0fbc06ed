/*
 * Builds the per-request identity that the client library's calls run under, from the host's NFS
 * request record. The constructor turns the caller's socket address into text and a pid derived
 * from that text, then hands both to the base class with the uid and gid. Formatting goes through
 * a one-entry cache per thread, so it takes no lock. Supplementary groups are not copied at
 * construction but read from the request record when asked for, so that record must still be valid
 * then.
 */
#include "bridge/nfs_operation_context.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>

#include "client/log/logging.h"
#include "client/posix/lowlevel_adapter.h"

namespace norvane {

int32_t PidOfClientAddress(const std::string& address_text) {
  // The mask clears the sign bit, so the pid is never negative: a hash ending in 0xffffffff gives
  // 0x7fffffff. Different addresses can share a pid.
  return static_cast<int32_t>(std::hash<std::string>{}(address_text) & 0x7fffffffu);
}

}  // namespace norvane

namespace {

// The last address a thread formatted, with its text and pid. A worker serves one client after
// another, mostly the same ones: a request from the address before costs a comparison instead of
// inet_ntop (which formats an IPv4-mapped address through sprintf) and a hash of the text.
struct LastAddress {
  // AF_UNSPEC matches neither family that reaches the comparison, so a thread's first lookup
  // misses.
  sa_family_t family = AF_UNSPEC;
  unsigned char bytes[sizeof(struct in6_addr)] = {};
  char text[NfsOperationContext::kAddressTextSize] = {};
  int32_t pid = 0;
};

thread_local LastAddress last_address;

// The caller's address as text, and its pid: dotted IPv4, IPv6, "-" for any other family, ""
// without one.
int32_t AddressText(const struct sockaddr_storage* address, char* out) {
  out[0] = '\0';
  if (address == nullptr) return norvane::PidOfClientAddress(out);
  const void* raw = nullptr;
  size_t size = 0;
  if (address->ss_family == AF_INET) {
    // The port is left out, so all connections from one host get the same text and pid.
    raw = &reinterpret_cast<const struct sockaddr_in*>(address)->sin_addr;
    size = sizeof(struct in_addr);
  } else if (address->ss_family == AF_INET6) {
    raw = &reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_addr;
    size = sizeof(struct in6_addr);
  }
  if (raw == nullptr) {
    std::strcpy(out, "-");
    return norvane::PidOfClientAddress(out);
  }
  LastAddress& last = last_address;
  // The family is compared first because `size` covers only 4 bytes for IPv4, and the rest may be
  // left from an earlier IPv6 address.
  if (last.family == address->ss_family && std::memcmp(last.bytes, raw, size) == 0) {
    std::memcpy(out, last.text, sizeof(last.text));
    return last.pid;
  }
  if (inet_ntop(address->ss_family, raw, out, NfsOperationContext::kAddressTextSize) == nullptr) {
    std::strcpy(out, "-");
    return norvane::PidOfClientAddress(out);
  }
  // Stored only after formatting succeeded, so a failure leaves the previous entry whole.
  last.family = address->ss_family;
  std::memcpy(last.bytes, raw, size);
  std::memcpy(last.text, out, sizeof(last.text));
  last.pid = norvane::PidOfClientAddress(out);
  return last.pid;
}

}  // namespace

NfsOperationContext::NfsOperationContext(const fsal_request_context* request,
                                         const std::string& volume,
                                         norvane::LowlevelAdapter* adapter)
    : PosixOperationContext(adapter != nullptr ? adapter->credentials_cache() : nullptr),
      request_context_(request) {
  // Must run before SetCaller and SetClientName, which read the text it fills in.
  const int32_t pid = AddressText(request->client_address, client_address_text_);
  SetCaller(static_cast<int32_t>(request->uid), static_cast<int32_t>(request->gid), pid,
            client_address_text_, 0);
  set_pid_is_local(false);
  if (request->client_address != nullptr) {
    SetClientName(client_address_text_);
  } else if (!volume.empty()) {
    CHECK(adapter != nullptr) << "adapter != nullptr from NfsOperationContext";
    SetVolumeName(adapter->GetVolumeTenant(volume));
  }
}

// The copy shares the request record with `other` but has its own address buffer.
NfsOperationContext::NfsOperationContext(const NfsOperationContext& other)
    : PosixOperationContext(other), request_context_(other.request_context_) {
  std::memcpy(client_address_text_, other.client_address_text_, sizeof(client_address_text_));
}

NfsOperationContext::~NfsOperationContext() = default;

void NfsOperationContext::GetSupplementaryGroups(std::vector<unsigned int>* groups) {
  // Without a group array, `groups` stays as it was; otherwise the request's groups are appended
  // to what it holds.
  if (request_context_ == nullptr || request_context_->groups == nullptr) return;
  groups->reserve(groups->size() + request_context_->group_count);
  groups->insert(groups->end(), request_context_->groups,
                 request_context_->groups + request_context_->group_count);
}

norvane::OperationContext* NfsOperationContext::Clone() { return new NfsOperationContext(*this); }
