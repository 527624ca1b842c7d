#include "host/ServerRuntime.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "data/TDM.h"
#include "service/DSContract.h"
#include "host/Log.h"
#include "host/RequestLog.h"
#include "host/TWebModule1.h"
#include "platform/Process.h"
#include "service/DSContract.h"
#include "service/DSSessions.h"

namespace vendas {

namespace {

// Counts a request inside the handler for as long as it is there.
class InFlight {
 public:
  explicit InFlight(std::atomic<int>& counter) : counter_(counter) { ++counter_; }
  ~InFlight() { --counter_; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<int>& counter_;
};

}  // namespace

void logStartLines(const Settings& settings, const std::string& how) {
  log::info(std::string("servidor-vendas ") + VENDAS_VERSION + " starting " + how + ", process " +
            std::to_string(platform::processId()));
  log::info("settings file: " + (settings.file.empty() ? std::string("(none; defaults and environment)") : settings.file));
  log::info("installation root: " + settings.root);
  log::info("web files: " + defaultFileRoot());
  log::info(std::string("log level: ") + log::levelName(log::level()));
  log::debug("db_user " + settings.dbUser + ", db_password " + (settings.dbPassword.empty() ? "not set" : "set") +
             ", db_charset " + settings.dbCharset + ", db_pool_size " + std::to_string(settings.dbPoolSize) +
             ", max_body_bytes " + std::to_string(settings.maxBodyBytes) + ", idle_timeout_ms " +
             std::to_string(settings.idleTimeoutMs) + ", max_sessions " + std::to_string(settings.maxSessions));
}

ServerRuntime::ServerRuntime(Settings settings, HttpListener::Handler handler)
    : settings_(std::move(settings)),
      module_(std::make_unique<TDM>(settings_)),
      sessions_(std::make_unique<DSSessionManager>([this] {
        DSSessionManager::Options options = DSSessionManager::optionsFromSettings(settings_);
        options.database = module_.get();  // the sessions' server-method instances work on it
        return options;
      }())),
      rest_(std::make_unique<DSRestServer>(*sessions_)),
      web_(std::make_unique<TWebRequestHandler>(WebModuleConfig{"", rest_.get()})),
      webHandler_(!handler),
      handler_(handler ? std::move(handler)
                       : [web = web_.get()](const HttpRequest& request) { return web->HandleRequest(request); }),
      listener_([this](const HttpRequest& request) { return serve(request); }) {}

ServerRuntime::~ServerRuntime() {
  bool inUse = false;
  try {
    inUse = finish(0) > 0;
  } catch (...) {
    inUse = true;
  }
  if (inUse) {
    // Requests still inside the handler use all of these; the process is ending.
    (void)module_.release();
    (void)web_.release();
    (void)rest_.release();
    (void)sessions_.release();
  }
}

HttpResponse ServerRuntime::serve(const HttpRequest& request) {
  InFlight counted(inFlight_);
  // Counted before this check, so finish() either sees this request or this
  // request sees that the end has begun and leaves the module alone.
  if (finished_.load()) {
    HttpResponse closing;
    closing.status = 503;
    closing.failure = Failure(Failure::Kind::refused, "the server is stopping");
    return closing;
  }
  try {
    HttpResponse response = handler_(request);
    if (response.status >= 400)
      log::write(response.status >= 500 ? log::Level::error : log::Level::debug,
                 requestlog::failureLine(request, response));
    return response;
  } catch (const std::exception& e) {
    HttpResponse failed = failedResponse(e.what());
    failed.failure = failureOf(e);
    log::error(requestlog::failureLine(request, failed));
    return failed;
  }
}

void ServerRuntime::start(const ListenerOptions& options) {
  if (listener_.active()) return;
  if (module_) module_->resumeWaits();
  ListenerOptions logged = options;
  // Request lines go to the program's log, with their level, in both ways it runs.
  if (!logged.log) logged.log = [](const std::string& line) { log::writeStamped(log::Level::info, line); };
  // Calls of the pure operations (EchoString, ReverseString) run on the event loop.
  if (!logged.quickCall && webHandler_) logged.quickCall = callsPureOperation;
  listener_.activate(logged);
  log::info("listening on port " + std::to_string(listener_.port()));
}

void ServerRuntime::stop() {
  // Calls waiting for a row the ERP holds (or for an attachment) give up now and
  // answer, instead of holding the stop until its grace time cuts them off unanswered.
  if (module_) module_->stopWaits();
  listener_.deactivate();
  log::flush();  // the request lines of the last answers are out once the stop is
}

void ServerRuntime::endAllSessions() { sessions_->endAll(); }

int ServerRuntime::finish(int graceMs) {
  if (!module_) return 0;
  stop();
  finished_ = true;
  // Requests whose connections were cut may still be inside the handler.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  while (inFlight_.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (const int running = inFlight_.load(); running > 0) return running;  // the module stays alive for them
  sessions_->endAll();
  module_.reset();  // closing the connections commits what is active
  return 0;
}

}  // namespace vendas
