// VPNProfile: parsing and writing the profile document and deriving the connection records.
#include "common/profile/profile.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <array>
#include <charconv>
#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/cryptoutil/openssl.h"
#include "common/cryptoutil/tls_identity.h"
#include "common/cryptoutil/wipe.h"
#include "common/log/log.h"
#include "common/text/base64.h"

namespace vexlo::profile {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t kDefaultPort = 443;

// The document's keys, in the order JSON writes them.
enum class Key { kCA, kPKCS12, kPKCS12Password, kUsername, kPassword, kToken, kServer, kServerListURL, kPingCount };
constexpr std::array<std::string_view, 9> kKeys = {"ca",       "pkcs12", "pkcs12_password", "username",         "password",
                                                   "token",    "server", "server_list_url", "server_ping_count"};

template <typename Profile>  // VPNProfile or const VPNProfile
auto* TextField(Profile& p, Key key) {
  switch (key) {
    case Key::kCA: return &p.EncodedCA;
    case Key::kPKCS12: return &p.EncodedClientPKCS12;
    case Key::kPKCS12Password: return &p.ClientPKCS12Password;
    case Key::kUsername: return &p.Username;
    case Key::kPassword: return &p.Password;
    case Key::kToken: return &p.Token;
    case Key::kServer: return &p.Server;
    case Key::kServerListURL: return &p.ServerListURL;
    case Key::kPingCount: break;
  }
  return static_cast<decltype(&p.Server)>(nullptr);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const std::string_view* FindKey(std::string_view name) {
  for (const auto& key : kKeys) {
    if (EqualsIgnoringCase(key, name)) return &key;
  }
  return nullptr;
}

Error WrongType(std::string_view key, std::string_view wanted) {
  return Error::New("cannot parse profile: value of \"" + std::string(key) + "\" is not " + std::string(wanted));
}

// Reads one value into its field; the error never quotes the value.
Error ReadValue(VPNProfile& profile, Key key, const Json& value) {
  std::string_view name = kKeys[static_cast<std::size_t>(key)];
  if (value.is_null()) return Error();
  if (key == Key::kPingCount) {
    if (value.is_number_integer() && !(value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX)) {
      profile.ServerPingCount = value.get<std::int64_t>();
      return Error();
    }
    return WrongType(name, "a 64-bit integer");
  }
  if (!value.is_string()) return WrongType(name, "a string");
  *TextField(profile, key) = value.get<std::string>();
  return Error();
}

Result<VPNProfile> Decode(std::string_view document) {
  Json root;
  try {
    root = Json::parse(document.begin(), document.end());
  } catch (const Json::parse_error& e) {
    // The library's own text quotes the input near the fault, which may be a password.
    return Error::New("cannot parse profile: invalid JSON near byte " + std::to_string(e.byte));
  } catch (const std::exception&) {
    return Error::New("cannot parse profile: invalid JSON");
  }
  VPNProfile profile;
  if (root.is_null()) return profile;
  if (!root.is_object()) return Error::New("cannot parse profile: the document is not a JSON object");
  // Document order, so that of two keys differing only in case the later one wins.
  for (const auto& [name, value] : root.items()) {
    const std::string_view* key = FindKey(name);
    if (key == nullptr) continue;
    if (Error err = ReadValue(profile, static_cast<Key>(key - kKeys.data()), value)) return err;
  }
  return profile;
}

// Explicitly loading one provider turns off OpenSSL's implicit default provider, so the
// default one is loaded too. Both stay loaded until the process ends; they are unloaded by a
// static destructor, which runs before OpenSSL's own clean-up at exit.
class LegacyProviders {
 public:
  LegacyProviders() {
    legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
    if (legacy_ == nullptr) {
      ERR_clear_error();
      log::Debug("legacy PKCS12 algorithms are not available");
      return;
    }
    default_ = OSSL_PROVIDER_load(nullptr, "default");
    if (default_ == nullptr) ERR_clear_error();
  }
  ~LegacyProviders() {
    if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
    if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
  }
  bool Loaded() const { return legacy_ != nullptr; }

 private:
  OSSL_PROVIDER* legacy_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
};

bool LoadLegacyProviderOnce() {
  static const LegacyProviders providers;  // thread-safe initialisation
  return providers.Loaded();
}

struct Pkcs12Contents {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* others = nullptr;
};

bool ParsePkcs12(PKCS12* archive, const std::string& password, Pkcs12Contents& out) {
  return PKCS12_parse(archive, password.c_str(), &out.key, &out.cert, &out.others) == 1;
}

// Opens the archive and returns its certificates (the one that belongs to the key first, as
// OpenSSL orders them) and its key; the caller takes ownership.
Error OpenPkcs12(const std::string& der, const std::string& password, std::vector<X509*>& chain, EVP_PKEY*& key) {
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12* archive = der.size() > INT32_MAX ? nullptr : d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size()));
  if (archive == nullptr) return cryptoutil::OpenSslError("pkcs12: ");
  Pkcs12Contents contents;
  bool ok = ParsePkcs12(archive, password, contents);
  if (!ok && LoadLegacyProviderOnce()) {
    // Archives encrypted with RC2 or another cipher of the legacy provider (older exporters)
    // open only once that provider is loaded.
    ERR_clear_error();
    ok = ParsePkcs12(archive, password, contents);
  }
  PKCS12_free(archive);
  if (!ok) return cryptoutil::OpenSslError("pkcs12: ");
  if (contents.cert != nullptr) chain.push_back(contents.cert);
  while (contents.others != nullptr && sk_X509_num(contents.others) > 0) chain.push_back(sk_X509_shift(contents.others));
  sk_X509_free(contents.others);
  key = contents.key;
  return Error();
}

// Splits "host:port" at its last colon. A host that holds a colon (IPv6) must be in brackets,
// "[host]:port", and is returned without them; no other bracket may appear. The port may be
// empty. False when there is no colon or the brackets break these rules.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string::npos) return false;
  }
  if (hostport.find('[', j) != std::string_view::npos) return false;
  if (hostport.find(']', k) != std::string_view::npos) return false;
  port = hostport.substr(colon + 1);
  return true;
}

// A signed decimal integer with an optional sign, or the default port.
std::int64_t PortOrDefault(std::string_view text) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return kDefaultPort;
  }
  if (text.empty()) return kDefaultPort;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultPort;
  return value;
}

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

// The profile's base64 fields: padded, with line breaks anywhere as PEM-style bodies have them.
Result<std::string> DecodeProfileBase64(std::string_view encoded) {
  return text::DecodeBase64Text(encoded, {.skip = IsLineBreak});
}

std::string PemBlock(std::string_view type, std::string_view bytes) {
  std::string body = text::EncodeBase64(bytes);
  std::string pem = "-----BEGIN " + std::string(type) + "-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  pem += "-----END " + std::string(type) + "-----\n";
  return pem;
}

}  // namespace

Result<VPNProfile> VPNProfile::Parse(std::string_view document) {
  Result<VPNProfile> parsed = Decode(document);
  if (!parsed) return parsed;
  const VPNProfile& p = *parsed;
  if (p.EncodedCA.empty()) log::Warn("profile does not contain a CA certificate");
  if (p.EncodedClientPKCS12.empty()) log::Warn("profile does not contain a PKCS12 identity");
  if (!p.EncodedClientPKCS12.empty() && p.ClientPKCS12Password.empty()) {
    log::Warn("profile does not contain a password to decrypt PKCS12 identity");
  }
  return parsed;
}

bool VPNProfile::IsValid() const {
  if (!CA()) return false;
  if (!ClientCertificate()) return false;
  return !VPNServer().Host.empty();
}

Result<std::string> VPNProfile::CA() const {
  Result<std::string> der = DecodeProfileBase64(EncodedCA);
  if (!der) {
    log::Error("error base64 decoding CA: ", der.error());
    return der.error();
  }
  return PemBlock("CERTIFICATE", *der);
}

Result<std::shared_ptr<const cryptoutil::TlsIdentity>> VPNProfile::ClientCertificate() const {
  if (EncodedClientPKCS12.empty()) return Error::New("profile does not contain a PKCS12 identity");
  Result<std::string> der = DecodeProfileBase64(EncodedClientPKCS12);
  if (!der) return der.error();
  std::vector<X509*> chain;
  EVP_PKEY* key = nullptr;
  Error opened = OpenPkcs12(*der, ClientPKCS12Password, chain, key);
  OPENSSL_cleanse(der->data(), der->size());
  if (opened) {
    log::Error("error exporting PKCS12 data: ", opened);
    return opened;
  }
  auto identity = cryptoutil::TlsIdentity::Make(std::move(chain), key);
  if (!identity) {
    log::Error("error loading X.509 keypair, maybe the PKCS12 archive password is incorrect?");
    return identity.error();
  }
  return identity;
}

profile::VPNServer VPNProfile::VPNServer() const {
  std::string hostport = Server;
  if (hostport.find(':') == std::string::npos) hostport += ":443";
  std::string host, port;
  if (!SplitHostPort(hostport, host, port)) {
    log::Error("invalid server address: ", Server);
    return profile::VPNServer{};
  }
  profile::VPNServer server;
  server.Host = host;
  server.Port = PortOrDefault(port);
  server.PortType = kPortTypeTcp;
  server.Protocol = kProtocolSimpleTunnelExt;
  return server;
}

profile::VPNCredential VPNProfile::VPNCredential() const {
  auto identity = ClientCertificate();
  if (!identity) {
    log::Error("error getting client certificate: ", identity.error());
    return profile::VPNCredential{};
  }
  profile::VPNCredential credential;
  credential.Username = Username;
  credential.Password = Password;
  credential.Certificate = *identity;
  return credential;
}

profile::VPNConfiguration VPNProfile::VPNConfiguration() const {
  profile::VPNConfiguration configuration;
  if (auto ca = CA()) configuration.CA = *ca;
  configuration.NoRoute = NoRoute;
  return configuration;
}

void VPNProfile::WipeSecrets() {
  cryptoutil::Wipe(ClientPKCS12Password);
  cryptoutil::Wipe(Password);
  cryptoutil::Wipe(Token);
}

Result<std::string> VPNProfile::JSON() const {
  try {
    Json out = Json::object();
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      Key key = static_cast<Key>(i);
      if (key == Key::kPingCount) {
        out[std::string(kKeys[i])] = ServerPingCount;
      } else {
        out[std::string(kKeys[i])] = *TextField(*this, key);
      }
    }
    // Texts filled in by hand may hold invalid UTF-8; write U+FFFD rather than fail.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Error::New(std::string("cannot write profile: ") + e.what());
  }
}

std::string VPNProfile::String() const {
  auto identity = ClientCertificate();
  std::string cn = identity ? (*identity)->SubjectCommonName() : "<nil>";
  return "[VPNProfile server=" + Server + " username=" + Username + " clientCN=" + cn + "]";
}

}  // namespace vexlo::profile
