// The listener: binds the listening sockets and runs the threads that accept on
// them, a pool that grows with the load and shrinks when idle; each thread serves
// what it accepts itself (Connection.cpp). activate / deactivate start and stop it.
#include "host/HttpListener.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "data/Settings.h"
#include "host/ListenerInternal.h"

namespace vendas {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using listener::State;

namespace {

//------------------------------------------------------------------------------
// The accepting threads

// One listening socket and the threads that accept on it.
struct Binding {
  int fd = -1;
  int localPort = 0;
  std::atomic<int> accepting{0};  // threads in (or about to enter) accept4
};

// How long a thread waits in accept4 for a connection before it ends, when
// another thread is still accepting on the same socket.
constexpr int kThreadIdleSeconds = 10;

void acceptThread(std::shared_ptr<State> state, std::shared_ptr<Binding> binding);

// Starts one more accepting thread; false when the system has no thread to give.
bool addAcceptThread(const std::shared_ptr<State>& state, const std::shared_ptr<Binding>& binding) {
  try {
    std::thread(acceptThread, state, binding).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// An accepting thread: takes the next connection straight from the listening
// socket (the kernel wakes one waiting thread per connection) and serves it
// itself, so no connection is handed from one thread to another. Before serving,
// it starts more accepting threads when it was the last one, so the socket
// always has a thread waiting; a thread that waited kThreadIdleSeconds with no
// connection ends while another one still waits.
void acceptThread(std::shared_ptr<State> state, std::shared_ptr<Binding> binding) {
  for (;;) {
    binding->accepting.fetch_add(1);
    // The listening socket is closed only after `accepting` drops to zero with
    // `stopping` set, so this accept4 never runs on a closed (or reused) descriptor.
    if (state->stopping) {
      binding->accepting.fetch_sub(1);
      break;
    }
    tcp::endpoint peerEndpoint;
    socklen_t length = static_cast<socklen_t>(peerEndpoint.capacity());
    const int fd = ::accept4(binding->fd, peerEndpoint.data(), &length, SOCK_CLOEXEC);
    const int error = errno;
    const int othersAccepting = binding->accepting.fetch_sub(1) - 1;
    if (state->stopping) {
      if (fd >= 0) ::close(fd);
      break;
    }
    if (fd < 0) {
      if (error == EAGAIN || error == EWOULDBLOCK) {  // the idle time passed
        if (othersAccepting > 0) break;
        continue;
      }
      if (error == EBADF || error == ENOTSOCK) break;
      if (error != EINTR && error != ECONNABORTED)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // e.g. out of file descriptors
      continue;
    }
    // The last accepting thread starts two: a burst of connections then gets its
    // threads in a few steps instead of one new thread at a time.
    if (othersAccepting == 0 && addAcceptThread(state, binding)) addAcceptThread(state, binding);
    std::string peer = "-";
    try {
      peerEndpoint.resize(length);
      peer = peerEndpoint.address().to_string();
    } catch (const std::exception&) {
    }
    const int noDelay = 1;  // answers leave at once; the connection then closes
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    listener::serveAccepted(state, fd, std::move(peer), binding->localPort);
  }
}

}  // namespace

//------------------------------------------------------------------------------
// The listener

struct HttpListener::Impl {
  Handler handler;
  net::io_context ioc;
  struct Listening {
    std::unique_ptr<tcp::acceptor> acceptor;
    tcp::endpoint endpoint;
    std::shared_ptr<Binding> binding;
  };
  std::vector<Listening> bindings;
  std::shared_ptr<State> state;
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
  options.maxBodyBytesInFlight = settings.maxBodyBytesInFlight;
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

void HttpListener::activate(const ListenerOptions& options) {
  if (active()) return;
  auto state = std::make_shared<State>(impl_->handler, options);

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
  std::vector<Impl::Listening> bindings;
  for (const auto& [address, required] : addresses) {
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    auto acceptor = std::make_unique<tcp::acceptor>(impl_->ioc);
    error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (ec) {
      if (!required) continue;
      throw std::runtime_error("Cannot listen on port " + std::to_string(port) + ": " + ec.message());
    }
    acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (address.is_v6()) acceptor->set_option(net::ip::v6_only(true), ec);
    acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      if (!required && (ec == net::error::address_family_not_supported || ec == boost::system::errc::address_not_available))
        continue;
      throw std::runtime_error("Cannot listen on port " + std::to_string(port) + ": " + ec.message());
    }
    const tcp::endpoint bound = acceptor->local_endpoint(ec);
    if (port == 0 && !ec) port = bound.port();
    // accept4 returns EAGAIN after this long without a connection, so that idle
    // accepting threads can end.
    const timeval idle{kThreadIdleSeconds, 0};
    ::setsockopt(acceptor->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    bindings.push_back({std::move(acceptor), ec ? endpoint : bound, std::make_shared<Binding>()});
  }
  if (bindings.empty()) throw std::runtime_error("Cannot listen on port " + std::to_string(port));

  impl_->state = state;
  impl_->port = port;
  impl_->bindings = std::move(bindings);
  for (auto& listening : impl_->bindings) {
    listening.binding->fd = listening.acceptor->native_handle();
    listening.binding->localPort = port;
    if (!addAcceptThread(state, listening.binding)) {
      deactivate();
      throw std::runtime_error("Cannot listen on port " + std::to_string(port) + ": no thread available");
    }
  }
}

// Threads blocked in accept4 are woken by shutting the listening sockets down
// (accept4 then fails at once); each socket is closed once no thread can enter
// accept4 on it any more.
void HttpListener::deactivate() {
  if (!active()) return;
  const std::shared_ptr<State> state = impl_->state;
  state->stopping = true;
  for (auto& listening : impl_->bindings) {
    const int fd = listening.acceptor->native_handle();
    ::shutdown(fd, SHUT_RDWR);
    for (int i = 0; listening.binding->accepting.load() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (i % 100 == 99) ::shutdown(fd, SHUT_RDWR);
    }
    error_code ec;
    listening.acceptor->close(ec);
  }
  impl_->bindings.clear();

  std::unique_lock lock(state->mutex);
  if (state->options.drainWaitMs > 0)
    state->drained.wait_for(lock, std::chrono::milliseconds(state->options.drainWaitMs),
                            [&] { return state->connections == 0; });
  for (int fd : state->openSockets) ::shutdown(fd, SHUT_RDWR);
  state->drained.wait_for(lock, std::chrono::milliseconds(state->options.deactivateWaitMs),
                          [&] { return state->connections == 0; });
  lock.unlock();
  impl_->state.reset();
  impl_->port = 0;
}

}  // namespace vendas
