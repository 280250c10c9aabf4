// Length and signature checks of a downloaded installer.
#include "client/tray/winsparkle/verify.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "common/text/base64.h"

namespace vexlo::updater {
namespace {

// Decides whether downloaded bytes may be accepted, using OpenSSL for the signature.
// VerifyInstaller compares lengths before it decodes the enclosure's signature, while VerifyFeed
// trims and decodes a separate signature text. Both then hand the raw bytes to VerifyEd25519 and
// put their own context in front of its error. The small deleters let each early return free the
// OpenSSL objects made so far.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

Result<void> VerifyEd25519(std::string_view public_key_pem, std::span<const std::uint8_t> data,
                           std::span<const std::uint8_t> signature) {
  // The BIO reads the caller's text in place without copying it, so that text must outlive the
  // BIO. The size is passed because a string_view need not end in a zero.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  if (!bio) return Error::New("out of memory");
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return Error::New("the program's update key is not an Ed25519 public key");
  }
  if (signature.size() != 64) return Error::New("the signature is not 64 bytes long");
  std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  // The digest argument must stay null: Ed25519 does its own hashing, and OpenSSL refuses a
  // separate digest for it.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Error::New("cannot start the signature check");
  }
  // Ed25519 signs the message itself, so the check takes all of it at once.
  if (EVP_DigestVerify(context.get(), signature.data(), signature.size(), data.data(), data.size()) != 1) {
    // OpenSSL reports a mismatch as 0 and other failures possibly as negative values, so anything
    // but 1 is refused.
    return Error::New("the signature does not match");
  }
  return {};
}

Result<void> VerifyInstaller(std::span<const std::uint8_t> data, const Enclosure& enclosure,
                             std::string_view public_key_pem) {
  if (data.size() < enclosure.Length) {
    return Error::New("the download is incomplete: " + std::to_string(data.size()) + " of " +
                      std::to_string(enclosure.Length) + " bytes arrived");
  }
  // DownloadInstaller stops at one byte past the announced length, so for a file it saved the
  // count shown is a lower bound: with 5000 announced, a 9000-byte file is reported as 5001.
  if (data.size() > enclosure.Length) {
    return Error::New("the download is larger than the update feed announced: " + std::to_string(data.size()) +
                      " bytes instead of " + std::to_string(enclosure.Length));
  }
  auto signature = vexlo::text::DecodeBase64(enclosure.EdSignature);
  if (!signature) return Wrap("the update's signature cannot be read: ", signature.error());
  if (auto verified = VerifyEd25519(public_key_pem, data, *signature); !verified) {
    return Wrap("the update is not signed with this program's update key: ", verified.error());
  }
  return {};
}

Result<void> VerifyFeed(std::string_view feed, std::string_view signature_text, std::string_view public_key_pem) {
  constexpr std::string_view kBlank = " \t\r\n";
  std::size_t first = signature_text.find_first_not_of(kBlank);
  std::size_t last = signature_text.find_last_not_of(kBlank);
  // For "QUJD\r\n" first is 0 and last is 3, which keeps four characters. Text of blanks alone has
  // no first position and must not reach substr.
  std::string_view trimmed =
      first == std::string_view::npos ? std::string_view() : signature_text.substr(first, last - first + 1);
  auto signature = vexlo::text::DecodeBase64(trimmed);
  if (!signature) return Wrap("the update feed's signature cannot be read: ", signature.error());
  // The feed is viewed as it stands, with no copy and no change of line ends, since a single
  // altered byte breaks the signature.
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(feed.data()), feed.size());
  if (auto verified = VerifyEd25519(public_key_pem, bytes, *signature); !verified) {
    return Wrap("the update feed is not signed with this program's update key: ", verified.error());
  }
  return {};
}

}  // namespace vexlo::updater
