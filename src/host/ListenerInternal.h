// What the listener's files share, and nothing outside them uses:
//   HttpListener.cpp   the listening sockets and the threads that accept on them
//   Connection.cpp     one accepted connection: admit, read, handle, write, log, close
//   HttpExchange.cpp   reading one request and writing one answer (the only file with Beast)
//   PollStream.h/.cpp  the socket stream with the time limits and the rate floor
//   ClientShares.h     what one client address may hold of connections and body memory
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "host/ClientShares.h"
#include "host/HttpListener.h"
#include "host/PollStream.h"
#include "service/HttpMessage.h"

namespace vendas::listener {

using Clock = std::chrono::steady_clock;

// State the connection threads share with the listener; it outlives the listener
// object while they run.
struct State {
  State(HttpListener::Handler handler, const ListenerOptions& options);

  HttpListener::Handler handler;
  ListenerOptions options;  // idleTimeoutMs > 0
  std::atomic<bool> stopping{false};
  std::mutex mutex;  // guards openSockets; taken to signal `drained`
  std::condition_variable drained;
  std::set<int> openSockets;  // client sockets, shut down by deactivate
  std::atomic<int> connections{0};
  std::mutex addressMutex;  // guards connectionsByClient
  ClientTally<int> connectionsByClient;  // open connections by clientKey
  BodyBudget bodies;  // request bodies being read or handled
  std::mutex logMutex;

  // Counts a connection of that client; false (counting nothing) when the client
  // already has its share.
  bool admit(const std::string& key);
  void release(const std::string& key);
  // One line to the options' log, or to standard error.
  void log(const std::string& line);
};

// Serves one accepted connection on the calling thread, which owns the socket
// from here until it closes it (Connection.cpp).
void serveAccepted(const std::shared_ptr<State>& state, int fd, std::string peer, int localPort);

// Who sent a request: the peer's address, the key its share is counted under
// ("" for none) and the port it reached.
struct Peer {
  std::string address;
  std::string client;
  int localPort = 0;
};

// What reading a connection gave: the request to handle, or the answer to give
// without handling (a refusal), or neither (the client left or stayed silent:
// close without answering).
struct Incoming {
  std::optional<HttpRequest> request;
  std::optional<HttpResponse> answer;
  std::string method = "-", target;
  unsigned version = 11;
  bool headOnly = false;
  bool readWhole = false;  // read to its end with nothing after it
  // The request body's share of the body budget (its own allocation: the body
  // being read points at it).
  std::unique_ptr<BodyReservation> body = std::make_unique<BodyReservation>();

  // The request has served its purpose: its body's memory and budget go back.
  void dropRequest() {
    request.reset();
    body->release();
  }
};

// Reads one request: its line and headers within the idle time, the whole of it
// within the request time, and all of it at the minimum rate (HttpExchange.cpp).
Incoming readRequest(State& state, PollStream& stream, const Peer& peer);

// Writes the answer; for HEAD only its header. The body bytes written, 0 with an
// error in `ec` (HttpExchange.cpp).
size_t writeResponse(PollStream& stream, HttpResponse response, unsigned version, bool headOnly,
                     boost::system::error_code& ec);

}  // namespace vendas::listener
