/*
 * Checks the parts of the RADIUS client that need no server: splitting server and remote
 * addresses, and loading the shared secret. Both tests run a table of cases in which a null
 * pointer marks the opposite outcome. The secret cases write real files to a temporary folder and
 * pass them to RadiusClient::New, which sends no request.
 */
#include "server/radius_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/temp_folder.h"

namespace vexlo::server {
namespace {

TEST(RadiusClient, ParsesServersAndCallingStations) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    std::uint16_t port;
  };
  // Port 65535 is refused because accounting would need 65536. The bare fd00::6 is refused for its
  // several colons, and "[fd00::6" for the missing bracket.
  const Case cases[] = {
      {"198.18.6.2", "198.18.6.2", 1812}, {"radius.example:11812", "radius.example", 11812},
      {"[fd00::6]", "fd00::6", 1812},     {"[fd00::6]:1645", "fd00::6", 1645},
      {"", nullptr, 0},                   {":1812", nullptr, 0},
      {"fd00::6", nullptr, 0},            {"[fd00::6", nullptr, 0},
      {"198.18.6.2:x", nullptr, 0},       {"198.18.6.2:65535", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto server = ParseRadiusServer(c.text);
    if (!c.host) {
      EXPECT_FALSE(server);
      continue;
    }
    // An assertion, not an expectation: the lines below read the server, which a failed result
    // does not have.
    ASSERT_TRUE(server) << server.error().Message();
    EXPECT_EQ(server->host, c.host);
    EXPECT_EQ(server->port, c.port);
  }
  EXPECT_EQ(CallingStation("198.18.0.2:40000"), "198.18.0.2");
  EXPECT_EQ(CallingStation("[fd00::2]:40000"), "fd00::2");
}

TEST(RadiusClient, ReadsOneSecretLineOnce) {
  vexlo::testing::TempFolder dir("vexlo-radius-");
  struct Case {
    const char* name;
    std::string content;  // "-": no file at all
    const char* error;    // nullptr: accepted
  };
  // In "two lines" only the final break is stripped. The inner one remains and is refused with the
  // same message as a blank.
  const Case cases[] = {
      {"one line", "Z2tB9wq41fKc\n", nullptr},
      {"no final line break", "Z2tB9wq41fKc", nullptr},
      {"a colon is fine", "a:b\r\n", nullptr},
      {"no file", "-", "cannot read the secret file"},
      {"empty", "\n", "is empty"},
      {"a blank inside", "two words\n", "without blanks or commas"},
      {"a comma inside", "a,b\n", "without blanks or commas"},
      {"two lines", "one\ntwo\n", "without blanks or commas"},
      {"too long", std::string(200, 's'), "at most"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("secret" + std::to_string(n++));
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // New reads it.
    if (c.content != "-") std::ofstream(path, std::ios::binary) << c.content;
    RadiusSettings settings;
    settings.servers.push_back(RadiusServer{"198.18.6.2", kRadiusAuthPort});
    settings.secret_file = path;
    auto client = RadiusClient::New(settings);
    if (!c.error) {
      EXPECT_TRUE(client) << client.error().Message();
      continue;
    }
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().Message().find(c.error), std::string::npos) << client.error().Message();
    // The error names the file, never its content.
    if (c.content.size() > 3) {
      EXPECT_EQ(client.error().Message().find(c.content), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vexlo::server
