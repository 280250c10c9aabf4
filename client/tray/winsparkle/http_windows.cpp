// The updater's WinHTTP client.
#include "client/tray/winsparkle/http_windows.h"

#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <vector>

#ifndef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
// Fetches one address with blocking WinHTTP calls and passes the body to the caller in pieces.
// HttpGet parses the url first, so nothing is sent for an address that ParseAddress refuses, then
// opens session, connection and request in that order, checks status and announced length, and
// reads until the body ends. Options are set on the session before the other handles exist, since
// those inherit them. Failures to open, send or read go through Failed, which adds host, port and
// a cause in words.
#define WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 0x00002000
#endif

namespace vexlo::updater {
namespace {

// The unique_ptr does not call this for a null handle, so a failed open needs no special care.
struct InternetCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, InternetCloser>;

// Widening byte by byte is enough because ParseAddress lets only ASCII into host and path.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }  // ASCII only

// WinHTTP's error codes in words.
std::string Cause(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "the server refused the connection or cannot be reached";
    case ERROR_WINHTTP_TIMEOUT:
      return "the server did not answer in time";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server's name cannot be resolved";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      // The code tells the certificate faults apart, since they share this text.
      return "the server's certificate was refused (error " + std::to_string(code) + ")";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "the server redirected to an address that is not allowed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's answer is not valid HTTP";
    default:
      return "network error " + std::to_string(code);
  }
}

Error Failed(const Address& address, const char* step) {
  // Read before anything else, as building the message could change the thread's last error.
  DWORD code = GetLastError();
  return Error::New(std::string(step) + " " + address.Host + ":" + std::to_string(address.Port) + ": " + Cause(code));
}

}  // namespace

RequestSettings SettingsFor(const Address& address) {
  RequestSettings settings;
  settings.OpenFlags = address.Secure ? WINHTTP_FLAG_SECURE : 0;
  settings.SecureProtocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  settings.RedirectPolicy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  settings.SecurityFlags = 0;
  return settings;
}

const Error& Cancelled() {
  // Built on first use and shared from then on, so the returned reference stays valid.
  static const Error cancelled = Error::New("cancelled");
  return cancelled;
}

Result<void> HttpGet(const std::string& url, bool allow_plain_http, std::uint64_t max_length, const BodySink& sink) {
  auto address = ParseAddress(url, allow_plain_http);
  if (!address) return address.error();
  RequestSettings settings = SettingsFor(*address);

  Handle session(WinHttpOpen(L"VexloVPNUpdater/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return Failed(*address, "cannot start a request to");
  // Resolve, connect, send and receive, in milliseconds. The limits hold for each operation, so a
  // long download may take more than 30 seconds in all.
  WinHttpSetTimeouts(session.get(), 15000, 15000, 30000, 30000);
  if (address->Secure) {
    DWORD protocols = settings.SecureProtocols;
    // Systems without TLS 1.3 in WinHTTP refuse the flag; TLS 1.2 alone is the floor then.
    if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
    }
  }
  DWORD redirects = settings.RedirectPolicy;
  WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof(redirects));

  // The handles close in reverse order of creation: request, connection, session.
  Handle connection(WinHttpConnect(session.get(), Wide(address->Host).c_str(), address->Port, 0));
  if (!connection) return Failed(*address, "cannot connect to");
  Handle request(WinHttpOpenRequest(connection.get(), L"GET", Wide(address->Path).c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, settings.OpenFlags));
  if (!request) return Failed(*address, "cannot connect to");
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    return Failed(*address, "cannot reach");
  }
  DWORD status = 0, size = sizeof(status);
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return Failed(*address, "no answer from");
  }
  // WinHTTP follows permitted redirects by itself, so the status is that of the last answer, while
  // the message names the url first asked for.
  if (status != 200) return Error::New("the server answered HTTP " + std::to_string(status) + " for " + url);
  std::uint64_t total = 0;
  wchar_t length_text[32] = {};
  // The status query wrote to size, so it is set again, in bytes. The length is read as text
  // because WINHTTP_QUERY_FLAG_NUMBER would give only 32 bits.
  size = sizeof(length_text);
  if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, length_text,
                          &size, WINHTTP_NO_HEADER_INDEX)) {
    total = wcstoull(length_text, nullptr, 10);
  }
  if (total > max_length) return Error::New("the server's answer is too large (" + std::to_string(total) + " bytes)");

  std::vector<std::uint8_t> buffer(64 * 1024);
  std::uint64_t received = 0;
  for (;;) {
    DWORD read = 0;
    if (!WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
      return Failed(*address, "the transfer broke off from");
    }
    if (read == 0) break;
    received += read;
    // Checked again because the announced length may be missing or wrong, and before the sink is
    // called, so the sink never gets more than max_length bytes. With a limit of 100 and pieces of
    // 64, the second makes 128 and is held back.
    if (received > max_length) return Error::New("the server's answer is larger than expected");
    // The next read overwrites the buffer, so the sink has to copy what it wants to keep.
    if (!sink(std::span<const std::uint8_t>(buffer.data(), read), total)) return Cancelled();
  }
  // A body cut short can end cleanly; the caller compares what arrived with what it expects.
  return {};
}

}  // namespace vexlo::updater
