// Running the program with its operator window (implemented with the window, in
// TfrmServer.cpp, built as a module); this header keeps the window toolkit out of
// the program.
#pragma once

#include <optional>

namespace vendas {

// True when a window can be shown: a display (DISPLAY or WAYLAND_DISPLAY) or an
// explicit Qt platform (QT_QPA_PLATFORM).
bool displayAvailable();

// Loads the window module (servidor-vendas-window.so, beside the program or in
// ../lib/servidor-vendas) and runs the program with its window through it. When the
// module cannot be loaded, says why on standard error and returns 1.
int runWindowModule(int& argc, char** argv, std::optional<int> port);

// Runs the program with its window: the application, the visual style, the
// database module, the main window and the hidden settings dialog, then the
// message loop until the program is asked to end. `port`, when given, replaces
// the settings' port. Returns the exit status.
int runWindow(int& argc, char** argv, std::optional<int> port);

}  // namespace vendas
