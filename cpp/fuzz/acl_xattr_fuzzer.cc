// ACL attribute values that clients write ("system.nfs4_acl", "system.posix_acl_access",
// "system.posix_acl_default"): the first byte chooses the decoder, the rest is the value. What
// decodes is canonicalized and encoded again, and the encodings are decoded once more, so that
// every conversion sees what a client can make the others produce.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "client/acls/acl_canonicalizer.h"
#include "client/acls/nfs4_acl_xattr.h"
#include "client/acls/posix_acl_parser.h"
#include "client/volume/users/credentials_cache.h"
#include "metadata/GlobalTypes.pb.h"

namespace {

using norvane::pbrpc::AccessControlList;

// Ids below 8 have names ("u0".."u7", "g0".."g7"), others are named by their number; names map
// back the same way.
class FuzzCredentialsCache : public norvane::CredentialsCache {
 public:
  // The letter keeps users and groups apart: "g3" looked up as a user is not a short name and
  // gives 0.
  uint32_t GetUidForName(const std::string& name) override { return IdOf(name, 'u'); }
  uint32_t GetGidForName(const std::string& name) override { return IdOf(name, 'g'); }
  std::string GetNameForUid(uint32_t uid) override { return NameOf(uid, 'u'); }
  std::string GetNameForGid(uint32_t gid) override { return NameOf(gid, 'g'); }

 private:
  static uint32_t IdOf(const std::string& name, char kind) {
    if (name.size() == 2 && name[0] == kind && name[1] >= '0' && name[1] < '8') {
      return static_cast<uint32_t>(name[1] - '0');
    }
    // Names without a leading number give 0, so "u9" and "" do too. "-1" wraps to 0xFFFFFFFF,
    // which matches what NameOf returns for that id.
    return static_cast<uint32_t>(strtoul(name.c_str(), nullptr, 10));
  }
  static std::string NameOf(uint32_t id, char kind) {
    if (id == 0xFFFFFFFF) return "-1";
    if (id < 8) return std::string(1, kind) + static_cast<char>('0' + id);
    return std::to_string(id);
  }
};

// Aborts if the decoder rejects what the encoder produced. The decoded entries are not compared
// with the original.
void CheckNfs4Encoding(const AccessControlList& acl) {
  char* buffer = nullptr;
  size_t size = 0;
  norvane::EncodeNfs4AclXattr(&buffer, &acl, &size);
  // Takes over the encoder's array, so that it is freed on each return and does not show up as a
  // leak.
  const std::unique_ptr<char[]> owned(buffer);
  if (buffer == nullptr) return;
  AccessControlList again;
  if (!norvane::ParseNfs4AclXattr(buffer, static_cast<int32_t>(size), &again)) abort();
}

void CheckPosixEncoding(const AccessControlList& acl, int32_t part, bool is_directory,
                        norvane::CredentialsCache* cache) {
  // The call without a buffer only asks for the length; the second one writes the value and must
  // return the same length.
  const int length =
      norvane::ConvertAclToPosixXattr(acl, part, nullptr, 0, is_directory, cache, "fuzz:1", "d");
  if (length <= 0) return;
  const auto buffer = std::make_unique<char[]>(static_cast<size_t>(length));
  if (norvane::ConvertAclToPosixXattr(acl, part, buffer.get(), static_cast<size_t>(length),
                                      is_directory, cache, "fuzz:1", "d") != length) {
    abort();
  }
  AccessControlList again;
  // The result is ignored: this call only has to survive the encoder's output, and the default
  // part goes through the access parser as well.
  norvane::ParsePosixAccessAclXattr(&again, buffer.get(), static_cast<size_t>(length),
                                    is_directory, cache);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without this, reading the selector would run past an empty input.
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const char* value = reinterpret_cast<const char*>(data + 1);
  const size_t value_size = size - 1;
  // Bits 0 and 1 choose the decoder and bit 2 the directory flag, so 5 means the POSIX access
  // parser on a directory. 2 and 3 both choose the default parser.
  const bool is_directory = (selector & 4) != 0;
  FuzzCredentialsCache cache;
  AccessControlList decoded;
  switch (selector & 3) {
    case 0:
      // A rejected value is a normal outcome, so the run ends without an abort.
      if (!norvane::ParseNfs4AclXattr(value, static_cast<int32_t>(value_size), &decoded)) {
        return 0;
      }
      break;
    case 1:
      if (norvane::ParsePosixAccessAclXattr(&decoded, value, value_size, is_directory, &cache) !=
          0) {
        return 0;
      }
      break;
    default:
      if (norvane::ParsePosixDefaultAclXattr(&decoded, value, value_size, is_directory, &cache) !=
          0) {
        return 0;
      }
      break;
  }
  CheckNfs4Encoding(decoded);
  AccessControlList canonical;
  norvane::CanonicalizeAcl(decoded, &canonical, is_directory);
  AccessControlList kept;
  norvane::CanonicalizeAclKeepingMasks(decoded, &kept, is_directory);
  CheckNfs4Encoding(canonical);
  // Both forms are encoded for both parts, whichever decoder they came from, so an NFSv4 value
  // reaches the POSIX encoder too.
  for (const AccessControlList* acl : {&decoded, &canonical}) {
    CheckPosixEncoding(*acl, norvane::kPosixAclAccessPart, is_directory, &cache);
    CheckPosixEncoding(*acl, norvane::kPosixAclDefaultPart, is_directory, &cache);
  }
  return 0;
}
