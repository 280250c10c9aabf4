// The HTTP/1.1 response reader: framing, limits and malformed input, whole and byte by byte.
#include "common/net/http_response.h"

#include <gtest/gtest.h>

#include <string>

namespace vexlo::net {
namespace {

// Holds what one run of the reader left behind, so a whole run and a cut-up run can be compared
// field by field. After a failed Feed only error is set; after a failed Finish the status and the
// body read so far are filled in too.
struct Outcome {
  bool done = false;  // complete before the stream ended
  int status = 0;
  std::string body;
  std::string error;  // empty: none
};

// Feeds input in pieces of piece bytes, then ends the stream unless the response was
// complete already.
Outcome Read(std::string_view input, std::size_t max_body, std::size_t piece) {
  HttpResponseReader reader(max_body);
  Outcome out;
  // piece must not be 0, or the loop would not advance. substr shortens the last piece to what is
  // left. Empty input makes no Feed call at all, so that case tests Finish alone.
  for (std::size_t at = 0; at < input.size(); at += piece) {
    // Stops at the first failed Feed, so done, status and body keep their defaults even where a
    // good status line came first.
    if (auto fed = reader.Feed(input.substr(at, piece)); !fed) {
      out.error = fed.error().Message();
      return out;
    }
  }
  // Has to be read before Finish, which completes a body that runs to the end of the stream. Read
  // afterwards, that case would show true where the table expects false.
  out.done = reader.Done();
  // Finish is called on a complete response as well, so the successful cases also require that it
  // then reports no error.
  if (auto finished = reader.Finish(); !finished) out.error = finished.error().Message();
  out.status = reader.Status();
  out.body = reader.Body();
  return out;
}

TEST(HttpResponseReader, ReadsEachFramingAndRefusesWhatIsMalformed) {
  struct Case {
    const char* name;
    std::string input;
    // Also picks the checks below: any other value means success, with result compared as the
    // exact body.
    int status;          // 0: an error is expected
    std::string result;  // the body, or a part of the error's text
    // For a case that expects an error this is not compared with the outcome. "chunks over the
    // limit" gives it only because the values are positional and max_body comes after it.
    bool done = true;    // complete before the end of the stream
    std::size_t max_body = 64;
  };
  // Ends after the status line, so each case that uses it adds its own fields and the blank line
  // that closes the head.
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Each line has 107 bytes, but the reader's count takes one byte for a line end, so 106. The
  // loop stops at 316 lines, which count as 33496, over the limit of 32768. Without the extra 1024
  // it would stop at 307 lines, or 32542, and the head would still fit.
  std::string many_fields;  // each line well within the limit, all of them over it
  while (many_fields.size() <= kMaxHttpHeadBytes + 1024) many_fields += "X-A: " + std::string(100, 'a') + "\r\n";
  // Sizes in the chunked rows are hexadecimal: 5 and A add 5 and 10 bytes to a body of 15. The row
  // with a NUL gives its length because a string made from the bare literal would end at the NUL.
  // In "chunks over the limit" each chunk fits the limit of 4 alone, but 3 + 2 does not.
  const Case cases[] = {
      // Framings, and what a reader must accept.
      {"content length", ok + "Content-Length: 5\r\n\r\nhello", 200, "hello"},
      {"bytes after the body are ignored", ok + "Content-Length: 5\r\n\r\nhelloHTTP/1.1", 200, "hello"},
      {"empty body", ok + "Content-Length: 0\r\n\r\n", 200, ""},
      {"repeated equal lengths", ok + "Content-Length: 5, 5\r\ncontent-length:5\r\n\r\nhello", 200, "hello"},
      {"chunked, extensions, trailers",
       ok + "Transfer-Encoding: Chunked\r\n\r\n5;name=value\r\nhello\r\nA \r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\nnext",
       200, "hello0123456789"},
      {"body runs to the end of the stream", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nall of it", 200, "all of it", false},
      {"bare LF line ends, no reason", "HTTP/1.1 503\nContent-Length: 4\n\nbusy", 503, "busy"},
      {"interim responses are skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno",
       404, "no"},
      {"no body after 204", "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", 204, ""},
      {"body of exactly the limit", ok + "Content-Length: 4\r\n\r\nfour", 200, "four", true, 4},
      {"chunks of exactly the limit", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n", 200,
       "abcd", true, 4},
      {"leading zeros in a chunk size", ok + "Transfer-Encoding: chunked\r\n\r\n000000000000000000002\r\nab\r\n0\r\n\r\n",
       200, "ab"},

      // Status lines.
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", 0, "malformed status line"},
      {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", 0, "malformed status line"},
      {"status out of range", "HTTP/1.1 600 Odd\r\n\r\n", 0, "malformed status line"},
      {"no space after the status", "HTTP/1.1 200OK\r\n\r\n", 0, "malformed status line"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 0, "malformed status line"},
      {"another major version", "HTTP/2.0 200 OK\r\n\r\n", 0, "unsupported protocol version HTTP/2.0"},
      {"switch of protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", 0, "unexpected switch of protocols"},

      // Header fields.
      {"blank in a field name", ok + "Content Length: 5\r\n\r\nhello", 0, "malformed header field"},
      {"no colon", ok + "Content-Length\r\n\r\n", 0, "malformed header field"},
      {"folded field", ok + "X-A: 1\r\n  2\r\n\r\n", 0, "folded header field"},
      {"control character in a value", ok + "X-A: a\x01z\r\n\r\n", 0, "malformed header field"},
      {"NUL in a line", ok + std::string("X-A: a\0z\r\n\r\n", 11), 0, "stray CR or NUL"},
      {"CR inside a line", ok + "X-A: a\rz\r\n\r\n", 0, "stray CR or NUL"},
      {"long field within the head's limit", ok + "X-A: " + std::string(kMaxHttpHeadBytes / 2, 'a') +
       "\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
      {"one field too long", ok + "X-A: " + std::string(kMaxHttpHeadBytes, 'a') + "\r\n\r\n", 0,
       "header fields larger than 32768 bytes"},
      {"too many fields", ok + many_fields + "\r\n", 0, "header fields larger than 32768 bytes"},

      // Content-Length.
      {"length with a letter", ok + "Content-Length: 12a\r\n\r\n", 0, "invalid Content-Length \"12a\""},
      {"negative length", ok + "Content-Length: -1\r\n\r\n", 0, "invalid Content-Length"},
      {"signed length", ok + "Content-Length: +5\r\n\r\nhello", 0, "invalid Content-Length"},
      {"empty length", ok + "Content-Length: \r\n\r\n", 0, "invalid Content-Length"},
      {"lengths that disagree", ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 0, "invalid Content-Length"},
      {"length over the limit", ok + "Content-Length: 65\r\n\r\n", 0, "larger than 64 bytes"},
      {"length past 64 bits", ok + "Content-Length: 99999999999999999999999\r\n\r\n", 0, "larger than 64 bytes"},

      // Transfer-Encoding and chunks.
      {"other transfer coding", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", 0, "unsupported Transfer-Encoding"},
      {"chunked twice", ok + "Transfer-Encoding: chunked, chunked\r\n\r\n", 0, "unsupported Transfer-Encoding"},
      {"chunked and a length", ok + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 0,
       "both Transfer-Encoding and Content-Length"},
      {"chunk size not hex", ok + "Transfer-Encoding: chunked\r\n\r\nxyz\r\n", 0, "invalid chunk size"},
      {"empty chunk size", ok + "Transfer-Encoding: chunked\r\n\r\n\r\n", 0, "invalid chunk size"},
      {"two chunk sizes", ok + "Transfer-Encoding: chunked\r\n\r\n5 5\r\nhello\r\n", 0, "invalid chunk size"},
      {"chunks over the limit", ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n", 0,
       "larger than 4 bytes", true, 4},
      {"chunk size past 64 bits", ok + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n", 0, "larger than"},
      {"chunk size line too long", ok + "Transfer-Encoding: chunked\r\n\r\n5;" + std::string(5000, 'e') + "\r\n", 0,
       "chunk size line too long"},
      {"chunk without its CRLF", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n", 0,
       "chunk data not followed by CRLF"},
      {"body to the end over the limit", "HTTP/1.0 200 OK\r\n\r\n" + std::string(65, 'b'), 0, "larger than 64 bytes"},

      // The stream ends early.
      {"nothing at all", "", 0, "unexpected EOF before the response"},
      {"in the status line", "HTTP/1.1 20", 0, "unexpected EOF in the status line"},
      {"in the header fields", ok + "Content-Length: 5\r\n", 0, "unexpected EOF in the header fields"},
      {"in a sized body", ok + "Content-Length: 5\r\n\r\nhell", 0, "unexpected EOF in the body"},
      {"in a chunk", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", 0, "unexpected EOF in the body"},
      {"before the last chunk", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 0, "unexpected EOF in the body"},
      {"in the trailers", ok + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Sum: 1\r\n", 0,
       "unexpected EOF in the trailer fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A piece longer than the input hands all of it over in a single Feed.
    Outcome whole = Read(c.input, c.max_body, c.input.size() + 1);
    if (c.status != 0) {
      EXPECT_EQ(whole.error, "");
      EXPECT_EQ(whole.status, c.status);
      EXPECT_EQ(whole.body, c.result);
      EXPECT_EQ(whole.done, c.done);
    } else {
      // Only a part of the text is looked for, so a row can leave out details; the full message is
      // printed on failure.
      EXPECT_NE(whole.error.find(c.result), std::string::npos) << whole.error;
      // rfind from position 0 can match only at the very start, which makes this a prefix test.
      EXPECT_EQ(whole.error.rfind("http: ", 0), 0u) << whole.error;
    }
    // However the stream is cut up, the outcome is the same.
    for (std::size_t piece : {1, 2, 7}) {
      SCOPED_TRACE(piece);
      // Pieces of one byte part each CR from its LF and split every number and name, so the reader
      // has to keep its place between calls.
      Outcome cut = Read(c.input, c.max_body, piece);
      // Here the whole message must match, not just the part given in the table.
      EXPECT_EQ(cut.error, whole.error);
      EXPECT_EQ(cut.status, whole.status);
      // Matters for cut-off streams too: "in a sized body" must leave "hell" behind for every
      // piece size.
      EXPECT_EQ(cut.body, whole.body);
      EXPECT_EQ(cut.done, whole.done);
    }
  }
}

TEST(HttpResponseReader, KeepsTheFinalHeadersAndItsFirstError) {
  HttpResponseReader reader(64);
  // One Feed carries the interim and the final response, so the reader has to start over within a
  // single call.
  ASSERT_TRUE(reader.Feed("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                          "HTTP/1.1 200 OK\r\nX-List:  a, b \r\nx-list: c\r\nContent-Length: 2\r\n\r\nok"));
  EXPECT_TRUE(reader.Done());
  // An empty result means the field is absent: the interim response's fields must not leak into
  // the final ones.
  EXPECT_EQ(reader.Header("X-Interim"), "");
  // Two fields match without case, and the first wins. The blanks around its value are gone while
  // the one after the comma stays.
  EXPECT_EQ(reader.Header("X-LIST"), "a, b");
  // X-List, x-list and Content-Length: repeated names are kept apart, not merged.
  ASSERT_EQ(reader.Headers().size(), 3u);
  EXPECT_EQ(reader.Headers()[1].first, "x-list");

  HttpResponseReader broken(64);
  auto first = broken.Feed("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n");
  ASSERT_FALSE(first);
  // This input would be fine for a new reader, so an error here can only come from the earlier
  // failure.
  auto again = broken.Feed("HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), first.error().Message());
  EXPECT_EQ(broken.Finish().error().Message(), first.error().Message());
}

}  // namespace
}  // namespace vexlo::net
