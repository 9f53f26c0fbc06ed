// The TLS part of Options: which source of certificates is configured, the rules for combining
// them, the TLS record, the pass-phrase prompts and the scrubbing of the pass phrase from the
// process's arguments.

#include <cstring>
#include <string>
#include <vector>

#include <boost/algorithm/string/join.hpp>

#include "client/base/exceptions.h"
#include "client/util/feature_flag.h"
#include "client/options/options.h"
#include "client/options/passphrase_prompt.h"
#include "client/log/logging.h"

namespace norvane {

namespace {

constexpr char kPromptPassphrase[] = "-";

}  // namespace

bool Options::HasPemFiles() const {
  return !ca_file_.empty() && !cert_file_.empty() && !key_file_.empty();
}

bool Options::HasPemFromConfig() const {
  return !ca_.empty() && !cert_.empty() && !key_.empty();
}

bool Options::HasPkcs12File() const {
  return !pkcs12_file_.empty();
}

bool Options::HasPkcs12FromConfig() const {
  return !pkcs12_.empty();
}

bool Options::HasCaOnlyFromConfig() const {
  return !ca_.empty() && !(!cert_.empty() && !key_.empty()) && !HasPemFiles() && pkcs12_.empty() &&
         pkcs12_file_.empty();
}

bool Options::HasCaFileOnly() const {
  return !ca_file_.empty() && !HasPemFromConfig() && !(!cert_file_.empty() && !key_file_.empty()) &&
         pkcs12_.empty() && pkcs12_file_.empty();
}

bool Options::IsTlsConfigured() const {
  if (notls_) return false;
  if (HasPemFromConfig() || HasPemFiles() || HasPkcs12FromConfig() || HasPkcs12File()) {
    return true;
  }
  return HasCaOnlyFromConfig() || HasCaFileOnly();
}

void Options::CheckCertificateCombination() const {
  // With negotiated encryption a CA certificate alone is a valid configuration: the client
  // checks the servers without presenting a certificate of its own.
  const bool negotiate = features::negotiate_encryption.IsEnabled();
  const int files = !ca_file_.empty() + !cert_file_.empty() + !key_file_.empty();
  const int texts = !ca_.empty() + !cert_.empty() + !key_.empty();
  if (files > 0 && texts == 0) {
    const bool ca_file_alone = files == 1 && !ca_file_.empty();
    if (files != 3 && !(negotiate && ca_file_alone)) {
      throw InvalidCommandLineParametersException(
          negotiate ? "If you use certificate files, you have to specify either --ca-file, or "
                      "all three options --ca-file, --cert-file and --key-file."
                    : "If you use certificate files, you have to specify all three options "
                      "--ca-file, --cert-file and --key-file.");
    }
  }
  if (files == 0) {
    const bool ca_alone = texts == 1 && !ca_.empty();
    if (texts != 0 && texts != 3 && !(negotiate && ca_alone)) {
      throw InvalidCommandLineParametersException(
          negotiate ? "If you use certificates from configuration files, you have to specify "
                      "either <ca>...</ca>, or all three options <ca>...</ca>, <cert>...</cert> "
                      "and <key>...</key>."
                    : "If you use certificates from configuration files, you have to specify "
                      "all three options <ca>...</ca>, <cert>...</cert> and <key>...</key>.");
    }
  }
}

void Options::ValidateTlsOptions() const {
  if (notls_) return;
  CheckCertificateCombination();
  std::vector<std::string> sources;
  if (HasPemFromConfig()) sources.push_back("PEM certificate from configuration file");
  if (HasPemFiles()) sources.push_back("PEM certificate from file");
  if (HasPkcs12FromConfig()) sources.push_back("PKCS#12 certificate from configuration file");
  if (HasPkcs12File()) sources.push_back("PKCS#12 certificate from file");
  if (HasCaOnlyFromConfig()) sources.push_back("PEM CA certificate from configuration file");
  if (HasCaFileOnly()) sources.push_back("PEM CA certificate from file");
  if (sources.size() > 1) {
    throw InvalidCommandLineParametersException(
        "You must not specify certificates through multiple ways. Certificates are found "
        "through: " +
        boost::algorithm::join(sources, ", "));
  }
  if (!key_passphrase_.empty() && !pkcs12_passphrase_.empty()) {
    throw InvalidCommandLineParametersException(
        "You can only use PEM files OR a PKCS#12 certificate. However, you specified the "
        "password option for both.");
  }
}

rpc::SSLOptions Options::CreateSSLOptions() const {
  const bool negotiate = features::negotiate_encryption.IsEnabled();
  if (notls_) return rpc::SSLOptions();
  if (!pkcs12_file_.empty()) {
    return rpc::SSLOptions(true, "", "", "", "", pkcs12_file_, pkcs12_passphrase_, "", "", "", "",
                           negotiate);
  }
  if (!pkcs12_.empty()) {
    return rpc::SSLOptions(true, "", "", "", "", "", pkcs12_passphrase_, "", "", "", pkcs12_,
                           negotiate);
  }
  if (HasPemFiles()) {
    return rpc::SSLOptions(true, ca_file_, cert_file_, key_file_, key_passphrase_, "", "", "", "",
                           "", "", negotiate);
  }
  if (HasPemFromConfig()) {
    return rpc::SSLOptions(true, "", "", "", key_passphrase_, "", "", ca_, cert_, key_, "",
                           negotiate);
  }
  if (HasCaOnlyFromConfig()) {
    return rpc::SSLOptions(true, "", "", "", "", "", "", ca_, "", "", "", negotiate);
  }
  if (HasCaFileOnly()) {
    return rpc::SSLOptions(true, ca_file_, "", "", "", "", "", "", "", "", "", negotiate);
  }
  return rpc::SSLOptions();
}

void Options::PromptForPassphrases() {
  // Only files are asked for: a key or bundle given as configuration text keeps a "-".
  if (!key_file_.empty() && key_passphrase_ == kPromptPassphrase &&
      !PromptAndReadLine("No PEM private key passphrase was given. Please enter it now:",
                         &key_passphrase_)) {
    LOG(WARNING) << "Cannot ask for the PEM private key passphrase: standard input is not a "
                    "terminal.";
  }
  if (!pkcs12_file_.empty() && pkcs12_passphrase_ == kPromptPassphrase &&
      !PromptAndReadLine("No PKCS#12 certificate passphrase was given. Please enter it now:",
                         &pkcs12_passphrase_)) {
    LOG(WARNING) << "Cannot ask for the PKCS#12 certificate passphrase: standard input is not a "
                    "terminal.";
  }
}

void Options::ScrubPassphraseFromArguments(int argc, char** argv) const {
  const std::string* passphrase = nullptr;
  if (!pkcs12_passphrase_.empty() && pkcs12_passphrase_ != kPromptPassphrase) {
    passphrase = &pkcs12_passphrase_;
  } else if (!key_passphrase_.empty() && key_passphrase_ != kPromptPassphrase) {
    passphrase = &key_passphrase_;
  }
  if (passphrase == nullptr || argc <= 1) return;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::strstr(argv[i], passphrase->c_str()) != nullptr) {
      explicit_bzero(argv[i], std::strlen(argv[i]));
    }
  }
}

}  // namespace norvane
