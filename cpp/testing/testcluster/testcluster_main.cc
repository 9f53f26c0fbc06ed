// norvane-testcluster: a registry, one metadata service per volume and storage devices, as
// in-memory doubles on loopback ports, for running the gateway on one machine. It prints the
// registry's address as a "registry=" line (the form of the registry location file), one line per
// volume and one per storage device, then serves until SIGINT or SIGTERM.
//
//   norvane-testcluster [--volume [<tenant>/]<name>[=<uuid>]]... [--storage-devices <n>]
//                       [--replication-factor <n>] [--stripes <n>]
//                       [--erasure-coding <k>+<m>[@<volume name>]]...
//                       [--encrypted] [--direct-io] [--checksums]
//                       [--defer-writeback <seconds>[@<volume name>]]...
//                       [--segment-length <bytes>[@<volume name>]]...
//                       [--prefetch-file-names <regular expression>]
//                       [--print-virtual-ip-renewals]
//                       [--virtual-ip-lease <ip>/<prefix>@<interface>:<validity ms>]...
//                       [--control]
//
// Without --volume it serves one volume "volume" of tenant "tenant"; without --storage-devices
// three storage devices, and files are placed on one of them. With --stripes every segment of a
// file is striped OBJECT_LEVEL over n stripes of replication-factor devices each, without coding.
// With --erasure-coding files are erasure coded over k data and m parity stripes, one device
// each, striped BLOCK_LEVEL (k + m devices at least; that many by default): the files of the
// named volume only, or without a name those of every volume not named by another one. With
// --print-virtual-ip-renewals every renewVirtualIps call the registry receives is printed as a
// line "renewVirtualIps requestor=<uuid> shutdown=<0|1> ips=<a,b,...>".
// Every --virtual-ip-lease is streamed to every gateway that subscribes to its leases. An address
// a gateway asks for with renewVirtualIp is leased to one gateway at a time, for the validity its
// latest granted request asked for: once the holder's renewals stop for that long, the next
// gateway that asks gets it (the control command virtual-ip-holder tells who holds it). With
// --encrypted every volume is encrypted (AES_XTS_256, per-segment keys); with --direct-io the
// files' I/O policy asks for direct I/O always (reads and writes bypass the client's cache), with
// --checksums for the client's checksums of written blocks and its check of read ones. With
// --defer-writeback the files' I/O policy lets a gateway write a closed file's data back in the
// background for up to that many seconds after the close (defer_writeback_after_close_up_to_s):
// the files of the named volume only, or without a name those of every volume; with
// --segment-length the files' segments are that long (1 GiB without it), for the named volume
// or every volume in the same way. With --prefetch-file-names every volume's configuration names
// the file-name sequences whose next files a gateway pre-opens: names matching the expression,
// numbered by its first sub-expression. With --control it serves the commands of
// testcluster/cluster_control.h read from standard input.

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "metadata/FILEDATAMODEL.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "testing/doubles/test_cluster.h"
#include "testing/testcluster/cluster_control.h"

namespace {

constexpr char kUsage[] =
    "usage: norvane-testcluster [--volume [<tenant>/]<name>[=<uuid>]]... [--storage-devices <n>]\n"
    "                           [--replication-factor <n>] [--stripes <n>]\n"
    "                           [--erasure-coding <k>+<m>[@<volume name>]]...\n"
    "                           [--encrypted] [--direct-io] [--checksums]\n"
    "                           [--defer-writeback <seconds>[@<volume name>]]...\n"
    "                           [--segment-length <bytes>[@<volume name>]]...\n"
    "                           [--prefetch-file-names <regular expression>]\n"
    "                           [--print-virtual-ip-renewals]\n"
    "                           [--virtual-ip-lease <ip>/<prefix>@<interface>:<validity ms>]...\n"
    "                           [--control]\n"
    "Serves a registry, one metadata service per volume and <n> storage devices (3 by default) "
    "on 127.0.0.1 until SIGINT or SIGTERM.\n";

// A whole number in [minimum, maximum]; false otherwise.
bool ParseCount(const std::string& text, int minimum, int maximum, int* count) {
  if (text.empty() || text.size() > 4) return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < minimum || value > maximum) return false;
  *count = value;
  return true;
}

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

// An --erasure-coding argument: k + m for one volume (by name) or, without one, for every volume.
struct CodedVolume {
  std::string volume;
  int data = 0;
  int parity = 0;
};

// A --defer-writeback or --segment-length argument, "<value>[@<volume name>]": the value for
// one volume (by name) or, without one, for every volume.
struct VolumeSetting {
  std::string volume;
  int64_t value = 0;
};

// Seconds in [1, 3600]; false otherwise.
bool ParseSeconds(const std::string& text, int64_t* seconds) {
  int count = 0;
  if (!ParseCount(text, 1, 3600, &count)) return false;
  *seconds = count;
  return true;
}

// A whole number of bytes in [1, 2^40]; false otherwise.
bool ParseBytes(const std::string& text, int64_t* bytes) {
  if (text.empty() || text.size() > 13) return false;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > (int64_t{1} << 40)) return false;
  *bytes = value;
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

// "<ip>/<prefix>@<interface>:<validity ms>"; false when the text is not of that form.
bool ParseLease(const std::string& text, norvane::testing::RegistryDouble::VirtualIp* lease) {
  const size_t slash = text.find('/');
  const size_t at = text.find('@');
  const size_t colon = text.rfind(':');
  if (slash == std::string::npos || at == std::string::npos || colon == std::string::npos ||
      !(slash < at && at < colon) || slash == 0 || colon == at + 1) {
    return false;
  }
  int prefix = 0;
  if (!ParseCount(text.substr(slash + 1, at - slash - 1), 0, 128, &prefix)) return false;
  // The validity: 1 ms to one day.
  const std::string validity = text.substr(colon + 1);
  if (validity.empty() || validity.size() > 8) return false;
  int64_t validity_ms = 0;
  for (const char c : validity) {
    if (c < '0' || c > '9') return false;
    validity_ms = validity_ms * 10 + (c - '0');
  }
  if (validity_ms < 1 || validity_ms > 86400000) return false;
  lease->set_ip(text.substr(0, slash));
  lease->set_subnet_mask_length(prefix);
  lease->set_interface_name(text.substr(at + 1, colon - at - 1));
  lease->set_valid_until_ms(validity_ms);
  return true;
}

// A VolumeSetting whose value `parse` reads; false when the text is not of its form.
bool ParseVolumeSetting(const std::string& text, bool (*parse)(const std::string&, int64_t*),
                        VolumeSetting* setting) {
  const size_t at = text.find('@');
  if (at != std::string::npos) {
    setting->volume = text.substr(at + 1);
    if (!ValidName(setting->volume)) return false;
  }
  return parse(text.substr(0, at), &setting->value);
}

// The files' I/O policy (`io_policy`, with the --defer-writeback settings `deferred`), segment
// lengths (the --segment-length settings `segmented`) and coding (`coded_volumes`) in `options`:
// the settings without a volume for every volume, then the volumes' own, which start from those.
// Returns the storage devices the coding needs.
int ApplyVolumeSettings(const std::vector<VolumeSetting>& deferred,
                        const std::vector<VolumeSetting>& segmented,
                        const std::vector<CodedVolume>& coded_volumes,
                        norvane::pbrpc::IoPolicy io_policy,
                        norvane::testing::TestClusterOptions* options) {
  for (const VolumeSetting& setting : deferred) {
    if (setting.volume.empty()) io_policy.set_defer_writeback_after_close_up_to_s(setting.value);
  }
  if (io_policy.ByteSizeLong() > 0) {
    options->metadata.io_policy = std::make_shared<norvane::pbrpc::IoPolicy>(io_policy);
  }
  for (const VolumeSetting& setting : segmented) {
    if (setting.volume.empty()) options->metadata.segment_length = setting.value;
  }
  for (const VolumeSetting& setting : segmented) {
    if (setting.volume.empty()) continue;
    options->volume_metadata.emplace(setting.volume, options->metadata)
        .first->second.segment_length = setting.value;
  }
  for (const VolumeSetting& setting : deferred) {
    if (setting.volume.empty()) continue;
    norvane::pbrpc::IoPolicy policy = io_policy;
    policy.set_defer_writeback_after_close_up_to_s(setting.value);
    options->volume_metadata.emplace(setting.volume, options->metadata).first->second.io_policy =
        std::make_shared<norvane::pbrpc::IoPolicy>(policy);
  }
  int coded_devices = 0;
  for (const CodedVolume& coded : coded_volumes) {
    norvane::testing::MetadataDoubleOptions* metadata = &options->metadata;
    if (!coded.volume.empty()) {
      metadata = &options->volume_metadata.emplace(coded.volume, options->metadata).first->second;
    }
    metadata->data_stripes = coded.data;
    metadata->parity_stripes = coded.parity;
    // Block by block over the data stripes, the striping the client codes without
    // "object_level_ec".
    metadata->striping_method = norvane::pbrpc::DistributionSchema::BLOCK_LEVEL;
    coded_devices = std::max(coded_devices, coded.data + coded.parity);
  }
  return coded_devices;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // The storage devices keep written data in blocks of 128 KiB and more (a write's data section)
  // and free them as files go: taken from the heap, and the heap grown in large steps, so that
  // serving a write costs no mapping, unmapping or heap growth of its own. One arena serves every
  // thread: the devices serve each connection on a thread of its own, and data freed on one
  // connection (a file removed, blocks overwritten) is reused by the writes of all of them, where
  // arenas of their own would each keep what their thread once stored. Free memory up to 1 GiB
  // at the heap's end is kept for the next writes (a removed file's data, which new files then
  // take again): giving it back and touching it anew costs the devices more than the writes
  // themselves. Beyond that it goes back to the system.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
  norvane::testing::TestClusterOptions options;
  options.hosting = norvane::testing::Hosting::kWire;
  // A long run must not keep every call.
  options.record_calls = false;
  // Keep-alives every 5 s: a client holding a stream (the registry's lease stream) would
  // otherwise see its connection reset, and the registry marked dead, every 15 s.
  options.keep_alive_interval_ms = 5000;
  bool devices_given = false;
  bool print_renewals = false;
  bool control = false;
  norvane::pbrpc::IoPolicy io_policy;
  std::vector<norvane::testing::RegistryDouble::VirtualIp> leases;
  std::vector<CodedVolume> coded_volumes;
  std::vector<VolumeSetting> deferred_volumes;
  std::vector<VolumeSetting> segmented_volumes;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (argument == "--control") {
      control = true;
      continue;
    }
    if (argument == "--encrypted") {
      options.metadata.encrypted = true;
      continue;
    }
    if (argument == "--direct-io") {
      io_policy.set_direct_io(norvane::pbrpc::ENABLE_ALWAYS);
      continue;
    }
    if (argument == "--checksums") {
      io_policy.set_enable_client_checksum_computation_before_write(true);
      io_policy.set_enable_client_checksum_verification_after_read(true);
      continue;
    }
    if (argument == "--prefetch-file-names" && i + 1 < argc) {
      auto configuration = std::make_shared<norvane::pbrpc::VolumeConfiguration>();
      configuration->mutable_prefetch_configuration()->set_file_name_regex(argv[++i]);
      configuration->mutable_prefetch_configuration()->set_regex_match_index(1);
      options.metadata.configuration = configuration;
      continue;
    }
    if (argument == "--print-virtual-ip-renewals") {
      print_renewals = true;
      continue;
    }
    if (argument == "--virtual-ip-lease" && i + 1 < argc) {
      norvane::testing::RegistryDouble::VirtualIp lease;
      if (!ParseLease(argv[++i], &lease)) {
        std::cerr << "norvane-testcluster: invalid --virtual-ip-lease \"" << argv[i] << "\"\n"
                  << kUsage;
        return 2;
      }
      leases.push_back(lease);
      continue;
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
    if ((argument == "--storage-devices" || argument == "--replication-factor" ||
         argument == "--stripes") &&
        i + 1 < argc) {
      int count = 0;
      if (!ParseCount(argv[++i], argument == "--storage-devices" ? 0 : 1, 64, &count)) {
        std::cerr << "norvane-testcluster: invalid " << argument << " \"" << argv[i] << "\"\n"
                  << kUsage;
        return 2;
      }
      if (argument == "--storage-devices") {
        options.storage_devices = count;
        devices_given = true;
      } else if (argument == "--stripes") {
        options.metadata.plain_stripes = count;
      } else {
        options.metadata.replication_factor = count;
      }
      continue;
    }
    if ((argument == "--defer-writeback" || argument == "--segment-length") && i + 1 < argc) {
      const bool defer = argument == "--defer-writeback";
      VolumeSetting setting;
      if (!ParseVolumeSetting(argv[++i], defer ? ParseSeconds : ParseBytes, &setting)) {
        std::cerr << "norvane-testcluster: invalid " << argument << " \"" << argv[i] << "\"\n"
                  << kUsage;
        return 2;
      }
      (defer ? deferred_volumes : segmented_volumes).push_back(setting);
      continue;
    }
    if (argument == "--erasure-coding" && i + 1 < argc) {
      std::string text = argv[++i];
      const size_t at = text.find('@');
      const std::string volume = at == std::string::npos ? "" : text.substr(at + 1);
      if (at != std::string::npos) text.resize(at);
      const size_t plus = text.find('+');
      CodedVolume coded;
      coded.volume = volume;
      if (plus == std::string::npos || !ParseCount(text.substr(0, plus), 1, 32, &coded.data) ||
          !ParseCount(text.substr(plus + 1), 0, 32, &coded.parity) ||
          (at != std::string::npos && !ValidName(volume))) {
        std::cerr << "norvane-testcluster: invalid --erasure-coding \"" << argv[i] << "\"\n"
                  << kUsage;
        return 2;
      }
      coded_volumes.push_back(coded);
      continue;
    }
    std::cerr << "norvane-testcluster: unknown argument \"" << argument << "\"\n" << kUsage;
    return 2;
  }
  const int coded_devices =
      ApplyVolumeSettings(deferred_volumes, segmented_volumes, coded_volumes, io_policy, &options);
  if (coded_devices > options.storage_devices) {
    if (devices_given) {
      std::cerr << "norvane-testcluster: --erasure-coding needs " << coded_devices
                << " storage devices\n"
                << kUsage;
      return 2;
    }
    options.storage_devices = coded_devices;
  }

  // The signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    norvane::testing::TestCluster cluster(options);
    if (print_renewals) {
      cluster.registry().SetVirtualIpsRenewalListener(
          [](const norvane::registry::RenewVirtualIpsRequest& renewal) {
            std::string ips;
            for (const std::string& ip : renewal.virtual_ips()) {
              ips += (ips.empty() ? "" : ",") + ip;
            }
            std::cout << "renewVirtualIps requestor=" << renewal.requestor_service_uuid()
                      << " shutdown=" << (renewal.shutdown() ? 1 : 0) << " ips=" << ips
                      << std::endl;
          });
    }
    cluster.registry().SetDefaultVirtualIpLeases(leases);
    cluster.Start();
    std::cout << "registry=" << cluster.registry_address() << "\n";
    for (const norvane::testing::VolumeRecord& volume : cluster.volumes()) {
      std::cout << "volume " << volume.tenant_name << "/" << volume.name << " " << volume.uuid
                << " metadata=" << cluster.metadata_address(volume.uuid) << "\n";
    }
    for (const int64_t device : cluster.storage_device_ids()) {
      std::cout << "storage_device:" << device << " " << cluster.storage_address(device) << "\n";
    }
    std::cout.flush();
    std::unique_ptr<norvane::testing::ClusterControl> commands;
    if (control) commands = std::make_unique<norvane::testing::ClusterControl>(&cluster);
    int signal_number = 0;
    sigwait(&signals, &signal_number);
    commands.reset();
    std::cerr << "norvane-testcluster: " << strsignal(signal_number) << ", stopping\n";
    cluster.Stop();
  } catch (const std::exception& e) {
    std::cerr << "norvane-testcluster: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
