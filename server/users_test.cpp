/*
 * Exercises password hashing, the line format, the parser, AddUser and the reloading UsersFile,
 * with real files in a TempFolder where a file is needed. An Error is true when something failed,
 * so ASSERT_FALSE(AddUser(...)) means that the write worked, while a Result is true when it holds
 * a value. The file tests write with AddUser, read back through Load, UsersFile or Read, and look
 * at mode and group with stat. Steps within such a test build on the file that the earlier steps
 * left, so their order matters.
 */
#include "server/users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "tests/support/temp_folder.h"

namespace vexlo::server {
namespace {

// Far below kDefaultIterations, so that the many hashes made here cost little.
constexpr std::uint32_t kFast = 1000;

// Gives empty text when the file cannot be opened, so a match with non-empty text also proves that
// the file is there. Follows symbolic links.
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
  // Differs only in the case of the last letter, which a comparison that folds case or stops early
  // would miss.
  EXPECT_FALSE(VerifyPassword(*hash, "correct horsE"));
  EXPECT_FALSE(VerifyPassword(*hash, ""));
  auto again = HashPassword("correct horse", kFast);
  EXPECT_NE(again->salt, hash->salt) << "every hash gets a fresh salt";
}

TEST(Users, LineRoundTripsThroughTheDatabase) {
  auto hash = HashPassword("pw", kFast);
  // The '\r' must be dropped with the line end: left on the last field it would make the hash 65
  // characters instead of 64 hex digits.
  std::string text = "# users\n\n" + FormatUserLine("alice", *hash) + "\r\n";
  auto db = UserDatabase::Parse(text);
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ(db->Size(), 1u);
  EXPECT_TRUE(db->Check("alice", "pw"));
  EXPECT_FALSE(db->Check("alice", "wrong"));
  // The password is alice's, so only the unknown name can cause the refusal.
  EXPECT_FALSE(db->Check("bob", "pw"));
}

// An unknown name costs the work of the costliest user in the file, whichever line it is on.
TEST(Users, TheDummyHashTakesTheLargestIterationCount) {
  auto line = [](const char* name, std::uint32_t iterations) {
    return FormatUserLine(name, *HashPassword("pw", iterations)) + "\n";
  };
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t iterations;
  };
  // The counts in the non-empty files lie far below kDefaultIterations, so a maximum that started
  // from the default would give 600000 and fail. The largest stands first in one case and last in
  // another, so taking either end of the file fails too.
  const Case cases[] = {
      {"nobody", "# empty\n", kDefaultIterations},
      {"one user", line("alice", 1200), 1200},
      {"largest first", line("alice", 3000) + line("bob", 1000), 3000},
      {"largest last", line("alice", 1000) + line("bob", 1100) + line("carol", 2500), 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = UserDatabase::Parse(c.text);
    ASSERT_TRUE(db) << db.error().Message();
    EXPECT_EQ(db->DummyIterations(), c.iterations);
    // With nobody in the file the dummy hash would cost the full 600000 iterations, so the check
    // is left out there.
    if (db->Size() > 0) {
      EXPECT_FALSE(db->Check("mallory", "pw"));
    }
  }
}

TEST(Users, RejectsMalformedLinesNamingTheLineOnly) {
  // 32 and 64 hex digits are the 16 and 32 bytes of kSaltLength and kHashLength, so these two
  // fields are valid wherever a case uses them and only the named defect is left.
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
    // The comment line is counted too, which makes the bad line number 2 although it is the first
    // entry.
    auto db = UserDatabase::Parse("# first\n" + c.line + "\n");
    ASSERT_FALSE(db);
    // A search with rfind from position 0 can match only at the start, so this tests a prefix.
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
  // The word cannot turn up by chance, since 't', 'h' and 'r' are not hex digits.
  EXPECT_EQ(text.find("three"), std::string::npos) << "no password in the file";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("")), {}), 1) << "no temporary file left";
}

// A server that gave up root reads the file through its group: a replacement keeps the group
// and its read right, and never gives more (no group write, nothing for others).
TEST(Users, AddUserKeepsTheGroupAndItsReadRight) {
  vexlo::testing::TempFolder dir("vexlo-users-");
  const std::string path = dir.File("users");
  ASSERT_FALSE(AddUser(path, "alice", "one", kFast));
  const gid_t other_group = 65534;  // nogroup: for root, any group will do
  // Usually only root may give a file to a group it is not in; otherwise can_chown stays false and
  // just the mode is tested. The owner -1 leaves the owner as it is.
  const bool can_chown = geteuid() == 0 && chown(path.c_str(), static_cast<uid_t>(-1), other_group) == 0;
  // Offers more than may be kept: of 0666 the group's write bit and both bits for others must go,
  // which leaves 0640.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ASSERT_FALSE(AddUser(path, "bob", "two", kFast));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  if (can_chown) {
    EXPECT_EQ(st.st_gid, other_group);
  }
  // Without a group read bit beforehand none may appear, so 0640 cannot be a fixed result.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_FALSE(AddUser(path, "carol", "three", kFast));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A file that happens to have the name a writer might pick (an old "users.tmp", perhaps put
// there by someone else, perhaps a link) is neither opened nor replaced.
TEST(Users, AddUserLeavesAnExistingTemporaryNameAlone) {
  vexlo::testing::TempFolder dir("vexlo-users-");
  const std::string path = dir.File("users");
  const std::string stale = path + ".tmp";
  const std::string target = dir.File("target");
  ASSERT_FALSE(AddUser(path, "alice", "one", kFast));
  std::ofstream(target) << "not yours\n";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a file of another owner and mode", [&] {
         std::ofstream(stale) << "someone else's\n";
         ASSERT_EQ(chmod(stale.c_str(), 0644), 0);
         if (geteuid() == 0) {
           ASSERT_EQ(chown(stale.c_str(), 65534, 65534), 0);
         }
       }},
      {"a read-only file", [&] {
         std::ofstream(stale) << "someone else's\n";
         ASSERT_EQ(chmod(stale.c_str(), 0444), 0);
       }},
      {"a symbolic link to another file", [&] { ASSERT_EQ(symlink(target.c_str(), stale.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself, not its target, and does nothing in the first round, when the name is
    // still free.
    std::filesystem::remove(stale);
    c.make();
    struct stat before {};
    // Looks at the link itself; stat would describe the target and miss a replaced link.
    ASSERT_EQ(lstat(stale.c_str(), &before), 0);
    const std::string content = Read(stale);

    ASSERT_FALSE(AddUser(path, "bob", "two", kFast));
    auto db = UserDatabase::Load(path);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->Check("alice", "one"));
    EXPECT_TRUE(db->Check("bob", "two"));
    struct stat st {};
    // Had the stale link been renamed over the users file, this would find a link instead of a
    // regular file.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    struct stat after {};
    ASSERT_EQ(lstat(stale.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(Read(stale), content);
    EXPECT_EQ(Read(target), "not yours\n");
    // The three are users, users.tmp and target.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("")), {}), 3) << "no temporary file left";
  }
}

// The server sees a new user without a restart, and refuses everyone while the file is bad.
TEST(Users, UsersFileFollowsChanges) {
  vexlo::testing::TempFolder dir("vexlo-users-");
  const std::string path = dir.File("users");
  UsersFile file(path);
  EXPECT_FALSE(file.Check("alice", "one")) << "no file yet";
  ASSERT_FALSE(AddUser(path, "alice", "one", kFast));
  EXPECT_TRUE(file.Check("alice", "one"));
  ASSERT_FALSE(AddUser(path, "bob", "two", kFast));
  EXPECT_TRUE(file.Check("bob", "two"));
  // The new line is as long as the old one, because salt and hash have fixed lengths, so the
  // file's size does not give this change away.
  ASSERT_FALSE(AddUser(path, "alice", "three", kFast));
  EXPECT_FALSE(file.Check("alice", "one"));
  EXPECT_TRUE(file.Check("alice", "three"));
  // Changes the file in place, without a rename. The temporary stream closes at the end of the
  // statement, so the text is written before the next check.
  std::ofstream(path, std::ios::app) << "garbage\n";
  EXPECT_FALSE(file.Check("bob", "two")) << "a damaged file accepts nobody";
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
  // Name and password are valid here, which leaves the damaged content as the only reason to
  // refuse.
  EXPECT_TRUE(AddUser(broken, "alice", "pw", kFast)) << "a damaged file is not rewritten";
  EXPECT_EQ(Read(broken), "garbage\n");
}

}  // namespace
}  // namespace vexlo::server
