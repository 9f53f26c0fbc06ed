// rpc::SSLOptions: the TLS material that the client options hand to the RPC stack. Exactly one
// source is filled in an enabled record: a PKCS#12 bundle (file or Base64 text), PEM certificate
// and key (files or texts) with the CA, or a CA certificate alone. A disabled record means plain
// TCP. The transport loads and checks the material; this record only carries it.
//
// Thread-safety: an immutable value after construction; copies may be read from any thread.

#ifndef NORVANE_OPTIONS_SSL_OPTIONS_H_
#define NORVANE_OPTIONS_SSL_OPTIONS_H_

#include <string>

namespace norvane {
namespace rpc {

class SSLOptions {
 public:
  // Stores the values. `ca`, `cert` and `key` go through RewrapPem first, so that a PEM block
  // that a configuration-file section delivered on one line gets its line breaks back.
  SSLOptions(bool enabled, std::string ca_file, std::string cert_file, std::string key_file,
             std::string key_passphrase, std::string pkcs12_file, std::string pkcs12_passphrase,
             std::string ca, std::string cert, std::string key, std::string pkcs12,
             bool negotiate_encryption);
  // The disabled record: plain TCP, every text empty.
  SSLOptions();
  virtual ~SSLOptions();
  SSLOptions(const SSLOptions&) = default;
  SSLOptions& operator=(const SSLOptions&) = default;

  // TLS is to be used; false means plain TCP and no TLS context.
  bool enabled() const { return enabled_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }
  const std::string& key_passphrase() const { return key_passphrase_; }
  const std::string& pkcs12_file() const { return pkcs12_file_; }
  const std::string& pkcs12_passphrase() const { return pkcs12_passphrase_; }
  // PEM texts.
  const std::string& ca() const { return ca_; }
  const std::string& cert() const { return cert_; }
  const std::string& key() const { return key_; }
  // Base64 text of a PKCS#12 bundle.
  const std::string& pkcs12() const { return pkcs12_; }
  // The state of the feature "negotiate_encryption" when the record was built; it selects the
  // transport's cipher configuration.
  bool negotiate_encryption() const { return negotiate_encryption_; }

 private:
  bool enabled_;
  std::string ca_file_;
  std::string cert_file_;
  std::string key_file_;
  std::string key_passphrase_;
  std::string pkcs12_file_;
  std::string pkcs12_passphrase_;
  std::string ca_;
  std::string cert_;
  std::string key_;
  std::string pkcs12_;
  bool negotiate_encryption_;
};

// When the whole `text` is one PEM block written on one line ("-----BEGIN <label>-----", the
// Base64 body without line breaks, "-----END <label>-----"; labels of letters, digits and
// blanks), returns the header, "\n", the body in lines of 64 characters each ended by "\n", and
// the footer. Any other text, a PEM text with its line breaks among them, comes back unchanged.
std::string RewrapPem(const std::string& text);

}  // namespace rpc
}  // namespace norvane

#endif  // NORVANE_OPTIONS_SSL_OPTIONS_H_
