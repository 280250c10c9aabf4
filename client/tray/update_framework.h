// The update framework ("WinSparkle.dll"): loaded at start, started with the tray window,
// asked for an update check from the menu, shut down at exit. Windows only.
#pragma once

#include "common/errors/error.h"

namespace vexlo::tray {

// Loads "WinSparkle.dll" from the program's own folder and resolves its five procedures.
// Called once, first thing at start; the program ends when it fails. Main thread.
Result<void> LoadUpdateFramework();

// Each does nothing while the framework is not loaded (tests of the tray alone).
void WinSparkleInit();         // starts the framework and registers both callbacks
void WinSparkleCheckUpdate();  // the framework's own check with its windows; main thread
void WinSparkleCleanup();

// The callbacks, called on the framework's own thread.
int winSparkleCanShutdownCb();      // always 1
int winSparkleShutdownRequestCb();  // asks the tray window to close; 0

}  // namespace vexlo::tray
