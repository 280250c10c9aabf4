// HTTP GET with WinHTTP for the updater: https with the system's certificate checks, plain
// http only where the caller allows it (the test build). Windows only.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "client/tray/winsparkle/address.h"
#include "common/errors/error.h"

namespace vexlo::updater {

// The settings a request is made with; the same for every request to the address.
struct RequestSettings {
  unsigned long OpenFlags = 0;         // WinHttpOpenRequest flags (WINHTTP_FLAG_SECURE for https)
  unsigned long SecureProtocols = 0;   // WINHTTP_OPTION_SECURE_PROTOCOLS
  unsigned long RedirectPolicy = 0;    // WINHTTP_OPTION_REDIRECT_POLICY
  unsigned long SecurityFlags = 0;     // WINHTTP_OPTION_SECURITY_FLAGS set on the request: none,
                                       // so no certificate error is ever ignored
};
RequestSettings SettingsFor(const Address& address);

// Receives the body piece by piece with the total length the server announced (0 when it
// announced none); false stops the transfer, which then fails with Cancelled().
using BodySink = std::function<bool(std::span<const std::uint8_t> piece, std::uint64_t total)>;

// Fetches url. Fails with a message that names the cause: the address refused, the server not
// reached, the certificate refused, an HTTP status other than 200, a body over max_length.
// Every step is bounded by WinHTTP's timeouts (connect 15 s, each send and receive 30 s).
Result<void> HttpGet(const std::string& url, bool allow_plain_http, std::uint64_t max_length, const BodySink& sink);

// The error of a transfer that the sink stopped.
const Error& Cancelled();

}  // namespace vexlo::updater
