#include "server/users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_folder.h"

namespace vexlo::server {
namespace {

constexpr std::uint32_t kFast = 1000;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Users, HashVerifiesOnlyTheSamePassword) {
  auto hash = HashPassword("correct horse", kFast);
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->salt.size(), kSaltLength);
  EXPECT_EQ(hash->hash.size(), kHashLength);
  EXPECT_TRUE(VerifyPassword(*hash, "correct horse"));
  EXPECT_FALSE(VerifyPassword(*hash, "correct horsE"));
  EXPECT_FALSE(VerifyPassword(*hash, ""));
  auto again = HashPassword("correct horse", kFast);
  EXPECT_NE(again->salt, hash->salt) << "every hash gets a fresh salt";
}

TEST(Users, LineRoundTripsThroughTheDatabase) {
  auto hash = HashPassword("pw", kFast);
  std::string text = "# users\n\n" + FormatUserLine("alice", *hash) + "\r\n";
  auto db = UserDatabase::Parse(text);
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ(db->Size(), 1u);
  EXPECT_TRUE(db->Check("alice", "pw"));
  EXPECT_FALSE(db->Check("alice", "wrong"));
  EXPECT_FALSE(db->Check("bob", "pw"));
}

TEST(Users, RejectsMalformedLinesNamingTheLineOnly) {
  const std::string salt(32, 'a'), hash(64, 'b');
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"too few fields", "alice:pbkdf2-sha256:1000:" + salt},
      {"unknown scheme", "alice:md5:1000:" + salt + ":" + hash},
      {"zero iterations", "alice:pbkdf2-sha256:0:" + salt + ":" + hash},
      {"iterations not a number", "alice:pbkdf2-sha256:x:" + salt + ":" + hash},
      {"salt not hex", "alice:pbkdf2-sha256:1000:zz:" + hash},
      {"hash too short", "alice:pbkdf2-sha256:1000:" + salt + ":abcd"},
      {"blank in name", "al ice:pbkdf2-sha256:1000:" + salt + ":" + hash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = UserDatabase::Parse("# first\n" + c.line + "\n");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Message().rfind("users file line 2: ", 0), 0u) << db.error().Message();
    EXPECT_EQ(db.error().Message().find(salt), std::string::npos);
  }
}

TEST(Users, AddUserAddsReplacesAndKeepsOthers) {
  vexlo::testing::TempFolder dir("vexlo-users-");
  const std::string path = dir.File("users");
  ASSERT_FALSE(AddUser(path, "alice", "one", kFast));
  ASSERT_FALSE(AddUser(path, "bob", "two", kFast));
  ASSERT_FALSE(AddUser(path, "alice", "three", kFast));
  auto db = UserDatabase::Load(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Size(), 2u);
  EXPECT_TRUE(db->Check("alice", "three"));
  EXPECT_FALSE(db->Check("alice", "one"));
  EXPECT_TRUE(db->Check("bob", "two"));
  const std::string text = Read(path);
  EXPECT_EQ(text.find("three"), std::string::npos) << "no password in the file";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(Users, AddUserRefusesBadInputAndLeavesTheFile) {
  vexlo::testing::TempFolder dir("vexlo-users-");
  const std::string path = dir.File("users");
  ASSERT_FALSE(AddUser(path, "alice", "one", kFast));
  const std::string before = Read(path);
  EXPECT_TRUE(AddUser(path, "a:b", "pw", kFast));
  EXPECT_TRUE(AddUser(path, "", "pw", kFast));
  EXPECT_TRUE(AddUser(path, "carol", "", kFast));
  EXPECT_EQ(Read(path), before);

  const std::string broken = dir.File("broken");
  std::ofstream(broken) << "garbage\n";
  EXPECT_TRUE(AddUser(broken, "alice", "pw", kFast)) << "a damaged file is not rewritten";
  EXPECT_EQ(Read(broken), "garbage\n");
}

}  // namespace
}  // namespace vexlo::server
