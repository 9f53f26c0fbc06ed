// The client's deterministic UUID: when the options name no UUID, the client derives one from
// properties that stay the same when it restarts on the same machine or container with the same
// mount point (machine id, cgroup of process 1, host name, mount point), mixing in the host's
// addresses when these are incomplete or under Kubernetes, and the current time as a last resort.
// The result has the 8-4-4-4-12 shape of a UUID but is drawn from 62 letters and digits; every
// step is exact, so the same inputs give the same UUID in every build.
//
// The sources (files, host name, resolver, environment, time) are injectable for tests.
//
// Thread-safety: the functions keep no state; GenerateDeterministicClientUuid also sets two
// string metrics, which lock internally.

#ifndef NORVANE_VOLUME_CLIENT_UUID_H_
#define NORVANE_VOLUME_CLIENT_UUID_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace norvane {

// Where GenerateDeterministicClientUuid takes its inputs from; the defaults are the host's.
struct ClientUuidSources {
  std::vector<std::string> machine_id_paths = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  std::string cpuset_path = "/proc/1/cpuset";
  std::function<std::string()> hostname;                             // GetLocalHostname
  std::function<std::set<std::string>(const std::string&)> resolve;  // ResolveHostname
  // Whether the process runs under Kubernetes ("KUBERNETES_SERVICE_HOST" is set).
  std::function<bool()> in_kubernetes;
  // Seconds since the epoch (time()).
  std::function<int64_t()> now_s;
};

// The standard library's string hash as libstdc++ computes it (MurmurHash64A over the bytes with
// the seed 0xc70f6907), computed here so that it does not depend on the library.
uint64_t StringHash(const std::string& text);

// Mixes the trimmed content of the first of `paths` that opens into `*seed` and records it in
// `*base` ("<path>: <content>; "). False when none opens or the one that opens is empty after
// trimming (later paths are then not tried).
bool MixFirstReadableFile(const std::vector<std::string>& paths, std::string* base, uint64_t* seed);

// The 36-character UUID text drawn from an MT19937 seeded with the low 32 bits of `seed`.
std::string RandomUuidText(uint64_t seed);

// The UUID of this client for `mount_point` (may be empty). Publishes the seed and the inputs in
// "/client/service/uuid_seed" and "/client/service/uuid_generation_base".
std::string GenerateDeterministicClientUuid(const std::string& mount_point);
std::string GenerateDeterministicClientUuid(const std::string& mount_point,
                                            const ClientUuidSources& sources);

}  // namespace norvane

#endif  // NORVANE_VOLUME_CLIENT_UUID_H_
