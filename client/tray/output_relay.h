// The output relay: standard output and error of the process, read from a pipe, as log lines.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

namespace vexlo::tray {

// The longest line that is relayed: 64 KiB.
inline constexpr std::size_t kMaxRelayLine = 64 * 1024;

// Reads up to buffer.size() bytes; returns the count, 0 at the end of the stream, or a
// negative number on an error. Blocks until data arrives.
using ReadFunction = std::function<long(std::span<char> buffer)>;

// Splits the stream into lines (ended by LF; a CR right before the LF is dropped; the last
// line may lack its LF) and hands each to emit. Returns when the stream ends or fails.
//
// A line longer than kMaxRelayLine ends the relaying of lines, but the stream is still read
// to its end and discarded, so that writers to standard output and error never block on a
// full pipe; overlong is called once when that happens. Blocks; runs on the output relay task.
void RelayLines(const ReadFunction& read, const std::function<void(std::string_view line)>& emit,
                const std::function<void()>& overlong);

}  // namespace vexlo::tray
