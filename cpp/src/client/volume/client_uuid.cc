#include "client/volume/client_uuid.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "client/base/clock.h"
#include "client/base/string.h"
#include "client/base/strong_type.h"
#include "client/metrics/metric.h"
#include "client/net/socket/net.h"

namespace norvane {
namespace {

StringMetric uuidGenerationBase("/client/service/uuid_generation_base",
                                "Data that was used to generate the deterministic client UUID");
StringMetric uuidSeed("/client/service/uuid_seed", "The seed used to generate the client UUID");

constexpr char kUuidAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr uint64_t kAlphabetSize = 62;

uint64_t Load64(const unsigned char* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

uint64_t Mix(uint64_t v) {
  return v ^ (v >> 47);
}

ClientUuidSources WithDefaults(ClientUuidSources sources) {
  if (!sources.hostname) sources.hostname = [] { return GetLocalHostname(); };
  if (!sources.resolve) {
    sources.resolve = [](const std::string& host) { return ResolveHostname(host); };
  }
  if (!sources.in_kubernetes) {
    sources.in_kubernetes = [] { return std::getenv("KUBERNETES_SERVICE_HOST") != nullptr; };
  }
  if (!sources.now_s) sources.now_s = [] { return static_cast<int64_t>(std::time(nullptr)); };
  return sources;
}

}  // namespace

uint64_t StringHash(const std::string& text) {
  constexpr uint64_t kMul = 0xc6a4a7935bd1e995ULL;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const size_t length = text.size();
  uint64_t hash = 0xc70f6907ULL ^ (length * kMul);
  const size_t blocks_end = length & ~static_cast<size_t>(7);
  for (size_t i = 0; i < blocks_end; i += 8) {
    hash = (hash ^ (Mix(Load64(data + i) * kMul) * kMul)) * kMul;
  }
  if ((length & 7) != 0) {
    uint64_t tail = 0;
    for (size_t i = length; i > blocks_end; --i) tail = (tail << 8) | data[i - 1];
    hash = (hash ^ tail) * kMul;
  }
  return Mix(Mix(hash) * kMul);
}

bool MixFirstReadableFile(const std::vector<std::string>& paths, std::string* base,
                          uint64_t* seed) {
  for (const std::string& path : paths) {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) continue;
    const std::string content =
        Trim(std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
    if (content.empty()) return false;
    *base += path + ": " + content + "; ";
    HashCombine(*seed, StringHash(content));
    return true;
  }
  return false;
}

std::string RandomUuidText(uint64_t seed) {
  std::mt19937 generator(static_cast<uint32_t>(seed));
  std::string text;
  int group_end = 8;
  for (int i = 0; i < 32; ++i) {
    uint64_t product;
    do {
      product = static_cast<uint64_t>(generator()) * kAlphabetSize;
    } while (static_cast<uint32_t>(product) < 4);
    text += kUuidAlphabet[product >> 32];
    if (i + 1 == group_end && i != 31) {
      text += '-';
      group_end += group_end == 20 ? 12 : 4;
    }
  }
  return text;
}

std::string GenerateDeterministicClientUuid(const std::string& mount_point) {
  return GenerateDeterministicClientUuid(mount_point, ClientUuidSources());
}

std::string GenerateDeterministicClientUuid(const std::string& mount_point,
                                            const ClientUuidSources& given_sources) {
  const ClientUuidSources sources = WithDefaults(given_sources);
  uint64_t seed = 0;
  std::string base;
  const bool machine_ok = MixFirstReadableFile(sources.machine_id_paths, &base, &seed);
  const bool cpuset_ok = MixFirstReadableFile({sources.cpuset_path}, &base, &seed);
  const std::string host = sources.hostname();
  if (!host.empty()) {
    base += "Hostname: " + host + "; ";
    HashCombine(seed, StringHash(host));
  }
  if (!mount_point.empty()) {
    base += "Mountpoint: " + mount_point + "; ";
    HashCombine(seed, StringHash(mount_point));
  }

  if (!machine_ok || !cpuset_ok || sources.in_kubernetes() || host.empty()) {
    const std::string host_again = sources.hostname();
    // Ordered sets: the addresses are mixed in ascending text order.
    const std::set<std::string> addresses =
        host_again.empty() ? std::set<std::string>() : sources.resolve(host_again);
    if (!addresses.empty()) {
      base += "ip: ";
      bool first = true;
      for (const std::string& address : addresses) {
        base += (first ? "" : ", ") + address;
        first = false;
        HashCombine(seed, StringHash(address));
      }
      base += "; ";
    } else {
      HashCombine(seed, static_cast<uint64_t>(sources.now_s()));
      base += "time: " + std::to_string(seed) + "; ";
    }
  }

  uuidSeed.Set(std::to_string(seed));
  uuidGenerationBase.Set(base);
  return RandomUuidText(seed);
}

}  // namespace norvane
