// The management socket: its messages, its answers to each request, and the socket itself.
#include "server/management.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/control/message.h"
#include "server/management_protocol.h"
#include "tests/support/temp_folder.h"

namespace vexlo::server {
namespace {

namespace mg = management;
using namespace std::chrono_literals;

// Checks the management socket from the inside out: first the messages as plain text and the
// table, then the answers to requests against a fake server, then paging, and last a real socket
// in a temporary folder. Table-driven tests name the running case through SCOPED_TRACE. Answers
// and error messages are compared as exact text, so a changed key order or wording fails here even
// when the meaning stays the same.
TEST(ManagementProtocol, DecodesRequestsAndNamesWhatIsWrong) {
  struct Case {
    const char* name;
    std::string text;
    // Without a value the text must be refused, and error is then the exact message expected.
    std::optional<mg::Request> request;
    const char* error = "";
  };
  // The limits are tested one step past their edge: a target of 257 bytes, and a message one byte
  // over kMaxMessageSize. The latter is all spaces, so it also shows that the size is checked
  // before the text is parsed; otherwise the error would be "not JSON".
  const Case cases[] = {
      {"status", R"({"version":1,"command":"status"})" "\n", mg::Request{mg::Command::kStatus, "", 0}},
      {"kick", R"({"version":1,"command":"kick","target":"alice"})", mg::Request{mg::Command::kKick, "alice", 0}},
      {"reload", R"({"version":1,"command":"reload"})", mg::Request{mg::Command::kReload, "", 0}},
      {"a target of status is ignored", R"({"version":1,"command":"status","target":"x"})",
       mg::Request{mg::Command::kStatus, "", 0}},
      {"status after an id", R"({"version":1,"command":"status","after":41})",
       mg::Request{mg::Command::kStatus, "", 41}},
      {"after is negative", R"({"version":1,"command":"status","after":-1})", std::nullopt,
       "malformed control message: after is negative"},
      {"after is not a number", R"({"version":1,"command":"status","after":"1"})", std::nullopt,
       "malformed control message: after is not a 64-bit whole number"},
      {"kick without target", R"({"version":1,"command":"kick"})", std::nullopt, "kick needs a target"},
      {"kick with an empty target", R"({"version":1,"command":"kick","target":""})", std::nullopt,
       "kick needs a target"},
      {"target not a string", R"({"version":1,"command":"kick","target":7})", std::nullopt,
       "malformed control message: target is not a string"},
      {"target too long", R"({"version":1,"command":"kick","target":")" + std::string(257, 'a') + "\"}",
       std::nullopt, "kick target is longer than 256 bytes"},
      {"unknown command", R"({"version":1,"command":"disconnect"})", std::nullopt,
       "unknown command \"disconnect\""},
      {"no command", R"({"version":1})", std::nullopt, "malformed control message: no command"},
      {"other version", R"({"version":2,"command":"status"})", std::nullopt,
       "unsupported control protocol version 2 (expected 1)"},
      {"not JSON", "status\n", std::nullopt, "malformed control message: not JSON"},
      {"too large", std::string(control::kMaxMessageSize + 1, ' '), std::nullopt,
       "control message is larger than 65536 bytes"},
      {"nested too deeply", R"({"version":1,"command":"status","x":[[[[[[[[[]]]]]]]]]})", std::nullopt,
       "malformed control message: nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = mg::DecodeRequest(c.text);
    if (c.request) {
      ASSERT_TRUE(request) << request.error().Message();
      EXPECT_EQ(*request, *c.request);
      // The round trip compares requests, not text, because encoding drops what the command does
      // not use: the ignored target "x" of a status does not come back.
      auto again = mg::DecodeRequest(mg::EncodeRequest(*request));
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *request);
    } else {
      ASSERT_FALSE(request);
      EXPECT_EQ(request.error().Message(), c.error);
    }
  }
}

// A full session for the tests to share. The values follow the order of SessionInfo's fields, so a
// field added in the middle shifts them. The four counters all differ, which makes swapped
// directions or swapped bytes and packets show up.
mg::SessionInfo Alice() {
  return {7, "alice", "alice", "198.18.0.2", 40000, "198.18.1.2", 1798695266, 168, 84, 2, 1, "TLSv1.3",
          "TLS_AES_256_GCM_SHA384"};
}

TEST(ManagementProtocol, AnswersSurviveTheWire) {
  mg::Answer status;
  // The second session is all defaults: empty strings and zeros have to survive as well.
  status.sessions = std::vector<mg::SessionInfo>{Alice(), {}};
  mg::Answer kicked;
  kicked.kicked = 3;
  mg::Answer paged;
  paged.sessions = std::vector<mg::SessionInfo>{Alice()};
  paged.next = 7;
  mg::Answer refused;
  refused.ok = false;
  refused.error = "no open tunnel matches \"x\"";
  // The plain Answer{} at the end is what a successful reload sends: ok and nothing else.
  for (const mg::Answer& answer : {status, paged, kicked, refused, mg::Answer{}}) {
    auto decoded = mg::DecodeAnswer(mg::EncodeAnswer(answer));
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(*decoded, answer);
  }
  // Each text breaks one rule: a refusal without an error, sessions that are not a list, a port
  // that is a string, a count that is a string, and no ok at all.
  for (const char* bad : {R"({"version":1,"ok":false})", R"({"version":1,"ok":true,"sessions":{}})",
                          R"({"version":1,"ok":true,"sessions":[{"real_port":"x"}]})",
                          R"({"version":1,"ok":true,"kicked":"2"})", R"({"version":1})"}) {
    EXPECT_FALSE(mg::DecodeAnswer(bad)) << bad;
  }
}

TEST(ManagementProtocol, FormatsATableForPeople) {
  EXPECT_EQ(mg::FormatSessions({}, 0), "no tunnel is open\n");
  mg::SessionInfo v6 = Alice();
  v6.user = "bob";
  v6.real_address = "fd00::2";
  // 3723 seconds are 3600 + 2 * 60 + 3, hence the 1h02m03s expected below.
  const std::string table = mg::FormatSessions({Alice(), v6}, 1798695266 + 3723);
  EXPECT_EQ(table.substr(0, table.find('\n')),
            "USER   COMMON NAME  REAL ADDRESS      TUNNEL ADDRESS  CONNECTED  IN (BYTES/PACKETS)  "
            "OUT (BYTES/PACKETS)  TLS");
  // The newlines at both ends make this match a whole row, including the absence of blanks after
  // the last cell.
  EXPECT_NE(table.find("\nalice  alice        198.18.0.2:40000  198.18.1.2      1h02m03s   168/2               "
                       "84/1                 TLSv1.3 TLS_AES_256_GCM_SHA384\n"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("\nbob    alice        [fd00::2]:40000"), std::string::npos) << table;
}

// Actions that record what was asked.
struct FakeServer {
  std::vector<SessionFacts> sessions;
  std::vector<std::string> kicks;
  int reloads = 0;
  Error reload_error;

  // The functions hold this, so the FakeServer has to outlive every use of them. In return, a
  // later change to sessions or reload_error takes effect without a new call.
  ManagementActions Actions() {
    return {[this] { return sessions; },
            [this](std::string_view target) -> std::size_t {
              kicks.emplace_back(target);
              std::size_t n = 0;
              // The comparison adds 0 or 1. Matching sessions are only counted, not removed, so
              // the list stays the same for the cases that follow.
              for (const auto& s : sessions) n += s.user == target;
              return n;
            },
            [this] {
              ++reloads;
              return reload_error;
            }};
  }
};

TEST(ManagementRequests, EachRequestDoesWhatItAsksAndNothingElse) {
  FakeServer server;
  SessionFacts v4;
  v4.id = 1;
  v4.user = "alice";
  v4.common_name = "alice";
  v4.remote = "198.18.0.2:40000";
  v4.address = *net::IPv4Address::Parse("198.18.1.2");
  // Only one of each pair of counters is set, so that an in/out mix-up in SessionInfoOf would
  // change the expected answer.
  v4.bytes_in = 168;
  v4.packets_out = 1;
  v4.tls_version = "TLSv1.3";
  // Leaves address unset, as for a session without a tunnel address; the status answer then shows
  // an empty string.
  SessionFacts v6;
  v6.id = 2;
  v6.user = "bob";
  v6.remote = "[fd00::2]:443";
  server.sessions = {v4, v6};

  struct Case {
    const char* name;
    std::string request;
    std::string answer;
    // The exact calls the request may cause. Empty and 0 matter as much as the rest: they show
    // that a status or a bad request neither kicks nor reloads.
    std::vector<std::string> kicks;
    int reloads;
  };
  // In "kick nobody" the JSON escape becomes a real newline in the target, which is what the fake
  // records. The error quotes it back as a backslash and an n, and JSON then doubles that
  // backslash, so the answer remains a single line.
  const Case cases[] = {
      {"status", R"({"version":1,"command":"status"})",
       R"({"version":1,"ok":true,"sessions":[{"id":1,"user":"alice","common_name":"alice","real_address":"198.18.0.2",)"
       R"("real_port":40000,"tunnel_address":"198.18.1.2","connected_since":0,"bytes_in":168,"bytes_out":0,)"
       R"("packets_in":0,"packets_out":1,"tls_version":"TLSv1.3","tls_cipher":""},{"id":2,"user":"bob","common_name":"",)"
       R"("real_address":"fd00::2","real_port":443,"tunnel_address":"","connected_since":0,"bytes_in":0,)"
       R"("bytes_out":0,"packets_in":0,"packets_out":0,"tls_version":"","tls_cipher":""}]})"
       "\n",
       {}, 0},
      {"status after the first", R"({"version":1,"command":"status","after":1})",
       R"({"version":1,"ok":true,"sessions":[{"id":2,"user":"bob","common_name":"","real_address":"fd00::2",)"
       R"("real_port":443,"tunnel_address":"","connected_since":0,"bytes_in":0,"bytes_out":0,"packets_in":0,)"
       R"("packets_out":0,"tls_version":"","tls_cipher":""}]})"
       "\n",
       {}, 0},
      {"kick a user", R"({"version":1,"command":"kick","target":"alice"})", R"({"version":1,"ok":true,"kicked":1})" "\n",
       {"alice"}, 0},
      {"kick nobody", R"({"version":1,"command":"kick","target":"x\ny"})",
       R"({"version":1,"ok":false,"error":"no open tunnel matches \"x\\ny\""})" "\n", {"x\ny"}, 0},
      {"reload", R"({"version":1,"command":"reload"})", R"({"version":1,"ok":true})" "\n", {}, 1},
      {"bad request", R"({"version":1,"command":"kick"})",
       R"({"version":1,"ok":false,"error":"kick needs a target"})" "\n", {}, 0},
      {"empty request", "", R"({"version":1,"ok":false,"error":"malformed control message: not JSON"})" "\n", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves all cases, so its records are cleared before each; its sessions are left
    // alone.
    server.kicks.clear();
    server.reloads = 0;
    EXPECT_EQ(AnswerManagementRequest(c.request, server.Actions()), c.answer);
    EXPECT_EQ(server.kicks, c.kicks);
    EXPECT_EQ(server.reloads, c.reloads);
  }

  // Set only after the table, where the reload case needs a success.
  server.reload_error = Error::New("error reading users file: stat /etc/vexlo/users: No such file or directory");
  EXPECT_EQ(AnswerManagementRequest(R"({"version":1,"command":"reload"})", server.Actions()),
            R"({"version":1,"ok":false,"error":"reload: error reading users file: stat /etc/vexlo/users: No such file or directory"})"
            "\n");
}

TEST(ManagementRequests, AStatusLargerThanOneAnswerComesInPages) {
  // With names of 64 characters a session takes nearly 400 bytes, so 400 of them come to over
  // 150000 bytes, more than two answers of 65536 can hold.
  std::vector<mg::SessionInfo> sessions(400, Alice());
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    // Gives 1, 4, 7 and so on up to 1198, so paging by position instead of by id would fail.
    sessions[i].id = static_cast<std::int64_t>(3 * i + 1);  // ids with gaps, as sessions come and go
    sessions[i].user = std::string(64, 'u');
    sessions[i].common_name = std::string(64, 'c');
  }
  std::vector<mg::SessionInfo> seen;
  std::int64_t after = 0;
  int pages = 0;
  // The bound ends the test should next never stop coming.
  for (; pages < 20; ++pages) {
    const mg::Answer answer = mg::StatusAnswer(sessions, after);
    const std::string line = mg::EncodeAnswer(answer);
    // Measured on the encoded line, which shows that the room StatusAnswer sets aside for the
    // other fields is enough.
    EXPECT_LE(line.size(), control::kMaxMessageSize);
    auto decoded = mg::DecodeAnswer(line);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    seen.insert(seen.end(), decoded->sessions->begin(), decoded->sessions->end());
    if (!decoded->next) break;
    EXPECT_EQ(*decoded->next, seen.back().id);
    after = *decoded->next;
  }
  // The break skips the increment, so the last page is not counted: more than 1 means at least
  // three pages, and so at least one that has others on both sides.
  EXPECT_GT(pages, 1);
  // Comparing the whole lists rules out a session lost, repeated or out of order where two pages
  // meet.
  EXPECT_EQ(seen, sessions);
  // Past the last id: an empty page, and the end.
  const mg::Answer last = mg::StatusAnswer(sessions, sessions.back().id);
  // The list must be present though empty, since the status command takes an answer without one as
  // an error.
  EXPECT_TRUE(last.sessions->empty());
  EXPECT_FALSE(last.next);
}

TEST(ManagementSocket, ServesItsOwnerAndGoesWithTheServer) {
  testing::TempFolder dir("vexlo-management-test-");
  const std::string path = dir.File("run/control.sock");
  {
    const mode_t umask_before = umask(077);  // as the service runs
    auto socket = ManagementSocket::Bind(path, std::nullopt);
    // The umask belongs to the whole process, so it is put back before an ASSERT can leave the
    // test early.
    umask(umask_before);
    ASSERT_TRUE(socket) << socket.error().Message();
    struct stat st {};
    ASSERT_EQ(stat(dir.File("run").c_str(), &st), 0);
    // Under a umask of 077, mkdir with 0755 gives only 0700; the full mode shows that Bind's chmod
    // took place.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Tried while the first socket is still held. The exchange further down then also shows that
    // the failed attempt left the first one working.
    auto second = ManagementSocket::Bind(path, std::nullopt);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), "another server uses the control socket " + path);

    FakeServer server;
    server.sessions.resize(1);
    // An id of 0 would not do: the request asks for ids greater than 0, and StatusAnswer would
    // skip the session.
    server.sessions[0].id = 1;
    server.sessions[0].user = "alice";
    (*socket)->Start(server.Actions());
    auto answer = control::Exchange(path, mg::EncodeRequest({mg::Command::kStatus, "", 0}), 2s);
    ASSERT_TRUE(answer) << answer.error().Message();
    auto decoded = mg::DecodeAnswer(*answer);
    ASSERT_TRUE(decoded && decoded->sessions);
    ASSERT_EQ(decoded->sessions->size(), 1u);
    EXPECT_EQ((*decoded->sessions)[0].user, "alice");
  }
  // The block's end destroyed the ManagementSocket, which has to take its file with it.
  EXPECT_FALSE(std::filesystem::exists(path));
  auto gone = control::Exchange(path, mg::EncodeRequest({mg::Command::kStatus, "", 0}), 2s);
  ASSERT_FALSE(gone);
  // The same error that Ask reports as "no server answers on" the path, so a stopped server gives
  // the operator that message.
  EXPECT_TRUE(gone.error().Is(control::ErrNotRunning));
}

}  // namespace
}  // namespace vexlo::server
