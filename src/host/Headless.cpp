/*
 * Runs the server from start to stop on the calling thread. It installs the stop handler, builds
 * the runtime and connects its database, then starts the listener and blocks until a stop is
 * requested. The order matters: the listener starts only after the database has connected, and
 * finish runs only after the wait returns. A failure to connect or to listen is logged and gives
 * status 1; a stop with no request left running gives 0.
 */
#include "host/Headless.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "data/Settings.h"
#include "data/TDM.h"
#include "host/HttpListener.h"
#include "host/Log.h"
#include "host/ServerRuntime.h"
#include "host/TWebModule1.h"
#include "platform/Process.h"
#include "platform/StopSignal.h"

namespace vendas {

namespace {

std::string describeServer(const std::string& server) {
  return server.empty() ? std::string("embedded engine") : "server " + server + " over TCP";
}

}  // namespace

//------------------------------------------------------------------------------
// The headless run

int runHeadless(const Settings& settings, const HeadlessOptions& options) {
  platform::setStopHandler([](const platform::StopRequest& request) {
    if (request.count > 1) log::warning("second stop signal: exiting at once");
  });

  logStartLines(settings, "headless");

  // The database module comes first: connect with the connection file's server, or
  // the embedded engine when it names none.
  std::unique_ptr<ServerRuntime> runtime;
  // Building the runtime is inside the try too, so an exception from it is also reported as a
  // failed connection.
  try {
    runtime = std::make_unique<ServerRuntime>(settings);
    TDM& database = runtime->database();
    database.setMessageSink([](const std::string& text) { log::error(text); });
    const std::string server = TDM::LerIni(false, "VORLA", "Server", "");
    // Logged before the attempt, so a failed connection still leaves its target in the log.
    log::info("database: " + database.databasePath() + " (" + describeServer(server) + ", user " + settings.dbUser +
              "; connection file " + TDM::connectionFilePath() + ")");
    database.connectTo(server);
    log::info("connected to the database");
  } catch (const std::exception& e) {
    log::error(std::string("cannot connect to the database: ") + e.what());
    log::error("Erro ao conectar ao banco de dados, verifique as configurações.");
    return 1;
  }

  // A stop asked while connecting ends the start-up here: nothing listens yet.
  if (!platform::stopRequested()) {
    ListenerOptions listenerOptions = HttpListener::optionsFromSettings(settings);
    // Tests whether a port was given, not its value: an explicit 0 also replaces the settings'
    // port.
    if (options.port) listenerOptions.port = *options.port;
    listenerOptions.drainWaitMs = options.stopGraceMs;
    try {
      runtime->start(listenerOptions);
    } catch (const std::exception& e) {
      log::error(e.what());
      return 1;
    }
    // Runs on this thread before the wait, so a slow callback delays the reaction to a stop.
    if (options.onListening) options.onListening();
  }

  // Also reached when the listener was never started, so finish below must accept a runtime that
  // has only connected.
  const platform::StopRequest request = platform::waitForStop();
  log::info(std::string("stopping on ") + request.name + ": no new connections; requests in progress have " +
            std::to_string(options.stopGraceMs) + " ms to finish");

  // The stop's own drain is the grace time; the runtime waits no further.
  if (const int running = runtime->finish(0); running > 0) {
    log::warning(std::to_string(running) + " request(s) still running after " + std::to_string(options.stopGraceMs) +
                 " ms; exiting without closing the database under them");
    ::_exit(1);
  }
  log::info("stopped");
  return 0;
}

}  // namespace vendas
