// The frame reader of the receive task: header, bound check, then the body in one buffer.
#include "common/protocols/simpletunnelext/frame_reader.h"

#include "common/log/log.h"
#include "common/protocols/simpletunnelext/message.h"

namespace vexlo::simpletunnelext {

Result<std::shared_ptr<std::vector<std::uint8_t>>> ReadFrame(net::Conn& conn,
                                                             std::chrono::steady_clock::duration read_timeout) {
  std::uint8_t header[kFrameHeaderSize];
  auto first = conn.Read(header, net::Clock::now() + read_timeout);
  if (!first) {
    log::Error("connection read error: ", first.error());
    return first.error();
  }
  // A stream may hand the four length bytes over in pieces (a peer or a middlebox can split
  // TLS records anywhere), so the header is completed with further reads; only a stream that
  // ends inside the header is an invalid length.
  std::size_t have = *first;
  while (have < kFrameHeaderSize) {
    auto more = conn.Read(std::span(header).subspan(have), net::Clock::now() + read_timeout);
    if (!more) {
      if (more.error().Is(net::ErrEOF)) {
        Error e = Error::New("invalid packet length size: " + std::to_string(have));
        log::Error(e.Message());
        return e;
      }
      log::Error("connection read error: ", more.error());
      return more.error();
    }
    have += *more;
  }

  std::uint32_t body_length = BodyLength(header);
  if (body_length > kMaxBodyLength) {
    Error e = Error::New("excessive size packet: " + std::to_string(body_length));
    log::Error(e.Message());
    return e;
  }

  auto body = std::make_shared<std::vector<std::uint8_t>>(body_length);
  auto got = conn.Read(*body, net::Clock::now() + read_timeout);
  if (!got) {
    log::Error("connection read error: ", got.error());
    return got.error();
  }
  std::size_t filled = *got;
  while (filled < body_length) {
    auto more = conn.Read(std::span(*body).subspan(filled), net::Clock::now() + read_timeout);
    if (!more) {
      log::Error("error reading remainder of packet: ", more.error());
      return more.error();
    }
    filled += *more;
  }
  return body;
}

}  // namespace vexlo::simpletunnelext
