// Running the program with its operator window (implemented with the window, in
// TfrmServer.cpp, built as a module); this header keeps the window toolkit out of
// the program.
#pragma once

#include <optional>
#include <string>

namespace vendas {

struct Settings;

// Whether the operator window can be shown, and why not.
struct DisplayCheck {
  bool available = false;
  std::string reason;  // when not available: what is missing, for the log
  bool named = false;  // a display was named but cannot be used (worth a warning)
};

// A window can be shown with an explicit Qt platform other than X (QT_QPA_PLATFORM,
// e.g. offscreen), a Wayland display (WAYLAND_DISPLAY), or an X display (DISPLAY)
// whose server accepts a connection. The X server is asked first because the
// window toolkit ends the process when it cannot reach the display it is given.
DisplayCheck checkDisplay();

// Loads the window module (servidor-vendas-window.so, beside the program or in
// ../lib/servidor-vendas) and runs the program with its window through it. When the
// module cannot be loaded, says why on standard error and returns 1.
int runWindowModule(int& argc, char** argv, const Settings& settings, std::optional<int> port);

// Runs the program with its window: the application, the visual style, the
// runtime built from `settings` (loaded once by the caller), the main window and
// the hidden settings dialog, then the message loop until the program is asked to
// end. `port`, when given, replaces the settings' port. Returns the exit status.
int runWindow(int& argc, char** argv, const Settings& settings, std::optional<int> port);

}  // namespace vendas
