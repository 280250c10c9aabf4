// OpenSSL's start, the first OpenSSL call of every program and library of the project.
//
// OpenSSL reads a configuration file on its own (the one OPENSSL_CONF names, or openssl.cnf in
// its built-in folder) the first time a TLS context is made, and such a file may load provider
// modules and change the TLS versions and suites. None of our programs reads one: their
// settings are their own, and on Windows the program runs as administrator, so a file that a
// standard user could plant must never be read. Starting OpenSSL with these calls marks the
// configuration as done before anything could load it.
//
// Header only, so that a library that links libcrypto alone does not pull libssl in.
#pragma once

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace vexlo::cryptoutil {

// For a program that uses TLS. False when OpenSSL cannot start (out of memory).
inline bool InitOpenSsl() { return OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1; }

// For a library that uses libcrypto only (the update library).
inline bool InitOpenSslCrypto() { return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1; }

}  // namespace vexlo::cryptoutil
