/*
 * Builds the owner ids of storage locks and takes them apart again, for example "ab12/4321:7" for
 * client part "ab12", process 4321 and local owner 7. The parsing functions that return views
 * point into the caller's text, which must outlive them.
 */
#include "client/io/lock_owner_id.h"

#include <charconv>
#include <limits>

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
  // The slash is tried first, so a client part that itself contains a colon stays whole; "ab12:7"
  // has no slash and falls back to the colon.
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
  // The end check rejects trailing text such as "7x", and the error check rejects signs, blanks
  // and numbers beyond 64 bits.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw NorvaneException("Invalid global owner id: " + std::string(owner_id) + " file: " +
                           std::string(file));
  }
  return value;
}

bool IsOwnerIdOfClient(std::string_view owner_id, std::string_view client_uuid) {
  return !client_uuid.empty() && owner_id.starts_with(client_uuid);
}

bool IsOwnerIdOfGoneProcess(std::string_view owner_id, std::string_view client_uuid) {
  // "<client>/<process id>:<local owner>".
  const size_t slash = owner_id.find('/');
  if (client_uuid.empty() || slash == std::string_view::npos ||
      GetOwnerIdClientPart(owner_id) != client_uuid) {
    return false;
  }
  // The first colon after the slash ends the process id, so the local owner may contain further
  // colons.
  const size_t colon = owner_id.find(':', slash + 1);
  if (colon == std::string_view::npos) return false;
  const std::string_view pid = owner_id.substr(slash + 1, colon - slash - 1);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
  if (pid.empty() || error != std::errc() || end != pid.data() + pid.size()) return false;
  // The range test must precede the cast: with a 32-bit pid_t, 4294967297 would otherwise be
  // narrowed to 1 and another process would be examined. The signed parse lets "-5" through, which
  // the test for a positive value then rejects.
  return value > 0 && value != GetPid() && value <= std::numeric_limits<pid_t>::max() &&
         ProcessIsGone(static_cast<pid_t>(value));
}

}  // namespace norvane
