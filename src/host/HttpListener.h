// The HTTP listener: accepts connections and moves bytes.
//
// It listens on every local IPv4 address and, where the system has IPv6, every
// IPv6 address, at one port. Threads wait in accept on each listening socket and
// serve what they accept themselves (a pool that grows with the load and shrinks
// after 10 s idle): one thread per connection reads one request, hands it to the
// handler as a plain HttpRequest and writes the plain HttpResponse back, then
// closes the connection (no persistent connections). It guards the process against its clients: malformed requests are
// answered 400, oversized request lines or headers 414/431, bodies over the limit
// 413 before they are read, and idle connections are closed. One line per request
// goes to the log (standard error): time, peer, method, path without query string
// (remote-call arguments masked), status, duration and body bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/HttpMessage.h"

namespace vendas {

struct ListenerOptions {
  int port = 8080;                           // 0: an ephemeral port (see HttpListener::port)
  uint64_t maxBodyBytes = 64ull << 20;       // larger bodies are refused with 413
  int idleTimeoutMs = 30'000;                // a connection silent this long is closed
  std::vector<std::string> addresses;        // empty: every IPv4 and every IPv6 address
  int maxConnections = 512;                  // open connections at most (reading, served or
                                             // answering); beyond, 500 with the pool's message
  int deactivateWaitMs = 5'000;              // how long deactivate waits for connection threads
  int drainWaitMs = 0;                       // how long deactivate lets requests in progress finish
                                             // before it closes their connections
  std::function<void(const std::string&)> log;  // empty: one line to standard error
};

class HttpListener {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit HttpListener(Handler handler);
  ~HttpListener();  // deactivates
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // The options of the installation: port, body limit and idle time from the settings.
  static ListenerOptions optionsFromSettings();

  // Binds and starts listening; does nothing when already active. Throws
  // std::runtime_error naming the port when it cannot listen.
  void activate(const ListenerOptions& options);
  // Stops accepting, lets requests in progress finish (up to drainWaitMs), closes
  // the client connections and waits (up to deactivateWaitMs) for their threads.
  // Does nothing when not active.
  void deactivate();
  bool active() const;
  // The bound port (the chosen one when the options asked for 0); 0 when inactive.
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vendas
