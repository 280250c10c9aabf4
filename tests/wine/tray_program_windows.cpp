/*
 * Starts the tray program as a child process, hands it its data folder and script through the
 * inherited environment, and keeps its handles until the destructor has ended and released it.
 */
#include <windows.h>

#include "tests/wine/tray_program.h"

namespace vexlo::tray::testing {

std::filesystem::path TrayProgramPath(const std::wstring& file_name) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // Drops the file name and two folders: build/tests/wine/x.exe leads to build/client/tray.
  return std::filesystem::path(self).parent_path().parent_path().parent_path() / "client" / "tray" / file_name;
}

TrayProgram::TrayProgram(const std::filesystem::path& program, const std::filesystem::path& data_dir,
                         const std::wstring& script) {
  SetEnvironmentVariableW(L"VEXLO_TEST_DATA_DIR", data_dir.wstring().c_str());
  SetEnvironmentVariableW(L"VEXLO_TEST_SCRIPT", script.c_str());
  // Quoted for paths with spaces, and a mutable string because CreateProcessW may write to its
  // command line.
  std::wstring command = L"\"" + program.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    process_ = process.hProcess;
    thread_ = process.hThread;
    process_id_ = process.dwProcessId;
  }
  // The child has its own copy by now; clearing ours keeps the script from later children.
  SetEnvironmentVariableW(L"VEXLO_TEST_SCRIPT", nullptr);
}

TrayProgram::~TrayProgram() {
  if (!started()) return;
  if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 99);
  CloseHandle(thread_);
  CloseHandle(process_);
}

long TrayProgram::WaitForExit(std::chrono::milliseconds timeout) {
  if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return static_cast<long>(code);
}

}  // namespace vexlo::tray::testing
