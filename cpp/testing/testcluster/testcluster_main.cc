// norvane-testcluster: a registry and one metadata service per volume, as in-memory doubles on
// loopback ports, for running the gateway on one machine. It prints the registry's address as a
// "registry=" line (the form of the registry location file) and one line per volume, then serves
// until SIGINT or SIGTERM.
//
//   norvane-testcluster [--volume [<tenant>/]<name>[=<uuid>]]...
//
// Without --volume it serves one volume "volume" of tenant "tenant".

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "testing/doubles/test_cluster.h"

namespace {

constexpr char kUsage[] =
    "usage: norvane-testcluster [--volume [<tenant>/]<name>[=<uuid>]]...\n"
    "Serves a registry and one metadata service per volume on 127.0.0.1 until SIGINT or "
    "SIGTERM.\n";

// A random version-4 UUID.
std::string RandomUuid() {
  std::random_device random;
  std::uniform_int_distribution<int> digit(0, 15);
  const char* hex = "0123456789abcdef";
  std::string uuid;
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      uuid += '-';
    } else if (i == 14) {
      uuid += '4';
    } else if (i == 19) {
      uuid += hex[8 + digit(random) % 4];
    } else {
      uuid += hex[digit(random)];
    }
  }
  return uuid;
}

bool ValidName(const std::string& text) {
  if (text.empty() || text.size() > 255) return false;
  for (const char c : text) {
    if (c == '/' || c == '=' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// "[<tenant>/]<name>[=<uuid>]"; false when the text is not of that form.
bool ParseVolume(const std::string& text, norvane::testing::VolumeRecord* volume) {
  std::string rest = text;
  const size_t equals = rest.find('=');
  volume->uuid = equals == std::string::npos ? RandomUuid() : rest.substr(equals + 1);
  if (equals != std::string::npos) rest.resize(equals);
  const size_t slash = rest.find('/');
  volume->tenant_name = slash == std::string::npos ? "tenant" : rest.substr(0, slash);
  volume->name = slash == std::string::npos ? rest : rest.substr(slash + 1);
  volume->tenant_id = volume->tenant_name;
  return ValidName(volume->tenant_name) && ValidName(volume->name) && ValidName(volume->uuid);
}

}  // namespace

int main(int argc, char** argv) {
  norvane::testing::TestClusterOptions options;
  options.hosting = norvane::testing::Hosting::kWire;
  // A long run must not keep every call.
  options.record_calls = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (argument == "--volume" && i + 1 < argc) {
      norvane::testing::VolumeRecord volume;
      if (!ParseVolume(argv[++i], &volume)) {
        std::cerr << "norvane-testcluster: invalid volume \"" << argv[i] << "\"\n" << kUsage;
        return 2;
      }
      options.volumes.push_back(volume);
      continue;
    }
    std::cerr << "norvane-testcluster: unknown argument \"" << argument << "\"\n" << kUsage;
    return 2;
  }

  // The signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    norvane::testing::TestCluster cluster(options);
    cluster.Start();
    std::cout << "registry=" << cluster.registry_address() << "\n";
    for (const norvane::testing::VolumeRecord& volume : cluster.volumes()) {
      std::cout << "volume " << volume.tenant_name << "/" << volume.name << " " << volume.uuid
                << " metadata=" << cluster.metadata_address(volume.uuid) << "\n";
    }
    std::cout.flush();
    int signal_number = 0;
    sigwait(&signals, &signal_number);
    std::cerr << "norvane-testcluster: " << strsignal(signal_number) << ", stopping\n";
    cluster.Stop();
  } catch (const std::exception& e) {
    std::cerr << "norvane-testcluster: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
