// The frame assembler: header, bound check, then the body in one buffer of its exact length.
#include "common/protocols/simpletunnelext/frame_assembler.h"

#include <algorithm>
#include <string>

#include "common/log/log.h"
#include "common/net/conn.h"

namespace vexlo::simpletunnelext {

// Gives the unfilled rest of the header, or of the body once one is started. Commit moves on as
// soon as either is full, so an empty span signals a fault.
std::span<std::uint8_t> FrameAssembler::Space() {
  if (fault_) return {};
  if (body_) return std::span(*body_).subspan(body_have_);
  return std::span(header_).subspan(header_have_);
}

// Call after writing n bytes into Space(). The count is clamped to the current buffer, and any
// excess is dropped, not carried into the next part.
void FrameAssembler::Commit(std::size_t n) {
  if (fault_ || n == 0) return;
  if (body_) {
    body_have_ += std::min(n, body_->size() - body_have_);
    if (body_have_ == body_->size()) Complete();
    return;
  }
  header_have_ += std::min(n, kFrameHeaderSize - header_have_);
  if (header_have_ == kFrameHeaderSize) StartBody();
}

// One input may finish several frames. A result below bytes.size() means a fault stopped the
// copying.
std::size_t FrameAssembler::Feed(std::span<const std::uint8_t> bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    std::span<std::uint8_t> space = Space();
    if (space.empty()) break;
    const std::size_t n = std::min(space.size(), bytes.size() - taken);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(taken), n, space.begin());
    Commit(n);
    taken += n;
  }
  return taken;
}

void FrameAssembler::StartBody() {
  const std::uint32_t length = BodyLength(header_);
  // Checked before the allocation, so a peer's length field cannot demand a larger buffer.
  if (length > kMaxBodyLength) {
    fault_ = Error::New("excessive size packet: " + std::to_string(length));
    return;
  }
  body_ = std::make_shared<std::vector<std::uint8_t>>(length);
  body_have_ = 0;
  // An empty body gets no further Commit to finish it, so it is completed here.
  if (length == 0) Complete();
}

void FrameAssembler::Complete() {
  complete_.push_back(std::move(body_));
  // Space() and Commit() choose the header whenever body_ is null.
  body_.reset();
  body_have_ = 0;
  header_have_ = 0;
}

// Hands out bodies in arrival order. An empty frame is a non-null pointer to an empty vector,
// distinct from nullptr for none.
FrameAssembler::Body FrameAssembler::Take() {
  if (complete_.empty()) return nullptr;
  Body body = std::move(complete_.front());
  complete_.pop_front();
  return body;
}

Error FrameAssembler::ReadFailed(const Error& read_error) const {
  if (InsideBody() && body_have_ > 0) {
    log::Error("error reading remainder of packet: ", read_error);
    return read_error;
  }
  if (HeaderBytes() > 0 && read_error.Is(net::ErrEOF)) {
    // A peer or a middlebox may split the header anywhere; only a stream that ends inside it
    // is an invalid length.
    Error e = Error::New("invalid packet length size: " + std::to_string(HeaderBytes()));
    log::Error(e.Message());
    return e;
  }
  log::Error("connection read error: ", read_error);
  return read_error;
}

}  // namespace vexlo::simpletunnelext
