// Bounded reads of the profile and their interruption by a stop signal.
#include "client/cli/interruptible_input.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

namespace vexlo::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLimit = 1 << 20;

class InterruptibleInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vexlo-cli-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto made = StopSignal::New();
    ASSERT_TRUE(made) << made.error().Message();
    stop_ = std::move(*made);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string File(const std::string& name, std::size_t size) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << std::string(size, '{');
    return path;
  }

  std::string dir_;
  std::unique_ptr<StopSignal> stop_;
};

TEST_F(InterruptibleInputTest, ReadsAFileUpToTheLimitAndNoFurther) {
  struct Case {
    const char* name;
    std::string path;
    std::size_t expected;  // bytes read when it succeeds
    std::string error;
  };
  const Case cases[] = {
      {"small", File("small.json", 300), 300, ""},
      {"empty", File("empty.json", 0), 0, ""},
      {"exactly the limit", File("limit.json", kLimit), kLimit, ""},
      {"one byte more", File("over.json", kLimit + 1), 0, dir_ + "/over.json is larger than 1048576 bytes"},
      // Endless: the read stops one byte past the limit instead of filling memory.
      {"endless", "/dev/zero", 0, "/dev/zero is larger than 1048576 bytes"},
      {"missing", dir_ + "/none.json", 0, "cannot read " + dir_ + "/none.json: No such file or directory"},
      {"a directory", dir_, 0, "cannot read " + dir_ + ": read: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = ReadFileAtMost(c.path, kLimit, stop_.get());
    if (c.error.empty()) {
      ASSERT_TRUE(text) << text.error().Message();
      EXPECT_EQ(text->size(), c.expected);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().Message(), c.error);
    }
  }
}

TEST_F(InterruptibleInputTest, PipeIsReadToItsEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "{\"server\":", 10), 10);
  ASSERT_EQ(write(fds[1], "\"x\"}", 4), 4);
  close(fds[1]);
  auto text = ReadAtMost(fds[0], kLimit, stop_.get());
  close(fds[0]);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"server\":\"x\"}");
}

TEST_F(InterruptibleInputTest, StopEndsAWaitAndEveryLaterOne) {
  // A FIFO whose writer never writes: opening and reading it would wait for ever.
  const std::string fifo = dir_ + "/profile.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int writer = -1;
  auto reading = std::async(std::launch::async, [&] { return ReadFileAtMost(fifo, kLimit, stop_.get()); });
  writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader's open
  ASSERT_GE(writer, 0);
  EXPECT_EQ(stop_->Raised(), 0);
  stop_->Raise(SIGHUP);
  stop_->Raise(SIGINT);  // the first one is kept
  if (reading.wait_for(5s) != std::future_status::ready) {
    close(writer);  // the end of the FIFO releases the reader, so the test ends
    FAIL() << "the read was not interrupted";
  }
  auto text = reading.get();
  close(writer);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Is(ErrInterrupted));
  EXPECT_EQ(stop_->Raised(), SIGHUP);
  // Once raised, a wait ends at once, even with input ready.
  EXPECT_TRUE(ReadFileAtMost(File("ready.json", 10), kLimit, stop_.get()).error().Is(ErrInterrupted));
  EXPECT_TRUE(WaitReadable(STDIN_FILENO, stop_.get()).Is(ErrInterrupted));
}

}  // namespace
}  // namespace vexlo::cli
