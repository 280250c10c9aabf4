// Command-line helper for the interoperability checks:
//   plist_interop_tool decode <in> <out>   writes the canonical dump of <in> (and its format)
//   plist_interop_tool encode <out>        writes the shared test value as a binary property list
//   plist_interop_tool dump <out>          writes the canonical dump of the shared test value
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common/plist/interop_value.h"
#include "common/plist/plist.h"
#include "common/plist/plist_dump.h"

namespace {

bool WriteFile(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

bool WriteText(const std::string& path, const std::string& text) { return WriteFile(path, text.data(), text.size()); }

int Usage() {
  std::cerr << "usage: plist_interop_tool decode <in> <out> | encode <out> | dump <out>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vexlo::plist;
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  if (command == "decode" && argc == 4) {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << argv[2] << "\n";
      return 1;
    }
    std::vector<std::uint8_t> body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto decoded = Decode(body);
    if (!decoded) {
      std::cerr << decoded.error().Message() << "\n";
      return 1;
    }
    std::cout << "format " << static_cast<int>(decoded->format) << "\n";
    return WriteText(argv[3], Dump(decoded->root)) ? 0 : 1;
  }
  if (command == "encode" && argc == 3) {
    std::vector<std::uint8_t> body;
    EncodeBinary(InteropValue(), body);
    return WriteFile(argv[2], body.data(), body.size()) ? 0 : 1;
  }
  if (command == "dump" && argc == 3) return WriteText(argv[2], Dump(InteropValue())) ? 0 : 1;
  return Usage();
}
