// The HTTP listener: accepts connections and moves bytes.
//
// It listens on every local IPv4 address and, where the system has IPv6, every
// IPv6 address, at one port. Connections live on an event loop (Asio, one thread
// per core): reading a request and writing its answer hold no thread, so a
// waiting connection costs a few kilobytes. Only the call itself runs on a thread,
// one of the bounded pool of call threads, shared fairly between client addresses
// (see CallPool.h). Each connection reads one request, hands it to the handler as
// a plain HttpRequest, writes the plain HttpResponse back and closes (no
// persistent connections). It guards the process against its clients: malformed
// requests are answered 400 (so is HTTP/1.1 without exactly one Host, and
// transfer codings that do not end with chunked; any coding besides one chunked
// 501), oversized request lines or headers 414/431 (chunk trailers too), bodies
// over the limit 413 before they are read; a request must arrive whole within a
// total time and keep a minimum rate over a sliding window (and its answer be read
// at that rate), or it is cut (408 once its headers are in); one client address
// holds at most a share of the connections, of the call threads and of the memory
// of bodies, of what calls build and of replies (see ClientShares.h, CallMemory.h). One line per request goes to the
// log (see RequestLog.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/Settings.h"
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

// The listener's options. Those the installation sets take their defaults from
// the settings (data/Settings.h: port, max_body_bytes, max_body_bytes_in_flight,
// idle_timeout_ms, max_connections, max_connections_per_address,
// min_request_rate, request_timeout_ms); HttpListener::optionsFromSettings fills
// them from an installation's values.
struct ListenerOptions {
  int port = Settings::defaults().port;  // 0: an ephemeral port (see HttpListener::port)
  // Larger bodies are refused with 413.
  uint64_t maxBodyBytes = Settings::defaults().maxBodyBytes;
  // Request bodies (as received), what their calls build (parsed bodies,
  // results, encoded datasets) and replies (until the peer took them), all
  // together; a quarter of it for one client address (as counted for
  // connections); beyond, 503 (a call waits up to callWaitMs first).
  uint64_t maxBytesInFlight = Settings::defaults().maxBodyBytesInFlight;
  // A connection silent this long is closed.
  int idleTimeoutMs = Settings::defaults().idleTimeoutMs;
  std::vector<std::string> addresses;  // empty: every IPv4 and every IPv6 address
  // Open connections at most (reading, waiting, served or answering); beyond, 500
  // with the pool's message; of them, from one client address (IPv6: one /64).
  int maxConnections = Settings::defaults().maxConnections;
  int maxConnectionsPerAddress = Settings::defaults().maxConnectionsPerAddress;
  // Over every window of rateGraceMs after the first, a request, and then its
  // answer, must move this rate; 0: no floor.
  int minBytesPerSecond = Settings::defaults().minRequestRate;
  int rateGraceMs = 10'000;
  int callThreads = 32;           // calls running at once (the web modules); half
                                  // of them for one client address
  int callWaitMs = 10'000;        // how long a call waits for a thread or for memory
                                  // for its reply before it is refused
  int ioThreads = 0;              // event loop threads; 0: one per core
  int requestTimeoutMs = Settings::defaults().requestTimeoutMs;  // the whole request, body included
  int deactivateWaitMs = 5'000;   // how long deactivate waits for connections to close
  int drainWaitMs = 0;            // how long deactivate lets requests in progress finish
                                  // before it closes their connections (the
                                  // installation's options: kStopGraceMs)
  std::function<void(const std::string&)> log;  // empty: one line to standard error
  // Requests the handler answers at once, waiting for nothing (no database): with
  // a body of at most kQuickBodyBytes, their call runs on the event loop thread
  // that read them, counted in the call threads' shares, instead of going to a
  // call thread and back. Empty: every call goes to a call thread.
  std::function<bool(const HttpRequest&)> quickCall;
};

// The largest body of a call that runs on the event loop (see quickCall): its
// work and reply are then a few hundred kilobytes at most.
inline constexpr uint64_t kQuickBodyBytes = 64 * 1024;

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
  // Stops accepting, closes the connections that wait for or send a request at
  // once, lets calls in progress finish and deliver their answers (up to
  // drainWaitMs), closes the rest and waits (up to deactivateWaitMs) for them.
  // Does nothing when not active.
  void deactivate();
  bool active() const;
  // The bound port (the chosen one when the options asked for 0); 0 when inactive.
  int port() const;
  // Bytes of request bodies and replies held in the memory budget right now; 0
  // when inactive.
  uint64_t memoryInUse() const;
  // The most it held at once since it was activated; 0 when inactive.
  uint64_t memoryPeak() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vendas
