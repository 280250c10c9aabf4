// The entry of vexlo-vpn.exe.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <cstdlib>

#include "client/tray/application.h"
#include "client/tray/update_framework.h"
#include "common/cryptoutil/openssl_init.h"
#ifdef VEXLO_TEST_HOOKS
#include "common/os/utf16.h"
#include "tests/wine/fake_credential_ui.h"
#endif

namespace {

vexlo::tray::TestHooks ReadTestHooks() {
  vexlo::tray::TestHooks hooks;
#ifdef VEXLO_TEST_HOOKS
  auto read = [](const wchar_t* name) {
    wchar_t value[4096];
    DWORD length = GetEnvironmentVariableW(name, value, 4096);
    return length > 0 && length < 4096 ? vexlo::os::WideToUtf8(value) : std::string();
  };
  hooks.data_dir = read(L"VEXLO_TEST_DATA_DIR");
  hooks.script = read(L"VEXLO_TEST_SCRIPT");
  vexlo::tray::testing::InstallFakeCredentialUi();
  if (std::string wait = read(L"VEXLO_TEST_SHUTDOWN_WAIT_SECONDS"); !wait.empty()) {
    hooks.shutdown_wait = std::chrono::seconds(std::strtol(wait.c_str(), nullptr, 10));
  }
#endif
  return hooks;
}

}  // namespace

int main() {
  // Before any other OpenSSL call: OpenSSL never reads a configuration file in this program.
  if (!vexlo::cryptoutil::InitOpenSsl()) {
    std::fprintf(stderr, "OpenSSL cannot start\n");
    return 2;
  }
  // The update framework is part of the program: without it nothing starts.
  if (auto loaded = vexlo::tray::LoadUpdateFramework(); !loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().Message().c_str());
    return 2;
  }
  // Lives until the process ends; its tasks are not waited for.
  auto* application = new vexlo::tray::Application(ReadTestHooks());
  int code = application->Main();
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(code));
}
