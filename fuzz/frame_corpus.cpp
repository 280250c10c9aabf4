// Writes the seed corpus of the frame fuzz target (fuzz/corpus/frame) with the project's own
// frame encoder: one file per seed, each the fuzz target's input format, a splitting byte (below
// 64, the stream is handed over in pieces of 1 + byte) followed by the frame bytes.
//
//   cmake --build --preset linux --target frame_corpus
//   build/linux/fuzz/frame_corpus fuzz/corpus/frame
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/protocols/simpletunnelext/message.h"

using namespace vexlo;
using namespace vexlo::simpletunnelext;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kWholeWrites = 63;  // 64-byte pieces: most frames arrive in one or two
constexpr std::uint8_t kByteWrites = 0;    // one byte per write: every header is split
constexpr std::uint8_t kMixedPieces = 200;  // pseudo-random sizes, copied in and read in place

Bytes Frame(const TunnelMessage& message) {
  Bytes frame;
  if (Error e = EncodeFrame(message, frame)) {
    std::fprintf(stderr, "frame_corpus: %s\n", e.Message().c_str());
    std::exit(1);
  }
  return frame;
}

TunnelMessage Bare(TunnelCommand command) {
  TunnelMessage m;
  m.Command = command;
  return m;
}

// The open a client sends.
TunnelMessage Open() {
  TunnelMessage m = Bare(TunnelCommandOpen);
  m.Username = "alice";
  m.Password = "correct horse battery staple";
  m.TunnelType = TunnelLayerIP;
  m.Version = 1;
  m.Options = 1;
  m.ClientInfo = "os=linux";
  return m;
}

// The server's answer to an open: the tunnel configuration on success, only a code otherwise.
TunnelMessage OpenResult(TunnelOpenResult code) {
  TunnelMessage m = Bare(TunnelCommandOpenResult);
  m.ResultCode = code;
  m.Version = 1;
  if (code != TunnelOpenResultSuccess) return m;
  auto& ipv4 = m.Configuration.IPv4;
  ipv4.Address = "198.18.1.2";
  ipv4.Netmask = "255.255.255.0";
  ipv4.ServerAddress = "198.18.1.1";
  ipv4.Routes = {{"0.0.0.0", "0.0.0.0"}, {"198.18.2.0", "255.255.255.0"}};
  ipv4.ExcludedRoutes = {{"198.18.0.1", "255.255.255.255"}};
  m.Configuration.DNS.Servers = {"198.18.1.53"};
  m.Configuration.DNS.SearchDomains = {"lab.example"};
  m.Configuration.MTU = 1400;
  return m;
}

// Stores the Internet checksum of bytes[from, to) at bytes[at] and bytes[at + 1].
void PutChecksum(Bytes& bytes, std::size_t from, std::size_t to, std::size_t at) {
  std::uint32_t sum = 0;
  for (std::size_t i = from; i < to; i += 2) sum += (bytes[i] << 8) | (i + 1 < to ? bytes[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  bytes[at] = static_cast<std::uint8_t>(~sum >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(~sum);
}

// An IPv4 packet from 198.18.1.2 to 198.18.1.1 carrying payload, with a valid header checksum.
Bytes Ipv4Packet(std::uint8_t protocol, std::initializer_list<std::uint8_t> payload) {
  const std::size_t length = 20 + payload.size();
  Bytes p = {0x45, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0x12, 0x34, 0x40, 0,
             64,   protocol, 0, 0, 198, 18, 1, 2, 198, 18, 1, 1};
  PutChecksum(p, 0, 20, 10);
  p.insert(p.end(), payload);
  return p;
}

// An ICMP echo request (with its checksum) and a small UDP datagram (checksum 0: none).
TunnelMessage Packets() {
  TunnelMessage m = Bare(TunnelCommandPackets);
  Bytes echo = Ipv4Packet(1, {8, 0, 0, 0, 0, 1, 0, 2, 'v', 'e', 'x', 'l', 'o'});
  PutChecksum(echo, 20, echo.size(), 22);
  m.Packets.push_back(MakePacket(std::move(echo)));
  m.Packets.push_back(MakePacket(Ipv4Packet(17, {0xc0, 0x00, 0x00, 0x35, 0, 12, 0, 0, 'd', 'n', 's', '?'})));
  m.Protocols = {2, 2};  // AF_INET for each packet
  m.Options = 1;
  return m;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Seed(std::uint8_t chunking, const Bytes& stream) {
  Bytes seed{chunking};
  seed.insert(seed.end(), stream.begin(), stream.end());
  return seed;
}

// A header announcing a frame of total length total.
Bytes Header(std::uint32_t total) {
  return {static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(total >> 8),
          static_cast<std::uint8_t>(total >> 16), static_cast<std::uint8_t>(total >> 24)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);

  const Bytes open = Frame(Open());
  const Bytes open_result = Frame(OpenResult(TunnelOpenResultSuccess));
  const Bytes packets = Frame(Packets());
  const Bytes ping = Frame(Bare(TunnelCommandPing));
  const Bytes close = Frame(Bare(TunnelCommandClose));
  const Bytes bplist_start(open.begin() + kFrameHeaderSize, open.begin() + kFrameHeaderSize + 16);

  const std::pair<const char*, Bytes> seeds[] = {
      {"open", Seed(kWholeWrites, open)},
      {"open_result", Seed(kWholeWrites, open_result)},
      {"open_result_refused", Seed(kWholeWrites, Frame(OpenResult(static_cast<TunnelOpenResult>(1))))},
      {"packets", Seed(kWholeWrites, packets)},
      {"ping", Seed(kWholeWrites, ping)},
      {"close", Seed(kWholeWrites, close)},
      // A whole session from the client's side, one byte per write.
      {"session_split", Seed(kByteWrites, Join({open_result, packets, ping, packets, close}))},
      // The same in pieces of pseudo-random sizes, alternately copied in and read in place.
      {"session_mixed", Seed(kMixedPieces, Join({open_result, packets, ping, packets, close}))},
      // Pieces of 3 bytes: the header of the second frame straddles two writes.
      {"packets_split", Seed(2, Join({ping, packets}))},
      // The stream ends inside a header, then inside a body.
      {"partial_header", Seed(kWholeWrites, Join({ping, Bytes(open.begin(), open.begin() + 2)}))},
      {"partial_body", Seed(kWholeWrites, Bytes(open.begin(), open.begin() + open.size() / 2))},
      // A length one byte past the largest body, and a length below the header's own size.
      {"oversize", Seed(kWholeWrites, Join({Header(kFrameHeaderSize + kMaxBodyLength + 1), bplist_start}))},
      {"undersize", Seed(kWholeWrites, Join({Header(2), bplist_start}))},
  };
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
      std::fprintf(stderr, "frame_corpus: cannot write %s\n", (dir / name).c_str());
      return 1;
    }
  }
  return 0;
}
