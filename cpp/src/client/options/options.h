// Options: every setting with which the client library is started (logging, caches, the HTTP
// status server, retries and connections, crash dumps, TLS material, the registry addresses and
// the volume to open), parsed from up to four sources:
//
//   1. the caller's arguments (ParseCommandLine, ParseArguments),
//   2. the words of the environment variable "NORVANE_CLIENT_OPTIONS" (ParseEnvironmentOptions),
//   3. the configuration file named by "cfg",
//   4. the default configuration file "/etc/norvane/client.cfg" (when asked for),
//
// in this order. The first explicit value of an option wins; a later source cannot change it,
// while an option repeated within one source is an error. Every configuration constant
// (client/base/global_constant.h) is also accepted as an option by its name. The entry points
// ParseClientOptions, ParseClientOptionsWithEnvironment and ParseArgumentsAndEnvironment run the
// whole sequence: parse, read the files, resolve the registry and volume, ask for pass phrases,
// apply the feature list and validate.
//
// The object is a record: its fields are read directly by the code that builds the client, and
// written by the option library when parsed options are notified. A POSIX adapter derives its own
// option set from it and overrides the virtual operations (calling the base first).
//
// Every numeric option has a range: a value outside it is refused as it is parsed, with an error
// that names the option and the range. Every problem with the options throws
// InvalidCommandLineParametersException (the one exception: a "cache-size" that is not a number
// throws the size parser's std::invalid_argument).
//
// Thread-safety: parsed and validated on one thread before the client starts; afterwards only
// read, from any thread, without locking. Parsing changes process-wide state: the configuration
// constants and the feature flags.

#ifndef NORVANE_OPTIONS_OPTIONS_H_
#define NORVANE_OPTIONS_OPTIONS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/options/rpc_options.h"
#include "client/options/ssl_options.h"

namespace boost::program_options {
class option_description;
class options_description;
class variables_map;
}  // namespace boost::program_options

namespace norvane {

template <typename T>
class GlobalConstant;

// "apply-umask-at-metadata-service": whether open and create requests carry the caller's umask
// to the metadata service. Options copy it into `apply_umask_at_metadata_service_` once they are
// processed.
extern GlobalConstant<bool> applyUmaskAtMetadataService;

// The environment variable whose blank-separated words are parsed as further options.
inline constexpr char kClientOptionsEnvironmentVariable[] = "NORVANE_CLIENT_OPTIONS";

// The registry defaults of service addresses without scheme or port.
inline constexpr char kDefaultRegistryScheme[] = "pbrpc";
inline constexpr uint16_t kDefaultRegistryPort = 7861;

class Options {
 public:
  Options();
  virtual ~Options();
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  // The help text of the visible option groups ("General options", "Optimizations", "SSL
  // options", "Error Handling options").
  virtual std::string GetHelpText();

  // Whether the adapter asks for access control lists with file attributes. False here; an
  // adapter's option set gives it a meaning.
  virtual bool AreAclsEnabled() const;

  // Parses argv[1] to argv[argc - 1] (argv[0] is the program name); sets `no_arguments_` when
  // argc is 1. Returns, as given, the tokens of options it does not know and of positional
  // arguments. Throws InvalidCommandLineParametersException for malformed, missing, repeated or
  // mistyped values.
  virtual std::vector<std::string> ParseCommandLine(int argc, const char* const* argv);

  // The same for a list of arguments, all of which are parsed.
  virtual std::vector<std::string> ParseArguments(const std::vector<std::string>& arguments);

  // The option of the long name `name` among every option that ParseArguments parses, or null.
  // An adapter whose ParseArguments parses groups of its own adds them.
  virtual const boost::program_options::option_description* FindOption(
      const std::string& name) const;

  // Checks the combined result: the TLS sources (ValidateTlsOptions), a cache size of at least
  // 128 MiB and at most the available memory, at least one registry address. Then fills
  // `canonical_mount_point_` (the mount point as given when it cannot be resolved). With
  // "multi-tenant", turns the features "hierarchical_volumes" and "tenant_hierarchy" on.
  virtual void Validate();

  // Declares all options; runs once per object. Every parse calls it first.
  void AddOptions();

  // Writes the start-up banner (version, client UUID, registry addresses, volume) as Info lines.
  void LogBanner() const;

  // The "//" shorthand: a volume URL "//tenant/vol" turns multi-tenant mode on and becomes
  // `registry_` + "/tenant/vol". Runs after every parse.
  void ApplyDoubleSlashRule();

  // Fills `registry_addresses_`, `volume_`, `path_in_volume_` and `mount_point_` from
  // `registry_`, `volume_url_`, `cfg_volume_name_` and `cfg_mount_point_`. Addresses of
  // "registry" take precedence over the hosts of the volume URL. Throws InvalidURLException.
  void ResolveRegistryAddresses();

  // Reads the configuration file at `path` into the options, one line's argument at a time
  // through ParseArguments. A file that cannot be read is an error when `must_exist`, and
  // skipped otherwise. Keys that ParseArguments returns as unknown are logged as errors but are
  // not failures. Every failure throws InvalidCommandLineParametersException ("Failed to parse
  // config file: <path> Error: <why>"), and so does an option given twice in the file. Messages
  // name a line by its number and show at most the option's name, never a value or a line's text:
  // the file may be one of another kind, named by mistake, whose lines hold secrets.
  void ReadConfigFile(const std::string& path, bool must_exist);

  // Parses the words of "NORVANE_CLIENT_OPTIONS", when it is set, through ParseArguments;
  // options the parser does not know are dropped.
  void ParseEnvironmentOptions();

  // The processing after the caller's arguments are parsed: the "cfg" file, the default file
  // (when `read_default_file`), registry and volume, pass-phrase prompts, the minidump switch,
  // the feature list and its metric, then Validate().
  void ProcessConfiguration(bool read_default_file);

  // Parses `arguments`, then the environment variable, then ProcessConfiguration.
  void ParseArgumentsAndEnvironment(const std::vector<std::string>& arguments,
                                    bool read_default_file);

  // --- TLS (options_tls.cc) ---

  // Sources of TLS material; a text option counts as given when it is not empty.
  bool HasPemFiles() const;
  bool HasPemFromConfig() const;
  bool HasPkcs12File() const;
  bool HasPkcs12FromConfig() const;
  bool HasCaOnlyFromConfig() const;
  bool HasCaFileOnly() const;
  // False with "notls"; otherwise whether any source is configured.
  bool IsTlsConfigured() const;

  // The TLS record for the current options (the first configured source wins). Does not
  // validate: call it on validated options.
  rpc::SSLOptions CreateSSLOptions() const;

  // The TLS step of Validate: complete certificate sets, a single source, a single pass phrase.
  // Skipped with "notls".
  void ValidateTlsOptions() const;
  // The completeness rules of certificate files and of configuration-file certificates.
  void CheckCertificateCombination() const;

  // Asks on the terminal for a pass phrase given as "-" for a key or bundle file. Without a
  // terminal nothing is asked and the pass phrase stays "-".
  void PromptForPassphrases();

  // Overwrites with zero bytes, in place, every argument of argv[1] to argv[argc - 1] that holds
  // the pass phrase in use, so that process listings do not show it.
  void ScrubPassphraseFromArguments(int argc, char** argv) const;

  // --- RPC settings ---

  // The settings of the RPC layer: retry mode, attempts, delay, request time-out, network
  // backend and preferred subnets.
  RPCOptions GetRpcOptions() const;

  // Copies "apply-umask-at-metadata-service" into `apply_umask_at_metadata_service_`. Runs once
  // every source of options is parsed.
  void SetApplyUmaskFromConstant();
  bool ApplyUmaskAtMetadataService() const { return apply_umask_at_metadata_service_; }

  // The fields. Each is written by the option named beside it, or by the operation named.
  std::string volume_url_;                       // positional argument of an adapter
  std::vector<std::string> registry_addresses_;  // ResolveRegistryAddresses: "host:port"
  std::string volume_;                           // from the volume URL or "volume_name"
  std::string mount_point_;                      // adapter, or "mount_point"
  std::string canonical_mount_point_;            // Validate
  std::string path_in_volume_;                   // from the volume URL
  std::string registry_;                         // "registry"
  std::string cfg_volume_name_;                  // "volume_name"
  std::string cfg_mount_point_;                  // "mount_point"
  std::string log_level_ = "WARN";               // "log-level"
  std::string log_file_path_;                    // "log-file-path"
  std::string config_file_;                      // "cfg"
  std::string uuid_;                             // "uuid"
  bool help_ = false;                            // "help"
  bool no_arguments_ = false;                    // ParseCommandLine with argc 1
  bool version_ = false;                         // "version"
  std::string hostname_;                         // "hostname"
  std::string prefer_ip_subnets_;                // "prefer-ip-subnets"
  std::string cache_size_;                       // "cache-size"; default from the memory size
  int32_t metadata_cache_size_ = -1;             // "metadata-cache-size"
  int32_t metadata_cache_ttl_s_ = 10;            // "metadata-cache-ttl-s"
  int32_t readdir_chunk_size_ = 1024;            // "readdir-chunk-size"
  bool cache_mappings_ = true;                   // "cache-mappings"
  bool no_volume_list_ = false;                  // "no-volume-list"
  bool no_statuspage_server_ = false;            // "no-statuspage-server"
  bool no_metric_pushes_ = false;                // "no-metric-pushes"
  bool no_timesync_ = false;                     // "no-timesync"
  // Leaves out the open-file table and its page "/oft"; no option sets it.
  bool no_open_file_table_ = false;
  bool no_atime_ = false;                        // "no-atime"
  std::string features_;                         // "features"
  std::string http_bind_address_;                // "http-bind-address"
  int32_t http_port_ = 0;                        // "http-port"
  int32_t max_attempts_ = 0;                     // "max-attempts"
  int32_t retry_delay_s_ = 10;                   // "retry-delay"
  int32_t connect_timeout_s_ = 2;                // "connect-timeout"
  int32_t rpc_request_setting_ = 600;            // no option: request time-out in seconds
  int32_t linger_timeout_s_ = 1200;              // "linger-timeout"
  int32_t request_timeout_granularity_s_ = 10;   // "request-timeout-granularity"
  bool interactive_ = false;                     // "interactive"
  std::string rpc_retry_mode_ = "undefined";     // "rpc-retry-mode"
  bool nofscheck_ = false;                       // "nofscheck"
  std::string minidump_path_;                    // "minidump-path"
  bool allow_minidump_upload_;                   // "allow-minidump-upload"; default: release build
  bool disallow_minidump_upload_ = false;        // "disallow-minidump-upload"
  bool multi_tenant_ = false;                    // "multi-tenant", or the "//" rule
  std::string ca_file_;                          // "ca-file"
  std::string cert_file_;                        // "cert-file"
  std::string key_file_;                         // "key-file"
  std::string key_passphrase_;                   // "key-passphrase"
  std::string pkcs12_file_;                      // "pkcs12-file"
  std::string pkcs12_passphrase_;                // "pkcs12-passphrase"
  bool notls_ = false;                           // "notls"
  std::string ca_;                               // "ca" (configuration-file section)
  std::string cert_;                             // "cert"
  std::string key_;                              // "key"
  std::string pkcs12_;                           // "pkcs12"
  bool enable_access_contexts_ = false;          // "enable-access-contexts"
  std::string as_user_;                          // "as-user"
  std::string net_backend_ = "asio";             // "net-backend"
  uint64_t limit_nofile_ = 0;                    // "limit-nofile"

  // The parsed values of every source so far; the first explicit value of an option stays.
  std::unique_ptr<boost::program_options::variables_map> variables_;
  std::string version_string_;
  // Every group (used to parse) and the groups printed in the help text.
  std::unique_ptr<boost::program_options::options_description> all_options_;
  std::unique_ptr<boost::program_options::options_description> visible_options_;
  bool options_added_ = false;
  std::unique_ptr<boost::program_options::options_description> general_options_;
  std::unique_ptr<boost::program_options::options_description> optimization_options_;
  std::unique_ptr<boost::program_options::options_description> error_handling_options_;
  std::unique_ptr<boost::program_options::options_description> ssl_options_;
  std::unique_ptr<boost::program_options::options_description> url_cfg_options_;
  std::unique_ptr<boost::program_options::options_description> ssl_cfg_options_;
  std::unique_ptr<boost::program_options::options_description> hidden_options_;
  bool apply_umask_at_metadata_service_;  // SetApplyUmaskFromConstant

 private:
  // The common part of ParseCommandLine and ParseArguments.
  std::vector<std::string> ParseTokens(const std::vector<std::string>& tokens);
};

// Parses argv[1] onward into `options` (through its ParseArguments), processes them, then
// scrubs the pass phrase from argv. Returns the tokens that were not recognised. The NFS module
// calls it with the words of an export's argument string (the first word standing for the
// program name) and `read_default_file` false.
std::vector<std::string> ParseClientOptions(Options* options, int argc, char** argv,
                                            bool read_default_file);

// The same, with the environment variable's options parsed after the arguments; tokens that
// are not recognised are dropped.
void ParseClientOptionsWithEnvironment(Options* options, int argc, char** argv,
                                       bool read_default_file);

}  // namespace norvane

#endif  // NORVANE_OPTIONS_OPTIONS_H_
