// Script: reads a structure-aware fuzz target's input front to back as a script of choices.
// Past the end of the input every read answers zero, so any prefix of a script is one too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vexlo::fuzz {

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Done() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // The next n bytes (fewer at the end).
  std::string Bytes(std::size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    std::string s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
  }
  // One of choices, picked by the next byte, or up to max_raw - 1 raw bytes when the byte
  // names none.
  template <std::size_t N>
  std::string Pick(const char* const (&choices)[N], std::size_t max_raw) {
    const std::uint8_t choice = Byte();
    return choice < N ? std::string(choices[choice]) : Bytes(choice % max_raw);
  }
  // One of choices, or a big-endian number of up to eight raw bytes when the byte names none.
  template <std::size_t N>
  std::int64_t Number(const std::int64_t (&choices)[N]) {
    const std::uint8_t choice = Byte();
    if (choice < N) return choices[choice];
    std::uint64_t n = 0;
    for (char c : Bytes(8)) n = (n << 8) | static_cast<std::uint8_t>(c);
    return static_cast<std::int64_t>(n);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace vexlo::fuzz
