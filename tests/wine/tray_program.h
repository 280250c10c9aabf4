// The tray program's test build, started by the suites under Wine. The program reads its data
// folder from VEXLO_TEST_DATA_DIR and its script from VEXLO_TEST_SCRIPT.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace vexlo::tray::testing {

// A program of the build's tray folder (where it is built beside WinSparkle.dll), found from
// this test program's own place in the build tree.
std::filesystem::path TrayProgramPath(const std::wstring& file_name);

// One started copy of the program; ended by its handle when it still runs at the end, never
// by name.
class TrayProgram {
 public:
  TrayProgram(const std::filesystem::path& program, const std::filesystem::path& data_dir, const std::wstring& script);
  ~TrayProgram();
  TrayProgram(const TrayProgram&) = delete;
  TrayProgram& operator=(const TrayProgram&) = delete;

  bool started() const { return process_ != nullptr; }
  // The process id, 0 when the program did not start.
  unsigned long process_id() const { return process_id_; }
  // The exit code, or -1 when the program is still running at the deadline.
  long WaitForExit(std::chrono::milliseconds timeout);

 private:
  void* process_ = nullptr;  // the process and thread handles while started
  void* thread_ = nullptr;
  unsigned long process_id_ = 0;
};

}  // namespace vexlo::tray::testing
