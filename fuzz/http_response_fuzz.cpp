// Fuzzes the HTTP response reader: whatever arrives, the body keeps its limit, and the outcome
// does not depend on how the stream is cut into reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/net/http_response.h"

namespace {

constexpr std::size_t kMaxBody = 4096;

struct Outcome {
  bool ok = false;
  bool done = false;
  int status = 0;
  std::string body;
  std::string error;
};

Outcome Read(std::string_view input, std::size_t piece) {
  vexlo::net::HttpResponseReader reader(kMaxBody);
  Outcome out;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    if (auto fed = reader.Feed(input.substr(at, piece)); !fed) {
      out.error = fed.error().Message();
      return out;
    }
  }
  out.done = reader.Done();
  auto finished = reader.Finish();
  out.ok = finished.ok();
  if (!finished) out.error = finished.error().Message();
  out.status = reader.Status();
  out.body = reader.Body();
  if (reader.Body().size() > kMaxBody) std::abort();
  if (out.ok && (reader.Status() < 200 || reader.Status() > 599 || !reader.Done())) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the reads the rest is fed in.
  std::size_t piece = data[0] % 16 + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  Outcome whole = Read(input, input.size() + 1);
  Outcome cut = Read(input, piece);
  if (whole.ok != cut.ok || whole.done != cut.done || whole.status != cut.status || whole.body != cut.body ||
      whole.error != cut.error) {
    std::abort();
  }
  if (!whole.ok && whole.error.rfind("http: ", 0) != 0) std::abort();
  return 0;
}
