#include "client/options/options.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <boost/algorithm/string/join.hpp>
#include <boost/program_options.hpp>

#include "client/base/exceptions.h"
#include "client/util/feature_flag.h"
#include "client/base/global_constant.h"
#include "client/base/string.h"
#include "client/util/system_probes.h"
#include "client/base/version.h"
#include "client/options/cache_size.h"
#include "client/options/pbrpc_url.h"
#include "client/options/program_options_helpers.h"
#include "client/log/logging.h"

namespace norvane {

namespace po = boost::program_options;

namespace {

std::string FeaturesHelpText() {
  std::vector<std::string> names = FeatureFlag::GetAllFeatureNames();
  std::sort(names.begin(), names.end());
  return "Enable new features seperated by ':', or 'all'. To disable a feature use 'noFEATURE'. "
         "Currently available features: " +
         boost::algorithm::join(names, ",");
}

// The ranges of the numeric options. A delay, a time-out or a check interval arms a timer: beyond
// an hour none of them serves its purpose (a retry that starts an hour later, and grows to six,
// is no retry). Counts, ages and limits take what their type holds, from the smallest value
// that means something (0 attempts: no limit; a cache age of 0: no caching).
constexpr int32_t kLongestTimerSeconds = 3600;

constexpr char kAllowMinidumpUploadHelp[] = "Automatically send crash reports to Norvane.";
constexpr char kDisallowMinidumpUploadHelp[] =
    "Disable automatically sending crash reports to Norvane.";

}  // namespace

Options::Options()
    : cache_size_(CacheSizeToOptionText(GetDefaultObjectCacheSize())),
      allow_minidump_upload_(IsReleaseBuild()),
      variables_(std::make_unique<po::variables_map>()),
      version_string_(GetFullVersion()),
      all_options_(std::make_unique<po::options_description>()),
      visible_options_(std::make_unique<po::options_description>()) {
  SetApplyUmaskFromConstant();
}

Options::~Options() = default;

bool Options::AreAclsEnabled() const {
  return false;
}

void Options::AddOptions() {
  if (options_added_) return;
  general_options_ = MakeGroup("General options");
  optimization_options_ = MakeGroup("Optimizations");
  error_handling_options_ = MakeGroup("Error Handling options");
  ssl_options_ = MakeGroup("SSL options");
  url_cfg_options_ = MakeGroup("URL options (cfg)");
  ssl_cfg_options_ = MakeGroup("SSL options (cfg)");
  hidden_options_ = MakeGroup("Hidden options");

  // One option per line, as the option library's tables read best.
  // clang-format off
  general_options_->add_options()
      ("log-level,d", po::value<std::string>(&log_level_)->default_value("WARN"),
       "ERROR|WARN|INFO|DEBUG")
      ("log-file-path,l", po::value<std::string>(&log_file_path_)->default_value(""),
       "Path to log file.")
      ("cfg,c", po::value<std::string>(&config_file_)->default_value(""),
       "Path to client configuration file.")
      ("help,h", Switch(&help_), "Display this text.")
      ("version,V", Switch(&version_), "Shows the version number.")
      ("hostname", po::value<std::string>(&hostname_),
       "Set the local hostname used to register with registry.")
      // Descriptors are ints: no limit above the largest int can be set.
      ("limit-nofile", Ranged<uint64_t>(&limit_nofile_, 0, kConstantLargestInt)->default_value(0),
       "Modify number of open files limit to this value.")
      ("multi-tenant", Switch(&multi_tenant_),
       "Start multi-volume client and show accessible tenants at top level directory. (BETA)")
      ("no-atime", Switch(&no_atime_), "Disable automatic atime update on open.");

  optimization_options_->add_options()
      ("cache-size", po::value<std::string>(&cache_size_)->default_value(cache_size_),
       "Maximum size of IO cache. Multiplicative suffixes M and G are supported. Cache size "
       "must be at least 128M.")
      // -1: sized from the memory; 0: no cache.
      ("metadata-cache-size", Ranged<int32_t>(&metadata_cache_size_, -1, kConstantLargestInt),
       "Number of entries which will be cached. (Set to 0 to disable the cache.).")
      ("metadata-cache-ttl-s",
       Ranged<int32_t>(&metadata_cache_ttl_s_, 0, kConstantLargestInt)->default_value(10),
       "Time to live after which cached entries will expire. DEPRECATED: This option will be "
       "removed in a future release. Volume configuration settings for this option are "
       "preferred.")
      ("readdir-chunk-size",
       Ranged<int32_t>(&readdir_chunk_size_, 1, kConstantLargestInt)->default_value(1024),
       "Number of entries requested per readdir.")
      ("cache-mappings", po::value<bool>(&cache_mappings_)->default_value(true),
       "Temporarily cache mappings of uid/gid to user/group name.")
      ("no-volume-list", Switch(&no_volume_list_), "Disable volume list in multi volume root.")
      ("no-statuspage-server", Switch(&no_statuspage_server_),
       "Disable status page HTTP server.")
      ("no-metric-pushes", Switch(&no_metric_pushes_), "Do not push metrics to registry.")
      ("no-timesync", Switch(&no_timesync_), "Do not sync time with registry.")
      ("features", po::value<std::string>(&features_)->default_value(""),
       FeaturesHelpText().c_str())
      ("http-bind-address", po::value<std::string>(&http_bind_address_),
       "Bind address for the HTTP server. IPv4 address in dotted decimal form or IPv6 address "
       "in hexadecimal notation. Default: 127.0.0.1, so that only this machine reaches the "
       "status pages; 0.0.0.0 or :: serves them on every interface.")
      // 0: the first free port of the status server's own range.
      ("http-port", Ranged<int32_t>(&http_port_, 0, 65535), "Port for the HTTP server.");

  // The minidump switch that changes this build's default is shown; the other one is hidden
  // but accepted as well.
  const bool release_build = IsReleaseBuild();
  error_handling_options_->add_options()
      ("interactive,i", Switch(&interactive_), "Interactive mode: pass errors to applications.")
      ("rpc-retry-mode", po::value<std::string>(&rpc_retry_mode_)->default_value("undefined"),
       "forever|forever-unless-full|interactive|never")
      ("max-attempts", Ranged<int32_t>(&max_attempts_, 0, kConstantLargestInt)->default_value(0),
       "Maximum number of attempts when re-trying a failing request (0 means infinite).")
      ("retry-delay",
       Ranged<int32_t>(&retry_delay_s_, 1, kLongestTimerSeconds)->default_value(10),
       "Starting exponential backoff time to wait for a retry after a request failed.(in "
       "seconds).")
      ("connect-timeout",
       Ranged<int32_t>(&connect_timeout_s_, 1, kLongestTimerSeconds)->default_value(2),
       "Timeout after which a connection setup attempt will be retried.(in seconds).")
      ("linger-timeout",
       Ranged<int32_t>(&linger_timeout_s_, 1, kConstantLargestInt)->default_value(1200),
       "Time after which idle connections will be closed (in seconds).")
      ("request-timeout-granularity",
       Ranged<int32_t>(&request_timeout_granularity_s_, 1, kLongestTimerSeconds)
           ->default_value(10),
       "Interval of the check that times out requests and closes failed connections (in "
       "seconds).")
      ("nofscheck", Switch(&nofscheck_), "Don't check file size consistency in open (DANGEROUS)")
      ("minidump-path", po::value<std::string>(&minidump_path_),
       "Path to write minidumps when client crashes.");
  if (release_build) {
    error_handling_options_->add_options()("disallow-minidump-upload",
                                           Switch(&disallow_minidump_upload_),
                                           kDisallowMinidumpUploadHelp);
  } else {
    error_handling_options_->add_options()("allow-minidump-upload",
                                           Switch(&allow_minidump_upload_),
                                           kAllowMinidumpUploadHelp);
  }

  ssl_options_->add_options()
      ("ca-file", po::value<std::string>(&ca_file_)->default_value(""),
       "Path to CA certificate file in PEM format.")
      ("cert-file", po::value<std::string>(&cert_file_)->default_value(""),
       "Path to Client certificate file in PEM format.")
      ("key-file", po::value<std::string>(&key_file_)->default_value(""),
       "Path to Client private key file in PEM format.")
      ("key-passphrase", po::value<std::string>(&key_passphrase_)->default_value(""),
       "PEM private key passphrase  (If the argument is set to '-', the user will be prompted "
       "for the passphrase.)")
      ("pkcs12-file", po::value<std::string>(&pkcs12_file_)->default_value(""),
       "Path to bundled Client certificate file in PKCS#12 format.")
      ("pkcs12-passphrase", po::value<std::string>(&pkcs12_passphrase_)->default_value(""),
       "PKCS#12 passphrase (If the argument is set to '-', the user will be prompted for the "
       "passphrase.)")
      ("notls", Switch(&notls_), "Disable TLS. Ignore all TLS related options.");

  url_cfg_options_->add_options()
      ("registry", po::value<std::string>(&registry_)->default_value(""),
       "Comma separated list of DIR endpoints.")
      ("volume_name", po::value<std::string>(&cfg_volume_name_)->default_value(""),
       "Name of volume to be mounted.")
      ("mount_point", po::value<std::string>(&cfg_mount_point_)->default_value(""),
       "Path where to mount the volume.");

  ssl_cfg_options_->add_options()
      ("ca", po::value<std::string>(&ca_)->default_value(""),
       "CA certificate in PEM/OpenSSL format (e.g. ca.pem).")
      ("cert", po::value<std::string>(&cert_)->default_value(""),
       "Client certificate in PEM/OpenSSL format (e.g. client.pem).")
      ("key", po::value<std::string>(&key_)->default_value(""),
       "Client private key in PEM/OpenSSL format (e.g. client.key).")
      ("pkcs12", po::value<std::string>(&pkcs12_)->default_value(""),
       "Base64 encoded string of PKCS#12 client certificate.");

  hidden_options_->add_options()
      ("uuid,u", po::value<std::string>(&uuid_)->default_value(""),
       "The UUID to register with registry. You don't need this normally.")
      ("enable-access-contexts", Switch(&enable_access_contexts_),
       "Enables ...mountpoint/<context>@<volume-uuid>/ access.Requires mount.norvane to be "
       "started by root. (EXPERIMENTAL)")
      ("as-user", po::value<std::string>(&as_user_)->default_value(""),
       "Impersonate username:groupname")
      ("net-backend", po::value<std::string>(&net_backend_)->default_value("asio"),
       "Preferred network backend (asio, dummy).")
      ("prefer-ip-subnets", po::value<std::string>(&prefer_ip_subnets_)->default_value(""),
       "IPv4 and IPv6 subnets to define which networks are preferred. subnets are separated by "
       "',', e.g. '192.168.0.0/24,10.10.0.0/16'. Subnets are checked from left to right.");
  if (release_build) {
    hidden_options_->add_options()("allow-minidump-upload", Switch(&allow_minidump_upload_),
                                   kAllowMinidumpUploadHelp);
  } else {
    hidden_options_->add_options()("disallow-minidump-upload",
                                   Switch(&disallow_minidump_upload_),
                                   kDisallowMinidumpUploadHelp);
  }

  // clang-format on

  all_options_->add(*general_options_)
      .add(*optimization_options_)
      .add(*error_handling_options_)
      .add(*ssl_options_)
      .add(*url_cfg_options_)
      .add(*ssl_cfg_options_)
      .add(*hidden_options_)
      .add(GetInternalOptions());
  visible_options_->add(*general_options_)
      .add(*optimization_options_)
      .add(*ssl_options_)
      .add(*error_handling_options_);
  options_added_ = true;
}

std::string Options::GetHelpText() {
  AddOptions();
  std::ostringstream text;
  text << *visible_options_;
  return text.str();
}

std::vector<std::string> Options::ParseCommandLine(int argc, const char* const* argv) {
  if (argc == 1) no_arguments_ = true;
  std::vector<std::string> tokens;
  for (int i = 1; i < argc; ++i) tokens.emplace_back(argv[i]);
  return ParseTokens(tokens);
}

std::vector<std::string> Options::ParseArguments(const std::vector<std::string>& arguments) {
  return ParseTokens(arguments);
}

const po::option_description* Options::FindOption(const std::string& name) const {
  return all_options_->find_nothrow(name, false);
}

std::vector<std::string> Options::ParseTokens(const std::vector<std::string>& tokens) {
  AddOptions();
  try {
    po::parsed_options parsed = po::command_line_parser(tokens)
                                    .options(*all_options_)
                                    .style(kCommandLineStyle)
                                    .allow_unregistered()
                                    .run();
    // Options that an earlier parse set explicitly keep their value: store() skips them.
    po::store(parsed, *variables_);
    po::notify(*variables_);
    ApplyDoubleSlashRule();
    return po::collect_unrecognized(parsed.options, po::include_positional);
  } catch (const std::exception& e) {
    ThrowOptionsError(e);
  }
}

void Options::ApplyDoubleSlashRule() {
  if (!volume_url_.starts_with("//")) return;
  multi_tenant_ = true;
  volume_url_ = registry_ + volume_url_.substr(1);
}

void Options::ResolveRegistryAddresses() {
  if (!registry_.empty()) {
    PbrpcUrl url;
    url.ParseAddresses(registry_, kDefaultRegistryScheme, kDefaultRegistryPort);
    registry_addresses_ = url.GetAddresses();
  }
  if (mount_point_.empty() && !cfg_mount_point_.empty()) mount_point_ = cfg_mount_point_;
  if (volume_.empty() && !cfg_volume_name_.empty()) volume_ = cfg_volume_name_;
  if (!volume_url_.empty()) {
    PbrpcUrl url;
    url.ParseUrl(volume_url_, kDefaultRegistryScheme, kDefaultRegistryPort);
    if (multi_tenant_) {
      // Tenant and volume form the path inside the multi-volume root.
      volume_.clear();
      path_in_volume_ = url.GetVolume() + url.GetPath();
    } else {
      volume_ = url.GetVolume();
      path_in_volume_ = url.GetPath();
    }
    if (volume_ != volume_url_ && registry_addresses_.empty()) {
      registry_addresses_ = url.GetAddresses();
    }
  }
  if (volume_url_.empty()) volume_url_ = registry_;
}

void Options::Validate() {
  if (multi_tenant_) {
    FeatureFlag::ApplyFeature(features::hierarchical_volumes.GetName());
    FeatureFlag::ApplyFeature(features::tenant_hierarchy.GetName());
  }
  ValidateTlsOptions();

  // A text that is no number throws std::invalid_argument here, unchanged.
  const int64_t cache_size = ParseSize(cache_size_);
  if (cache_size < kMinObjectCacheSize) {
    LOG(ERROR) << "Configured object cache size is lower than " << kMinObjectCacheSize;
    throw InvalidCommandLineParametersException(
        "Configured object cache size is too small. Configure at least " +
        std::to_string(kMinObjectCacheSize));
  }
  const int64_t available_memory = GetAvailableMemoryBytes();
  if (cache_size > available_memory) {
    LOG(ERROR) << "Configured object cache size " << cache_size_
               << "is larger than total system memory " << available_memory;
    throw InvalidCommandLineParametersException(
        "Configured object cache size is too large. Configure at most " +
        std::to_string(available_memory));
  }
  if (registry_addresses_.empty()) {
    throw InvalidCommandLineParametersException("No registry address found in any configuration");
  }
  try {
    canonical_mount_point_ = std::filesystem::canonical(mount_point_).string();
  } catch (const std::filesystem::filesystem_error&) {
    // A mount point that does not exist (yet) or cannot be read is kept as given.
    canonical_mount_point_ = mount_point_;
  } catch (const std::exception& e) {
    throw InvalidCommandLineParametersException(e.what());
  }
}

void Options::LogBanner() const {
  LOG(INFO) << "mount.norvane " << version_string_;
  if (!uuid_.empty()) LOG(INFO) << "Client UUID: " << uuid_;
  if (registry_addresses_.size() == 1) {
    LOG(INFO) << "Registry: " << registry_addresses_[0];
  } else {
    for (size_t i = 0; i < registry_addresses_.size(); ++i) {
      LOG(INFO) << "Registry " << i + 1 << ": " << registry_addresses_[i];
    }
  }
  if (!volume_.empty()) LOG(INFO) << "Volume: " << volume_;
}

}  // namespace norvane
