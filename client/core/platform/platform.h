// Product identity and the places on this host where the client keeps its files.
#pragma once

#include <string>

namespace vexlo::platform {

// "Vexlo VPN Client": menu title, notification titles, prompt caption, log file name.
extern const char* const ProductName;
// The project version (the VERSION of project() in the top CMakeLists.txt, "1.0.1"): menu
// title and the "ProductVersion" preference.
extern const char* const ClientVersion;

// The log file path. Windows: <home>\AppData\Local\<ProductName>.log, or "NUL" (with the
// error entry "error getting current user: ") when the user cannot be determined.
// Linux: <home>/.local/state/vexlo/<ProductName>.log, the folder created when missing.
std::string ServiceLogFile();

}  // namespace vexlo::platform
