// Fuzzes the decoder of RADIUS answers: any octets, checked against one fixed request and
// secret. An answer it takes is one of the three answer codes, and its length field is within
// the octets it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "server/radius_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexlo::server::radius;
  AccessRequest request;
  request.id = size > 1 ? data[1] : 0;  // lets inputs reach past the id check
  request.user = "alice";
  request.password = "secret";
  request.nas_identifier = "vexlo-server";
  request.calling_station = "198.18.0.2";
  std::span<const std::uint8_t> packet(data, size);
  auto answer = DecodeAnswer(packet, request, "fuzz-secret");
  if (!answer) return 0;
  if (answer->code != kAccessAccept && answer->code != kAccessReject && answer->code != kAccessChallenge) std::abort();
  if (size < 20 || ((std::size_t{data[2]} << 8) | data[3]) > size) std::abort();
  return 0;
}
