// Helpers for verbs GIDs (16 raw bytes, byte 0 first), and where the kernel publishes the RDMA
// devices in sysfs.

#ifndef NORVANE_RPC_RDMA_VERBS_GID_H_
#define NORVANE_RPC_RDMA_VERBS_GID_H_

#include <array>
#include <cstdint>
#include <string>

namespace norvane {

using GidBytes = std::array<uint8_t, 16>;

// Bytes 0 to 9 are zero and bytes 10 and 11 are ff ff: an IPv4-mapped IPv6 address whose bytes 12
// to 15 are the IPv4 address.
bool IsIpv4MappedGid(const GidBytes& gid);

// Eight groups of four lower-case hex digits separated by ":"; an IPv4-mapped GID is followed by
// its address in parentheses: "0000:...:ffff:0a00:0001(10.0.0.1)".
std::string GidToString(const GidBytes& gid);

// "/sys/class/infiniband", or the directory a test put in its place.
std::string InfinibandSysfsRoot();
// Empty restores the real directory. Not synchronised: call before the readers run.
void SetInfinibandSysfsRootForTest(const std::string& root);

}  // namespace norvane

#endif  // NORVANE_RPC_RDMA_VERBS_GID_H_
