/*
 * Runs a real control server on a Unix socket in a temporary folder and talks to it from the same
 * process. Well-formed requests go through Query; Dial and ReadToEnd take a raw connection, so
 * that broken, oversized, partial or absent requests can be sent and the reply or bare close seen.
 * OpenOrFail ties each server to a Served, whose counter rises with every disconnect callback and
 * so tells a refused request from one acted on. File modes, name ownership, stale sockets, client
 * deadlines and folder listing are checked against the real file system.
 */
#include "client/cli/control_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"

namespace vexlo::cli::control {
namespace {

using namespace std::chrono_literals;

// Generous bounds: they only keep a broken build from hanging, nothing is timed against them.
constexpr auto kQueryBound = 10s;
constexpr int kReadBoundMs = 10000;

// Apart from the name everything is constant, so a test can compare a whole decoded answer with a
// second call, as Fixture("work") does, and notice a field lost on the way.
TunnelStatus Fixture(const std::string& name) {
  TunnelStatus s;
  s.name = name;
  s.state = "Connected";
  s.server = "198.18.1.1:443";
  s.routes = {{"198.18.2.0/24", "198.18.0.1", "tun7"}};
  s.bytes_in = 100;
  return s;
}

// The callback given to the server keeps a raw pointer to this object. Members are destroyed in
// reverse order, so server goes first and disconnects is still alive if a callback runs while it
// ends; keep server last.
struct Served {
  std::atomic<int> disconnects{0};
  std::unique_ptr<ControlServer> server;
};

// A failed open is recorded but does not end the test: the caller gets null and has to assert on
// it before using the server.
std::unique_ptr<ControlServer> OpenOrFail(const std::string& dir, const std::string& name, Served* served,
                                          ServerOptions options = {}) {
  auto server = ControlServer::Open(
      dir, name, [name] { return Fixture(name); }, [served] { served->disconnects++; }, options);
  EXPECT_TRUE(server) << server.error().Message();
  return server ? std::move(*server) : nullptr;
}

// A raw client socket connected to path, or -1.
int Dial(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy leaves out the last byte, so the path is always
  // terminated; one too long for sun_path would be cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything fd sends until it closes, waiting at most kReadBoundMs per read.
std::string ReadToEnd(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The marker makes a timeout differ from a clean close: a test that expects "" fails here
    // instead of passing on a connection that was left open.
    if (poll(&p, 1, kReadBoundMs) != 1) return out + "<timed out>";
    ssize_t n = read(fd, buffer, sizeof(buffer));
    // A read error, such as a reset connection, counts as the end just like 0 does.
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(ControlSocket, AnswersStatusAndDisconnect) {
  testing::TempFolder folder("control_socket_test-");
  Served served;
  served.server = OpenOrFail(folder.File("run"), "work", &served);
  ASSERT_TRUE(served.server);
  EXPECT_EQ(served.server->Path(), folder.File("run") + "/work.sock");

  auto status = Query(served.server->Path(), Request{}, kQueryBound);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(status->ok);
  ASSERT_TRUE(status->status);
  EXPECT_EQ(*status->status, Fixture("work"));
  // Asking for the status must not trigger the other callback.
  EXPECT_EQ(served.disconnects.load(), 0);

  auto stop = Query(served.server->Path(), Request{kVersion, Command::kDisconnect}, kQueryBound);
  ASSERT_TRUE(stop) << stop.error().Message();
  EXPECT_TRUE(stop->ok);
  EXPECT_FALSE(stop->status);
  EXPECT_EQ(served.disconnects.load(), 1);
}

TEST(ControlSocket, FolderAndSocketAreKeptFromOthers) {
  testing::TempFolder folder("control_socket_test-");
  const std::string dir = folder.File("run");
  Served served;
  served.server = OpenOrFail(dir, "work", &served);
  ASSERT_TRUE(served.server);
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits too, so the mode has to match exactly.
  // Others may enter the folder, but the socket's 0600 below keeps them from connecting.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(served.server->Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ControlSocket, OneLiveHolderPerNameAndStaleSocketsReplaced) {
  testing::TempFolder folder("control_socket_test-");
  const std::string dir = folder.File("run");
  Served first;
  first.server = OpenOrFail(dir, "work", &first);
  ASSERT_TRUE(first.server);
  // Copied, because the path is still needed after the server is destroyed.
  const std::string path = first.server->Path();

  auto second = ControlServer::Open(dir, "work", [] { return TunnelStatus{}; }, [] {});
  ASSERT_FALSE(second);
  // The error's type matters, not just its text: Connect in main_linux.cpp ends the run on
  // NameTaken but goes on without a socket after other failures.
  EXPECT_NE(second.error().As<NameTaken>(), nullptr);
  EXPECT_EQ(second.error().Message(), "a tunnel named \"work\" is already running");
  Served other;
  other.server = OpenOrFail(dir, "home", &other);  // another name is free
  EXPECT_TRUE(other.server);

  // The first one still answers; once it goes its socket goes with it.
  EXPECT_TRUE(Query(path, Request{}, kQueryBound));
  first.server.reset();
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  auto gone = Query(path, Request{}, kQueryBound);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrNotRunning));

  // A socket file left by a process that died (bound, never unlinked) is replaced.
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // This bind also relies on the earlier removal, as it fails when the path already exists.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(fd);
  }
  // Here the file exists but nobody listens, so connecting is refused, while above there was no
  // file at all. Both must come out as ErrNotRunning.
  auto stale = Query(path, Request{}, kQueryBound);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrNotRunning));
  Served again;
  again.server = OpenOrFail(dir, "work", &again);
  ASSERT_TRUE(again.server);
  EXPECT_TRUE(Query(path, Request{}, kQueryBound));
}

TEST(ControlSocket, NamesAreCheckedBeforeAnyFileIsMade) {
  testing::TempFolder folder("control_socket_test-");
  for (const char* name : {"../escape", "a/b", "", ".."}) {
    auto server = ControlServer::Open(folder.File("run"), name, [] { return TunnelStatus{}; }, [] {});
    EXPECT_FALSE(server) << name;
  }
  // Even the folder must be absent, which shows that the name is checked before anything is
  // created.
  EXPECT_NE(access(folder.File("run").c_str(), F_OK), 0);
  // "../escape" inside run would resolve to escape.sock beside run, so that is where a name let
  // through would leave its file.
  EXPECT_NE(access(folder.File("escape.sock").c_str(), F_OK), 0);
}

TEST(ControlSocket, BadRequestsGetAReasonNotADisconnect) {
  testing::TempFolder folder("control_socket_test-");
  Served served;
  served.server = OpenOrFail(folder.File("run"), "work", &served);
  ASSERT_TRUE(served.server);
  const struct {
    std::string sent;
    std::string error;
  } cases[] = {
      {"{\"version\":2,\"command\":\"disconnect\"}\n", "unsupported control protocol version 2 (expected 1)"},
      {"{\"version\":1,\"command\":\"halt\"}", "unknown command \"halt\""},
      {"hello\n", "malformed control message: not JSON"},
      // Over the limit without a newline: cut off at the limit, not read forever.
      {std::string(kMaxMessageSize + 4096, ' '), "control message is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    int fd = Dial(served.server->Path());
    ASSERT_GE(fd, 0);
    // All of it fits in the socket's buffer, read or not.
    ASSERT_EQ(send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
    // Closes only the sending side: the server sees the end of a request that has no newline, as
    // in the "halt" case, and the answer can still be read.
    shutdown(fd, SHUT_WR);
    std::string text = ReadToEnd(fd);
    close(fd);
    auto answer = DecodeAnswer(text);
    ASSERT_TRUE(answer) << text;
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->error, c.error);
  }
  // The first case does name disconnect, but under version 2, so a count of 0 shows that the
  // version is checked before the command is carried out.
  EXPECT_EQ(served.disconnects.load(), 0);
}

TEST(ControlSocket, SilentClientsHoldNeitherOthersNorTheEnd) {
  testing::TempFolder folder("control_socket_test-");
  Served served;
  ServerOptions options;
  options.client_deadline = 60s;  // the silent ones outlive the test unless the server ends them
  served.server = OpenOrFail(folder.File("run"), "work", &served, options);
  ASSERT_TRUE(served.server);
  const std::string path = served.server->Path();

  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(Dial(path));
    ASSERT_GE(silent.back(), 0);
  }
  // Concurrent clients are all answered while the silent ones wait.
  std::atomic<int> answered{0};
  // The threads only count successes and leave the checking to the main one. They capture locals
  // by reference, so they must be joined before the test returns.
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto a = Query(path, Request{}, kQueryBound);
        if (a && a->ok && a->status && a->status->name == "work") answered++;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), 6 * 20);

  // The end does not wait for them either: their connections are closed.
  served.server.reset();
  for (int fd : silent) {
    // An empty result means the server closed the connection: ReadToEnd gives up after 10 seconds
    // and would add its marker, well before the 60 second deadline could end the client.
    EXPECT_EQ(ReadToEnd(fd), "");
    close(fd);
  }
}

TEST(ControlSocket, ASilentClientIsDroppedAtItsDeadline) {
  testing::TempFolder folder("control_socket_test-");
  Served served;
  ServerOptions options;
  options.client_deadline = 100ms;
  served.server = OpenOrFail(folder.File("run"), "work", &served, options);
  ASSERT_TRUE(served.server);
  int fd = Dial(served.server->Path());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadToEnd(fd), "");  // closed without an answer, long before the read bound
  close(fd);
  // Half a request and then silence: likewise, and nothing is done.
  fd = Dial(served.server->Path());
  ASSERT_GE(fd, 0);
  // Cut inside the command's name, so acting on the fragment would show up in the disconnect
  // count.
  const std::string half = "{\"version\":1,\"command\":\"disconn";
  ASSERT_EQ(send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  EXPECT_EQ(ReadToEnd(fd), "");
  close(fd);
  EXPECT_EQ(served.disconnects.load(), 0);
  // Dropping clients must leave the server able to answer the next one.
  EXPECT_TRUE(Query(served.server->Path(), Request{}, kQueryBound));
}

TEST(ControlSocket, ListsTheSocketsOfAFolder) {
  testing::TempFolder folder("control_socket_test-");
  const std::string dir = folder.File("run");
  EXPECT_TRUE(SocketNames(dir).empty());  // no folder yet
  // Opened as b, then a, so the expected order a, b cannot come from the order of creation.
  Served b, a;
  b.server = OpenOrFail(dir, "b", &b);
  a.server = OpenOrFail(dir, "a", &a);
  std::ofstream(dir + "/notes.txt") << "x";
  std::ofstream(dir + "/.hidden.sock") << "x";
  EXPECT_EQ(SocketNames(dir), (std::vector<std::string>{"a", "b"}));  // no lock files, no bad names
}

TEST(ControlSocket, QueryOfNothingIsNotRunning) {
  testing::TempFolder folder("control_socket_test-");
  // The folder exists here and only the socket file is missing.
  auto answer = Query(folder.File("none.sock"), Request{}, kQueryBound);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(ErrNotRunning));
}

}  // namespace
}  // namespace vexlo::cli::control
