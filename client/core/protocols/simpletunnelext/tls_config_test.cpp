// A planted OpenSSL configuration file changes nothing in the tunnel's TLS: the program starts
// OpenSSL as its main does, makes its tunnel context, and neither the file's provider nor its
// TLS settings take effect. A second test shows that the same file does take effect when read,
// so the first one would catch a start that lets OpenSSL read it.
//
// Every test of this file starts OpenSSL in the same way, first thing in the process (Linux runs
// each test in a process of its own, Wine runs the whole file in one).
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/conf.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include "client/core/protocols/simpletunnelext/tls_context.h"
#include "common/cryptoutil/openssl_init.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_pki.h"

namespace vexlo::client {
namespace {

// Loads the built-in legacy provider (a module where OpenSSL is built with modules) and opens
// TLS 1.0 with every suite, security level 0.
constexpr const char* kPlantedConfiguration = R"(openssl_conf = planted_init

[planted_init]
ssl_conf = planted_ssl
providers = planted_providers

[planted_ssl]
system_default = planted_tls

[planted_tls]
MinProtocol = TLSv1
MaxProtocol = TLSv1.2
CipherString = ALL:@SECLEVEL=0

[planted_providers]
default = planted_default
legacy = planted_legacy

[planted_default]
activate = 1

[planted_legacy]
activate = 1
)";

void SetEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
  ASSERT_EQ(_putenv_s(name, value.c_str()), 0);
#else
  ASSERT_EQ(setenv(name, value.c_str(), 1), 0);
#endif
}

class PlantedConfigurationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TempFolder("vexlo-openssl-conf-");
    std::ofstream(folder_->File("openssl.cnf")) << kPlantedConfiguration;
    SetEnvironment("OPENSSL_CONF", Planted());
    ASSERT_TRUE(cryptoutil::InitOpenSsl());
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static std::string Planted() { return folder_->File("openssl.cnf"); }

  static inline testing::TempFolder* folder_ = nullptr;
};

// Declared first: the second test loads the file, whose TLS section then holds for the process.
TEST_F(PlantedConfigurationTest, TunnelContextKeepsItsOwnSettings) {
  auto roots = NewCertificatePool(testing::SharedTestPki().ca.cert_pem);
  ASSERT_TRUE(roots) << roots.error().Message();
  auto ctx = NewTunnelTlsContext(std::move(*roots), cryptoutil::DefaultCipherSuites(), nullptr);
  ASSERT_TRUE(ctx) << ctx.error().Message();

  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->get()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx->get()), 0) << "0: the newest version OpenSSL has";
  EXPECT_GE(SSL_CTX_get_security_level(ctx->get()), 1);
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0) << "the planted provider was loaded";
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
}

TEST_F(PlantedConfigurationTest, FileTakesEffectWhenRead) {
  std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)> lib(OSSL_LIB_CTX_new(), OSSL_LIB_CTX_free);
  ASSERT_TRUE(lib);
  OPENSSL_load_builtin_modules();
  ASSERT_EQ(OSSL_LIB_CTX_load_config(lib.get(), Planted().c_str()), 1);
  EXPECT_EQ(OSSL_PROVIDER_available(lib.get(), "legacy"), 1);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new_ex(lib.get(), nullptr, TLS_client_method()),
                                                        SSL_CTX_free);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_security_level(ctx.get()), 0);
}

}  // namespace
}  // namespace vexlo::client
