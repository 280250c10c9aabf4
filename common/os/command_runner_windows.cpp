// The Windows process runner: CreateProcessW with a hidden window and one pipe for both outputs.
#include <windows.h>

#include "common/os/command_line.h"
#include "common/os/command_runner.h"
#include "common/os/system_error.h"
#include "common/os/utf16.h"

namespace vexlo::os {
namespace {

// Owns one handle and closes it once; a copy would close it twice, so copying is deleted. Both
// null and INVALID_HANDLE_VALUE count as empty, because CreateFileW reports failure with the
// latter.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }
  void Reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE get() const { return h_; }
  // For calls that write a handle. It does not close one already held, so use it only on an empty
  // Handle.
  HANDLE* out() { return &h_; }

 private:
  HANDLE h_ = nullptr;
};

// The tool from the Windows system folder, never from the current directory or PATH.
std::wstring SystemProgramPath(std::string_view program) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  // When the buffer is too small the call returns the size it needs, so n >= MAX_PATH means dir
  // was not filled.
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(dir, n) + L"\\" + Utf8ToWide(program) + L".exe";
}

class ProcessCommandRunner final : public CommandRunner {
 public:
  Result<CommandResult> Run(std::string_view program, const Arguments& args) override {
    std::wstring path = SystemProgramPath(program);
    if (path.empty()) return SystemError("GetSystemDirectory", GetLastError());

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle read_end, write_end;
    if (!CreatePipe(read_end.out(), write_end.out(), &inheritable, 0)) return SystemError("CreatePipe", GetLastError());
    // Both ends were created inheritable, but the child needs only the write end.
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    // A child that reads its standard input gets end of file at once instead of waiting.
    Handle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  OPEN_EXISTING, 0, nullptr));
    if (null_input.get() == INVALID_HANDLE_VALUE) return SystemError("open NUL", GetLastError());

    // Only these two handles reach the child, so a command started at the same time by another
    // task cannot keep our pipe open (which would hold up the end of our read).
    HANDLE inherited[2] = {write_end.get(), null_input.get()};
    SIZE_T size = 0;
    // This first call is meant to fail: it only puts the needed size into size.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
      return SystemError("InitializeProcThreadAttributeList", GetLastError());
    }
    // The list keeps a pointer to inherited, not a copy, so the array must live until the list is
    // deleted.
    UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                              nullptr);

    STARTUPINFOEXW startup{};
    // The size of the extended structure, as EXTENDED_STARTUPINFO_PRESENT requires.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = null_input.get();
    startup.StartupInfo.hStdOutput = write_end.get();
    startup.StartupInfo.hStdError = write_end.get();
    startup.lpAttributeList = attributes;

    std::vector<std::wstring> wide_args;
    for (const auto& arg : args) wide_args.push_back(Utf8ToWide(arg));
    std::wstring command_line = BuildWindowsCommandLine(path, wide_args);

    PROCESS_INFORMATION process{};
    // The command line must be a writable buffer, since CreateProcessW may change it. Inheritance
    // must be TRUE for the handle list to work.
    BOOL started = CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                  &startup.StartupInfo, &process);
    // Saved now, because the cleanup calls below may overwrite the last error.
    DWORD start_error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    // The read below ends only when every write end is closed; keeping ours open would make it
    // wait forever.
    write_end.Reset();
    null_input.Reset();
    if (!started) return SystemError("exec: \"" + std::string(program) + "\"", start_error);
    Handle process_handle(process.hProcess);
    Handle thread_handle(process.hThread);

    // Read to the end before waiting for the exit: a child that fills the pipe blocks until it is
    // read, so waiting first could leave both sides stuck.
    CommandResult result;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(read_end.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) result.Output.append(buffer, n);

    WaitForSingleObject(process_handle.get(), INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process_handle.get(), &code)) return SystemError("GetExitCodeProcess", GetLastError());
    // Large codes wrap to negative values: 0xFFFFFFFF becomes -1, which still counts as a failure.
    result.ExitCode = static_cast<int>(code);
    return result;
  }
};

}  // namespace

std::shared_ptr<CommandRunner> NewProcessCommandRunner() { return std::make_shared<ProcessCommandRunner>(); }

}  // namespace vexlo::os
