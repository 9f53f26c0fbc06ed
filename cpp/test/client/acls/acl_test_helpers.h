// Helpers of the ACL tests: ACLs written as short lines, and a credentials cache over two maps.

#ifndef NORVANE_TEST_ACLS_ACL_TEST_HELPERS_H_
#define NORVANE_TEST_ACLS_ACL_TEST_HELPERS_H_

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "client/volume/users/credentials_cache.h"
#include "metadata/GlobalTypes.pb.h"

namespace norvane::testing {

// One entry: principal, type, flags (absent when -1), permissions.
struct AclEntrySpec {
  std::string principal;
  bool deny = false;
  int32_t flags = 0;
  uint32_t permissions = 0;
};

inline pbrpc::AccessControlList MakeAcl(const std::vector<AclEntrySpec>& specs) {
  pbrpc::AccessControlList acl;
  for (const AclEntrySpec& spec : specs) {
    auto* entry = acl.add_entries();
    entry->set_principal(spec.principal);
    entry->set_type(spec.deny ? pbrpc::AccessControlList::DENY : pbrpc::AccessControlList::ALLOW);
    if (spec.flags >= 0) entry->set_flags(spec.flags);
    entry->set_permissions(static_cast<int32_t>(spec.permissions));
  }
  return acl;
}

// "OWNER@ DENY 0x20 flags 0" per entry ("flags -" when the field is absent), then the masks
// ("access_mask 0x1200A9", "default_mask ...") when present.
inline std::vector<std::string> Describe(const pbrpc::AccessControlList& acl) {
  std::vector<std::string> lines;
  char text[64];
  for (const auto& entry : acl.entries()) {
    std::string line =
        entry.principal() + (entry.type() == pbrpc::AccessControlList::DENY ? " DENY " : " ALLOW ");
    snprintf(text, sizeof(text), "0x%X", static_cast<uint32_t>(entry.permissions()));
    line += text;
    line += entry.has_flags() ? " flags " + std::to_string(entry.flags()) : " flags -";
    lines.push_back(line);
  }
  if (acl.has_posix_access_mask()) {
    snprintf(text, sizeof(text), "access_mask 0x%X",
             static_cast<uint32_t>(acl.posix_access_mask()));
    lines.emplace_back(text);
  }
  if (acl.has_posix_default_mask()) {
    snprintf(text, sizeof(text), "default_mask 0x%X",
             static_cast<uint32_t>(acl.posix_default_mask()));
    lines.emplace_back(text);
  }
  return lines;
}

// Users and groups from two maps; an unknown id is named by its number ("-1" for 0xFFFFFFFF),
// an unknown name maps to 65534.
class MapCredentialsCache : public CredentialsCache {
 public:
  MapCredentialsCache(std::map<uint32_t, std::string> users, std::map<uint32_t, std::string> groups)
      : users_(std::move(users)), groups_(std::move(groups)) {}

  uint32_t GetUidForName(const std::string& name) override { return IdOf(users_, name); }
  uint32_t GetGidForName(const std::string& name) override { return IdOf(groups_, name); }
  std::string GetNameForUid(uint32_t uid) override { return NameOf(users_, uid); }
  std::string GetNameForGid(uint32_t gid) override { return NameOf(groups_, gid); }

  std::vector<std::string> looked_up_names;

 private:
  uint32_t IdOf(const std::map<uint32_t, std::string>& map, const std::string& name) {
    looked_up_names.push_back(name);
    for (const auto& [id, known] : map) {
      if (known == name) return id;
    }
    return 65534;
  }
  static std::string NameOf(const std::map<uint32_t, std::string>& map, uint32_t id) {
    if (id == 0xFFFFFFFF) return "-1";
    const auto found = map.find(id);
    return found != map.end() ? found->second : std::to_string(id);
  }

  std::map<uint32_t, std::string> users_;
  std::map<uint32_t, std::string> groups_;
};

// Bytes from a hexadecimal text; blanks are skipped.
inline std::string FromHex(const std::string& hex) {
  std::string bytes;
  std::string digits;
  for (char c : hex) {
    if (c == ' ') continue;
    digits += c;
    if (digits.size() == 2) {
      bytes += static_cast<char>(std::stoi(digits, nullptr, 16));
      digits.clear();
    }
  }
  return bytes;
}

}  // namespace norvane::testing

#endif  // NORVANE_TEST_ACLS_ACL_TEST_HELPERS_H_
