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

#include <pthread.h>
#include <unistd.h>

#include "data/Settings.h"
#include "data/TDM.h"
#include "host/HttpListener.h"
#include "host/Log.h"
#include "host/ServerRuntime.h"
#include "host/TWebModule1.h"

namespace vendas {

namespace {

std::string describeServer(const std::string& server) {
  return server.empty() ? std::string("embedded engine") : "server " + server + " over TCP";
}

}  // namespace

//------------------------------------------------------------------------------
// The headless run

int runHeadless(const Settings& settings, const HeadlessOptions& options) {
  // Block the stop signals before any thread starts, so every thread inherits the
  // mask and only the sigwait calls below receive them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  log::info(std::string("servidor-vendas ") + VENDAS_VERSION + " starting headless, process " +
            std::to_string(::getpid()));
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
    TDM& database = runtime->database();
    database.setMessageSink([](const std::string& text) { log::error(text); });
    const std::string server = TDM::LerIni(false, "VORLA", "Server", "");
    log::info("database: " + database.databasePath() + " (" + describeServer(server) + ", user " + settings.dbUser +
              "; connection file " + TDM::connectionFilePath() + ")");
    database.connectTo(server);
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
  try {
    runtime->start(listenerOptions);
  } catch (const std::exception& e) {
    log::error(e.what());
    return 1;
  }
  log::info("listening on port " + std::to_string(runtime->listener().port()));

  int signal = 0;
  sigwait(&stopSignals, &signal);
  log::info(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
            ": no new connections; requests in progress have " + std::to_string(options.stopGraceMs) +
            " ms to finish");
  // A second signal does not wait for anything.
  std::thread([stopSignals] {
    int again = 0;
    sigwait(&stopSignals, &again);
    log::warning("second stop signal: exiting at once");
    ::_exit(128 + again);
  }).detach();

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
