// HttpResponseReader: decodes one HTTP/1.1 response to a GET from a stream's bytes as they come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::net {

// The most bytes the status lines and header fields of one response (interim responses and
// trailers included) may take.
inline constexpr std::size_t kMaxHttpHeadBytes = 32 * 1024;

// Reads the response to a GET request (not HEAD, not CONNECT) sent with "Connection: close".
// Feed it the bytes of the stream in any pieces, then Finish when the stream ends. The body
// is framed by Transfer-Encoding: chunked, by Content-Length, or by the end of the stream;
// interim 1xx responses are skipped. No body codings are undone: the request must not offer
// any. Anything malformed, a head larger than kMaxHttpHeadBytes or a body larger than
// max_body is an error, after which the reader takes nothing more. Not thread-safe.
class HttpResponseReader {
 public:
  explicit HttpResponseReader(std::size_t max_body) : max_body_(max_body) {}

  // Takes the next bytes of the stream. Bytes after the end of the response are ignored.
  // Errors start with "http: ".
  Result<void> Feed(std::string_view bytes);
  // The stream has ended: completes a body that runs to the end of the stream. A response
  // cut short anywhere else is "http: unexpected EOF ...".
  Result<void> Finish();

  // True once the whole response has been read.
  bool Done() const { return state_ == State::kDone; }
  // The final status code (200...599), once the status line was read; 0 before.
  int Status() const { return status_; }
  // The final response's header fields in order, names as sent, values without the
  // surrounding blanks; trailer fields are not kept.
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }
  // The value of the first field called name (compared without case), or empty.
  std::string_view Header(std::string_view name) const;
  // The body read so far; the whole body once Done().
  const std::string& Body() const { return body_; }

 private:
  enum class State { kStatusLine, kHeaders, kBodyLength, kBodyToEnd, kChunkSize, kChunkData, kChunkEnd, kTrailers,
                     kDone, kFailed };

  Result<void> Step(std::string_view& bytes);
  // Moves bytes into line_ up to the end of a line. True when a whole line is in line_
  // (without its CR LF); false when bytes ran out first; the error too_long once the line is
  // longer than max_line.
  Result<bool> TakeLine(std::string_view& bytes, std::size_t max_line, std::string_view too_long);
  Result<void> StatusLine();
  Result<void> HeaderLine();
  Result<void> EndOfHead();
  Result<void> ChunkSizeLine();
  // Moves up to remaining_ bytes into the body.
  void AppendBody(std::string_view& bytes);
  Error Fail(std::string message);  // enters kFailed

  const std::size_t max_body_;
  State state_ = State::kStatusLine;
  std::size_t head_bytes_ = 0;  // the whole lines of the head and trailers so far, each with one byte for its end
  std::string line_;            // the line being collected
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::uint64_t remaining_ = 0;  // of the Content-Length body or of the current chunk
  std::string body_;
  Error error_;  // once kFailed, returned by every later call
};

}  // namespace vexlo::net
