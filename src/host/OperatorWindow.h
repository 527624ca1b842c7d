// Running the program with its operator window (implemented with the window, in
// TfrmServer.cpp); this header keeps the window toolkit out of the program's start.
#pragma once

#include <optional>

namespace vendas {

// True when a window can be shown: a display (DISPLAY or WAYLAND_DISPLAY) or an
// explicit Qt platform (QT_QPA_PLATFORM).
bool displayAvailable();

// Runs the program with its window: the application, the visual style, the
// database module, the main window and the hidden settings dialog, then the
// message loop until the program is asked to end. `port`, when given, replaces
// the settings' port. Returns the exit status.
int runWindow(int& argc, char** argv, std::optional<int> port);

}  // namespace vendas
