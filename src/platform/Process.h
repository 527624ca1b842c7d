// The running process: its id, its threads' signals, whether it runs on a desktop.
#pragma once

#include <functional>

namespace vendas::platform {

unsigned long processId();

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
