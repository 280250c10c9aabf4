// The HTTP/1.1 response reader: status line, header fields, and the three ways a body is framed.
#include "common/net/http_response.h"

#include <algorithm>
#include <limits>

namespace vexlo::net {
namespace {

// A chunk-size line with its extensions; they are skipped, so a long one is only noise.
constexpr std::size_t kMaxChunkLine = 4096;

// Blanks and colons are not among these characters, so a field written as "Name : x" is refused as
// malformed.
bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Field values and reason phrases: visible characters, blanks and obs-text; no controls.
bool IsFieldText(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative, compare below
    // 0x20 and be taken for controls.
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds ASCII letters by hand, so the result does not depend on the locale.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Calls each(element) for every element of a comma-separated field value, trimmed; empty
// elements are skipped, as the list syntax allows.
template <typename Each>
void ForEachListElement(std::string_view value, Each each) {
  while (true) {
    std::size_t comma = value.find(',');
    // Without a comma the count is npos and substr takes the rest. "a,,b" calls each for a and b,
    // and an empty value makes no call.
    std::string_view element = TrimBlanks(value.substr(0, comma));
    if (!element.empty()) each(element);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

std::string TooLarge(std::size_t limit) {
  return "http: response body larger than " + std::to_string(limit) + " bytes";
}

}  // namespace

// Returns the first match when a field is repeated. The view points into headers_, so it must not
// outlive a change to them. A missing field and one with an empty value both give an empty view.
std::string_view HttpResponseReader::Header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (EqualsNoCase(key, name)) return value;
  }
  return {};
}

// Makes the failure permanent: once in kFailed, Feed and Finish keep returning this same error.
Error HttpResponseReader::Fail(std::string message) {
  state_ = State::kFailed;
  error_ = Error::New(std::move(message));
  return error_;
}

// Each Step removes what it used from the front of bytes, so one call may pass through several
// states and a message may be split anywhere between calls. Bytes that follow a complete response
// are ignored.
Result<void> HttpResponseReader::Feed(std::string_view bytes) {
  if (state_ == State::kFailed) return error_;
  while (!bytes.empty() && state_ != State::kDone) {
    if (auto step = Step(bytes); !step) return step;
  }
  return {};
}

Result<void> HttpResponseReader::Finish() {
  switch (state_) {
    case State::kFailed:
      return error_;
    case State::kDone:
      return {};
    // With neither a length nor chunks, the end of the stream is what completes the body; in the
    // other unfinished states it means the response was cut short.
    case State::kBodyToEnd:
      state_ = State::kDone;
      return {};
    case State::kStatusLine:
      // After an interim response status_ is no longer 0, so an end at that point is reported as
      // one in the status line.
      return Fail(status_ == 0 && line_.empty() ? "http: unexpected EOF before the response"
                                                : "http: unexpected EOF in the status line");
    case State::kHeaders:
      return Fail("http: unexpected EOF in the header fields");
    case State::kTrailers:
      return Fail("http: unexpected EOF in the trailer fields");
    default:
      return Fail("http: unexpected EOF in the body");
  }
}

// Collects a line in line_ across calls. False means the line feed has not come yet and the part
// so far is kept; true means line_ holds the line without its ending, and the caller must clear it
// before the next one.
Result<bool> HttpResponseReader::TakeLine(std::string_view& bytes, std::size_t max_line, std::string_view too_long) {
  std::size_t end = bytes.find('\n');
  std::size_t take = end == std::string_view::npos ? bytes.size() : end;
  // A line may end in CR LF or a bare LF; the CR is not counted against the limit.
  if (line_.size() + take > max_line + 1) return Fail(std::string(too_long));
  line_.append(bytes.substr(0, take));
  bytes.remove_prefix(end == std::string_view::npos ? take : take + 1);
  if (end == std::string_view::npos) return false;
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  // The check above leaves room for a CR that may turn out to be an ordinary character. With a
  // limit of 0, "\r\n" shrinks to nothing and passes, while "x\n" passes above and fails here.
  if (line_.size() > max_line) return Fail(std::string(too_long));
  // The explicit length 2 is needed because a NUL would otherwise end the literal. One CR before
  // the line feed is already gone, so one found here is stray.
  if (line_.find_first_of(std::string_view("\r\0", 2)) != std::string::npos) {
    return Fail("http: stray CR or NUL in a line");
  }
  return true;
}

Result<void> HttpResponseReader::Step(std::string_view& bytes) {
  switch (state_) {
    case State::kStatusLine:
    case State::kHeaders:
    case State::kTrailers: {
      // The budget is fixed while a line comes in, so how the bytes are split cannot matter.
      const std::string too_large = "http: header fields larger than " + std::to_string(kMaxHttpHeadBytes) + " bytes";
      // The subtraction cannot wrap, since going over the limit fails below. head_bytes_ is not
      // reset between heads, so interim responses, the final head and the trailers share one
      // budget.
      auto line = TakeLine(bytes, kMaxHttpHeadBytes - head_bytes_, too_large);
      if (!line) return line.error();
      if (!*line) return {};
      head_bytes_ += line_.size() + 1;
      if (head_bytes_ > kMaxHttpHeadBytes) return Fail(too_large);
      Result<void> done;
      if (state_ == State::kStatusLine) {
        done = StatusLine();
      } else if (state_ == State::kHeaders) {
        done = HeaderLine();
      } else if (line_.empty()) {
        state_ = State::kDone;  // trailer fields are read past, not kept
      }
      // Cleared after the handlers have run, because they parse through views into line_.
      line_.clear();
      return done;
    }
    case State::kBodyLength:
    case State::kChunkData: {
      AppendBody(bytes);
      // A chunk still has its line ending to come, whereas a body of known length is complete with
      // its last byte.
      if (remaining_ == 0) state_ = state_ == State::kChunkData ? State::kChunkEnd : State::kDone;
      return {};
    }
    case State::kBodyToEnd: {
      // Tested before appending, so body_ does not grow past max_body_.
      if (body_.size() + bytes.size() > max_body_) return Fail(TooLarge(max_body_));
      body_.append(bytes);
      bytes = {};
      return {};
    }
    case State::kChunkSize: {
      auto line = TakeLine(bytes, kMaxChunkLine, "http: chunk size line too long");
      if (!line) return line.error();
      if (!*line) return {};
      auto done = ChunkSizeLine();
      line_.clear();
      return done;
    }
    case State::kChunkEnd: {
      // A limit of 0 means that nothing but the line ending may follow the chunk's data.
      auto line = TakeLine(bytes, 0, "http: chunk data not followed by CRLF");
      if (!line) return line.error();
      if (*line) {
        line_.clear();
        state_ = State::kChunkSize;
      }
      return {};
    }
    case State::kDone:
    case State::kFailed:
      break;
  }
  return {};
}

Result<void> HttpResponseReader::StatusLine() {
  // HTTP-version SP status-code [SP reason-phrase]
  std::string_view line = line_;
  // The shortest valid line, "HTTP/1.1 200", has 12 characters. Testing the size first makes the
  // fixed indexes and the substr at 9 valid.
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || !IsDigit(line[5]) || line[6] != '.' ||
      !IsDigit(line[7]) || line[8] != ' ') {
    return Fail("http: malformed status line");
  }
  if (line[5] != '1') return Fail("http: unsupported protocol version " + std::string(line.substr(0, 8)));
  std::string_view code = line.substr(9, 3);
  // Admits codes 100 to 599. For a line of exactly 12 characters substr(12) is an empty view, so a
  // missing reason phrase is accepted.
  if (!std::all_of(code.begin(), code.end(), IsDigit) || code[0] < '1' || code[0] > '5' ||
      (line.size() > 12 && line[12] != ' ') || !IsFieldText(line.substr(12))) {
    return Fail("http: malformed status line");
  }
  status_ = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  // After a 101 the connection would carry another protocol, which this reader cannot parse.
  if (status_ == 101) return Fail("http: unexpected switch of protocols");
  // Drops the fields of an interim response, so they cannot affect how the final body is framed.
  headers_.clear();
  state_ = State::kHeaders;
  return {};
}

Result<void> HttpResponseReader::HeaderLine() {
  if (line_.empty()) return EndOfHead();
  if (line_[0] == ' ' || line_[0] == '\t') return Fail("http: folded header field");
  std::size_t colon = line_.find(':');
  std::string_view line = line_;
  std::string_view name = line.substr(0, colon);
  // Without a colon, name is the whole line and colon + 1 wraps to 0, so this test has to come
  // before the value is cut out.
  if (colon == std::string::npos || name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
    return Fail("http: malformed header field");
  }
  std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (!IsFieldText(value)) return Fail("http: malformed header field");
  // Repeated fields stay separate entries; EndOfHead goes through all of them.
  headers_.emplace_back(name, value);
  return {};
}

Result<void> HttpResponseReader::EndOfHead() {
  if (status_ < 200) {  // an interim response: the final one follows
    state_ = State::kStatusLine;
    return {};
  }
  // These statuses have no body, even when the fields announce a length.
  if (status_ == 204 || status_ == 304) {
    state_ = State::kDone;
    return {};
  }
  bool chunked = false, has_length = false;
  std::uint64_t length = 0;
  for (const auto& [key, value] : headers_) {
    if (EqualsNoCase(key, "Transfer-Encoding")) {
      std::string bad;
      ForEachListElement(value, [&](std::string_view coding) {
        // chunked is declared outside the loop over the fields, so it must be the sole coding
        // across all of them: "gzip, chunked" and "chunked, chunked" both fail.
        if (chunked || !EqualsNoCase(coding, "chunked")) bad = coding;
        chunked = true;
      });
      if (!bad.empty() || !chunked) return Fail("http: unsupported Transfer-Encoding \"" + value + "\"");
    } else if (EqualsNoCase(key, "Content-Length")) {
      bool valid = true, elements = false;
      ForEachListElement(value, [&](std::string_view digits) {
        elements = true;
        std::uint64_t n = 0;
        bool overflow = false;
        for (char c : digits) {
          if (!IsDigit(c)) {
            valid = false;
            return;
          }
          // Up to this bound n * 10 + 9 still fits in 64 bits. After an overflow the loop goes on,
          // so a later non-digit still makes the value invalid.
          if (n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) overflow = true;
          n = overflow ? n : n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        // Clamping lets a length too big for 64 bits meet the body limit below rather than be
        // reported as malformed.
        if (overflow) n = std::numeric_limits<std::uint64_t>::max();
        // Repeated lengths must agree, within one field or across several: "5, 5" is accepted and
        // "5, 6" is not.
        if (has_length && n != length) valid = false;
        has_length = true;
        length = n;
      });
      if (!valid || !elements) return Fail("http: invalid Content-Length \"" + value + "\"");
    }
  }
  // The two could disagree about where the body ends, so neither is preferred.
  if (chunked && has_length) return Fail("http: both Transfer-Encoding and Content-Length");
  if (chunked) {
    state_ = State::kChunkSize;
  } else if (has_length) {
    // Must come before reserve, or a huge announced length would be allocated before any of the
    // body has arrived.
    if (length > max_body_) return Fail(TooLarge(max_body_));
    remaining_ = length;
    body_.reserve(static_cast<std::size_t>(length));
    // Length 0 finishes at once because Feed takes no step without further bytes, and none need
    // follow.
    state_ = length == 0 ? State::kDone : State::kBodyLength;
  } else {
    state_ = State::kBodyToEnd;
  }
  return {};
}

Result<void> HttpResponseReader::ChunkSizeLine() {
  // chunk-size [ BWS ";" chunk-ext ]; the extensions are skipped
  std::string_view line = line_;
  std::uint64_t size = 0;
  std::size_t digits = 0;
  for (; digits < line.size(); ++digits) {
    char c = line[digits];
    int value = IsDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (value < 0) break;
    // At or below this bound, size * 16 + 15 still fits in 64 bits. For "1aF" size runs 1, 26,
    // 431.
    if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) return Fail(TooLarge(max_body_));
    size = size * 16 + static_cast<std::uint64_t>(value);
  }
  std::string_view rest = TrimBlanks(line.substr(digits));
  // Blanks may stand before the semicolon, so "1a ;x" is accepted, but "1a b" and a line without
  // digits are not.
  if (digits == 0 || (!rest.empty() && rest[0] != ';') || !IsFieldText(rest)) return Fail("http: invalid chunk size");
  // Subtracting from the limit avoids the overflow that size + body_.size() could have; body_ is
  // at most max_body_, so the difference does not wrap.
  if (size > max_body_ - body_.size()) return Fail(TooLarge(max_body_));
  remaining_ = size;
  // A chunk of size 0 is the last one; what follows are trailer fields up to an empty line.
  state_ = size == 0 ? State::kTrailers : State::kChunkData;
  return {};
}

void HttpResponseReader::AppendBody(std::string_view& bytes) {
  // The minimum is taken in 64 bits, since remaining_ may exceed size_t on 32-bit targets; the
  // result is at most bytes.size(), so the cast loses nothing.
  std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
  body_.append(bytes.substr(0, take));
  bytes.remove_prefix(take);
  remaining_ -= take;
}

}  // namespace vexlo::net
