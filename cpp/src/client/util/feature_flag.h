// Feature flags: named on/off switches for newer behaviours, registered by name in one
// process-wide registry and switched through the client option "features" (a list of tokens:
// a flag's name turns it on, "no" followed by a name turns it off).
//
// Every flag is a namespace-scope object constructed during static initialisation; a second flag
// of the same name, or a flag "x" next to a flag "nox", is fatal at load. The flags of the system
// are all defined in feature_flag.cc and declared in `features` below, so that every program
// offers the same list whichever parts of the library it links, and so that no flag is defined
// twice.
//
// Thread-safety: flags are registered during static initialisation and switched while the options
// are processed, before any worker thread starts; no lock guards them. Afterwards IsEnabled() may
// be called from any thread (a plain read of one field, cheap enough for hot paths).

#ifndef NORVANE_UTIL_FEATURE_FLAG_H_
#define NORVANE_UTIL_FEATURE_FLAG_H_

#include <string>
#include <vector>

namespace norvane {

class FeatureFlag {
 public:
  // Registers the flag under `flag_name` with the state `default_enabled`. A name that is taken,
  // or that collides with a taken name through the "no" prefix, is a fatal assertion.
  // REQUIRES: called during static initialisation; the object lives for the whole process.
  FeatureFlag(const std::string& flag_name, bool default_enabled);

  FeatureFlag(const FeatureFlag&) = delete;
  FeatureFlag& operator=(const FeatureFlag&) = delete;

  bool IsEnabled() const { return enabled_; }
  std::string GetName() const { return name_; }

  // The state of the flag named `flag_name`; false when no such flag is registered.
  static bool IsEnabled(const std::string& flag_name);

  // Applies one token of the "features" option: a flag's name turns it on (logging
  // "Feature <name> enabled." even when it was on), "no" + a name turns it off (logging
  // "Feature <name> disabled." when it was on). Returns false when the token names no flag
  // ("", "no", "all" and unknown names), leaving every flag as it was.
  static bool ApplyFeature(const std::string& token);

  // Turns the named flag off; false when no such flag is registered.
  static bool DisableFeature(const std::string& flag_name);

  // Turns every registered flag on (the token "all").
  static void EnableAllFeatures();

  // The names of all registered flags, and of those that are on, in no particular order.
  static std::vector<std::string> GetAllFeatureNames();
  static std::vector<std::string> GetEnabledFeatures();

 private:
  const std::string name_;
  bool enabled_;
};

// The flags of the system; each is read by the code named beside it.
namespace features {
// Hierarchical volumes in the client core; turned on by the option "multi-tenant".
extern FeatureFlag hierarchical_volumes;
// The tenant level of the multi-volume namespace; turned on by the option "multi-tenant".
extern FeatureFlag tenant_hierarchy;
// The volume list is streamed from the registry rather than polled.
extern FeatureFlag streaming_volume_list;
// Directory listing requests go to the metadata service with a lowered priority.
extern FeatureFlag deprioritize_readdir;
// Open files use the stream-based read-ahead detector instead of the classic one.
extern FeatureFlag pattern_detector_ng;
// The object cache of encrypted files carries truncates on writes.
extern FeatureFlag encryption_piggyback_truncate_on_write;
// Job attribution on the open-file table.
extern FeatureFlag oft_job_id_aggregation;
// The RPC channel's interactive handling of maintenance.
extern FeatureFlag maintenance_interactive;
// The RPC channel factory builds the new sockets network client.
extern FeatureFlag new_net_client;
// TLS settings are negotiated by the client options.
extern FeatureFlag negotiate_encryption;
}  // namespace features

}  // namespace norvane

#endif  // NORVANE_UTIL_FEATURE_FLAG_H_
