#include "client/io/lock_owner_id.h"

#include <charconv>

#include "client/base/exceptions.h"
#include "client/base/process.h"

namespace norvane {

std::string MakeGlobalOwnerId(std::string_view client_part, std::string_view local_owner) {
  std::string id(client_part);
  id += '/';
  id += std::to_string(GetPid());
  id += ':';
  id += local_owner;
  return id;
}

std::string MakeGlobalOwnerId(std::string_view client_part, uint64_t local_owner) {
  return MakeGlobalOwnerId(client_part, std::to_string(local_owner));
}

std::string_view GetOwnerIdClientPart(std::string_view owner_id) {
  size_t end = owner_id.find('/');
  if (end == std::string_view::npos) end = owner_id.find(':');
  if (end == std::string_view::npos) return {};
  return owner_id.substr(0, end);
}

std::string_view GetOwnerIdLocalOwner(std::string_view owner_id) {
  const size_t colon = owner_id.rfind(':');
  if (colon == std::string_view::npos) return {};
  return owner_id.substr(colon + 1);
}

uint64_t ParseOwnerIdLocalOwner(std::string_view owner_id, std::string_view file) {
  const std::string_view text = GetOwnerIdLocalOwner(owner_id);
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw NorvaneException("Invalid global owner id: " + std::string(owner_id) + " file: " +
                           std::string(file));
  }
  return value;
}

bool IsOwnerIdOfClient(std::string_view owner_id, std::string_view client_uuid) {
  return !client_uuid.empty() && owner_id.starts_with(client_uuid);
}

}  // namespace norvane
