/*
 * Picks the device, port and GID that RDMA traffic will use. The constructors fill a tree of
 * devices, ports and GIDs, either from the verbs library or from a given list, link its nodes with
 * back pointers and then narrow the choice from device to port to GID, with config values
 * overriding the ranking at each level. A failed step stores an error text and leaves the success
 * flag unset, and the accessors for the chosen ids are fatal in that state. The debug text can be
 * produced in both cases and ranks the GIDs again to explain the outcome.
 */
#include "client/rpc/rdma/verbs/global_id_selection.h"

#include <cstring>
#include <fstream>
#include <utility>

#include "client/base/process.h"
#include "client/log/logging.h"
#include "client/rpc/rdma/verbs/ib_verbs.h"

namespace norvane {
namespace {

constexpr int kLinkLayerInfiniBand = IBV_LINK_LAYER_INFINIBAND;
constexpr int kLinkLayerEthernet = IBV_LINK_LAYER_ETHERNET;

using Gid = GlobalIDSelection::Gid;

// Whether `g` is better than the current candidate `b`.
bool IsBetterThan(const Gid& g, const Gid& b) {
  // The criteria are tried in strict order and the first difference decides. A link-local RoCE v2
  // GID therefore beats a routable GID without v2, because the version is compared before the
  // address kind.
  const int g_layer = g.port->link_layer;
  const int b_layer = b.port->link_layer;
  if (g_layer != b_layer) {
    // InfiniBand beats every other link layer, and Ethernet beats only the unspecified layer 0.
    // Any other value never displaces a candidate of a different layer.
    return g_layer == kLinkLayerInfiniBand || (g_layer == kLinkLayerEthernet && b_layer == 0);
  }
  if (g_layer != kLinkLayerEthernet) {
    // Between two GIDs on equal layers other than Ethernet the one found first stays, so device,
    // port and table order decide.
    return false;
  }
  if (g.is_roce_v2 != b.is_roce_v2) return g.is_roce_v2;
  if (g.IsLinkLocal() != b.IsLinkLocal()) return !g.IsLinkLocal();
  if (g.IsIpv4Mapped() != b.IsIpv4Mapped()) return g.IsIpv4Mapped();
  if (g.value != b.value) {
    return std::memcmp(g.value.data(), b.value.data(), g.value.size()) < 0;
  }
  return g.port == b.port && g.index == b.index + 1;
}

std::string LinkLayerName(int link_layer) {
  switch (link_layer) {
    case 0:
      return "unspecified";
    case kLinkLayerInfiniBand:
      return "Infiniband";
    case kLinkLayerEthernet:
      return "Ethernet";
    default:
      return "unknown";
  }
}

// A file that is absent or empty counts as not v2, and the first line must match exactly.
bool ReadsRoceV2(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  return file && std::getline(file, line) && line == "RoCE v2";
}

}  // namespace

bool GlobalIDSelection::Gid::IsNull() const {
  for (uint8_t byte : value) {
    if (byte != 0) return false;
  }
  return true;
}

// Reads the back pointer to the port, so it may be called only after LinkUp.
bool GlobalIDSelection::Gid::IsUsable() const {
  return port->active && !IsNull();
}

// Compares the first four bytes with fe80:0000.
bool GlobalIDSelection::Gid::IsLinkLocal() const {
  return value[0] == 0xfe && value[1] == 0x80 && value[2] == 0 && value[3] == 0;
}

// The device list must end with a null entry. Ports are collected only after the device vector is
// complete, because CollectPorts stores pointers to its elements and further growth would move
// them.
GlobalIDSelection::GlobalIDSelection(ibv_device** device_list, const RdmaConfig& config)
    : device_list_(device_list), input_config_(config) {
  CHECK(input_config_.enabled_);
  CollectDevices();
  for (Device& device : devices_) {
    CollectPorts(&device);
  }
  LinkUp();
  ChooseConfiguration();
}

// Positions replace whatever ids, counts and table lengths the given devices carry. Devices and
// GIDs count from 0 but ports from 1, as verbs does, so the second port of the first device
// becomes device 0, port 2.
GlobalIDSelection::GlobalIDSelection(std::vector<Device> devices, const RdmaConfig& config)
    : input_config_(config), devices_(std::move(devices)) {
  CHECK(input_config_.enabled_);
  for (size_t d = 0; d < devices_.size(); ++d) {
    Device& device = devices_[d];
    device.id = static_cast<int>(d);
    device.num_ports = static_cast<int>(device.ports.size());
    for (size_t p = 0; p < device.ports.size(); ++p) {
      Port& port = device.ports[p];
      port.port_id = static_cast<int>(p) + 1;
      port.gid_tbl_len = static_cast<int>(port.gids.size());
      for (size_t g = 0; g < port.gids.size(); ++g) {
        port.gids[g].index = static_cast<int>(g);
      }
    }
  }
  LinkUp();
  ChooseConfiguration();
}

void GlobalIDSelection::CollectDevices() {
  for (int id = 0; device_list_[id] != nullptr; ++id) {
    Device device;
    device.name = device_list_[id]->name;
    // The id is the position in the device list: CollectPorts opens the device by it, and
    // chosen_device_id returns it.
    device.id = id;
    devices_.push_back(std::move(device));
  }
}

void GlobalIDSelection::CollectPorts(Device* device) {
  IbVerbs* const verbs = IbVerbs::Get();
  ibv_context* const context = verbs->ibv_open_device(device_list_[device->id]);
  if (context == nullptr) {
    LOG(ERROR) << "Couldn't get context for " << device->name;
    // The device stays in the list without ports, so it can still be found by name but never
    // supplies a GID.
    return;
  }
  ibv_device_attr device_attr;
  std::memset(&device_attr, 0, sizeof(device_attr));
  CHECK(verbs->ibv_query_device(context, &device_attr) == 0);
  // Counts all physical ports, including those whose query fails below; ChooseConfiguration relies
  // on this to tell a port that does not exist from one that was not queried.
  device->num_ports = device_attr.phys_port_cnt;
  for (int port_id = 1; port_id <= device_attr.phys_port_cnt; ++port_id) {
    ibv_port_attr port_attr;
    std::memset(&port_attr, 0, sizeof(port_attr));
    const int result = verbs->ibv_query_port(context, static_cast<uint8_t>(port_id), &port_attr);
    if (result != 0) {
      LOG(ERROR) << "Could not query port " << port_id << ": " << ErrnoToString(result)
                 << ", trying next";
      continue;
    }
    Port port;
    port.port_id = port_id;
    port.active = port_attr.state == IBV_PORT_ACTIVE;
    port.link_layer = port_attr.link_layer;
    port.gid_tbl_len = port_attr.gid_tbl_len;
    port.lid = port_attr.lid;
    device->ports.push_back(std::move(port));
  }
  // A second loop, because the port vector must have stopped growing before CollectGIDs works with
  // references to its elements.
  for (Port& port : device->ports) {
    port.device = device;
    CollectGIDs(context, &port);
  }
  CHECK(verbs->ibv_close_device(context) == 0);
}

void GlobalIDSelection::CollectGIDs(ibv_context* context, Port* port) {
  for (int index = 0; index < port->gid_tbl_len; ++index) {
    Gid gid;
    ibv_gid raw;
    std::memset(&raw, 0, sizeof(raw));
    // Unlike a failed port query, a failed GID query is fatal. Null entries are kept, so that an
    // entry's place in the vector equals its index in the port's table.
    CHECK(IbVerbs::Get()->ibv_query_gid(context, static_cast<uint8_t>(port->port_id), index,
                                        &raw) == 0);
    std::memcpy(gid.value.data(), raw.raw, gid.value.size());
    gid.index = index;
    // The type is read only for Ethernet ports, from a path such as
    // /sys/class/infiniband/<device>/ports/1/gid_attrs/types/3 for GID index 3 of port 1.
    if (port->link_layer == kLinkLayerEthernet) {
      gid.is_roce_v2 =
          ReadsRoceV2(InfinibandSysfsRoot() + "/" + port->device->name + "/ports/" +
                      std::to_string(port->port_id) + "/gid_attrs/types/" + std::to_string(index));
    }
    port->gids.push_back(gid);
  }
}

// Must run after the last change to any of the vectors, since growing or moving one would leave
// these pointers dangling. Ranking and the usability test both follow them.
void GlobalIDSelection::LinkUp() {
  for (Device& device : devices_) {
    for (Port& port : device.ports) {
      port.device = &device;
      for (Gid& gid : port.gids) {
        gid.port = &port;
      }
    }
  }
}

// A null device or port means no restriction. The result is null when nothing in the selected
// range is usable; otherwise it points into the tree and lives as long as this object.
const GlobalIDSelection::Gid* GlobalIDSelection::FindBestGid(const Device* device,
                                                             const Port* port) const {
  const Gid* best = nullptr;
  for (const Device& d : devices_) {
    if (device != nullptr && &d != device) continue;
    for (const Port& p : d.ports) {
      if (port != nullptr && &p != port) continue;
      for (const Gid& gid : p.gids) {
        if (!gid.IsUsable()) continue;
        // Only a strictly better GID replaces the candidate.
        if (best == nullptr || IsBetterThan(gid, *best)) best = &gid;
      }
    }
  }
  return best;
}

bool GlobalIDSelection::Fail(std::string error) {
  error_ = std::move(error);
  return false;
}

// Runs once per object, at the end of construction. Each stage depends on the one before it, and a
// return after Fail may leave the device or port already chosen, which DebugString then still
// marks.
void GlobalIDSelection::ChooseConfiguration() {
  CHECK(!success_ && chosen_gid_ == nullptr && chosen_device_ == nullptr &&
        chosen_port_ == nullptr);
  if (devices_.empty()) {
    Fail("No ibverbs device found.");
    return;
  }
  // Tested ahead of the ranking, which would also find nothing, so that the error names the
  // missing active port and not a missing GID.
  bool any_active = false;
  for (const Device& device : devices_) {
    for (const Port& port : device.ports) any_active = any_active || port.active;
  }
  if (!any_active) {
    Fail("There is no active port on any ibverbs device.");
    return;
  }
  // Computed even when config names a device, because DebugString marks it and measures its
  // suggested settings against it. Without any usable GID the selection fails here, whatever the
  // config says.
  default_gid_ = FindBestGid(nullptr, nullptr);
  if (default_gid_ == nullptr) {
    Fail("There is no non-null GID on an active port.");
    return;
  }

  const std::string& wanted_device = input_config_.device_;
  if (!wanted_device.empty()) {
    for (const Device& device : devices_) {
      if (device.name == wanted_device) {
        chosen_device_ = &device;
        break;
      }
    }
    if (chosen_device_ == nullptr) {
      Fail("Device " + wanted_device + " specified in config was not found.");
      return;
    }
    bool device_active = false;
    for (const Port& port : chosen_device_->ports) device_active = device_active || port.active;
    if (!device_active) {
      Fail("There is no active port on the device " + wanted_device + " specified in config.");
      return;
    }
    best_gid_given_device_ = FindBestGid(chosen_device_, nullptr);
    if (best_gid_given_device_ == nullptr) {
      Fail("There is no non-null GID on an active port of the device " + wanted_device +
           " specified in config.");
      return;
    }
  } else {
    // Without a configured device, the overall best GID determines it.
    best_gid_given_device_ = default_gid_;
    chosen_device_ = default_gid_->port->device;
  }

  const std::string& device_name = chosen_device_->name;
  const int wanted_port = input_config_.port_;
  if (wanted_port == RdmaConfig::PORT_UNSPECIFIED) {
    best_gid_given_port_ = best_gid_given_device_;
    chosen_port_ = best_gid_given_port_->port;
  } else {
    CHECK(wanted_port >= RdmaConfig::MIN_PORT) << wanted_port;
    const std::string port_text = std::to_string(wanted_port);
    // Uses the physical port count, not the number of ports collected.
    if (chosen_device_->num_ports < wanted_port) {
      Fail("Port " + port_text + " was specified in config, but device " + device_name +
           " has only " + std::to_string(chosen_device_->num_ports) + " ports.");
      return;
    }
    for (const Port& port : chosen_device_->ports) {
      if (port.port_id == wanted_port) {
        chosen_port_ = &port;
        break;
      }
    }
    // Reached when the port exists but its query failed. On a device with two ports of which only
    // port 2 answered, asking for port 1 passes the count test and ends here.
    if (chosen_port_ == nullptr) {
      Fail("Device + " + device_name + " port " + port_text +
           " specified in config was not queried.");
      return;
    }
    if (!chosen_port_->active) {
      Fail("Device + " + device_name + " port " + port_text +
           " specified in config is not active.");
      return;
    }
    best_gid_given_port_ = FindBestGid(chosen_device_, chosen_port_);
    if (best_gid_given_port_ == nullptr) {
      Fail("There is no non-null GID on device + " + device_name + " port " + port_text +
           " specified in config.");
      return;
    }
  }

  const int wanted_gid = input_config_.gid_index_;
  // -1 leaves the choice to the ranking; any other value selects a table entry directly and
  // bypasses the ranking.
  if (wanted_gid == -1) {
    chosen_gid_ = best_gid_given_port_;
  } else {
    CHECK(wanted_gid >= RdmaConfig::MIN_GID_INDEX) << wanted_gid;
    // The table length is what the port reported and the vector holds what was collected; the
    // index has to lie within both before it is used.
    if (wanted_gid < chosen_port_->gid_tbl_len &&
        wanted_gid < static_cast<int>(chosen_port_->gids.size())) {
      chosen_gid_ = &chosen_port_->gids[wanted_gid];
    } else {
      Fail("GID index " + std::to_string(wanted_gid) + " was specified in config, but device " +
           device_name + " port " + std::to_string(chosen_port_->port_id) + " has only " +
           std::to_string(chosen_port_->gid_tbl_len) + " GIDs.");
      return;
    }
  }
  // Set last, so that success implies a device, a port and a GID have all been chosen.
  success_ = true;
}

int GlobalIDSelection::chosen_device_id() const {
  CHECK(success_);
  return chosen_device_->id;
}

int GlobalIDSelection::chosen_port() const {
  CHECK(success_);
  return chosen_port_->port_id;
}

int GlobalIDSelection::chosen_gid_index() const {
  CHECK(success_);
  return chosen_gid_->index;
}

std::string GlobalIDSelection::DebugString() const {
  std::string out;
  if (success_) {
    out += "Selected device " + chosen_device_->name + " port " +
           std::to_string(chosen_port_->port_id) + " GID index " +
           std::to_string(chosen_gid_->index) + " value " + GidToString(chosen_gid_->value);
  } else {
    out += "Failed to select a usable GID: " + error_;
  }
  out += "\n\nConsidered devices, ports and GIDs:\n\n";
  const Device* const default_device =
      default_gid_ != nullptr ? default_gid_->port->device : nullptr;
  for (const Device& device : devices_) {
    out += " * ";
    if (&device == chosen_device_) {
      out += "[Chosen]";
      if (!input_config_.device_.empty()) out += "[From Config]";
    }
    if (&device == default_device) out += "[Default]";
    out += "Device " + device.name + "\n\n";
    // Ranks within this device alone, to show which port would be used if only the device were
    // configured.
    const Gid* const device_best = FindBestGid(&device, nullptr);
    for (const Port& port : device.ports) {
      const std::string port_id = std::to_string(port.port_id);
      out += "    * ";
      if (&port == chosen_port_) {
        out += "[Chosen]";
        if (input_config_.port_ != -1) out += "[From Config]";
      }
      if (default_gid_ != nullptr && default_gid_->port == &port) {
        out += "[Default]";
      } else if (device_best != nullptr && device_best->port == &port) {
        out += "[Default for device " + device.name + "]";
      }
      out += "Port " + port_id + "\n";
      out += std::string("      ") + (port.active ? "" : "not ") + "active, " +
             "LID: " + std::to_string(port.lid) + ", " +
             "link layer: " + LinkLayerName(port.link_layer) + "\n\n";
      // GIDs of an inactive port are unusable, so none are listed.
      if (!port.active) continue;
      const Gid* const port_best = FindBestGid(&device, &port);
      for (const Gid& gid : port.gids) {
        if (gid.IsNull()) continue;
        const std::string index = std::to_string(gid.index);
        out += "       - ";
        if (&gid == chosen_gid_) {
          out += "[Chosen]";
          if (input_config_.gid_index_ != -1) out += "[From Config]";
        }
        if (&gid == default_gid_) {
          out += "[Default]";
        } else if (&gid == port_best) {
          out += "[Default for port " + port_id + "]";
        }
        out += "GID index " + index + "\n";
        out += "         " + GidToString(gid.value) + "\n";
        if (port.link_layer == kLinkLayerInfiniBand) {
          out += "         InfiniBand\n";
        } else if (port.link_layer == kLinkLayerEthernet) {
          out += std::string("         ") + (gid.is_roce_v2 ? "RoCEv2, " : "") +
                 (gid.IsLinkLocal()    ? "Link-Local"
                  : gid.IsIpv4Mapped() ? "IPv4"
                                       : "IPv6") +
                 "\n";
        }
        // Only settings that differ from what the ranking would choose are printed. For GID index
        // 3 on port 2 of a device that is not the default, where port 1 ranks best and index 0 is
        // best on port 2, all three lines appear; the best GID of the default device's best port
        // would need none.
        if (&gid != chosen_gid_) {
          out += "         use the following settings in config file to choose this GID:\n";
          if (default_device != nullptr && default_device != &device) {
            out += "           rdma.device=" + device.name + "\n";
          }
          if (device_best == nullptr || device_best->port != &port) {
            out += "           rdma.port=" + port_id + "\n";
          }
          if (&gid != port_best) {
            out += "           rdma.gid_index=" + index + "\n";
          }
        }
        out += "\n";
      }
    }
  }
  return out;
}

}  // namespace norvane
