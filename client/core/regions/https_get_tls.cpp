// One HTTPS GET over TlsConn: the request, then the response through HttpResponseReader.
#include "client/core/regions/https_get_tls.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "client/core/regions/regions.h"
#include "common/net/http_response.h"
#include "common/net/tls_conn.h"
#include "common/sync/stop.h"

namespace vexlo::regions {
namespace {

// A field value that can be sent as it is: no controls, so no line break.
bool IsFieldText(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as controls; the cast
    // lets UTF-8 text pass.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Get runs the request on the caller's thread while Cancel may come from another. stop_ ends the
// dialling phase, and closing conn_ ends the exchange after it. stop_ is never reset, so once
// cancelled, the object refuses later requests too. conn_ has room for one connection, so requests
// must not overlap.
class TlsHttpsGetter final : public HttpsGetter {
 public:
  TlsHttpsGetter(SslContextMaker new_context, HttpsGetLimits limits)
      : new_context_(std::move(new_context)), limits_(limits) {}

  Result<HttpResponse> Get(const std::string& url, const std::string& user_agent) override {
    HttpsTarget target;
    if (!ParseHttpsURL(url, target)) return Error::New("invalid server list address: " + url);
    if (!IsFieldText(user_agent)) return Error::New("invalid User-Agent");
    net::Deadline deadline = net::Clock::now() + limits_.TotalTimeout;
    // Dialling has its own limit but never outlasts the whole request: with 5 s in total and 10 s
    // for the dial, it gets 5 s.
    net::Deadline dial_deadline = std::min(deadline, net::Clock::now() + limits_.DialTimeout);
    auto ctx = new_context_();
    if (!ctx) return ctx.error();
    auto dialled = net::TlsConn::Dial(target.Host, target.Port, ctx->get(), dial_deadline, stop_.Token());
    if (!dialled) return Cancelled() ? Error::New("request cancelled") : dialled.error();
    std::shared_ptr<net::TlsConn> conn = *dialled;
    {
      std::lock_guard lock(mutex_);
      // Checked under the lock Cancel takes: either Cancel ran first and is noticed here, or it
      // runs later and finds conn_ to close. Without this check, a Cancel between the dial and the
      // assignment would be lost.
      if (stop_.StopRequested()) return Error::New("request cancelled");
      conn_ = conn;
    }
    auto response = Exchange(*conn, target, user_agent, deadline);
    conn->Close();
    {
      std::lock_guard lock(mutex_);
      conn_.reset();
    }
    // A Cancel during the exchange surfaces as a read or write error, which is replaced here. A
    // response that was already complete is still returned.
    if (!response && Cancelled()) return Error::New("request cancelled");
    return response;
  }

  void Cancel() override {
    std::shared_ptr<net::TlsConn> conn;
    {
      std::lock_guard lock(mutex_);
      stop_.RequestStop();  // ends a dial in progress
      conn = conn_;
    }
    if (conn) conn->Close();  // wakes a pending read or write at once
  }

 private:
  bool Cancelled() const { return stop_.StopRequested(); }

  Result<HttpResponse> Exchange(net::TlsConn& conn, const HttpsTarget& target, const std::string& user_agent,
                                net::Deadline deadline) {
    // No Accept-Encoding: the body comes as it is stored, with no coding to undo.
    std::string request = "GET " + target.Path + " HTTP/1.1\r\nHost: " + target.Authority +
                          "\r\nUser-Agent: " + user_agent + "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    auto written = conn.Write({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}, deadline);
    if (!written) return written.error();
    net::HttpResponseReader reader(limits_.MaxBody);
    std::array<std::uint8_t, 16 * 1024> buffer;
    while (!reader.Done()) {
      auto read = conn.Read(buffer, deadline);
      // The end of the stream is not an error in itself; Finish decides whether what has arrived
      // can stand as the response.
      if (!read && read.error().Is(net::ErrEOF)) {
        if (auto finished = reader.Finish(); !finished) return finished.error();
        break;
      }
      if (!read) return read.error();
      // Only the first *read bytes are fresh; the rest of the buffer may hold data from an earlier
      // pass.
      auto fed = reader.Feed({reinterpret_cast<const char*>(buffer.data()), *read});
      if (!fed) return fed.error();
    }
    return HttpResponse{reader.Status(), reader.Body()};
  }

  const SslContextMaker new_context_;
  const HttpsGetLimits limits_;
  sync::StopSource stop_;
  std::mutex mutex_;                      // guards conn_ against Cancel
  std::shared_ptr<net::TlsConn> conn_;  // the connection of the request in flight
};

}  // namespace

// No context is made here: new_context is kept and called once for each Get that passes its
// argument checks.
std::unique_ptr<HttpsGetter> NewTlsHttpsGetter(SslContextMaker new_context, HttpsGetLimits limits) {
  return std::make_unique<TlsHttpsGetter>(std::move(new_context), limits);
}

}  // namespace vexlo::regions
