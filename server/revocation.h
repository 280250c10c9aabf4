// The certificate revocation lists the server checks client certificates against: one PEM
// file of one or more CRLs, each signed by one of the trusted CAs, read again whenever the file
// changes (another file renamed over it, or its size or times), like the users file.
//
// The lists are unusable while the file cannot be read or parsed, holds no CRL, holds one that
// no trusted CA signed, or holds one past its next update. That is logged once at error level
// per new cause, and then (unless soft) every certificate counts as revoked: better no client
// than one whose revocation the server cannot see. Thread-safe.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::server {

class RevocationList {
 public:
  enum class Verdict {
    kGood,      // no list names it (or no list is usable and the check is soft)
    kRevoked,   // the list of its issuer names it
    kUnusable,  // no usable list, and the check is not soft
  };

  // cas: the PEM file of the trusted CAs (read now; a CRL must be signed by one of them).
  // path: the CRL file, first read now. Errors: the CA file cannot be read. A CRL file that
  // cannot be used is not an error here: it is logged and Check answers kUnusable (or kGood
  // when soft) until it can be.
  static Result<std::shared_ptr<RevocationList>> Open(std::string path, const std::string& cas, bool soft);
  ~RevocationList();
  RevocationList(const RevocationList&) = delete;
  RevocationList& operator=(const RevocationList&) = delete;

  // Whether cert may be trusted, by the lists as the file holds them now.
  Verdict Check(X509* cert);
  // The same for a certificate in DER (as a session keeps it); kGood for bytes that are not one.
  Verdict CheckDer(const std::vector<std::uint8_t>& der);
  // Reads the file again when it changed, and looks at the next updates. The number that
  // goes up whenever what Check answers may have changed.
  std::uint64_t Refresh();
  // Reads the file again now, changed or not. The error that makes the lists unusable, if any.
  Error Reload();

 private:
  RevocationList(std::string path, bool soft);
  // With mutex_ held.
  void RefreshLocked(std::chrono::system_clock::time_point now);
  // Makes the lists unusable for error (logged when it is new). keep_file: what was read stays,
  // and is not read again until the file changes.
  void Fail(std::string error, bool keep_file = false);
  void ClearLists();

  const std::string path_;
  const bool soft_;
  std::vector<X509*> cas_;  // owned

  std::mutex mutex_;  // guards the fields below
  std::string stamp_;  // identity, size and times of the file last read
  std::vector<X509_CRL*> crls_;  // owned; empty while unusable
  std::string error_;            // why the lists are unusable; empty when they are not
  std::uint64_t generation_ = 0;
};

}  // namespace vexlo::server
