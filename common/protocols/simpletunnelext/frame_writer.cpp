// The frame writer: frames written in place behind the pending ones, wiped when they held secrets.
#include "common/protocols/simpletunnelext/frame_writer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

#include "common/protocols/simpletunnelext/message_writer.h"

namespace vexlo::simpletunnelext {

FrameWriter::~FrameWriter() { Wipe(); }

Error FrameWriter::Append(const TunnelMessage& message) {
  secret_ = secret_ || !message.Password.empty() || !message.Token.empty();
  const std::size_t at = end_;
  if (buffer_.size() < at + kFrameHeaderSize) buffer_.resize(at + kFrameHeaderSize);
  const std::size_t length = kFrameHeaderSize + WriteMessageOver(message, buffer_, at + kFrameHeaderSize);
  if (length > std::numeric_limits<std::uint32_t>::max()) return Error::New("message too large for a frame");
  for (std::size_t i = 0; i < kFrameHeaderSize; ++i) buffer_[at + i] = static_cast<std::uint8_t>(length >> (8 * i));
  end_ = at + length;
  return {};
}

void FrameWriter::Drained(std::size_t n) {
  start_ += std::min(n, end_ - start_);
  if (start_ != end_) return;
  start_ = end_ = 0;
  Wipe();
}

void FrameWriter::Clear() {
  start_ = end_ = 0;
  Wipe();
}

void FrameWriter::Release() {
  if (!Empty()) return;
  Wipe();
  std::vector<std::uint8_t>().swap(buffer_);
}

void FrameWriter::Wipe() {
  // The frame lies within the buffer's size, which it keeps, so wiping the whole size wipes the
  // frame and whatever earlier frames left past it.
  if (secret_ && !buffer_.empty()) OPENSSL_cleanse(buffer_.data(), buffer_.size());
  secret_ = false;
}

}  // namespace vexlo::simpletunnelext
