// The running process: its id, its threads' signals, whether it runs on a desktop.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vendas::platform {

unsigned long processId();

// The program's arguments (argv[1] on) as UTF-8. Windows hands main() its
// arguments in the ANSI code page, where a name outside it is lost: there they
// are read again from the wide command line.
std::vector<std::string> arguments(int argc, char** argv);

// A write to a socket the peer closed fails with an error instead of ending the
// process (POSIX: SIGPIPE is ignored; Windows has no such signal).
void ignoreBrokenPipes();

// Starts a detached thread running `body` that never takes a signal (POSIX: every
// signal blocked in it), for a call that may hang in an outside library.
void startThreadWithoutSignals(std::function<void()> body);

// True where a window can always open on the user's desktop (Windows); false where
// the display must be looked for (X11, Wayland).
bool desktopSession();

}  // namespace vendas::platform
