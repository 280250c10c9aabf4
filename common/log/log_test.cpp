/*
 * Checks the logger from the level filter down to the bytes of a line. Tests built on LogTest log
 * through the public functions and read the result back from a capture, with the time pair removed
 * because it changes on each run. The LineFormat tests call the formatter directly with fixed
 * input, so they can pin the time as well. The fatal test needs a process of its own, since
 * success there means exiting.
 */
#include "common/log/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "common/log/line_format.h"
#include "tests/support/log_capture.h"

namespace vexlo::log {
namespace {

// Strips the time pair so that lines can be compared exactly.
std::string WithoutTime(const std::string& line) {
  // The day may start with a blank, as in "Jan  2", so the class before its last digit admits one.
  static const std::regex time(R"(^time="[A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d" )");
  // A non-fatal check, because ASSERT macros cannot be used in a function that returns a value.
  EXPECT_TRUE(std::regex_search(line, time)) << line;
  return std::regex_replace(line, time, "");
}

class LogTest : public ::testing::Test {
 protected:
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& line : capture_.Lines()) out.push_back(WithoutTime(line));
    return out;
  }
  vexlo::testing::LogCapture capture_{"info"};
};

TEST_F(LogTest, LevelInfoHidesDebug) {
  Debug("hidden");
  Info("connected");
  Warn("careful");
  // Within this namespace plain Error names the logging template, so the error type has to be
  // written as vexlo::Error.
  Error("connect error: ", vexlo::Error::New("refused"));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "level=info msg=connected \n",
                         "level=warning msg=careful \n",
                         "level=error msg=\"connect error: refused\" \n",
                     }));
}

TEST_F(LogTest, DebugWritesValuesAsList) {
  SetLogLevel("DEBUG");
  EXPECT_EQ(GetLevel(), Level::kDebug);
  Debug("opened poll channel: ", "inproc");
  // Debug joins its values as a bracketed list with a blank between them. The first value ends in
  // a blank of its own, hence the two blanks before "inproc".
  EXPECT_EQ(Lines(), std::vector<std::string>{"level=debug msg=\"[opened poll channel:  inproc]\" \n"});
}

TEST_F(LogTest, LevelNames) {
  struct Case { const char* name; Level level; };
  const Case cases[] = {{"panic", Level::kPanic}, {"Fatal", Level::kFatal}, {"error", Level::kError},
                        {"warn", Level::kWarning}, {"WARNING", Level::kWarning}, {"info", Level::kInfo},
                        {"debug", Level::kDebug}, {"", Level::kInfo}, {"verbose", Level::kInfo}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from debug makes sure that a name mapped to info really sets the level; otherwise
    // an ignored "" or "verbose" could pass on the level left by the row before.
    SetLogLevel("debug");
    SetLogLevel(c.name);
    EXPECT_EQ(GetLevel(), c.level);
  }
}

TEST_F(LogTest, FieldsSortedAfterMessageAndPrefixLeftOut) {
  // The fields are given out of order to show the sorting by key. 443 is a number and stays bare,
  // while the colon puts the server in quotes.
  InfoWithFields("connecting", {{"username", "alice"}, {"server", "vpn.example:443"}, {"port", 443}});
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "level=info msg=connecting port=443 server=\"vpn.example:443\" username=alice \n"});
}

TEST(LineFormat, Quoting) {
  struct Case { const char* in; const char* out; };
  // The last two rows contrast high bytes: C3 A9 forms a full UTF-8 sequence and passes through
  // unchanged, while a lone FF is escaped.
  const Case cases[] = {
      {"connected", "connected"},
      {"1.0.1-beta", "1.0.1-beta"},
      {"", ""},
      {"two words", "\"two words\""},
      {"a:b", "\"a:b\""},
      {"under_score", "\"under_score\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nend\ttab", "\"line\\nend\\ttab\""},
      {"bell\x01", "\"bell\\x01\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QuoteIfNeeded(c.in), c.out);
  }
}

TEST(LineFormat, TimeLayoutPadsDayWithBlank) {
  std::tm t{};
  // tm_mon counts from 0, so 0 is January and 11 is December.
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  EXPECT_EQ(FormatTime(t), "Jan  2 03:04:05");
  t.tm_mon = 11;
  t.tm_mday = 25;
  t.tm_hour = 23;
  EXPECT_EQ(FormatTime(t), "Dec 25 23:04:05");
  // With no message and no fields, the line goes straight from the level to the closing blank and
  // line feed.
  EXPECT_EQ(FormatLine(t, Level::kInfo, "", {}), "time=\"Dec 25 23:04:05\" level=info \n");
}

TEST(LogCaller, FileInfoAndName) {
  auto here = SourceLocation::current();
  EXPECT_EQ(FileInfo(here), "log_test.cpp:" + std::to_string(here.line()));
  EXPECT_EQ(FileName(here), "log_test");
}

TEST(LogFatal, WritesFileFieldAndExitsWithOne) {
  // EXPECT_EXIT runs the block in a child process and matches the pattern against its stderr. That
  // is why the output is pointed there, and why the change does not reach the other tests.
  EXPECT_EXIT(
      {
        SetOutput(NewStreamWriter(stderr, false));
        Fatal("cannot continue: ", vexlo::Error::New("gone"));
      },
      ::testing::ExitedWithCode(1), R"(level=fatal msg="cannot continue: gone" file="log_test.cpp:.+" )");
}

TEST_F(LogTest, FatalAtPanicLevelWritesNothingAndReturns) {
  SetLogLevel("panic");
  // Fatal must return here; if it exited, the whole test program would end with it.
  Fatal("not written");
  Error("not written either");
  EXPECT_TRUE(capture_.Lines().empty());
}

TEST_F(LogTest, EntriesStayWholeAcrossThreads) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) Info("thread ", t, " entry ", i);
    });
  }
  // Destroying a jthread joins it, so all entries are written before the lines are read.
  threads.clear();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 400u);
  // Each line must match from start to end, so two entries mixed into one another would fail.
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, std::regex(R"(level=info msg="thread \d entry \d+" \n)"))) << line;
}

}  // namespace
}  // namespace vexlo::log
