// The one owner of what serves requests, for both ways the program runs (with the
// operator window and headless): the settings read at start, the database module
// (`TDM`, the program's one; the runtime hands it to the sessions, whose
// server-method instances work on it, and to the window: nothing reads it from a
// global), the remote-call sessions, the remote-call server, the
// web request handler (the pool of web modules) and the HTTP listener. Each part is
// built here from the one settings value, which stays unchanged for the runtime's
// life: nothing reads the settings file or the environment again while it serves.
//
//   start(options)  binds and listens (nothing when already listening); the
//                   operator's Stop deactivates listener() and may start again
//   finish(grace)   the end of the program: stops listening, lets requests in
//                   progress finish (at most `grace`), ends every session and frees
//                   the database module, but only when no request is still inside
//                   the handler (only requests lease the module's connections, and
//                   only while they are inside it). Otherwise the module stays alive
//                   for them and the caller ends the process without closing it
//                   (Firebird rolls their work back).
//
// A request answered with status 500 or more (or that throws) gets an error line
// in the log, one answered 400..499 a debug line (RequestLog's failure line, with
// its arguments masked).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "data/Settings.h"
#include "host/HttpListener.h"

namespace vendas {

class TDM;
class DSSessionManager;
class DSRestServer;
class TWebRequestHandler;

// The log's first lines of a run: the version and how it runs (`how`: "headless",
// "with the operator window; log file ..."), the process, then the settings file,
// the installation root, the web files and the log level.
void logStartLines(const Settings& settings, const std::string& how);

class ServerRuntime {
 public:
  // Builds the database module from `settings`, and the sessions (handing them the module),
  // the remote-call server and the web request handler. `handler` serves the
  // requests (default: the web request handler); tests pass their own.
  explicit ServerRuntime(Settings settings, HttpListener::Handler handler = {});
  // finish(0); a module, sessions and web modules that requests still use are left
  // allocated on purpose (the process is ending; freeing them would pull them from
  // under those requests).
  ~ServerRuntime();
  ServerRuntime(const ServerRuntime&) = delete;
  ServerRuntime& operator=(const ServerRuntime&) = delete;

  // The settings the runtime was built with.
  const Settings& settings() const { return settings_; }
  // The database module; REQUIRES: finish() has not freed it.
  TDM& database() const { return *module_; }
  bool hasDatabase() const { return module_ != nullptr; }
  HttpListener& listener() { return listener_; }
  // The web request handler, which serves every request by default.
  TWebRequestHandler& webHandler() const { return *web_; }
  // Ends every remote-call session (the operator's Stop).
  void endAllSessions();

  // Binds and starts listening; does nothing when already listening. Throws
  // std::runtime_error naming the port when it cannot listen. Request lines go to
  // the program's log (log::writeStamped, level info) unless `options` names
  // another sink; "listening on port N" is logged once it listens.
  void start(const ListenerOptions& options);
  // The one stop of both modes (the operator's Stop, the end of the program, a stop
  // signal): closes the listening sockets, lets requests in progress finish and
  // answer for at most the options' drain time, cuts the rest and waits for their
  // threads at most the options' wait. With the installation's options
  // (HttpListener::optionsFromSettings) it ends within kStopGraceMs + kCutWaitMs,
  // 6 s. Sessions and the database module stay.
  void stop();
  // stop() for good, waits at most `graceMs` more for the requests still inside the
  // handler (both modes pass 0: a stop never takes longer than stop()'s bound), then, when none is left, ends every session and frees the database
  // module (hasDatabase() becomes false). Returns how many requests are still running; the
  // module is then kept for them and a later call may try again.
  int finish(int graceMs);

 private:
  HttpResponse serve(const HttpRequest& request);

  const Settings settings_;
  std::unique_ptr<TDM> module_;
  std::unique_ptr<DSSessionManager> sessions_;
  std::unique_ptr<DSRestServer> rest_;
  std::unique_ptr<TWebRequestHandler> web_;
  bool webHandler_;  // handler_ is the web module pool's
  HttpListener::Handler handler_;
  std::atomic<int> inFlight_{0};
  HttpListener listener_;
  std::atomic<bool> finished_{false};
};

}  // namespace vendas
