// Fuzzes the server's users file reader: a file it accepts knows every user its lines name.
// (No password is checked: a line may ask for two billion PBKDF2 iterations.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/users.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto users = vexlo::server::UserDatabase::Parse(text);
  if (!users) return 0;
  std::size_t named = 0;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() != '#') {
      std::string_view name = line.substr(0, line.find(':'));
      if (!vexlo::server::ValidUserName(name) || !users->Has(name)) std::abort();
      ++named;
    }
    start = end + 1;
  }
  if (users->Size() > named) std::abort();
  return 0;
}
