// The listener: binds the listening sockets, runs the event loop threads that
// accept and serve the connections (HttpExchange.cpp), and starts and stops them.
#include "host/HttpListener.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "data/Settings.h"
#include "host/ListenerInternal.h"
#include "host/SocketSystem.h"

namespace vendas {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using listener::State;

//------------------------------------------------------------------------------
// What the connections share

namespace listener {

State::State(HttpListener::Handler handler, const ListenerOptions& options)
    : handler(std::move(handler)),
      options(options),
      connectionsByClient(options.maxConnectionsPerAddress),
      memory(options.maxBytesInFlight),
      calls(std::max(1, options.callThreads)) {
  if (this->options.idleTimeoutMs <= 0) this->options.idleTimeoutMs = ListenerOptions{}.idleTimeoutMs;
  if (this->options.ioThreads <= 0) this->options.ioThreads = 1;
#if defined(__linux__)
  // Concurrency hint 1: what a loop's own handlers post stays in its own queue.
  loopPerThread = true;
  for (int i = 0; i < this->options.ioThreads; ++i) loops.push_back(std::make_unique<net::io_context>(1));
#else
  loops.push_back(std::make_unique<net::io_context>(this->options.ioThreads));
#endif
  trimTimer = std::make_unique<net::steady_timer>(*loops[0]);
}

void State::trimWhenIdle() {
#if defined(__GLIBC__)
  {
    std::lock_guard lock(trimMutex);
    if (trimPending) return;
    const auto now = Clock::now();
    if (now - lastTrim < kTrimInterval) {
      trimPending = true;
      trimTimer->expires_at(lastTrim + kTrimInterval);
      // The timer lives in this state, and its loop runs only while the state does.
      trimTimer->async_wait([this](error_code ec) {
        {
          std::lock_guard lock(trimMutex);
          trimPending = false;
          if (ec || connections.load() > 0) return;
          lastTrim = Clock::now();
        }
        trimConnectionMemory();
        malloc_trim(0);
      });
      return;
    }
    lastTrim = now;
  }
  trimConnectionMemory();
  malloc_trim(0);
#endif
}

// A connection counted for no client (key "") takes no lock: most connections
// come through a local proxy or are not capped at all.
bool State::admit(const std::string& key) {
  if (key.empty()) return true;
  std::lock_guard lock(addressMutex);
  return connectionsByClient.take(key, 1);
}

void State::release(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard lock(addressMutex);
  connectionsByClient.give(key, 1);
}

void State::log(const std::string& line) {
  if (options.log) {
    options.log(line);
    return;
  }
  std::lock_guard lock(logMutex);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

uint64_t ReplySizes::expected(const std::string& route) const {
  std::lock_guard lock(mutex_);
  const auto it = sizes_.find(route);
  return it == sizes_.end() ? 0 : it->second;
}

void ReplySizes::note(const std::string& route, uint64_t bytes) {
  std::lock_guard lock(mutex_);
  const auto it = sizes_.find(route);
  if (it != sizes_.end()) it->second = bytes;
  else if (bytes >= kNotedFrom && sizes_.size() < kMaxRoutes) sizes_.emplace(route, bytes);
}

}  // namespace listener

namespace {

//------------------------------------------------------------------------------
// Accepting

// The executor of what runs on `loop`: the loop itself when one thread runs it,
// else a new strand of it.
net::any_io_executor serialExecutor(const State& state, net::io_context& loop) {
  if (state.loopPerThread) return loop.get_executor();
  return net::make_strand(loop);
}

// A listening socket of one event loop; its handlers run one at a time (see
// serialExecutor), so that the stop can close it between them.
struct Acceptor {
  net::io_context& loop;
  tcp::acceptor socket;
  net::steady_timer retry;
  tcp::endpoint peer;  // of the connection being accepted (one at a time)
  int localPort = 0;
  Acceptor(const State& state, net::io_context& loop)
      : loop(loop), socket(serialExecutor(state, loop)), retry(socket.get_executor()) {}
};

// Accepts the next connection, served on the acceptor's loop (on a strand of its
// own where threads share the loop), and again; a failure such as running out of
// file descriptors is tried again shortly after.
void acceptNext(const std::shared_ptr<State>& state, const std::shared_ptr<Acceptor>& acceptor) {
  acceptor->socket.async_accept(serialExecutor(*state, acceptor->loop), acceptor->peer,
                                [state, acceptor](error_code ec, tcp::socket socket) {
    if (state->stopping || !acceptor->socket.is_open()) return;
    if (ec) {
      if (ec == net::error::operation_aborted) return;
      acceptor->retry.expires_after(std::chrono::milliseconds(20));
      acceptor->retry.async_wait([state, acceptor](error_code) {
        if (!state->stopping) acceptNext(state, acceptor);
      });
      return;
    }
    listener::startConnection(state, std::move(socket), acceptor->peer, acceptor->localPort);
    acceptNext(state, acceptor);
  });
}

}  // namespace

//------------------------------------------------------------------------------
// The listener

struct HttpListener::Impl {
  Handler handler;
  std::shared_ptr<State> state;
  std::vector<std::shared_ptr<Acceptor>> acceptors;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  int port = 0;
};

HttpListener::HttpListener(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
}

HttpListener::~HttpListener() { deactivate(); }

ListenerOptions HttpListener::optionsFromSettings(const Settings& settings) {
  ListenerOptions options;
  options.port = settings.port;
  options.maxBodyBytes = settings.maxBodyBytes;
  options.maxBytesInFlight = settings.maxBodyBytesInFlight;
  options.idleTimeoutMs = settings.idleTimeoutMs;  // 0 or less: the default (State)
  options.maxConnections = settings.maxConnections;
  options.maxConnectionsPerAddress = settings.maxConnectionsPerAddress;
  options.minBytesPerSecond = settings.minRequestRate;
  options.requestTimeoutMs = settings.requestTimeoutMs;
  options.drainWaitMs = kStopGraceMs;
  options.deactivateWaitMs = kCutWaitMs;
  return options;
}

bool HttpListener::active() const { return impl_->state != nullptr; }

int HttpListener::port() const { return impl_->port; }

uint64_t HttpListener::memoryInUse() const { return impl_->state ? impl_->state->memory.used() : 0; }

uint64_t HttpListener::memoryPeak() const { return impl_->state ? impl_->state->memory.peak() : 0; }

void HttpListener::activate(const ListenerOptions& given) {
  if (active()) return;
  ListenerOptions options = given;
  if (options.ioThreads <= 0) options.ioThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  auto state = std::make_shared<State>(impl_->handler, options);
  // Every connection is a socket, and so is every listening socket and the database's.
  raiseOpenFileLimit(static_cast<uint64_t>(std::max(0, options.maxConnections)) + 256);

  std::vector<std::pair<net::ip::address, bool>> addresses;  // address, required
  if (options.addresses.empty()) {
    addresses.emplace_back(net::ip::address_v4::any(), true);
    addresses.emplace_back(net::ip::address_v6::any(), false);  // only where the system has IPv6
  } else {
    for (const std::string& text : options.addresses) {
      error_code ec;
      const auto address = net::ip::make_address(text, ec);
      if (ec) throw std::runtime_error("Invalid listen address " + text);
      addresses.emplace_back(address, true);
    }
  }

  int port = options.port;
  std::vector<std::shared_ptr<Acceptor>> acceptors;
  for (const auto& [address, required] : addresses) {
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    auto acceptor = std::make_shared<Acceptor>(*state, *state->loops[0]);
    error_code ec;
    acceptor->socket.open(endpoint.protocol(), ec);
    if (ec) {
      if (!required) continue;
      throw std::runtime_error("Cannot listen on port " + std::to_string(port) + ": " + ec.message());
    }
    acceptor->socket.set_option(net::socket_base::reuse_address(true), ec);
    if (address.is_v6()) acceptor->socket.set_option(net::ip::v6_only(true), ec);
    acceptor->socket.bind(endpoint, ec);
    if (!ec) acceptor->socket.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      if (!required && (ec == net::error::address_family_not_supported || ec == boost::system::errc::address_not_available))
        continue;
      throw std::runtime_error("Cannot listen on port " + std::to_string(port) + ": " + ec.message());
    }
    const tcp::endpoint bound = acceptor->socket.local_endpoint(ec);
    if (port == 0 && !ec) port = bound.port();
    // Every other loop accepts on the same socket.
    for (size_t i = 1; i < state->loops.size(); ++i) {
      auto copy = std::make_shared<Acceptor>(*state, *state->loops[i]);
      if (shareListeningSocket(acceptor->socket, copy->socket)) acceptors.push_back(std::move(copy));
    }
    acceptors.push_back(std::move(acceptor));
  }
  if (acceptors.empty()) throw std::runtime_error("Cannot listen on port " + std::to_string(port));

  impl_->state = state;
  impl_->port = port;
  impl_->acceptors = std::move(acceptors);
  for (auto& loop : state->loops) impl_->work.push_back(net::make_work_guard(*loop));
  for (auto& acceptor : impl_->acceptors) {
    acceptor->localPort = port;
    acceptNext(state, acceptor);
  }
  try {
    for (int i = 0; i < options.ioThreads; ++i) {
      net::io_context& loop = *state->loops[state->loopPerThread ? i : 0];
      impl_->threads.emplace_back([state, &loop] { loop.run(); });
    }
  } catch (const std::system_error&) {
    deactivate();
    throw std::runtime_error("Cannot listen on port " + std::to_string(port) + ": no thread available");
  }
}

// Stops accepting; connections that wait for or read a request close at once;
// calls in progress get drainWaitMs to finish and deliver their answers; then every
// connection is closed and the event loop ends once they are gone (or
// deactivateWaitMs has passed: a call still inside the handler then finds its
// connection closed when it returns).
void HttpListener::deactivate() {
  if (!active()) return;
  const std::shared_ptr<State> state = impl_->state;
  state->stopping = true;
  const auto closeAll = [&](bool force) {
    std::vector<std::shared_ptr<listener::Connection>> open;
    {
      std::lock_guard lock(state->mutex);
      for (auto& [id, weak] : state->open)
        if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
    // Waits until every connection has taken the request, so that the drain below
    // sees those that still count as work in progress.
    auto remaining = std::make_shared<std::atomic<size_t>>(open.size());
    auto taken = std::make_shared<std::promise<void>>();
    std::future<void> allTaken = taken->get_future();
    if (open.empty()) taken->set_value();
    for (auto& connection : open)
      listener::stopConnection(connection, force, [remaining, taken] {
        if (remaining->fetch_sub(1) == 1) taken->set_value();
      });
    allTaken.wait_for(std::chrono::milliseconds(state->options.deactivateWaitMs));
  };
  for (auto& acceptor : impl_->acceptors) {
    std::promise<void> closed;
    net::post(acceptor->socket.get_executor(), [&] {
      error_code ec;
      acceptor->socket.close(ec);
      acceptor->retry.cancel();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  closeAll(false);
  {
    std::unique_lock lock(state->mutex);
    if (state->options.drainWaitMs > 0)
      state->changed.wait_for(lock, std::chrono::milliseconds(state->options.drainWaitMs),
                              [&] { return state->busy == 0; });
  }
  closeAll(true);
  state->calls.stop();  // calls still waiting for a thread are refused
  {
    std::unique_lock lock(state->mutex);
    state->changed.wait_for(lock, std::chrono::milliseconds(state->options.deactivateWaitMs),
                            [&] { return state->open.empty(); });
  }
  impl_->work.clear();
  for (auto& loop : state->loops) loop->stop();
  for (std::thread& thread : impl_->threads) thread.join();
  impl_->threads.clear();
  impl_->acceptors.clear();
  impl_->state.reset();
  impl_->port = 0;
}

}  // namespace vendas
