// The sources of Options beyond the caller's arguments (configuration files, the environment
// variable), the processing that follows parsing, the entry points that fix the order of the
// sources, and the settings derived for the RPC layer.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/base/exceptions.h"
#include "client/util/feature_flag.h"
#include "client/base/global_constant.h"
#include "client/base/string.h"
#include "client/metrics/metric.h"
#include "client/options/config_file.h"
#include "client/options/options.h"
#include "client/options/program_options_helpers.h"
#include "client/threads/rpc_mode.h"
#include "client/log/logging.h"

namespace norvane {

namespace po = boost::program_options;

GlobalConstant<bool> applyUmaskAtMetadataService("apply-umask-at-metadata-service", true,
                                                 "Enable fix to apply umask at metdata service.");

namespace {

StringSetMetric clientFeaturesMetric("/client/features",
                                     "List of features that are enabled in this client.");

// The key of an option token "--key=value" as a configuration file produced it.
std::string OptionKeyOfToken(const std::string& token) {
  const std::string option = token.size() >= 2 ? token.substr(2) : "";
  return option.substr(0, option.find('='));
}

bool IsReadableFile(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return false;
  std::ifstream file(path);
  return file.is_open();
}

// What is wrong with the option argument of a configuration file that made the parse raise
// `error`: the line's number, the option's name where it may be shown, and the kind of error
// that the parser's own text names, without that text (it may show the value, or the whole line
// of a file that holds no options at all).
std::string DescribeLineError(const ConfigArgument& argument, const std::exception& error) {
  const std::string key = OptionKeyOfToken(argument.text);
  const std::string option = "option" + QuotedOptionName(key);
  const std::string line = " in line " + std::to_string(argument.line);
  try {
    std::rethrow_if_nested(error);
  } catch (const OptionRangeError& e) {
    return option + line + " takes values from " + e.range();
  } catch (const po::unknown_option&) {
    return "unrecognised " + option + line;
  } catch (const po::invalid_command_line_syntax& e) {
    switch (e.kind()) {
      case po::invalid_syntax::missing_parameter:
      case po::invalid_syntax::empty_adjacent_parameter:
        return option + line + " needs a value";
      case po::invalid_syntax::extra_parameter:
        return option + line + " takes no value";
      default:
        return option + line + " is not written as an option";
    }
  } catch (const po::validation_error&) {
    return "the value of " + option + line + " is invalid";
  } catch (const std::exception&) {
  }
  return option + line + " is invalid";
}

}  // namespace

void Options::ReadConfigFile(const std::string& path, bool must_exist) {
  AddOptions();
  try {
    if (!IsReadableFile(path)) {
      if (!must_exist) return;
      throw std::runtime_error("Configuration file '" + path + "' is not readable.");
    }
    LOG(INFO) << "Reading configuration file: " << path;
    const std::vector<ConfigArgument> arguments = ParseTaggedConfigFile(path);
    // One line at a time, so that an error names its line. The parser refuses an option given
    // twice only within one parse: the file is one source, so that is checked here.
    std::map<std::string, size_t> first_lines;
    for (const ConfigArgument& argument : arguments) {
      const std::string key = OptionKeyOfToken(argument.text);
      const po::option_description* known = FindOption(key);
      const auto [first, inserted] = first_lines.emplace(key, argument.line);
      if (!inserted && known != nullptr && !known->semantic()->is_composing()) {
        throw std::runtime_error("option" + QuotedOptionName(key) + " in line " +
                                 std::to_string(argument.line) + " is given before, in line " +
                                 std::to_string(first->second));
      }
    }
    for (const ConfigArgument& argument : arguments) {
      std::vector<std::string> unrecognized;
      try {
        unrecognized = ParseArguments({argument.text});
      } catch (const std::exception& e) {
        throw std::runtime_error(DescribeLineError(argument, e));
      }
      for (const std::string& token : unrecognized) {
        const std::string key = OptionKeyOfToken(token);
        LOG(ERROR) << "Unrecognized option" << (IsShowableOptionName(key) ? " " + key : "")
                   << " in line " << argument.line << " of config file " << path;
      }
    }
  } catch (const std::exception& e) {
    throw InvalidCommandLineParametersException("Failed to parse config file: " + path +
                                                " Error: " + e.what());
  }
}

void Options::ParseEnvironmentOptions() {
  const char* text = std::getenv(kClientOptionsEnvironmentVariable);
  if (text == nullptr) return;
  // No quoting: every blank separates words. Words the parser does not know are dropped.
  ParseArguments(SplitString(text, " ", /*skip_empty=*/true));
}

void Options::ProcessConfiguration(bool read_default_file) {
  if (!config_file_.empty()) ReadConfigFile(config_file_, true);
  if (read_default_file) ReadConfigFile(kDefaultConfigFile, false);
  SetApplyUmaskFromConstant();
  ResolveRegistryAddresses();
  PromptForPassphrases();
  if (disallow_minidump_upload_) allow_minidump_upload_ = false;

  if (features_ == "all") {
    FeatureFlag::EnableAllFeatures();
  } else {
    for (const std::string& token : SplitString(features_, ":", /*skip_empty=*/false)) {
      if (!FeatureFlag::ApplyFeature(token)) {
        throw InvalidCommandLineParametersException("Unknown feature " + token);
      }
    }
  }
  for (const std::string& name : FeatureFlag::GetEnabledFeatures()) {
    clientFeaturesMetric.Insert(name);
  }
  Validate();
}

void Options::ParseArgumentsAndEnvironment(const std::vector<std::string>& arguments,
                                           bool read_default_file) {
  ParseArguments(arguments);
  ParseEnvironmentOptions();
  ProcessConfiguration(read_default_file);
}

RPCOptions Options::GetRpcOptions() const {
  RPCOptions options;
  options.retry_mode = ParseRpcRetryMode(rpc_retry_mode_);
  options.max_attempts = max_attempts_;
  options.retry_delay_s = retry_delay_s_;
  options.request_timeout_s = rpc_request_setting_;
  options.reserved_flag = false;
  options.use_tls = false;
  options.net_backend = net_backend_;
  options.preferred_subnets = SplitString(prefer_ip_subnets_, ",", /*skip_empty=*/true);
  return options;
}

void Options::SetApplyUmaskFromConstant() {
  apply_umask_at_metadata_service_ = applyUmaskAtMetadataService.Get();
}

namespace {

std::vector<std::string> ArgumentsAfterProgramName(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

}  // namespace

std::vector<std::string> ParseClientOptions(Options* options, int argc, char** argv,
                                            bool read_default_file) {
  std::vector<std::string> unrecognized =
      options->ParseArguments(ArgumentsAfterProgramName(argc, argv));
  options->ProcessConfiguration(read_default_file);
  options->ScrubPassphraseFromArguments(argc, argv);
  return unrecognized;
}

void ParseClientOptionsWithEnvironment(Options* options, int argc, char** argv,
                                       bool read_default_file) {
  options->ParseArguments(ArgumentsAfterProgramName(argc, argv));
  options->ParseEnvironmentOptions();
  options->ProcessConfiguration(read_default_file);
  options->ScrubPassphraseFromArguments(argc, argv);
}

}  // namespace norvane
