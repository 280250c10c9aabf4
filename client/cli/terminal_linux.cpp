// Terminal questions over termios.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "client/cli/terminal.h"

namespace vexlo::cli {

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

Result<std::string> Ask(std::string_view prompt, bool echo, const StopSignal* stop) {
  if (!StdinIsTerminal()) return Error::New("standard input is not a terminal");
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  termios saved{};
  // True only when the current settings were read, so the restore below never writes back an
  // unfilled struct.
  const bool quiet = !echo && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    termios off = saved;
    off.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also drops input typed but not yet read, so the answer starts after the echo is
    // off.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &off);
  }
  std::string line;
  bool ended = true;
  Error interrupted;
  for (char c;;) {
    // Waiting before each one-byte read lets a raised stop end the question instead of blocking in
    // read.
    if ((interrupted = WaitReadable(STDIN_FILENO, stop))) break;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') {
      ended = false;
      break;
    }
    line.push_back(c);
  }
  if (quiet) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The user's Enter was not echoed, so the line break is written here.
    std::fputs("\n", stderr);
  }
  if (interrupted) return interrupted;
  // End of input after "abc" still returns "abc", and a bare Enter returns an empty answer; only
  // end of input with nothing read fails.
  if (ended && line.empty()) return Error::New("no answer on standard input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace vexlo::cli
