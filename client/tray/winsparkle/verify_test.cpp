// The installer's checks: length first, then the Ed25519 signature under the program's key.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <vector>

#include "common/text/base64.h"
#include "client/tray/winsparkle/verify.h"

namespace vexlo::updater {
namespace {

// A fresh Ed25519 key pair, as the release tools make one.
class SigningKey {
 public:
  // Generates a new random pair for each object, so two SigningKey objects stand for two unrelated
  // signers and no key has to be stored with the tests.
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  std::string PublicPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    char* data = nullptr;
    // The pointer refers to memory owned by the BIO, so the text is copied into the returned
    // string before the BIO is freed.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  }
  // Signs the whole message in one call, the counterpart of the check in VerifyEd25519, again with
  // no separate digest. On entry size tells OpenSSL how much room there is, and 64 bytes is
  // exactly one Ed25519 signature.
  std::vector<std::uint8_t> Sign(const std::vector<std::uint8_t>& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::vector<std::uint8_t> signature(64);
    std::size_t size = signature.size();
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(context.get(), signature.data(), &size, message.data(), message.size());
    return signature;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Gives each test a valid starting point: 5000 bytes, an enclosure with their length and
// signature, and the key that signed them. A test then spoils one part, so the error it sees comes
// from that part.
class VerifyInstallerTest : public ::testing::Test {
 protected:
  VerifyInstallerTest() : installer_(5000) {
    // Fills the data with a repeatable pattern, the low byte of i * 7: index 100 gives 700, stored
    // as 188.
    for (std::size_t i = 0; i < installer_.size(); ++i) installer_[i] = static_cast<std::uint8_t>(i * 7);
    enclosure_.Url = "https://updates.example/setup.exe";
    enclosure_.Length = installer_.size();
    enclosure_.EdSignature = text::EncodeBase64(key_.Sign(installer_));
  }
  // Flattens the result to one string, so the tests compare the full message, including the prefix
  // that VerifyInstaller adds, and not just success or failure.
  std::string Check(const std::vector<std::uint8_t>& data, const Enclosure& enclosure, const std::string& pem) {
    auto verified = VerifyInstaller(data, enclosure, pem);
    return verified ? "ok" : verified.error().Message();
  }

  SigningKey key_;
  std::vector<std::uint8_t> installer_;
  Enclosure enclosure_;
};

TEST_F(VerifyInstallerTest, AcceptsOnlyTheSignedBytesOfTheAnnouncedLength) {
  EXPECT_EQ(Check(installer_, enclosure_, key_.PublicPem()), "ok");

  auto truncated = installer_;
  // The signature no longer fits these bytes either, but the length is compared first, so the
  // message speaks of an incomplete download.
  truncated.resize(4096);
  EXPECT_EQ(Check(truncated, enclosure_, key_.PublicPem()), "the download is incomplete: 4096 of 5000 bytes arrived");

  auto longer = installer_;
  longer.push_back(0);
  EXPECT_EQ(Check(longer, enclosure_, key_.PublicPem()),
            "the download is larger than the update feed announced: 5001 bytes instead of 5000");

  auto flipped = installer_;
  // One changed bit leaves the length at 5000, so only the signature check can notice it.
  flipped[2500] ^= 1;
  EXPECT_EQ(Check(flipped, enclosure_, key_.PublicPem()),
            "the update is not signed with this program's update key: the signature does not match");
}

TEST_F(VerifyInstallerTest, RefusesOtherKeysAndMalformedSignatures) {
  // The data and signature are still a valid pair; only the key differs. That gives the same
  // message as changed data, since the check cannot tell the two apart.
  SigningKey other;
  EXPECT_EQ(Check(installer_, enclosure_, other.PublicPem()),
            "the update is not signed with this program's update key: the signature does not match");

  // Each case fails at a different stage: decoding, the 64-byte length check, and the comparison
  // itself, which the well-sized signature of zeros reaches.
  struct Case {
    const char* name;
    std::string signature;
    const char* error;
  } const cases[] = {
      {"not base64", "***", "the update's signature cannot be read: illegal base64 data at input byte 3"},
      {"too short", text::EncodeBase64(std::vector<std::uint8_t>(63, 1)),
       "the update is not signed with this program's update key: the signature is not 64 bytes long"},
      {"zeros", text::EncodeBase64(std::vector<std::uint8_t>(64, 0)),
       "the update is not signed with this program's update key: the signature does not match"},
  };
  for (const Case& c : cases) {
    // A copy per case keeps the fixture's enclosure intact, with its length still right, so the
    // replaced signature is what causes the error.
    Enclosure enclosure = enclosure_;
    enclosure.EdSignature = c.signature;
    EXPECT_EQ(Check(installer_, enclosure, key_.PublicPem()), c.error) << c.name;
  }
}

TEST_F(VerifyInstallerTest, RefusesAKeyThatIsNotEd25519) {
  // A P-256 key makes a well-formed PEM public key, so it parses and is turned down only by the
  // key type test in VerifyEd25519.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                         EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), ec.get());
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The other two texts fail at parsing instead. All three must give the same message, although
  // the enclosure's signature is valid.
  for (const std::string& pem : {std::string(data, static_cast<std::size_t>(size)), std::string(), std::string("junk")}) {
    EXPECT_EQ(Check(installer_, enclosure_, pem),
              "the update is not signed with this program's update key: the program's update key is not an Ed25519 "
              "public key");
  }
}

// Copies the characters unchanged into the byte vector that Sign takes, so the signature covers
// the same bytes that VerifyFeed sees.
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The feed itself is signed: a changed version or address, another key or a signature of
// another feed are all refused before the feed is read.
TEST(VerifyFeed, AcceptsOnlyTheSignedFeed) {
  SigningKey key;
  SigningKey other;
  const std::string feed = "<rss><channel><item><enclosure sparkle:version=\"1.0.2\"/></item></channel></rss>\n";
  const std::string older = "<rss><channel><item><enclosure sparkle:version=\"1.0.1\"/></item></channel></rss>\n";
  const std::string signature = text::EncodeBase64(key.Sign(Bytes(feed)));
  std::string raised = feed;
  // Both version texts have five characters, so the altered feed keeps its length and differs in
  // content alone.
  raised.replace(raised.find("1.0.2"), 5, "99.00");
  const std::string kNotSigned = "the update feed is not signed with this program's update key: ";

  struct Case {
    const char* name;
    std::string feed;
    std::string signature;
    std::string error;  // empty: accepted
  } const cases[] = {
      {"signed", feed, signature, ""},
      {"signature file with a line end", feed, signature + "\n", ""},
      {"version raised after signing", raised, signature, kNotSigned + "the signature does not match"},
      {"another feed's signature", feed, text::EncodeBase64(key.Sign(Bytes(older))),
       kNotSigned + "the signature does not match"},
      {"another key", feed, text::EncodeBase64(other.Sign(Bytes(feed))), kNotSigned + "the signature does not match"},
      {"empty signature file", feed, "", kNotSigned + "the signature is not 64 bytes long"},
      {"not base64", feed, "<html>404</html>",
       "the update feed's signature cannot be read: illegal base64 data at input byte 0"},
  };
  // An accepted feed gives an empty string, which matches the empty error of the accepted cases.
  // The name is printed on a mismatch to show which case failed.
  for (const Case& c : cases) {
    auto verified = VerifyFeed(c.feed, c.signature, key.PublicPem());
    EXPECT_EQ(verified ? std::string() : verified.error().Message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace vexlo::updater
