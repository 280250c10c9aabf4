/*
 * Exercises the per-user settings from single lines up to a whole folder, with a small pool and a
 * server MTU of 1400 as bounds. Parsing is tested on strings, including the exact line each error
 * names. The folder test then builds real files, links and directories in a temporary folder, and
 * reads them one user at a time before collecting the fixed addresses of all of them. The last
 * test lays a user's settings over a server configuration and checks what changed and what stayed.
 */
#include "server/user_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_folder.h"

namespace vexlo::server {
namespace {

using ::testing::HasSubstr;

// Dereferences the parse result unchecked, so it is only for literals known to be valid addresses.
net::IPv4Address Ip(const char* text) { return *net::IPv4Address::Parse(text); }

// A /24 whose .1 is the server's own address, which leaves .2 to .254 for users.
AddressPool Pool() { return *AddressPool::New(*net::ParseCidr("198.18.1.0/24"), Ip("198.18.1.1")); }

TEST(UserConfig, ParsesSettings) {
  const AddressPool pool = Pool();
  // The bounds hold a reference to the pool, so the pool has to be a named local that outlives
  // them; passing Pool() here directly would leave it dangling.
  const UserConfigBounds bounds{pool, 1400};
  auto got = ParseUserConfig(
      "# bob's desk\naddress 198.18.1.50\nroute 198.18.7.9/24\nroute = 198.18.8.0/25\n\ndns 198.18.0.53\nmtu 1300\n",
      bounds);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->address, Ip("198.18.1.50"));
  EXPECT_EQ(got->routes, (std::vector<net::Route>{{"198.18.7.0", "255.255.255.0"}, {"198.18.8.0", "255.255.255.128"}}));
  EXPECT_EQ(got->dns_servers, std::vector<std::string>{"198.18.0.53"});
  EXPECT_EQ(got->mtu, 1300);

  // A file without settings is valid and differs from a missing file: it gives a UserConfig with
  // each member empty.
  auto empty = ParseUserConfig("# nothing of its own\n", bounds);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->address);
  EXPECT_TRUE(empty->routes.empty());
  EXPECT_TRUE(empty->dns_servers.empty());
  EXPECT_FALSE(empty->mtu);
}

TEST(UserConfig, BadLinesNameTheLineAndNotTheValue) {
  const AddressPool pool = Pool();
  const UserConfigBounds bounds{pool, 1400};
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"address 198.18.2.5\n", "line 1: address 198.18.2.5 is not a host address of the pool"},  // outside
      {"address 198.18.1.1\n", "line 1: address 198.18.1.1 is not a host address"},   // the server's
      {"address 198.18.1.0\n", "line 1: address 198.18.1.0 is not a host address"},   // the network
      {"address 198.18.1.255\n", "line 1: address 198.18.1.255 is not a host address"},
      {"address 198.18.1.9\n#\naddress 198.18.1.10\n", "line 3: address given twice"},
      {"address secret-ish\n", "line 1: address: not an IPv4 address"},
      {"\nroute 198.18.7.0/33\n", "line 2: route: expected a.b.c.d/n"},
      {"dns resolver.example\n", "line 1: dns: not an IPv4 address"},
      {"mtu 575\n", "line 1: mtu: expected a number from 576 to 1400"},
      {"mtu 1401\n", "line 1: mtu: expected a number from 576 to 1400"},
      {"mtu 1300x\n", "line 1: mtu: expected a number from 576 to 1400"},
      {"mtu 1300\nmtu 1200\n", "line 2: mtu given twice"},
      {"password hunter2\n", "line 1: unknown setting"},
      {"address\n", "line 1: expected \"name value\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseUserConfig(c.text, bounds);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
    // Checked for each case, although only two of them contain these words, so that a malformed
    // address or a setting unknown to the parser does not reach a message.
    EXPECT_THAT(got.error().Message(), ::testing::Not(HasSubstr("secret-ish")));
    EXPECT_THAT(got.error().Message(), ::testing::Not(HasSubstr("hunter2")));
  }

  std::string many;
  for (int i = 0; i <= 256; ++i) many += "route 198.18.9." + std::to_string(i % 256) + "/32\n";
  auto too_many = ParseUserConfig(many, bounds);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Message(), "line 257: more than 256 routes");
}

TEST(UserConfig, OnlySafeNamesNameAFile) {
  struct Case {
    std::string name;
    bool safe;
  };
  // 64 and 65 characters lie on either side of the length limit. The name with a NUL inside is
  // built with an explicit length, since a plain literal would end at "bo" and pass as a good
  // name.
  const Case cases[] = {
      {"bob", true},
      {"bob.smith@example", true},
      {std::string(64, 'a'), true},
      {"", false},
      {std::string(65, 'a'), false},
      {".", false},
      {"..", false},
      {".profile", false},
      {"../bob", false},
      {"a/b", false},
      {"a\\b", false},
      {"bob\n", false},
      {std::string("bo\0b", 4), false},
      {"bob\x7f", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeUserFileName(c.name), c.safe) << c.name;
  }
}

// Each bad entry has one defect of its own, so the expected message shows which check stopped it.
// The files written here also feed the ReadFixedAddresses part further down.
TEST(UserConfig, ReadsOnlyRegularFilesInsideTheFolder) {
  testing::TempFolder dir("vexlo-user-config-");
  const AddressPool pool = Pool();
  const UserConfigBounds bounds{pool, 1400};
  std::filesystem::create_directory(dir / "users.d");
  const std::string folder = dir.File("users.d");
  std::ofstream(dir / "users.d" / "bob") << "address 198.18.1.50\n";
  std::ofstream(dir / "outside") << "address 198.18.1.60\n";
  // The link's target is a valid settings file, so following the link would succeed and make the
  // test fail.
  std::filesystem::create_symlink(dir / "outside", dir / "users.d" / "linked");
  std::filesystem::create_directory(dir / "users.d" / "folder");
  // With "# " and the newline this is 65539 bytes. The content is one comment line, so only the
  // size can be refused.
  std::ofstream(dir / "users.d" / "huge") << "# " << std::string(64 * 1024, 'x') << "\n";
  std::ofstream(dir / "users.d" / "broken") << "route 198.18.7.0/24\nmtu lots\n";

  auto bob = ReadUserConfig(folder, "bob", bounds);
  ASSERT_TRUE(bob) << bob.error().Message();
  // Two levels are checked: the outer result says that reading worked, the inner optional that
  // there was a file.
  ASSERT_TRUE(*bob);
  EXPECT_EQ((*bob)->address, Ip("198.18.1.50"));

  auto missing = ReadUserConfig(folder, "carol", bounds);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  struct Case {
    const char* user;
    std::string want;
  };
  // A bad line is reported as path, blank, line number, without a colon after the path, unlike the
  // errors about the file itself.
  const Case cases[] = {
      {"../outside", "the user name cannot name a file in " + folder},
      {"..", "the user name cannot name a file in " + folder},
      {"linked", folder + "/linked: not a regular file"},
      {"folder", folder + "/folder: not a regular file"},
      {"huge", folder + "/huge: larger than 64 KiB"},
      {"broken", folder + "/broken line 2: mtu: expected a number from 576 to 1400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    auto got = ReadUserConfig(folder, c.user, bounds);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }

  // Valid by itself, but in conflict with bob's file, which only reading the whole folder can
  // reveal.
  std::ofstream(dir / "users.d" / "dave") << "address 198.18.1.50\n";  // bob's already
  std::ofstream(dir / "users.d" / ".hidden") << "address 198.18.1.70\n";
  std::vector<Error> problems;
  auto fixed = ReadFixedAddresses(folder, bounds, problems);
  ASSERT_TRUE(fixed) << fixed.error().Message();
  // Bob keeps the address because his name sorts before dave's. The hidden file appears neither
  // here nor among the problems, although its address is a good one.
  EXPECT_EQ(*fixed, (std::map<std::string, net::IPv4Address, std::less<>>{{"bob", Ip("198.18.1.50")}}));
  std::vector<std::string> said;
  for (const Error& e : problems) said.push_back(e.Message());
  EXPECT_THAT(said, ::testing::UnorderedElementsAre(HasSubstr("/broken line 2"), HasSubstr("/folder: not a regular"),
                                                    HasSubstr("/huge: larger"), HasSubstr("/linked: not a regular"),
                                                    folder + "/dave: address 198.18.1.50 is already bob's"));
  // A folder that cannot be listed fails the whole call, where a bad file only adds to problems.
  EXPECT_FALSE(ReadFixedAddresses(dir.File("absent"), bounds, problems));
}

TEST(UserConfig, ReplacesRoutesAndDnsOnlyWhenGiven) {
  simpletunnelext::TunnelConfiguration global;
  global.IPv4.Address = "198.18.1.50";
  global.IPv4.Routes = {{"0.0.0.0", "0.0.0.0"}};
  // Excluded routes and search domains have no per-user setting; they are filled in to show that
  // replacing their neighbours leaves them alone.
  global.IPv4.ExcludedRoutes = {{"198.18.200.0", "255.255.255.0"}};
  global.DNS.Servers = {"198.18.0.1"};
  global.DNS.SearchDomains = {"corp.example"};
  global.MTU = 1400;

  auto config = global;
  // Empty settings must change nothing, so the same config can serve as the starting point for the
  // second call.
  ApplyUserConfig(UserConfig{}, config);
  EXPECT_EQ(config.IPv4.Routes, global.IPv4.Routes);
  EXPECT_EQ(config.DNS.Servers, global.DNS.Servers);
  EXPECT_EQ(config.MTU, 1400);

  UserConfig own;
  own.routes = {{"198.18.7.0", "255.255.255.0"}};
  own.dns_servers = {"198.18.0.53", "198.18.0.54"};
  own.mtu = 1300;
  ApplyUserConfig(own, config);
  EXPECT_EQ(config.IPv4.Address, "198.18.1.50");
  EXPECT_EQ(config.IPv4.Routes, own.routes);
  EXPECT_EQ(config.IPv4.ExcludedRoutes, global.IPv4.ExcludedRoutes);
  EXPECT_EQ(config.DNS.Servers, own.dns_servers);
  EXPECT_EQ(config.DNS.SearchDomains, global.DNS.SearchDomains);
  EXPECT_EQ(config.MTU, 1300);
}

}  // namespace
}  // namespace vexlo::server
