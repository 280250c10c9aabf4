#include "common/plist/bulk_copy.h"

#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
#define VEXLO_BULK_COPY_AVX2 1
#endif

namespace vexlo::plist {
namespace {

// An empty block may come with null pointers (an empty packet has no storage), which memcpy
// must not be given.
void PlainCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  if (n != 0) std::memcpy(dst, src, n);
}

#ifdef VEXLO_BULK_COPY_AVX2
// Unaligned 32-byte loads and stores, four to a step, then one at a time; the last 32 bytes are
// moved from the end, overlapping what the loop already wrote. Everything stays in registers
// (no vector ever goes to the stack, whose alignment some targets do not promise for them).
__attribute__((target("avx2"))) void Avx2Copy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  if (n < 32) {
    PlainCopy(dst, src, n);
    return;
  }
  const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + n - 32));
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 64));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 96));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), b);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 64), c);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 96), d);
  }
  for (; i + 32 <= n; i += 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + n - 32), last);
}
#endif

CopyFunction Choose() {
#ifdef VEXLO_BULK_COPY_AVX2
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return Avx2Copy;
#endif
  return PlainCopy;
}

}  // namespace

CopyFunction BulkCopy() {
  static const CopyFunction copy = Choose();  // initialised once, under the language's own lock
  return copy;
}

}  // namespace vexlo::plist
