/*
 * Checks the profile from both ends: JSON text read and written back, and the server, credential,
 * CA and configuration derived from it. Tests start from a parsed document or from a complete
 * profile with a field changed, then compare the result and often the captured log. Keys and
 * certificates are shared by the whole process, while the log capture belongs to one test; loops
 * that judge each case by its own log lines clear it first.
 */
#include "common/profile/profile.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/cryptoutil/test_identity.h"
#include "common/cryptoutil/tls_identity.h"
#include "tests/support/log_capture.h"

namespace vexlo::profile {
namespace {

namespace t = cryptoutil::testing;
using Encryption = t::Pkcs12Encryption;

// Keys and certificates are made once: key generation dominates the run time otherwise.
struct Identity {
  // Members are initialised in declaration order, so the keys must stay above the certificates
  // made from them.
  t::KeyPtr ca_key = t::NewKey();
  t::KeyPtr key = t::NewKey();
  // No certificate here is made for this key; packed with the leaf it gives an archive whose key
  // and certificate disagree.
  t::KeyPtr other_key = t::NewKey();
  t::CertPtr ca = t::NewCertificate(ca_key.get(), "Vexlo Test CA");
  t::CertPtr leaf = t::NewCertificate(key.get(), "alice", ca_key.get(), "Vexlo Test CA");
};
// Built on the first call and never deleted, so no static destructor frees these OpenSSL objects
// while the process exits.
const Identity& Keys() {
  static const Identity* identity = new Identity();
  return *identity;
}

class ProfileTest : public ::testing::Test {
 protected:
  std::string Log() { return capture_.Text(); }

  // Packs the leaf's key with both the leaf and its CA, because the identity test expects a chain
  // of exactly two certificates.
  static std::string Archive(const std::string& password, Encryption encryption = Encryption::kModern) {
    return t::Base64(t::NewPkcs12(Keys().key.get(), {Keys().leaf.get(), Keys().ca.get()}, password, encryption));
  }
  // A profile that IsValid: CA, identity with password "secret", server.
  static VPNProfile Good() {
    VPNProfile p;
    p.EncodedCA = t::Base64(t::ToDer(Keys().ca.get()));
    p.EncodedClientPKCS12 = Archive("secret");
    p.ClientPKCS12Password = "secret";
    p.Username = "alice";
    p.Password = "hunter2";
    p.Server = "198.18.0.1:8443";
    return p;
  }

  vexlo::testing::LogCapture capture_;
};

// Parse stores the base64 fields undecoded, so short made-up values do here. The mixed-case keys
// come back in lower case and the unknown array is dropped.
TEST_F(ProfileTest, ParsesKeysWithoutRegardToCaseAndWritesThemBackInOrder) {
  auto parsed = VPNProfile::Parse(
      R"({"CA":"Y2E=","Pkcs12":"cDEy","PKCS12_PASSWORD":"pw","username":"u","password":"p","token":"tok",)"
      R"("Server":"198.18.0.1","server_list_url":"https://x","server_ping_count":3,"unknown":[1,2]})");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->Server, "198.18.0.1");
  EXPECT_EQ(parsed->Token, "tok");
  EXPECT_EQ(parsed->ServerPingCount, 3);
  auto json = parsed->JSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"ca":"Y2E=","pkcs12":"cDEy","pkcs12_password":"pw","username":"u","password":"p","token":"tok",)"
            R"("server":"198.18.0.1","server_list_url":"https://x","server_ping_count":3})");
  // The defaulted operator== compares every field, so a key lost in either direction shows up
  // here.
  auto again = VPNProfile::Parse(*json);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *parsed);
}

// The wiped fields keep their keys in the document and hold empty strings; the user name, archive
// and server stay.
TEST_F(ProfileTest, WipingSecretsKeepsEverythingElse) {
  auto parsed = VPNProfile::Parse(
      R"({"ca":"Y2E=","pkcs12":"cDEy","pkcs12_password":"pw","username":"u","password":"p","token":"tok",)"
      R"("server":"198.18.0.1","server_list_url":"https://x","server_ping_count":3})");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  parsed->WipeSecrets();
  auto json = parsed->JSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"ca":"Y2E=","pkcs12":"cDEy","pkcs12_password":"","username":"u","password":"","token":"",)"
            R"("server":"198.18.0.1","server_list_url":"https://x","server_ping_count":3})");
}

// ReadValue returns on null before it checks the type, so a null token is no error and the field
// keeps its initial value.
TEST_F(ProfileTest, AbsentAndNullKeysStayEmptyAndAreWrittenEmpty) {
  auto parsed = VPNProfile::Parse(R"({"server":"h","token":null})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed->JSON(),
            R"({"ca":"","pkcs12":"","pkcs12_password":"","username":"","password":"","token":"",)"
            R"("server":"h","server_list_url":"","server_ping_count":0})");
}

// The word hunter2 stands in the inputs as a marker: finding it in an error or in the log means
// that document text leaked out.
TEST_F(ProfileTest, RejectsBadDocumentsWithoutQuotingThem) {
  struct Case {
    const char* name;
    const char* document;
  };
  // The count that is too big is INT64_MAX + 1. The JSON library holds it as an unsigned integer,
  // and ReadValue refuses it instead of letting it wrap to a negative number.
  const Case cases[] = {
      {"not json", "password hunter2"},
      {"truncated", R"({"password":"hunter2)"},
      {"not an object", R"(["hunter2"])"},
      {"text as number", R"({"ca":42})"},
      {"object as text", R"({"password":{"x":"hunter2"}})"},
      {"count as text", R"({"server_ping_count":"7"})"},
      {"count as fraction", R"({"server_ping_count":1.5})"},
      {"count too big", R"({"server_ping_count":9223372036854775808})"},
      {"flag as text", R"({"server":true})"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = VPNProfile::Parse(c.document);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Message().find("hunter2"), std::string::npos) << parsed.error().Message();
  }
  EXPECT_EQ(Log().find("hunter2"), std::string::npos);
  // The error names the key as the key table spells it, not as the document did.
  auto wrong = VPNProfile::Parse(R"({"Server_Ping_Count":"7"})");
  EXPECT_NE(wrong.error().Message().find("\"server_ping_count\""), std::string::npos) << wrong.error().Message();
}

TEST_F(ProfileTest, WarnsAboutMissingPartsButParses) {
  const char* kNoCA = "profile does not contain a CA certificate";
  const char* kNoIdentity = "profile does not contain a PKCS12 identity";
  const char* kNoPassword = "profile does not contain a password to decrypt PKCS12 identity";
  struct Case {
    const char* document;
    std::vector<const char*> present, absent;
  };
  // The password warning needs an archive to be present, so an empty document gives two warnings
  // and not three. The values x and y are not valid archives, but Parse does not decode them.
  const Case cases[] = {
      {R"({})", {kNoCA, kNoIdentity}, {kNoPassword}},
      {R"({"ca":"x","pkcs12":"y"})", {kNoPassword}, {kNoCA, kNoIdentity}},
      {R"({"ca":"x","pkcs12":"y","pkcs12_password":"z"})", {}, {kNoCA, kNoIdentity, kNoPassword}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    capture_.Clear();
    EXPECT_TRUE(VPNProfile::Parse(c.document));
    // An expected line must match with its level and closing quote; an unwanted one is searched by
    // its bare text, so it is caught at any level.
    for (const char* line : c.present) EXPECT_NE(Log().find(std::string("level=warning msg=\"") + line + "\""), std::string::npos) << line;
    for (const char* line : c.absent) EXPECT_EQ(Log().find(line), std::string::npos) << line;
  }
}

// Failures fall into two stages with different log lines: the archive does not open, or it opens
// but its contents make no identity. A wrong password belongs to the first stage, a foreign key or
// a lacking certificate to the second.
TEST_F(ProfileTest, OpensClientIdentities) {
  const std::string kExport = "error exporting PKCS12 data: ";
  const std::string kKeypair = "error loading X.509 keypair, maybe the PKCS12 archive password is incorrect?";
  const auto& k = Keys();
  struct Case {
    const char* name;
    std::string archive, password;
    std::string error_line;  // empty: the identity opens
  };
  const Case cases[] = {
      {"good", Archive("secret"), "secret", ""},
      {"legacy 3DES", Archive("secret", Encryption::kLegacy3Des), "secret", ""},
      {"legacy RC2 and 3DES", Archive("secret", Encryption::kLegacyRc2), "secret", ""},
      {"archive without password", Archive(""), "", ""},
      {"wrong password", Archive("secret"), "guess", kExport},
      {"password missing", Archive("secret"), "", kExport},
      {"key does not match the certificate",
       t::Base64(t::NewPkcs12(k.other_key.get(), {k.leaf.get()}, "secret")), "secret", kKeypair},
      {"no certificate", t::Base64(t::NewPkcs12(k.key.get(), {}, "secret")), "secret", kKeypair},
      {"not an archive", t::Base64("not a pkcs12 archive"), "secret", kExport},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    VPNProfile p = Good();
    p.EncodedClientPKCS12 = c.archive;
    p.ClientPKCS12Password = c.password;
    auto identity = p.ClientCertificate();
    if (c.error_line.empty()) {
      ASSERT_TRUE(identity) << identity.error().Message();
      EXPECT_EQ((*identity)->SubjectCommonName(), "alice");
      // The certificate that belongs to the key comes first, since OpenPkcs12 appends it before
      // the others; the CA is therefore at index 1.
      ASSERT_EQ((*identity)->Chain().size(), 2u);
      EXPECT_EQ(X509_cmp((*identity)->Chain()[1], k.ca.get()), 0);
      EXPECT_EQ(Log(), "");
    } else {
      EXPECT_FALSE(identity);
      EXPECT_NE(Log().find("level=error msg=\"" + c.error_line), std::string::npos) << Log();
    }
    // Searching for an empty string succeeds at position 0, so cases without a password must skip
    // this check.
    if (!c.password.empty()) {
      EXPECT_EQ(Log().find(c.password), std::string::npos);
    }
  }
}

// Both errors return before the archive is opened, and ClientCertificate logs nothing on those
// paths; the caller gets only the returned error.
TEST_F(ProfileTest, IdentityErrorsBeforeOpeningAreNotLogged) {
  VPNProfile p = Good();
  p.EncodedClientPKCS12 = "";
  auto missing = p.ClientCertificate();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "profile does not contain a PKCS12 identity");
  p.EncodedClientPKCS12 = "!!!!";
  auto garbled = p.ClientCertificate();
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().Message(), "illegal base64 data at input byte 0");
  EXPECT_EQ(Log(), "");
}

TEST_F(ProfileTest, CAIsOnePemBlock) {
  VPNProfile p = Good();
  auto pem = p.CA();
  ASSERT_TRUE(pem);
  // The BIO reads straight from the string's buffer without copying it, so pem must outlive it.
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_cmp(cert, Keys().ca.get()), 0);
  X509_free(cert);
  // PemBlock ends each line, the last included, with a newline. The walk relies on that: after the
  // footer, end + 1 equals size() and the loop stops.
  for (std::size_t i = 0; i < pem->size();) {  // body lines are at most 64 characters
    std::size_t end = pem->find('\n', i);
    EXPECT_LE(end - i, 64u);
    i = end + 1;
  }

  // Empty base64 decodes to empty bytes, which is a success. The block then has no body lines, and
  // IsValid, which asks only whether CA() succeeded, still holds.
  p.EncodedCA = "";
  EXPECT_EQ(*p.CA(), "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  EXPECT_TRUE(p.IsValid());
  EXPECT_EQ(p.VPNConfiguration().CA, "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");

  // The letters n, o and t are in the alphabet, but the space at index 3 is not, and only CR and
  // LF are skipped.
  p.EncodedCA = "not base64";
  EXPECT_FALSE(p.CA());
  EXPECT_NE(Log().find("level=error msg=\"error base64 decoding CA: illegal base64 data at input byte 3\""), std::string::npos)
      << Log();
  EXPECT_EQ(p.VPNConfiguration().CA, "");
  EXPECT_FALSE(p.VPNConfiguration().NoRoute);
}

TEST_F(ProfileTest, DerivesServer) {
  struct Case {
    const char* server;
    const char* host;
    std::int64_t port;
  };
  // A missing, empty, unreadable or overflowing port becomes 443. Any other 64-bit number passes
  // through as it is, so -1 and 99999 are kept. An empty server turns into ":443", which splits
  // into an empty host and that port.
  const Case cases[] = {
      {"192.0.2.10", "192.0.2.10", 443},
      {"192.0.2.10:8443", "192.0.2.10", 8443},
      {"192.0.2.10:", "192.0.2.10", 443},
      {"192.0.2.10:abc", "192.0.2.10", 443},
      {"192.0.2.10:+80", "192.0.2.10", 80},
      {"192.0.2.10:-1", "192.0.2.10", -1},
      {"192.0.2.10:99999", "192.0.2.10", 99999},
      {"192.0.2.10:99999999999999999999", "192.0.2.10", 443},
      {"vpn.example.net:1194", "vpn.example.net", 1194},
      {":443", "", 443},
      {"[::1]:443", "::1", 443},
      {"[fe80::1%eth0]:8443", "fe80::1%eth0", 8443},
      {"", "", 443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    VPNProfile p;
    p.Server = c.server;
    auto server = p.VPNServer();
    EXPECT_EQ(server.Host, c.host);
    EXPECT_EQ(server.Port, c.port);
    EXPECT_EQ(server.PortType, "tcp");
    EXPECT_EQ(server.Protocol, "simpletunnelext");
    EXPECT_EQ(server.RegionId, "");
  }
  // Neither the fallback to 443 nor an empty host is logged.
  EXPECT_EQ(Log(), "");
}

TEST_F(ProfileTest, RejectsServerAddressesThatDoNotSplit) {
  // Splitting at the last colon leaves "::1" with the host ":", which itself holds a colon and
  // needs brackets. In "[::1]" the last colon is inside the brackets, and in "[::1]x:443" it does
  // not directly follow them. The last two have stray brackets.
  for (const char* server : {"::1", "1:2:3", "[::1]", "[::1]x:443", "[::1:443", "a]:443", "h:[443]"}) {
    SCOPED_TRACE(server);
    capture_.Clear();
    VPNProfile p;
    p.Server = server;
    auto record = p.VPNServer();
    EXPECT_EQ(record.Host, "");
    // Port 0 rather than 443 shows that the whole record is a default one.
    EXPECT_EQ(record.Port, 0);
    EXPECT_EQ(record.Protocol, "");
    EXPECT_NE(Log().find(std::string("msg=\"invalid server address: ") + server), std::string::npos) << Log();
  }
}

TEST_F(ProfileTest, DerivesCredentialWithoutToken) {
  VPNProfile p = Good();
  p.Token = "tok";
  auto credential = p.VPNCredential();
  EXPECT_EQ(credential.Username, "alice");
  EXPECT_EQ(credential.Password, "hunter2");
  EXPECT_EQ(credential.Token, "");
  EXPECT_EQ(credential.SharedSecret, "");
  EXPECT_FALSE(credential.Dynamic);
  ASSERT_NE(credential.Certificate, nullptr);
  EXPECT_EQ(credential.Certificate->SubjectCommonName(), "alice");

  // When the identity cannot be opened, the user name and password are withheld too, so no
  // half-filled credential comes out.
  p.ClientPKCS12Password = "wrong";
  auto empty = p.VPNCredential();
  EXPECT_EQ(empty.Username, "");
  EXPECT_EQ(empty.Password, "");
  EXPECT_EQ(empty.Certificate, nullptr);
  EXPECT_NE(Log().find("msg=\"error getting client certificate: "), std::string::npos);
}

TEST_F(ProfileTest, NoRouteChoiceReachesConfigurationButNotTheDocument) {
  VPNProfile p = Good();
  EXPECT_FALSE(p.VPNConfiguration().NoRoute);
  const std::string document = *p.JSON();
  p.NoRoute = true;
  EXPECT_TRUE(p.VPNConfiguration().NoRoute);
  // The document is byte for byte the same with the flag set, so a saved profile loses this
  // choice.
  EXPECT_EQ(*p.JSON(), document);
  EXPECT_FALSE(VPNProfile::Parse(document)->NoRoute);
}

TEST_F(ProfileTest, ValidityNeedsIdentityAndHost) {
  struct Case {
    const char* name;
    void (*change)(VPNProfile&);
    bool valid;
  };
  // The last two cases reach an empty host by different ways: ":443" splits into an empty host,
  // while "::1" does not split and gives an empty record.
  const Case cases[] = {
      {"good", [](VPNProfile&) {}, true},
      {"empty CA", [](VPNProfile& p) { p.EncodedCA = ""; }, true},
      {"bad CA", [](VPNProfile& p) { p.EncodedCA = "%%"; }, false},
      {"no identity", [](VPNProfile& p) { p.EncodedClientPKCS12 = ""; }, false},
      {"password not filled in", [](VPNProfile& p) { p.ClientPKCS12Password = ""; }, false},
      {"no host", [](VPNProfile& p) { p.Server = ":443"; }, false},
      {"bare IPv6", [](VPNProfile& p) { p.Server = "::1"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VPNProfile p = Good();
    c.change(p);
    EXPECT_EQ(p.IsValid(), c.valid);
  }
}

TEST_F(ProfileTest, TextFormNamesTheClientButNoSecret) {
  VPNProfile p = Good();
  EXPECT_EQ(p.String(), "[VPNProfile server=198.18.0.1:8443 username=alice clientCN=alice]");
  // String() opens the archive again on each call, so the changed password takes effect at once
  // and the failure is logged, which the searches below cover.
  p.ClientPKCS12Password = "wrong";
  EXPECT_EQ(p.String(), "[VPNProfile server=198.18.0.1:8443 username=alice clientCN=<nil>]");
  EXPECT_EQ(Log().find("hunter2"), std::string::npos);
  EXPECT_EQ(Log().find("wrong"), std::string::npos);
}

}  // namespace
}  // namespace vexlo::profile
