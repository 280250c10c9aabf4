// HTTPS GET through WinHTTP, which checks the server certificate against the Windows store.
#include <windows.h>
#include <winhttp.h>

#include <mutex>

#include "client/core/regions/https_get.h"
#include "client/core/regions/regions.h"
#include "common/os/utf16.h"

namespace vexlo::regions {
namespace {

// GetLastError gives the thread's latest code, so call this directly after the failing step,
// before another API call can overwrite it.
Error LastError(const char* step) {
  return Error::New(std::string(step) + " failed with error " + std::to_string(GetLastError()));
}

// The handles are members rather than locals of Get so that Cancel, on another thread, can reach
// and close them.
class WinHttpGetter final : public HttpsGetter {
 public:
  ~WinHttpGetter() override { CloseAll(); }

  Result<HttpResponse> Get(const std::string& url, const std::string& user_agent) override {
    std::wstring wide_url = os::Utf8ToWide(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    // A length of -1 with a null pointer asks WinHttpCrackUrl for a pointer into wide_url instead
    // of a copy. Those parts are not null-terminated, so the strings below are built with their
    // lengths.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS) {
      return Error::New("invalid server list address: " + url);
    }
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The query comes apart from the path: "/list" and "?v=2" are joined to "/list?v=2".
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";
    {
      std::lock_guard lock(mutex_);
      // Checked under the lock that Cancel takes: an earlier Cancel stops the request before a
      // handle exists, a later one finds the handles to close.
      if (cancelled_) return Error::New("request cancelled");
      session_ = WinHttpOpen(os::Utf8ToWide(user_agent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
      if (!session_) return LastError("WinHttpOpen");
      // Milliseconds for name resolution, connect, send and receive; they bound single steps, not
      // the whole request.
      WinHttpSetTimeouts(session_, 10000, 10000, 30000, 30000);
      connection_ = WinHttpConnect(session_, host.c_str(), parts.nPort, 0);
      if (!connection_) return LastError("WinHttpConnect");
      request_ = WinHttpOpenRequest(connection_, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
      if (!request_) return LastError("WinHttpOpenRequest");
    }
    // Closing the handles from Cancel makes these calls fail at once.
    if (!WinHttpSendRequest(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request_, nullptr)) {
      return LastError("sending the request");
    }
    DWORD status = 0;
    DWORD size = sizeof(status);
    // The number flag has the status written as a DWORD instead of text. A 404 is still a
    // response, not an error.
    if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return LastError("WinHttpQueryHeaders");
    }
    HttpResponse response;
    response.Status = static_cast<int>(status);
    char buffer[8192];
    DWORD read = 0;
    while (true) {
      // A successful read of zero bytes ends the body; a failed one drops what was already
      // collected.
      if (!WinHttpReadData(request_, buffer, sizeof(buffer), &read)) return LastError("WinHttpReadData");
      if (read == 0) break;
      response.Body.append(buffer, read);
    }
    return response;
  }

  void Cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    CloseAllLocked();
  }

 private:
  void CloseAll() {
    std::lock_guard lock(mutex_);
    CloseAllLocked();
  }
  // The caller holds mutex_. Handles close child before parent, and nulling them keeps the
  // destructor from closing them again after Cancel.
  void CloseAllLocked() {
    for (HINTERNET* handle : {&request_, &connection_, &session_}) {
      if (*handle) WinHttpCloseHandle(*handle);
      *handle = nullptr;
    }
  }

  std::mutex mutex_;  // guards the handles and cancelled_
  HINTERNET session_ = nullptr;
  HINTERNET connection_ = nullptr;
  HINTERNET request_ = nullptr;
  // Never reset, so a cancelled getter refuses every later Get.
  bool cancelled_ = false;
};

}  // namespace

std::unique_ptr<HttpsGetter> NewHttpsGetter() { return std::make_unique<WinHttpGetter>(); }

}  // namespace vexlo::regions
