// What the listener's files share, and nothing outside them uses:
//   HttpListener.cpp   the listening sockets, the event loop threads, start and stop
//   HttpExchange.cpp   one connection on the event loop: admit, read, call, write,
//                      log, close (the only file with Beast)
//   RateWindow.h       the minimum rate over a sliding window
//   CallPool.h/.cpp    the threads that run the calls, fair between clients
//   ClientShares.h     what one client address may hold of connections and memory
//   SocketSystem.h     what the listener asks of the operating system
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "host/CallPool.h"
#include "host/ClientShares.h"
#include "host/HttpListener.h"
#include "service/HttpMessage.h"

namespace vendas::listener {

using Clock = std::chrono::steady_clock;

class Connection;

// The reply sizes last seen per operation, so that room for a reply is found
// before its call runs. Thread-safe.
class ReplySizes {
 public:
  // What the last reply of that route held, 0 when none was large enough to note.
  uint64_t expected(const std::string& route) const;
  // Notes the size of a reply of that route.
  void note(const std::string& route, uint64_t bytes);

 private:
  static constexpr size_t kMaxRoutes = 1024;
  static constexpr uint64_t kNotedFrom = 256 * 1024;  // smaller replies fit any room
  mutable std::mutex mutex_;
  std::unordered_map<std::string, uint64_t> sizes_;
};

// What the connections share with the listener; it outlives the listener object
// while they run.
struct State {
  State(HttpListener::Handler handler, const ListenerOptions& options);

  HttpListener::Handler handler;
  ListenerOptions options;  // idleTimeoutMs > 0, ioThreads > 0
  // The event loops. Where the system lets several event queues watch one
  // listening socket (Linux), one loop per thread, each accepting on its own and
  // serving what it accepted: a connection then never moves between threads and
  // its handlers hand nothing to another thread (no wake-up, no lock of a shared
  // queue). Elsewhere one loop run by every thread, each connection on a strand.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  bool loopPerThread = false;
  std::atomic<bool> stopping{false};
  std::atomic<int> connections{0};  // admitted and not yet closed
  std::mutex mutex;                 // guards open; taken to signal `changed`
  std::condition_variable changed;
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> open;
  uint64_t nextId = 0;
  // Connections whose call runs or whose answer is being written. Once `stopping`
  // is set, its fall to 0 is signalled (under the mutex, so the stop cannot miss it).
  std::atomic<int> busy{0};
  std::mutex addressMutex;  // guards connectionsByClient
  ClientTally<int> connectionsByClient;  // open connections by clientKey
  MemoryBudget memory;  // bodies and replies
  ReplySizes replySizes;
  CallPool calls;
  std::mutex logMutex;

  // Counts a connection of that client; false (counting nothing) when the client
  // already has its share.
  bool admit(const std::string& key);
  void release(const std::string& key);
  // One line to the options' log, or to standard error.
  void log(const std::string& line);

  // The last connection has closed: the memory that the requests freed goes back
  // to the system instead of staying in every thread's allocator pool (and the
  // empty slabs of the connections' own memory with it). At most
  // once per kTrimInterval (a busy server is often without connections for a
  // moment); one that comes sooner is done when the interval has passed, if no
  // connection is open then.
  void trimWhenIdle();
  static constexpr auto kTrimInterval = std::chrono::seconds(1);
  std::mutex trimMutex;  // guards what follows
  Clock::time_point lastTrim;
  bool trimPending = false;
  std::unique_ptr<boost::asio::steady_timer> trimTimer;  // on the first loop
};

// Takes an accepted connection: refused with the pool's answer beyond the caps,
// otherwise served on the event loop until it closes (HttpExchange.cpp).
void startConnection(const std::shared_ptr<State>& state, boost::asio::ip::tcp::socket socket,
                     const boost::asio::ip::tcp::endpoint& remote, int localPort);

// Asks a connection to end: at once when it waits for or reads a request, and,
// with `force`, also when its call runs or its answer is being written. `done`
// runs once the connection has taken the request (on its strand).
void stopConnection(const std::shared_ptr<Connection>& connection, bool force, std::function<void()> done);

// Gives back the empty slabs kept for new connections (see HttpExchange.cpp).
void trimConnectionMemory();

}  // namespace vendas::listener
