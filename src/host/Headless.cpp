#include "host/Headless.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "data/Settings.h"
#include "data/TDM.h"
#include "host/HttpListener.h"
#include "host/Log.h"
#include "host/ServerRuntime.h"
#include "host/TWebModule1.h"
#include "platform/Process.h"
#include "platform/StopSignals.h"

namespace vendas {

namespace {

std::string describeServer(const std::string& server) {
  return server.empty() ? std::string("embedded engine") : "server " + server + " over TCP";
}

}  // namespace

//------------------------------------------------------------------------------
// The headless run

int runHeadless(const Settings& settings, const HeadlessOptions& options) {
  // The stop requests are taken before any thread starts (see StopSignals). The
  // first one wakes the wait below; a second one ends the process at once.
  std::mutex stopMutex;
  std::condition_variable stopped;
  std::optional<platform::StopRequest> stop;
  platform::StopSignals stopSignals([&](const platform::StopRequest& request) {
    std::unique_lock lock(stopMutex);
    if (stop) {
      log::warning("second stop signal: exiting at once");
      std::fflush(nullptr);
      std::_Exit(128 + request.number);
    }
    stop = request;
    stopped.notify_all();
  });
  platform::ignoreBrokenPipes();

  log::info(std::string("servidor-vendas ") + VENDAS_VERSION + " starting headless, process " +
            std::to_string(platform::processId()));
  log::info("settings file: " + (settings.file.empty() ? std::string("(none; defaults and environment)") : settings.file));
  log::info("installation root: " + settings.root);
  log::info("web files: " + defaultFileRoot());
  log::info(std::string("log level: ") + log::levelName(log::level()));
  log::debug("db_user " + settings.dbUser + ", db_password " + (settings.dbPassword.empty() ? "not set" : "set") +
             ", db_charset " + settings.dbCharset + ", db_pool_size " + std::to_string(settings.dbPoolSize) +
             ", max_body_bytes " + std::to_string(settings.maxBodyBytes) + ", idle_timeout_ms " +
             std::to_string(settings.idleTimeoutMs) + ", max_sessions " + std::to_string(settings.maxSessions));

  // The database module comes first: connect with the connection file's server, or
  // the embedded engine when it names none.
  std::unique_ptr<ServerRuntime> runtime;
  try {
    runtime = std::make_unique<ServerRuntime>(settings);
    DM->setMessageSink([](const std::string& text) { log::error(text); });
    const std::string server = TDM::LerIni(false, "VORLA", "Server", "");
    DM->rebuildParams(server);
    log::info("database: " + DM->databasePath() + " (" + describeServer(server) + ", user " + settings.dbUser +
              "; connection file " + TDM::connectionFilePath() + ")");
    DM->connect();
    log::info("connected to the database");
  } catch (const std::exception& e) {
    log::error(std::string("cannot connect to the database: ") + e.what());
    log::error("Erro ao conectar ao banco de dados, verifique as configurações.");
    return 1;
  }

  ListenerOptions listenerOptions = HttpListener::optionsFromSettings(settings);
  if (options.port) listenerOptions.port = *options.port;
  listenerOptions.log = [](const std::string& line) { log::writeStamped(log::Level::info, line); };
  listenerOptions.drainWaitMs = options.stopGraceMs;
  listenerOptions.deactivateWaitMs = 1'000;  // after the grace time, for the cut-off connections
  try {
    runtime->start(listenerOptions);
  } catch (const std::exception& e) {
    log::error(e.what());
    return 1;
  }
  log::info("listening on port " + std::to_string(runtime->listener().port()));
  if (options.onListening) options.onListening();

  std::string stopName;
  {
    std::unique_lock lock(stopMutex);
    stopped.wait(lock, [&] { return stop.has_value(); });
    stopName = stop->name;
  }
  log::info("stopping on " + stopName + ": no new connections; requests in progress have " +
            std::to_string(options.stopGraceMs) + " ms to finish");

  // The listener's own drain is the grace time; the runtime waits no further.
  if (const int running = runtime->finish(0); running > 0) {
    log::warning(std::to_string(running) + " request(s) still running after " + std::to_string(options.stopGraceMs) +
                 " ms; exiting without closing the database under them");
    std::fflush(nullptr);
    std::_Exit(1);
  }
  log::info("stopped");
  return 0;
}

}  // namespace vendas
