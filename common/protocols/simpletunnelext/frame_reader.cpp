// The frame reader: one frame read straight into the frame assembler.
#include "common/protocols/simpletunnelext/frame_reader.h"

#include "common/log/log.h"
#include "common/protocols/simpletunnelext/frame_assembler.h"

namespace vexlo::simpletunnelext {

Result<std::shared_ptr<std::vector<std::uint8_t>>> ReadFrame(net::Conn& conn,
                                                             std::chrono::steady_clock::duration read_timeout) {
  FrameAssembler frames;
  for (;;) {
    // A frame is complete once its last byte is committed, so it is taken before another read
    // could block waiting for bytes that belong to the next one.
    if (auto body = frames.Take()) return body;
    // Tested before the read because Space() is empty only once a fault is set.
    if (const Error& fault = frames.Fault()) {
      log::Error(fault.Message());
      return fault;
    }
    auto got = conn.Read(frames.Space(), net::Clock::now() + read_timeout);
    if (!got) return frames.ReadFailed(got.error());
    frames.Commit(*got);
  }
}

}  // namespace vexlo::simpletunnelext
