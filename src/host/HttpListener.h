// The HTTP listener: accepts connections and moves bytes.
//
// It listens on every local IPv4 address and, where the system has IPv6, every
// IPv6 address, at one port. Threads wait in accept on each listening socket and
// serve what they accept themselves (a pool that grows with the load and shrinks
// after 10 s idle): one thread per connection reads one request, hands it to the
// handler as a plain HttpRequest and writes the plain HttpResponse back, then
// closes the connection (no persistent connections). It guards the process against
// its clients: malformed requests are answered 400 (so are transfer codings that
// do not end with chunked; any coding besides one chunked 501), oversized request lines or
// headers 414/431 (chunk trailers too), bodies over the limit 413 before they are
// read; a request must arrive whole within a total time and keep a minimum rate
// (and its answer be read at that rate), or it is cut (408 once its headers are
// in); one client address holds at most a share of the connections and of the body
// memory (see ClientShares.h). One line per request goes to the log (see
// RequestLog.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/HttpMessage.h"

namespace vendas {

// How long a stop (the operator's Stop, the end of the program, a stop signal)
// lets requests in progress finish and deliver their answers before it closes
// their connections: an upload that has committed must still reach its client,
// or the client sends it again.
inline constexpr int kStopGraceMs = 5'000;
// How long a stop then waits for the connection threads it cut off. A stop of the
// listener therefore ends within kStopGraceMs + kCutWaitMs (6 s), in either mode.
inline constexpr int kCutWaitMs = 1'000;

struct ListenerOptions {
  int port = 8080;                           // 0: an ephemeral port (see HttpListener::port)
  uint64_t maxBodyBytes = 64ull << 20;       // larger bodies are refused with 413
  uint64_t maxBodyBytesInFlight = 512ull << 20;  // request bodies being read or handled, all
                                             // together; a quarter of it for one client
                                             // address (as counted for connections); a
                                             // body that does not fit is refused with 503
  int idleTimeoutMs = 30'000;                // a connection silent this long is closed
  std::vector<std::string> addresses;        // empty: every IPv4 and every IPv6 address
  int maxConnections = 512;                  // open connections at most (reading, served or
                                             // answering); beyond, 500 with the pool's message
  int maxConnectionsPerAddress = 128;        // of them, from one client address (IPv6: one /64)
  int minBytesPerSecond = 512;               // a request, and then its answer, must average this
                                             // rate after the grace time; 0: no floor
  int rateGraceMs = 10'000;
  int requestTimeoutMs = 300'000;            // the whole request, body included
  int deactivateWaitMs = 5'000;              // how long deactivate waits for connection threads
  int drainWaitMs = 0;                       // how long deactivate lets requests in progress finish
                                             // before it closes their connections (the
                                             // installation's options: kStopGraceMs)
  std::function<void(const std::string&)> log;  // empty: one line to standard error
};

struct Settings;

class HttpListener {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit HttpListener(Handler handler);
  ~HttpListener();  // deactivates
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // The options of the installation: port, body limits, time-outs and connection
  // caps from the given settings, and the stop grace (kStopGraceMs).
  static ListenerOptions optionsFromSettings(const Settings& settings);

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
