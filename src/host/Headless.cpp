#include "host/Headless.h"

#include <csignal>
#include <cstdio>
#include <exception>

#include <pthread.h>

#include "host/HttpListener.h"
#include "host/TWebModule1.h"
#include "service/DSSessions.h"

namespace vendas {

int runHeadless(const HeadlessOptions& options) {
  // Block the stop signals before any thread starts, so every thread inherits the
  // mask and only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  HttpListener listener([](const HttpRequest& request) { return TWebRequestHandler::instance().HandleRequest(request); });
  try {
    ListenerOptions listenerOptions = HttpListener::optionsFromSettings();
    if (options.port) listenerOptions.port = *options.port;
    listener.activate(listenerOptions);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "servidor-vendas: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "servidor-vendas: listening on port %d\n", listener.port());

  int signal = 0;
  sigwait(&stopSignals, &signal);
  std::fprintf(stderr, "servidor-vendas: stopping\n");
  EndAllSessions();
  listener.deactivate();
  return 0;
}

}  // namespace vendas
