/*
 * Checks the control messages as text in and text out, without a socket. Two helpers build sample
 * statuses, which are encoded and decoded to show that nothing is lost, and formatted to pin the
 * layout people see. Tables of broken requests and answers fix the exact error for each, including
 * size, version and number limits. The remaining cases cover durations, the rules for tunnel names
 * and the name derived from a profile's path.
 */
#include "client/cli/control_protocol.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vexlo::cli::control {
namespace {

// A connected tunnel with every field filled except next_attempt, which belongs to reconnecting
// and is covered by Reconnecting().
TunnelStatus FullStatus() {
  TunnelStatus s;
  s.name = "work";
  s.pid = 4242;
  s.state = "Connected";
  s.server = "vpn.example.net:443";
  s.tunnel_interface = "tun0";
  s.tunnel_address = "198.18.0.2/24";
  // One route with a gateway and one without, as the two are printed differently.
  s.routes = {{"0.0.0.0/1", "198.18.0.1", "tun0"}, {"198.19.0.1/32", "", "eth0"}};
  s.bytes_in = 9000000000;  // beyond 32 bits
  s.bytes_out = 1234;
  s.packets_in = 7;
  s.packets_out = 5;
  s.connected_since = 1765800000;
  // 3723 seconds is 3600 + 2 * 60 + 3, shown as "1h02m03s" below.
  s.connected_seconds = 3723;
  // The quotes have to be escaped in the JSON and come back unchanged.
  s.last_error = "the server closed \"the\" tunnel";
  s.leak_protection = "on";
  s.leak_allowed = {"loopback", "tun0"};
  return s;
}

// A tunnel between attempts: no pid, interface, address or connection time, so those fields keep
// their defaults.
TunnelStatus Reconnecting() {
  TunnelStatus s;
  s.name = "work";
  s.state = "reconnecting";
  s.last_error = "connection timed out";
  s.next_attempt = 1798691412;
  return s;
}

TEST(ControlProtocol, MessagesSurviveEncodeAndDecode) {
  for (Command command : {Command::kStatus, Command::kDisconnect}) {
    std::string line = EncodeRequest(Request{kVersion, command});
    EXPECT_EQ(line.back(), '\n');
    auto decoded = DecodeRequest(line);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(decoded->command, command);
  }
  // Pins the exact bytes, with version first; a round trip alone would not notice a renamed or
  // reordered key.
  EXPECT_EQ(EncodeRequest(Request{kVersion, Command::kDisconnect}), "{\"version\":1,\"command\":\"disconnect\"}\n");

  // TunnelStatus{} and std::nullopt stand side by side because a status with nothing in it must
  // not decode as no status.
  const std::vector<Answer> answers = {
      Answer{kVersion, true, "", FullStatus()},
      Answer{kVersion, true, "", Reconnecting()},
      Answer{kVersion, true, "", TunnelStatus{}},
      Answer{kVersion, true, "", std::nullopt},
      Answer{kVersion, false, "unknown command \"x\"", std::nullopt},
  };
  for (const Answer& answer : answers) {
    auto decoded = DecodeAnswer(EncodeAnswer(answer));
    ASSERT_TRUE(decoded) << decoded.error().Message();
    // The defaulted operator== compares field by field, so a field missing from the encoder or the
    // decoder shows up here through FullStatus() or Reconnecting().
    EXPECT_EQ(*decoded, answer);
  }
}

TEST(ControlProtocol, AcceptsWhatAnotherWriterMaySend) {
  // Without the newline, with blanks, with fields this version does not know.
  for (const char* text : {"{\"version\":1,\"command\":\"status\"}", " {\"command\":\"status\", \"version\": 1 }\n",
                           "{\"version\":1,\"command\":\"status\",\"verbose\":true}"}) {
    auto decoded = DecodeRequest(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error().Message();
    EXPECT_EQ(decoded->command, Command::kStatus);
  }
  // "future" is unknown and ignored, and the fields that are absent keep their defaults, so either
  // side may gain fields without a new version.
  auto answer = DecodeAnswer("{\"version\":1,\"ok\":true,\"status\":{\"name\":\"a\",\"future\":[1,2]}}");
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->status->name, "a");
}

// The expected text is the whole message, and the rows also fix which check comes first: a wrong
// version is reported even where the command is good.
TEST(ControlProtocol, RefusesBadRequests) {
  // 1.0 is refused because the version must be written as a whole number. 18446744073709551615 is
  // the largest unsigned 64-bit value; it must be printed in full and not wrap round to -1. The
  // byte \xff can never occur in UTF-8, so that text is not JSON.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "malformed control message: not JSON"},
      {"status", "malformed control message: not JSON"},
      {"{\"version\":1,\"command\":\"status\"", "malformed control message: not JSON"},
      {"[1,\"status\"]", "malformed control message: not a JSON object"},
      {"{\"command\":\"status\"}", "malformed control message: no version"},
      {"{\"version\":\"1\",\"command\":\"status\"}", "malformed control message: version is not a whole number"},
      {"{\"version\":1.0,\"command\":\"status\"}", "malformed control message: version is not a whole number"},
      {"{\"version\":2,\"command\":\"status\"}", "unsupported control protocol version 2 (expected 1)"},
      {"{\"version\":0,\"command\":\"status\"}", "unsupported control protocol version 0 (expected 1)"},
      {"{\"version\":-1,\"command\":\"status\"}", "unsupported control protocol version -1 (expected 1)"},
      {"{\"version\":18446744073709551615,\"command\":\"status\"}",
       "unsupported control protocol version 18446744073709551615 (expected 1)"},
      {"{\"version\":1}", "malformed control message: no command"},
      {"{\"version\":1,\"command\":7}", "malformed control message: command is not a string"},
      {"{\"version\":1,\"command\":\"reboot\"}", "unknown command \"reboot\""},
      {"{\"version\":1,\"command\":\"status\",\"x\":[[[[[[[[[1]]]]]]]]]}", "malformed control message: nested too deeply"},
      {"{\"version\":1,\"command\":\"st\xff\"}", "malformed control message: not JSON"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeRequest(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().Message(), c.error) << c.text;
  }
}

TEST(ControlProtocol, RefusesOversizeMessagesWhateverTheyHold) {
  // A valid request padded to one byte over the limit, and one exactly at it.
  const std::string head = "{\"version\":1,\"command\":\"status\",\"pad\":\"";
  const std::string tail = "\"}";
  // The padding fills what head and tail leave of the limit, which makes the text exactly
  // kMaxMessageSize bytes long; the assertion below confirms the sum.
  std::string at_limit = head + std::string(kMaxMessageSize - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_limit.size(), kMaxMessageSize);
  EXPECT_TRUE(DecodeRequest(at_limit));
  // The same with one more 'x', the smallest size that is refused.
  std::string over = head + std::string(kMaxMessageSize - head.size() - tail.size() + 1, 'x') + tail;
  // over holds a request, yet DecodeAnswer gives the size error too and not one about a missing
  // ok: the size is checked before the content.
  for (auto decoded : {DecodeRequest(over).error(), DecodeAnswer(over).error()}) {
    EXPECT_EQ(decoded.Message(), "control message is larger than 65536 bytes");
  }
}

TEST(ControlProtocol, RefusesBadAnswers) {
  // 9223372036854775808 is one more than a signed 64-bit field can hold and must be refused, not
  // wrapped. A null gateway is an error as well, although an absent one is fine. A refusal has to
  // say why, so "ok":false alone is malformed.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\"version\":2,\"ok\":true}", "unsupported control protocol version 2 (expected 1)"},
      {"{\"version\":1}", "malformed control message: no ok"},
      {"{\"version\":1,\"ok\":\"yes\"}", "malformed control message: ok is not true or false"},
      {"{\"version\":1,\"ok\":false}", "malformed control message: a refusal without an error"},
      {"{\"version\":1,\"ok\":true,\"status\":[]}", "malformed control message: status is not an object"},
      {"{\"version\":1,\"ok\":true,\"status\":{\"bytes_in\":\"12\"}}",
       "malformed control message: bytes_in is not a 64-bit whole number"},
      {"{\"version\":1,\"ok\":true,\"status\":{\"bytes_in\":9223372036854775808}}",
       "malformed control message: bytes_in is not a 64-bit whole number"},
      {"{\"version\":1,\"ok\":true,\"status\":{\"state\":4}}", "malformed control message: state is not a string"},
      {"{\"version\":1,\"ok\":true,\"status\":{\"routes\":{}}}", "malformed control message: routes is not a list"},
      {"{\"version\":1,\"ok\":true,\"status\":{\"routes\":[\"0.0.0.0/1\"]}}",
       "malformed control message: a route is not an object"},
      {"{\"version\":1,\"ok\":true,\"status\":{\"routes\":[{\"gateway\":null}]}}",
       "malformed control message: gateway is not a string"},
      {"{\"version\":1,\"ok\":true,\"status\":{\"leak_allowed\":\"tun0\"}}",
       "malformed control message: leak_allowed is not a list"},
      {"{\"version\":1,\"ok\":true,\"status\":{\"leak_allowed\":[1]}}",
       "malformed control message: an entry of leak_allowed is not a string"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeAnswer(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().Message(), c.error) << c.text;
  }
}

TEST(ControlProtocol, StatusForPeopleAndForScripts) {
  // The second route and the second allowed entry have no label, and "leak protection:" fills the
  // whole label column, so its value starts one column later than the others.
  EXPECT_EQ(FormatStatus(FullStatus()),
            "tunnel:         work (pid 4242)\n"
            "state:          Connected\n"
            "server:         vpn.example.net:443\n"
            "interface:      tun0\n"
            "address:        198.18.0.2/24\n"
            "routes:         0.0.0.0/1 via 198.18.0.1 dev tun0\n"
            "                198.19.0.1/32 dev eth0\n"
            "received:       9000000000 bytes, 7 packets\n"
            "sent:           1234 bytes, 5 packets\n"
            "connected for:  1h02m03s\n"
            "last error:     the server closed \"the\" tunnel\n"
            "leak protection: on\n"
            "allowed:        loopback\n"
            "                tun0\n");
  // A tunnel that has just started: empty texts and the empty route list show as "-", counters as
  // 0, and the rows for the next attempt and for what is allowed are absent.
  TunnelStatus starting;
  starting.name = "home";
  starting.state = "Connecting";
  EXPECT_EQ(FormatStatus(starting),
            "tunnel:         home (pid 0)\n"
            "state:          Connecting\n"
            "server:         -\n"
            "interface:      -\n"
            "address:        -\n"
            "routes:         -\n"
            "received:       0 bytes, 0 packets\n"
            "sent:           0 bytes, 0 packets\n"
            "connected for:  -\n"
            "last error:     -\n"
            "leak protection: -\n");
  // While reconnecting, the time of the next attempt follows the last error.
  const std::string reconnecting = FormatStatus(Reconnecting());
  // The newline in front ties the match to the start of a row.
  EXPECT_NE(reconnecting.find("\nstate:          reconnecting\n"), std::string::npos) << reconnecting;
  // Both rows in one string, so the match also proves that they are neighbours in this order.
  EXPECT_NE(reconnecting.find("\nlast error:     connection timed out\n"
                              "next attempt:   2026-12-31 04:30:12 UTC\n"),
            std::string::npos)
      << reconnecting;
  // Times from another writer: a calendar time within the years 1970 to 9999, else the number.
  const struct {
    std::int64_t next_attempt;
    const char* row;
  } times[] = {{-1, "next attempt:   -1\n"},
               {1, "next attempt:   1970-01-01 00:00:01 UTC\n"},
               {253402300799, "next attempt:   9999-12-31 23:59:59 UTC\n"},
               {253402300800, "next attempt:   253402300800\n"},
               {std::numeric_limits<std::int64_t>::max(), "next attempt:   9223372036854775807\n"}};
  for (const auto& t : times) {
    TunnelStatus odd = Reconnecting();
    odd.next_attempt = t.next_attempt;
    EXPECT_NE(FormatStatus(odd).find(t.row), std::string::npos) << FormatStatus(odd);
  }

  // The --json form is the answer's status object, one line.
  auto answer = DecodeAnswer("{\"version\":1,\"ok\":true,\"status\":" + StatusJson(FullStatus()) + "}");
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer->status, FullStatus());

  // Minutes and seconds get two digits once a larger unit stands before them. Hours are not turned
  // into days: 90061 is 25 * 3600 + 60 + 1, so "25h01m01s". A negative time counts as 0.
  const struct {
    std::int64_t seconds;
    const char* text;
  } durations[] = {{0, "0s"}, {59, "59s"}, {60, "1m00s"}, {3599, "59m59s"}, {3600, "1h00m00s"}, {90061, "25h01m01s"},
                   {-5, "0s"}};
  for (const auto& d : durations) EXPECT_EQ(FormatDuration(d.seconds), d.text) << d.seconds;
}

TEST(ControlProtocol, TunnelNamesAreSafeFileNames) {
  // Dots are fine after the first character, even two in a row, and a name of exactly
  // kMaxNameLength characters still fits.
  for (const std::string& good : std::vector<std::string>{"work", "a", "Work-2_b.x", "a..b", std::string(kMaxNameLength, 'n')}) {
    EXPECT_FALSE(CheckTunnelName(good)) << good;
  }
  // The length 3 is given for "a\0b" because the literal alone would end at the zero byte; the
  // message shows that byte escaped. "../../etc/x" is reported for its slashes, as the characters
  // are checked before the leading dot.
  const struct {
    std::string name;
    std::string error;
  } bad[] = {
      {"", "empty tunnel name"},
      {"..", "tunnel name \"..\" may not begin with '.'"},
      {".hidden", "tunnel name \".hidden\" may not begin with '.'"},
      {"a/b", "tunnel name \"a/b\" may only hold letters, digits, '-', '_' and '.'"},
      {"../../etc/x", "tunnel name \"../../etc/x\" may only hold letters, digits, '-', '_' and '.'"},
      {"my vpn", "tunnel name \"my vpn\" may only hold letters, digits, '-', '_' and '.'"},
      {std::string("a\0b", 3), "tunnel name \"a\\u0000b\" may only hold letters, digits, '-', '_' and '.'"},
      {std::string(kMaxNameLength + 1, 'n'),
       "tunnel name \"" + std::string(kMaxNameLength + 1, 'n') + "\" is longer than 64 characters"},
  };
  for (const auto& b : bad) {
    Error e = CheckTunnelName(b.name);
    ASSERT_TRUE(e) << b.name;
    EXPECT_EQ(e.Message(), b.error);
  }

  // Only the last extension goes, so "a.b.json" gives "a.b". A dot in a folder's name does not
  // count, and ".json" is kept whole because its dot comes first.
  const struct {
    const char* path;
    const char* name;
  } stems[] = {{"/etc/vexlo/work.json", "work"}, {"work", "work"},       {"a.b.json", "a.b"},
               {"conf.d/home", "home"},           {"./x.json", "x"},      {".json", ".json"}};
  for (const auto& s : stems) EXPECT_EQ(TunnelNameOfProfile(s.path), s.name) << s.path;
}

}  // namespace
}  // namespace vexlo::cli::control
