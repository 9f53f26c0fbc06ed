// Service address URLs: the grammar of the texts that tell the client where its registry is and
// which volume to open, and their parsed form PbrpcUrl.
//
//   address list:  item ("," item)*      item:  [scheme "://"] host [":" port]
//                                                or [scheme "://"] "[" ipv6 "]:" port
//                                                or [scheme "://"] ipv6        (default port)
//   volume URL:    volume-name
//                  or [scheme "://"] address-list "/" volume ["/" path...]
//
// Schemes are "pbrpc", "pbrpcs", "pbrpcg" and "pbrpcu"; all items of one list share one. Host
// names are neither resolved nor validated (the RPC layer does that); every address leaves as
// "host:port". Malformed texts throw InvalidURLException.
//
// Thread-safety: PbrpcUrl is a plain value; distinct objects may be used on distinct threads.

#ifndef NORVANE_OPTIONS_PBRPC_URL_H_
#define NORVANE_OPTIONS_PBRPC_URL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace norvane {

inline constexpr char kSchemePbrpc[] = "pbrpc";
inline constexpr char kSchemePbrpcs[] = "pbrpcs";
inline constexpr char kSchemePbrpcg[] = "pbrpcg";
inline constexpr char kSchemePbrpcu[] = "pbrpcu";

class PbrpcUrl {
 public:
  PbrpcUrl();

  // Parses a comma-separated address list and appends its hosts and ports (hosts of earlier
  // calls stay in front). Items without a scheme have `default_scheme`, items without a port
  // `default_port`; items with an empty host add nothing. Sets the scheme to that of the first
  // item. Throws InvalidURLException on an unknown scheme, mixed schemes, an IPv6-style host that
  // is no IPv6 address, or a port that is not a number from 0 to 65535; hosts of the items before
  // the offending one stay.
  void ParseAddresses(const std::string& text, const std::string& default_scheme,
                      uint16_t default_port);

  // Parses a volume URL into addresses, volume and path ("r1,r2/vol/a/b": hosts r1 and r2,
  // volume "vol", path "/a/b"; "vol": the volume alone). Throws InvalidURLException as
  // ParseAddresses does, and for a URL whose second character is "/".
  void ParseUrl(const std::string& url, const std::string& default_scheme, uint16_t default_port);

  // One "host:port" per host, in order; IPv6 hosts without brackets ("::1:7861").
  std::vector<std::string> GetAddresses() const;
  const std::vector<std::string>& GetServers() const { return servers_; }
  const std::vector<uint16_t>& GetPorts() const { return ports_; }
  const std::string& GetScheme() const { return scheme_; }
  const std::string& GetVolume() const { return volume_; }
  // The rest of a volume URL behind the volume, beginning with "/"; empty when there is none.
  const std::string& GetPath() const { return path_; }

 private:
  std::string scheme_;
  std::vector<std::string> servers_;
  std::vector<uint16_t> ports_;  // one per entry of servers_
  std::string volume_;
  std::string path_;
};

}  // namespace norvane

#endif  // NORVANE_OPTIONS_PBRPC_URL_H_
