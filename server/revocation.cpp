// Revocation lists from a PEM file, checked against the trusted CAs and their next updates.
#include "server/revocation.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/log/log.h"

namespace vexlo::server {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// With a buffer given, X509_NAME_oneline allocates nothing and cuts a long name to fit. The text
// is for messages only; names are compared with X509_NAME_cmp.
std::string NameText(const X509_NAME* name) {
  char buffer[256];
  return X509_NAME_oneline(name, buffer, sizeof buffer) ? buffer : "?";
}

// Device and inode give away another file renamed over the path. The change time catches a rewrite
// that keeps the size and sets the modification time back.
std::string FileStamp(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace

Result<std::shared_ptr<RevocationList>> RevocationList::Open(std::string path, const std::string& cas, bool soft) {
  // The list owns each CA as soon as it is pushed, so the early returns below free them through
  // the destructor.
  std::shared_ptr<RevocationList> list(new RevocationList(std::move(path), soft));
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(cas.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    return Error::New("read the CA file " + cas + " for the CRL check: " + std::strerror(errno));
  }
  while (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) list->cas_.push_back(ca);
  // The reading loop ends with a failed read, at the end of the file at the latest. Its entry
  // would stay in this thread's OpenSSL error queue and could be taken for the error of a later
  // call.
  ERR_clear_error();
  if (list->cas_.empty()) return Error::New("no CA certificate in " + cas + " to check CRLs with");
  std::lock_guard lock(list->mutex_);
  list->RefreshLocked(std::chrono::system_clock::now());
  return list;
}

RevocationList::RevocationList(std::string path, bool soft) : path_(std::move(path)), soft_(soft) {}

RevocationList::~RevocationList() {
  ClearLists();
  for (X509* ca : cas_) X509_free(ca);
}

void RevocationList::ClearLists() {
  for (X509_CRL* crl : crls_) X509_CRL_free(crl);
  crls_.clear();
}

void RevocationList::Fail(std::string error, bool keep_file) {
  if (!keep_file) {
    // Without its stamp the file counts as changed at the next refresh, so a failed read is tried
    // again even when the file stays the same.
    ClearLists();
    stamp_.clear();
  }
  // The text is the identity of a cause: the same failure met again at each refresh is neither
  // logged again nor counted as a new generation.
  if (error != error_) {
    log::Error("cannot use the CRL file: ", error,
               soft_ ? "; client certificates are not checked for revocation until it can be used"
                     : "; every client is refused until it can be used");
    ++generation_;
  }
  error_ = std::move(error);
}

void RevocationList::RefreshLocked(std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (stat(path_.c_str(), &st) != 0) return Fail("stat " + path_ + ": " + std::strerror(errno));
  std::string stamp = FileStamp(st);
  // An unchanged file skips the parsing but not the look at the next updates below, since a list
  // can expire without its file changing.
  if (stamp != stamp_) {
    ClearLists();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path_.c_str(), "r"));
    if (!bio) {
      ERR_clear_error();
      return Fail("open " + path_ + ": " + std::strerror(errno));
    }
    std::vector<X509_CRL*> read;
    while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr)) read.push_back(crl);
    const unsigned long parse_error = ERR_peek_last_error();
    ERR_clear_error();
    // Handed over before the checks, so that a Fail in any of them frees the lists through
    // ClearLists.
    crls_ = std::move(read);
    // The reader stops at the end of the file, or at a block it cannot parse: only the first
    // is fine.
    if (parse_error != 0 && ERR_GET_REASON(parse_error) != PEM_R_NO_START_LINE) {
      return Fail(path_ + " holds a CRL that cannot be parsed");
    }
    if (crls_.empty()) return Fail(path_ + " holds no CRL");
    for (X509_CRL* crl : crls_) {
      const X509_NAME* issuer = X509_CRL_get_issuer(crl);
      bool signed_by_ca = false;
      for (X509* ca : cas_) {
        // The name alone proves nothing, and two CAs can share one name with different keys, so
        // the search goes on until a signature verifies.
        if (X509_NAME_cmp(X509_get_subject_name(ca), issuer) == 0 && X509_CRL_verify(crl, X509_get0_pubkey(ca)) == 1) {
          signed_by_ca = true;
          break;
        }
      }
      ERR_clear_error();
      // The message is built before Fail runs, which frees the list that issuer points into.
      if (!signed_by_ca) return Fail("the CRL of " + NameText(issuer) + " in " + path_ + " is not signed by a trusted CA");
    }
    // Stored only once the whole file has passed; until then each refresh parses it again.
    stamp_ = std::move(stamp);
    ++generation_;
    log::Info("CRL file ", path_, " read: ", crls_.size(), crls_.size() == 1 ? " list" : " lists");
  }
  const time_t at = std::chrono::system_clock::to_time_t(now);
  for (X509_CRL* crl : crls_) {
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
    // A list without a next update does not expire here; one whose next update is this very second
    // counts as past.
    if (next && X509_cmp_time(next, const_cast<time_t*>(&at)) < 0) {
      // Kept as read: only a new file can mend it.
      return Fail("the CRL of " + NameText(X509_CRL_get_issuer(crl)) + " in " + path_ + " is past its next update",
                  true);
    }
  }
  if (!error_.empty()) {
    log::Info("the CRL file ", path_, " can be used again");
    error_.clear();
    // Reading a new file and recovering can raise the number twice in one refresh. Callers should
    // compare it for a difference, not count steps.
    ++generation_;
  }
}

std::uint64_t RevocationList::Refresh() {
  std::lock_guard lock(mutex_);
  RefreshLocked(std::chrono::system_clock::now());
  return generation_;
}

Error RevocationList::Reload() {
  std::lock_guard lock(mutex_);
  // An empty stamp matches no file, which forces the read.
  stamp_.clear();
  RefreshLocked(std::chrono::system_clock::now());
  return error_.empty() ? Error() : Error::New(error_);
}

RevocationList::Verdict RevocationList::Check(X509* cert) {
  std::lock_guard lock(mutex_);
  RefreshLocked(std::chrono::system_clock::now());
  if (!error_.empty()) return soft_ ? Verdict::kGood : Verdict::kUnusable;
  for (X509_CRL* crl : crls_) {
    // Serial numbers are unique only within one issuer, so only that issuer's lists are asked. A
    // certificate whose issuer has no list here comes out as kGood.
    if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_issuer_name(cert)) != 0) continue;
    X509_REVOKED* entry = nullptr;
    // 2: an entry that only takes a certificate off hold.
    if (X509_CRL_get0_by_cert(crl, &entry, cert) == 1) return Verdict::kRevoked;
  }
  return Verdict::kGood;
}

RevocationList::Verdict RevocationList::CheckDer(const std::vector<std::uint8_t>& der) {
  // d2i_X509 moves the pointer it is given, so it gets a copy. The parsed certificate is freed
  // below, after Check has returned.
  const unsigned char* p = der.data();
  X509* cert = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) {
    ERR_clear_error();
    return Verdict::kGood;
  }
  Verdict verdict = Check(cert);
  X509_free(cert);
  return verdict;
}

}  // namespace vexlo::server
