// The web module and its pool.
//
// TWebModule1 routes one request at a time, first match wins:
//   1. WebModuleBeforeDispatch (enables the invoker page for loopback callers only)
//   2. the actions: "/ReverseString", "/ServerFunctionInvoker", "/" (the default action,
//      which takes only "" and "/")
//   3. the remote-call layer for every path starting with "/datasnap" (any letter case)
//   4. the static files of the program's folder (GET and HEAD only)
//   5. the default action: the start page for "" and "/", a redirect to "/" otherwise
// An error while routing is answered with the 500 "Internal Application Error" page.
//
// TWebRequestHandler lends a module per request: at most 32 exist, reused, and a
// request beyond that is refused with status 500; so is a request from a client
// that already holds half of them (HttpRequest::client), so one client cannot take
// them all.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/ClientShares.h"
#include "service/DSContract.h"
#include "service/HttpMessage.h"

namespace vendas {

struct WebModuleConfig {
  std::string fileRoot;          // root of the static files and pages; "" = defaultFileRoot()
  DSRestServer* rest = nullptr;  // the remote-call server; required
};

// The folder that holds templates/ and js/: the program's folder when they are there
// (a build tree), otherwise the installed data folder <program>/../share/servidor-vendas
// or /usr/share/servidor-vendas, whichever exists; the program's folder when none does.
std::string defaultFileRoot();

// Case-insensitive wildcard match: '*' any run of characters, '?' one character.
bool maskMatches(std::string_view mask, std::string_view text);

// True for the paths the module hands to the remote-call layer: "/datasnap" and
// anything after it, in any letter case. `decodedPath` is the percent-decoded path.
bool isRemoteCallPath(std::string_view decodedPath);

// HTTP dates (RFC 1123, "Sun, 06 Nov 1994 08:49:37 GMT"), in seconds since 1970 UTC.
std::string formatHttpDate(int64_t secondsUtc);
// Reads RFC 1123, RFC 850 and asctime forms; nullopt for anything else.
std::optional<int64_t> parseHttpDate(std::string_view text);

class TWebModule1 {
 public:
  explicit TWebModule1(WebModuleConfig config);
  TWebModule1(const TWebModule1&) = delete;
  TWebModule1& operator=(const TWebModule1&) = delete;

  // Routes one request and gives its answer. Never throws.
  HttpResponse dispatch(const HttpRequest& request);

  // True only for the exact loopback texts "127.0.0.1", "0:0:0:0:0:0:0:1" and "::1".
  static bool IsLocalRequest(const std::string& remoteAddress);

 private:
  using ActionHandler = HttpResponse (TWebModule1::*)(const HttpRequest&);
  struct Action {
    std::string name;
    std::string pathInfo;
    bool enabled = true;
    ActionHandler handler;
  };

  void WebModuleCreate();
  void WebModuleBeforeDispatch(const HttpRequest& request);
  HttpResponse ReverseStringAction(const HttpRequest& request);
  HttpResponse ServerFunctionInvokerAction(const HttpRequest& request);
  HttpResponse WebModuleDefaultAction(const HttpRequest& request);
  // The static file rules: an answer when they take the request, nullopt otherwise.
  std::optional<HttpResponse> WebFileDispatcher1(const HttpRequest& request);
  HttpResponse route(const HttpRequest& request);

  WebModuleConfig config_;
  std::vector<Action> actions_;
  Action* FServerFunctionInvokerAction = nullptr;
  bool localRequest_ = false;  // of the request being routed
};

class TWebRequestHandler {
 public:
  static constexpr size_t MaxConnections = 32;
  static constexpr size_t MaxPerClient = MaxConnections / 2;

  explicit TWebRequestHandler(WebModuleConfig config);
  TWebRequestHandler(const TWebRequestHandler&) = delete;
  TWebRequestHandler& operator=(const TWebRequestHandler&) = delete;

  // A module lent for one request; gives it back when destroyed.
  class Lease {
   public:
    Lease(TWebRequestHandler& owner, TWebModule1* module, std::string client)
        : owner_(&owner), module_(module), client_(std::move(client)) {}
    Lease(Lease&& other) noexcept
        : owner_(other.owner_), module_(std::exchange(other.module_, nullptr)), client_(std::move(other.client_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    TWebModule1& module() const { return *module_; }

   private:
    TWebRequestHandler* owner_;
    TWebModule1* module_;
    std::string client_;
  };

  // Takes an idle module or creates one, for a request of that client (a clientKey;
  // "" counts for no client). Throws std::runtime_error with the pool's message
  // when MaxConnections modules are busy or the client holds MaxPerClient.
  Lease acquire(const std::string& client = "");

  // Serves one request in a lent module. Never throws: a refused or failed request
  // is answered with status 500 and the error's text.
  HttpResponse HandleRequest(const HttpRequest& request);

  size_t moduleCount() const;
  size_t busyCount() const;

 private:
  void release(TWebModule1* module, const std::string& client);

  WebModuleConfig config_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<TWebModule1>> modules_;
  std::vector<TWebModule1*> idle_;
  ClientTally<size_t> busyByClient_{MaxPerClient};
};

}  // namespace vendas
