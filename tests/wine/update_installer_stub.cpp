// Stands in for an installer in the updater suite: it writes its own path into the file that
// VEXLO_TEST_INSTALL_MARKER names, so the suite can tell that the update's installer ran.
#include <windows.h>

#include <string>

int main() {
  wchar_t marker[MAX_PATH], self[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"VEXLO_TEST_INSTALL_MARKER", marker, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 2;
  DWORD self_length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  // Written beside the mark and then renamed, so the mark appears whole or not at all.
  std::wstring partial = std::wstring(marker) + L".partial";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  bool ok = WriteFile(file, self, self_length * sizeof(wchar_t), &written, nullptr);
  CloseHandle(file);
  return ok && MoveFileExW(partial.c_str(), marker, MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
