#include "common/plist/bulk_copy.h"

#include <gtest/gtest.h>

#include <vector>

namespace vexlo::plist {
namespace {

// Lengths around the copy's steps (32-byte moves, four to a step, the overlapping last move) and
// a packet's, at odd offsets on both sides; the bytes around the destination stay as they were.
TEST(BulkCopy, CopiesExactlyTheBytesAskedFor) {
  const CopyFunction copy = BulkCopy();
  ASSERT_EQ(copy, BulkCopy()) << "picked once";
  copy(nullptr, nullptr, 0);  // an empty packet has no storage at all
  const std::size_t lengths[] = {0, 1, 31, 32, 33, 63, 64, 127, 128, 129, 160, 1400, 1401};
  for (std::size_t n : lengths) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> src(n + 3), dst(n + 8, 0xEE);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 7 + 1);
    copy(dst.data() + 5, src.data() + 3, n);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(dst[i], 0xEE);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(dst[5 + i], src[3 + i]) << i;
    for (std::size_t i = 5 + n; i < dst.size(); ++i) EXPECT_EQ(dst[i], 0xEE);
  }
}

}  // namespace
}  // namespace vexlo::plist
