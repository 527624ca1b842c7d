// The real listener over loopback: bytes in, bytes out, and what it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "host/BlockPool.h"
#include "host/CallPool.h"
#include "host/ClientShares.h"
#include "host/RateWindow.h"
#include "host/HttpListener.h"
#include "host/TWebModule1.h"
#include "support/RawSocket.h"

namespace vendas {
namespace {

// A raw client socket: what the test sends is exactly what goes on the wire.
using Client = testsupport::RawSocket;

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  std::string header(const std::string& name) const {
    const std::string key = "\r\n" + toLowerAscii(name) + ": ";
    const std::string lower = toLowerAscii(head);
    const size_t at = lower.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

Reply parse(const std::string& raw) {
  Reply reply;
  const size_t end = raw.find("\r\n\r\n");
  reply.head = raw.substr(0, end);
  if (end != std::string::npos) reply.body = raw.substr(end + 4);
  if (raw.size() > 12) reply.status = std::stoi(raw.substr(9, 3));
  return reply;
}

Reply exchange(int port, const std::string& request, const char* address = "127.0.0.1",
               const char* from = nullptr) {
  Client client(port, address, from);
  EXPECT_TRUE(client.connected());
  client.send(request);
  return parse(client.readAll());
}

// Waits for a condition that another thread makes true; false if it never does.
// The condition runs once per try and its first success is the answer: a
// condition that is itself a request must not be asked again after it held.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Byte i of a reply made in pieces: no two pieces alike, so a piece sent twice,
// out of order or not at all shows.
char pieceByte(size_t i) { return char('a' + (i * 7 + i / 4093) % 26); }

class Listener : public ::testing::Test {
 protected:
  Listener()
      : sessions_(DSSessionManager::Options{std::chrono::minutes(20), 1000, {}}),
        rest_(sessions_),
        pool_(WebModuleConfig{VENDAS_BINARY_DIR, &rest_}),  // the program's folder, with its page templates
        listener_([this](const HttpRequest& r) { return handle(r); }) {}
  // Stop serving before the members the handler and the log use go away.
  ~Listener() override { listener_.deactivate(); }

  void start(ListenerOptions options = {}) {
    options.port = 0;
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    };
    listener_.activate(options);
    port_ = listener_.port();
    ASSERT_GT(port_, 0);
  }

  // The pool, with a gate that tests can close to hold a request inside its module.
  HttpResponse handle(const HttpRequest& request) {
    if (request.target == "/throw") throw std::runtime_error("the handler broke");
    if (request.target == "/throw-other") throw 7;
    if (request.target == "/sink") {  // takes a body, answers its length: a call that builds nothing
      HttpResponse response;
      response.body = std::to_string(request.body.size());
      return response;
    }
    if (request.target.rfind("/pieces/", 0) == 0) {  // the same, made in pieces as large replies are
      ReplyText text;
      const size_t size = std::stoul(request.target.substr(8));
      while (text.size() < size) {
        const size_t n = std::min<size_t>(4096, size - text.size());
        char* w = text.room(n);
        for (size_t i = 0; i < n; ++i) w[i] = pieceByte(text.size() + i);
        text.commit(n);
      }
      HttpResponse response;
      response.takeReplyText(text);
      return response;
    }
    if (request.target.rfind("/big/", 0) == 0) {  // a reply of the size the path names
      ++bigCalls_;
      HttpResponse response;
      response.body.assign(std::stoul(request.target.substr(5)), 'x');
      return response;
    }
    if (request.target == "/gate") {
      auto lease = pool_.acquire();
      std::unique_lock lock(mutex_);
      ++waiting_;
      gateChanged_.notify_all();
      gateChanged_.wait(lock, [&] { return gateOpen_; });
      lock.unlock();
      return lease.module().dispatch(request);
    }
    return pool_.HandleRequest(request);
  }

  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  DSSessionManager sessions_;
  DSRestServer rest_;
  TWebRequestHandler pool_;
  HttpListener listener_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable gateChanged_;
  bool gateOpen_ = false;
  int waiting_ = 0;
  std::atomic<int> bigCalls_{0};
  std::vector<std::string> log_;
};

TEST_F(Listener, RemoteCallOverHttp) {
  start();
  const Reply r = exchange(port_, "GET /datasnap/rest/TServerMethods1/EchoString/a%20b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"result":["a b"]})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_NE(r.header("Pragma").find("dssession="), std::string::npos);

  const Reply put = exchange(port_,
                             "PUT /datasnap/rest/TServerMethods1/%22EchoString%22 HTTP/1.1\r\nHost: x\r\n"
                             "Content-Length: 22\r\n\r\n{\"_parameters\":[\"p\"]}\n");
  EXPECT_EQ(put.status, 201);
  EXPECT_EQ(put.body, R"({"result":["p"]})");

  const Reply expired = exchange(port_,
                                 "GET /datasnap/rest/TServerMethods1/EchoString/a HTTP/1.1\r\nHost: x\r\n"
                                 "Pragma: dssession=123\r\n\r\n");
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(expired.head.substr(0, 34), "HTTP/1.1 403 Session has expired\r\n");
}

TEST_F(Listener, HeadAndDefaultBodies) {
  start();
  const Reply head = exchange(port_, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_NE(head.header("Content-Length"), "0");

  const Reply redirect = exchange(port_, "GET /elsewhere HTTP/1.0\r\n\r\n");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("Location"), "/");
  EXPECT_EQ(redirect.body, "<HTML><BODY><B>302 Found</B></BODY></HTML>");

  // A reason phrase carrying decoded request text cannot break the status line.
  const Reply refused =
      exchange(port_, "GET /datasnap/rest/TServerMethods1/EchoString/a?q=%0d%0aX-Injected:%20y HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.head.find("Query parameter q (??X-Injected: y)"), std::string::npos) << refused.head;
  EXPECT_EQ(refused.head.find("\r\nX-Injected"), std::string::npos);
}

// An error escaping the handler is answered 500 with its text (or the plain 500
// page when it says nothing), and the connection is still logged and closed.
TEST_F(Listener, AnErrorEscapingTheHandlerIsAnswered500) {
  start();
  const Reply broke = exchange(port_, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(broke.status, 500);
  EXPECT_EQ(broke.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(broke.body, "the handler broke");
  const Reply other = exchange(port_, "GET /throw-other HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.body, "<HTML><BODY><B>500 Internal Server Error</B></BODY></HTML>");
  EXPECT_TRUE(eventually([&] { return log().size() == 2; }));
  EXPECT_NE(log()[0].find(" GET /throw 500 "), std::string::npos) << log()[0];
}

TEST_F(Listener, The33rdConcurrentRequestIsRefused) {
  start();
  std::vector<TWebRequestHandler::Lease> busy;
  for (int i = 0; i < 32; ++i) busy.push_back(pool_.acquire());
  const Reply refused = exchange(port_, "GET /datasnap/rest/TServerMethods1/EchoString/a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, "Maximum number of concurrent connections exceeded.  Please try again later");
  busy.clear();
  EXPECT_EQ(exchange(port_, "GET /datasnap/rest/TServerMethods1/EchoString/a HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
}

TEST_F(Listener, MalformedAndOversizedRequests) {
  ListenerOptions options;
  options.maxBodyBytes = 1024;
  start(options);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"request line too long", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"headers too large", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(70000, 'b') + "\r\n\r\n", 431},
      // Only the header is sent: the refusal must not wait for the body.
      {"declared body too large", "POST /datasnap/rest/TServerMethods1/%22EchoString%22 HTTP/1.1\r\nHost: x\r\n"
                                  "Content-Length: 5000\r\n\r\n", 413},
      {"chunked body too large", "POST /datasnap/rest/TServerMethods1/%22EchoString%22 HTTP/1.1\r\nHost: x\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'x') +
                                 "\r\n0\r\n\r\n", 413},
      // A chunk line ended by a bare LF is answered at once, not when the client falls silent.
      {"chunk size line ends in a bare LF", "POST /datasnap/rest/TServerMethods1/%22EchoString%22 HTTP/1.1\r\n"
                                            "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n5\n\"abc\"\n0\n\n", 400},
      {"chunk data ends in a bare LF", "POST /datasnap/rest/TServerMethods1/%22EchoString%22 HTTP/1.1\r\n"
                                       "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n\"abc\"\n0\r\n\r\n", 400},
      {"last chunk ends in a bare LF", "POST /datasnap/rest/TServerMethods1/%22EchoString%22 HTTP/1.1\r\n"
                                       "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n\"abc\"\r\n0\n\n", 400},
      {"chunk trailers too large", "POST /datasnap/rest/TServerMethods1/%22EchoString%22 HTTP/1.1\r\nHost: x\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n5\r\n\"abc\"\r\n0\r\nX-T: " +
                                   std::string(70000, 't') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    const Reply r = exchange(port_, c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 413) {
      EXPECT_EQ(r.header("Content-Type"), "application/json") << c.name;
      EXPECT_EQ(r.body, R"({"error":"Request body too large: the limit is 1024 bytes"})") << c.name;
    }
  }
  // The listener still serves after all that, and logged every refusal.
  EXPECT_EQ(exchange(port_, "GET /datasnap/rest/TServerMethods1/EchoString/ok HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  const auto lines = log();
  EXPECT_EQ(lines.size(), std::size(cases) + 1);
  EXPECT_NE(lines[std::size(cases) - 1].find(" POST /datasnap/rest/TServerMethods1/%22EchoString%22 431 "),
            std::string::npos)
      << lines[std::size(cases) - 1];
}

// Only chunked is implemented: codings that do not end with it leave the body
// undelimited (400), any other coding would hand over a body still encoded (501);
// neither reaches the handler.
TEST_F(Listener, TransferCodingsOtherThanOneChunkedAreRefused) {
  start();
  struct Case {
    std::string fields;
    int status;
  };
  const Case cases[] = {
      {"Transfer-Encoding: chunked\r\n", 200},
      {"Transfer-Encoding: Chunked\r\n", 200},
      {"Transfer-Encoding: chunked \r\n", 200},
      {"Transfer-Encoding: , chunked,\r\n", 200},
      {"Transfer-Encoding: chunked, gzip\r\n", 400},
      {"Transfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: GZIP ,CHUNKED\r\n", 501},
      {"Transfer-Encoding: chunked, chunked\r\n", 501},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
  };
  for (const Case& c : cases) {
    const std::string request =
        "POST /datasnap/rest/TServerMethods1/%22EchoString%22 HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n5\r\n\"abc\"\r\n0\r\n\r\n";
    const Reply r = exchange(port_, request);
    EXPECT_EQ(r.status, c.status) << c.fields;
    if (c.status == 200) EXPECT_EQ(r.body, R"({"result":["abc"]})") << c.fields;
    else EXPECT_EQ(r.header("Content-Type"), "application/json") << c.fields;
    if (c.status == 400) EXPECT_EQ(r.body, R"({"error":"Transfer-Encoding must end with chunked"})") << c.fields;
    if (c.status == 501)
      EXPECT_EQ(r.body, R"({"error":"Only the chunked transfer coding is implemented"})") << c.fields;
  }
}

TEST_F(Listener, ExpectContinue) {
  start();
  Client client(port_);
  client.send("POST /datasnap/rest/TServerMethods1/%22EchoString%22 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
              "Content-Length: 5\r\n\r\n");
  std::string interim;
  while (interim.find("\r\n\r\n") == std::string::npos) {
    const std::string part = client.readSome();
    if (part.empty()) break;
    interim += part;
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("\"abc\"");
  const Reply r = parse(client.readAll());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"result":["abc"]})");
}

TEST_F(Listener, ClientDroppingDuringItsRequestFreesItsModule) {
  start();
  {
    Client client(port_);
    client.send("GET /gate HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex_);
      return waiting_ == 1;
    }));
    EXPECT_EQ(pool_.busyCount(), 1u);
  }  // the client goes away while its request holds a module
  {
    std::lock_guard lock(mutex_);
    gateOpen_ = true;
    gateChanged_.notify_all();
  }
  EXPECT_TRUE(eventually([&] { return pool_.busyCount() == 0; }));
  EXPECT_EQ(exchange(port_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
}

TEST_F(Listener, IdleConnectionIsClosed) {
  ListenerOptions options;
  options.idleTimeoutMs = 200;
  start(options);
  Client silent(port_);
  EXPECT_EQ(silent.readAll(), "") << "closed without an answer";
  Client slow(port_);
  slow.send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finishes its headers
  EXPECT_EQ(slow.readAll(), "");
}

TEST_F(Listener, DeactivateClosesClientsAndStopsAccepting) {
  start();
  Client idle(port_);
  ASSERT_TRUE(idle.connected());
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n");
  listener_.deactivate();
  EXPECT_FALSE(listener_.active());
  EXPECT_EQ(idle.readAll(), "");
  Client late(port_);
  EXPECT_FALSE(late.connected());

  // Restart: the same port binds again at once and serves.
  ListenerOptions again;
  again.port = port_;
  listener_.activate(again);
  EXPECT_EQ(listener_.port(), port_);
  EXPECT_EQ(exchange(port_, "GET /datasnap/rest/TServerMethods1/EchoString/again HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
}

// Stopping and starting again while clients keep sending: each request is answered
// whole or refused, never half, and the listener serves after every restart.
TEST_F(Listener, RestartsUnderLoad) {
  start();
  const Reply first = exchange(port_, "GET /datasnap/rest/TServerMethods1/EchoString/x HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string pragma = first.header("Pragma");
  ASSERT_EQ(pragma.rfind("dssession=", 0), 0u) << first.head;
  const std::string request = "GET /datasnap/rest/TServerMethods1/EchoString/x?SESSIONID=" +
                              pragma.substr(10, pragma.find(',') - 10) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, broken{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      while (!done) {
        Client client(port_);
        if (!client.connected()) continue;
        client.send(request);
        const std::string raw = client.readAll();
        if (raw.empty()) continue;  // refused or closed by the stop
        const Reply reply = parse(raw);
        if (reply.status == 200 && reply.body == "{\"result\":[\"x\"]}") ++answered;
        else ++broken;
      }
    });
  }
  for (int round = 0; round < 15; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    listener_.deactivate();
    ListenerOptions again;
    again.port = port_;
    listener_.activate(again);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(exchange(port_, "GET /datasnap/rest/TServerMethods1/EchoString/end HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
}

TEST_F(Listener, LogLineHasNoQueryStringNorCallArguments) {
  start();
  exchange(port_, "GET /datasnap/rest/TServerMethods1/PutDeviceRep/7/SECRETKEY/SECRETTOKEN?sid=QUERYSECRET HTTP/1.1\r\nHost: x\r\n\r\n");
  exchange(port_, "GET /js/x.js?v=QUERYSECRET HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto lines = log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" 127.0.0.1 GET /datasnap/rest/TServerMethods1/PutDeviceRep/*/*/* 403 "), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" 127.0.0.1 GET /js/x.js 404 "), std::string::npos) << lines[1];
  for (const std::string& line : lines) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

// Sends the body in pieces with a pause after each, from a thread, until told to
// stop or the server closes; the main thread reads the answer.
class Trickle {
 public:
  Trickle(Client& client, size_t piece, int pauseMs) : thread_([&client, piece, pauseMs, this] {
    while (!stop_) {
      client.send(std::string(piece, 'x'));
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
  }) {}
  ~Trickle() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(Listener, SlowRequestsAreCutAndAQuickOneIsNot) {
  ListenerOptions options;
  options.minBytesPerSecond = 1000;
  options.rateGraceMs = 300;
  options.requestTimeoutMs = 1500;
  start(options);
  const std::string upload =
      "POST /datasnap/rest/TServerMethods1/%22EchoString%22 HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n\"";
  {
    // 20 bytes per second: far below the floor.
    Client slow(port_);
    slow.send(upload);
    Trickle trickle(slow, 1, 50);
    EXPECT_EQ(parse(slow.readAll()).status, 408);
  }
  {
    // 40 KB per second keeps the floor but not the total time of 10 MB.
    Client steady(port_);
    steady.send(upload);
    Trickle trickle(steady, 2000, 50);
    EXPECT_EQ(parse(steady.readAll()).status, 408);
  }
  {
    // Headers that trickle in are cut too, without an answer.
    Client slowHeaders(port_);
    slowHeaders.send("GET / HTTP/1.1\r\nHost: x\r\nX-A: ");
    Trickle trickle(slowHeaders, 1, 50);
    EXPECT_EQ(slowHeaders.readAll(), "");
  }
  // A body sent in four pieces over 0.4 s keeps the floor and is answered.
  Client quick(port_);
  quick.send("POST /datasnap/rest/TServerMethods1/%22EchoString%22 HTTP/1.1\r\nHost: x\r\nContent-Length: 2002\r\n\r\n\"");
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    quick.send(std::string(500, 'q'));
  }
  quick.send("\"");
  const Reply answered = parse(quick.readAll());
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, "{\"result\":[\"" + std::string(2000, 'q') + "\"]}");

  // 100 KB at once, then a trickle, with a total time far away: the bytes sent early
  // buy nothing one window later (the client gives up waiting after 10 s).
  listener_.deactivate();
  options.requestTimeoutMs = 600'000;
  start(options);
  Client burst(port_);
  burst.send(upload + std::string(100'000, 'x'));
  Trickle trickle(burst, 1, 50);
  EXPECT_EQ(parse(burst.readAll()).status, 408);
}

// A reader well above the rate floor but slower than the server's send buffer per
// idle time: writes stall for longer than the idle time while the reader still
// progresses, and the whole answer must arrive.
TEST_F(Listener, SlowReaderAboveTheFloorGetsTheWholeAnswer) {
  ListenerOptions options;
  options.idleTimeoutMs = 1000;
  options.minBytesPerSecond = 1000;
  options.rateGraceMs = 300;
  start(options);
  // An answer larger than the send buffer (up to 4 MB), read at 800 KB/s by the
  // clock (a reader held up by a busy machine catches up instead of falling
  // behind): the socket turns writable only after about two thirds of that buffer
  // have drained, more than 3 s, while no pause of the reader comes near the idle time.
  const std::string text(6'000'000, 'r');
  const std::string request = "POST /datasnap/rest/TServerMethods1/%22EchoString%22 HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(text.size() + 2) + "\r\n\r\n\"" + text + "\"";
  Client reader(port_);
  reader.send(request);
  std::string raw;
  ASSERT_TRUE(reader.waitForData(120));
  constexpr double kBytesPerMs = 800.0;
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    const std::string piece = reader.readUpTo(16 * 1024);
    if (piece.empty()) break;
    raw += piece;
    std::this_thread::sleep_until(began + std::chrono::milliseconds(static_cast<long long>(raw.size() / kBytesPerMs)));
  }
  const Reply reply = parse(raw);
  EXPECT_EQ(reply.status, 200) << raw.size() << " bytes: " << raw.substr(0, 200) << "\n" << (log().empty() ? "" : log().back());
  EXPECT_EQ(reply.body.size(), text.size() + 15);
  EXPECT_TRUE(eventually([&] {
    const auto lines = log();
    return !lines.empty() && lines.back().find("not delivered") == std::string::npos &&
           lines.back().find(" 200 ") != std::string::npos;
  }));

  // A reader that stops reading is still cut once the idle time passes without progress.
  Client stalled(port_);
  stalled.send(request);
  ASSERT_TRUE(stalled.waitForData(120));
  EXPECT_FALSE(stalled.readUpTo(1024).empty());
  EXPECT_TRUE(eventually([&] { return log().size() == 2 && log().back().find("not delivered") != std::string::npos; }));
}

#if defined(__linux__)
// The bytes the system still queues on the server's side of the connection from
// `clientPort` to `serverPort` (IPv4 loopback), by /proc/net/tcp; 0 once that
// socket is gone.
uint64_t queuedTowards(int serverPort, int clientPort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  uint64_t queued = 0;
  while (std::getline(table, line)) {
    unsigned local = 0, remote = 0, state = 0;
    unsigned long long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*d: %*8x:%4x %*8x:%4x %2x %llx:%llx", &local, &remote, &state, &tx, &rx) == 5 &&
        static_cast<int>(local) == serverPort && static_cast<int>(remote) == clientPort)
      queued += tx;
  }
  return queued;
}

// A reader with a 16 KB receive buffer (the rest of a large answer waits on the
// server's side) that has asked for a 16 MB answer: its socket (-1 when it could
// not connect) and its port.
std::pair<int, int> askBigAnswerHoldingLittle(int serverPort) {
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (client < 0) return {-1, 0};
  const int receiveBuffer = 16 * 1024;
  ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  const timeval safetyNet{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &safetyNet, sizeof safetyNet);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(serverPort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in self{};
  socklen_t selfLength = sizeof self;
  const std::string request = "GET /big/16000000 HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::getsockname(client, reinterpret_cast<sockaddr*>(&self), &selfLength) != 0 ||
      ::send(client, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(client);
    return {-1, 0};
  }
  return {client, ntohs(self.sin_port)};
}

// A reader that stops taking a large answer is cut by the idle rule, and the cut
// resets the connection: the megabytes the system had queued for it are dropped
// at once instead of being sent on after the budget gave them back, and the
// reader sees a reset, not the rest of the answer followed by a normal end.
TEST_F(Listener, ACutAnswerResetsTheConnectionAndDropsWhatWasQueued) {
  ListenerOptions options;
  options.idleTimeoutMs = 500;
  start(options);

  const auto [client, clientPort] = askBigAnswerHoldingLittle(port_);
  ASSERT_GE(client, 0);

  // The system takes far more of the answer than the reader holds.
  uint64_t queuedBeforeCut = 0;
  EXPECT_TRUE(eventually([&] { return (queuedBeforeCut = queuedTowards(port_, clientPort)) >= 512 * 1024; }))
      << queuedBeforeCut << " bytes queued";
  EXPECT_TRUE(eventually([&] { return !log().empty() && log().back().find("not delivered") != std::string::npos; }));
  EXPECT_TRUE(eventually([&] { return queuedTowards(port_, clientPort) == 0; }))
      << queuedTowards(port_, clientPort) << " bytes still queued after the cut";

  uint64_t received = 0;
  int lastError = 0;
  char piece[65536];
  for (;;) {
    const ssize_t n = ::recv(client, piece, sizeof piece, 0);
    if (n <= 0) {
      lastError = n < 0 ? errno : 0;
      break;
    }
    received += static_cast<uint64_t>(n);
  }
  ::close(client);
  EXPECT_EQ(lastError, ECONNRESET) << "the reader saw a normal end (0) or another error";
  EXPECT_LT(received, queuedBeforeCut / 2) << "the reader got the bytes queued before the cut";
}
// A delivered answer whose last megabytes still wait in the server's socket for
// the reader: a byte the reader sends after it (a stray line end) must not reset
// the connection and drop them. The reader then gets the whole answer and a
// normal end.
TEST_F(Listener, AByteSentAfterADeliveredAnswerDoesNotCutItsTail) {
  start();
  const auto [client, clientPort] = askBigAnswerHoldingLittle(port_);
  ASSERT_GE(client, 0);

  // Reads until the server has written the whole answer into its socket.
  std::string received;
  char piece[65536];
  const auto written = [&] { return !log().empty() && log().back().find(" 16000000B") != std::string::npos; };
  for (int i = 0; i < 100000 && !written(); ++i) {
    const ssize_t n = ::recv(client, piece, sizeof piece, MSG_DONTWAIT);
    if (n > 0) received.append(piece, static_cast<size_t>(n));
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(written());
  ASSERT_GT(queuedTowards(port_, clientPort), 256u * 1024) << "the answer's tail is still on the server's side";
  ASSERT_EQ(::send(client, "\r\n", 2, MSG_NOSIGNAL), 2);

  int lastError = 0;
  for (;;) {
    const ssize_t n = ::recv(client, piece, sizeof piece, 0);
    if (n <= 0) {
      lastError = n < 0 ? errno : 0;
      break;
    }
    received.append(piece, static_cast<size_t>(n));
  }
  ::close(client);
  EXPECT_EQ(lastError, 0) << "the reader saw " << std::strerror(lastError);
  const size_t head = received.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(received.size() - head - 4, 16000000u);
}
#endif

// The connections' memory: blocks that never overlap, a slab given back once its
// blocks are all free (beyond the spares kept until trim), and a request larger
// than a block served apart.
TEST(BlockPool, GivesBackEmptySlabsBeyondItsSpares) {
  BlockPool pool(100, 4, 1);
  std::vector<void*> blocks;
  for (int i = 0; i < 10; ++i) {
    blocks.push_back(pool.allocate(100));
    std::memset(blocks.back(), i, 100);
  }
  EXPECT_EQ(pool.slabs(), 3u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[i]) % 16, 0u);
    const auto* bytes = static_cast<const unsigned char*>(blocks[i]);
    EXPECT_TRUE(std::all_of(bytes, bytes + 100, [&](unsigned char b) { return b == i; })) << "block " << i;
  }
  for (int i = 0; i < 9; ++i) pool.deallocate(blocks[i]);
  EXPECT_EQ(pool.slabs(), 2u) << "the last block's slab and one spare";
  pool.deallocate(blocks[9]);
  EXPECT_EQ(pool.slabs(), 1u);

  void* big = pool.allocate(1000);
  std::memset(big, 7, 1000);
  {
    auto shared = std::allocate_shared<std::array<char, 64>>(BlockPoolAllocator<std::array<char, 64>>(pool));
    shared->fill('s');
    EXPECT_EQ(pool.slabs(), 1u) << "the spare serves the next blocks";
  }
  pool.deallocate(big);
  EXPECT_EQ(pool.slabs(), 1u);
  pool.trim();
  EXPECT_EQ(pool.slabs(), 0u);
  void* again = pool.allocate(100);
  EXPECT_EQ(pool.slabs(), 1u);
  pool.deallocate(again);
}

TEST(ClientKey, AddressesAndPrefixes) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"127.0.0.2", "127.0.0.2"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"127.0.0.1", ""},
      {"::1", ""},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(clientKey(address), key) << address;
}

// The one tally behind the connection, body and module shares: a key is refused
// past its cap, "" is never capped, and a key given back everything (or more)
// holds nothing and has its whole cap again.
TEST(ClientTally, CapsEachKeyAndForgetsWhatIsGivenBack) {
  ClientTally<uint64_t> tally(10);
  EXPECT_TRUE(tally.take("a", 6));
  EXPECT_FALSE(tally.take("a", 5));
  EXPECT_EQ(tally.held("a"), 6u) << "a refusal adds nothing";
  EXPECT_TRUE(tally.take("a", 4));
  EXPECT_FALSE(tally.take("a", 1));
  EXPECT_TRUE(tally.take("b", 10)) << "another key has its own cap";
  EXPECT_TRUE(tally.take("", 1000)) << "the key of no client is not capped";
  EXPECT_EQ(tally.held(""), 0u);
  tally.give("a", 25);
  EXPECT_EQ(tally.held("a"), 0u);
  EXPECT_TRUE(tally.take("a", 10));
  tally.give("nobody", 3);
  EXPECT_EQ(tally.held("nobody"), 0u);

  ClientTally<int> none(0);
  EXPECT_FALSE(none.take("a", 1)) << "a cap of 0 admits nothing";
}

// One address holding its share of connections: its next one is refused, while
// another address (all of 127/8 is loopback) is still served.
TEST_F(Listener, OneAddressCannotTakeTheOthersConnections) {
  ListenerOptions options;
  options.maxConnections = 8;
  options.maxConnectionsPerAddress = 3;
  start(options);
  // Each held upload asks for 100 Continue, so the test knows the server counts it.
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    auto client = std::make_unique<Client>(port_, "127.0.0.1", "127.0.0.2");
    if (!client->connected()) GTEST_SKIP() << "127.0.0.2 is not usable here";
    client->send("POST /datasnap/rest/TServerMethods1/%22EchoString%22 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                 "Content-Length: 5\r\n\r\n");
    ASSERT_EQ(client->readSome().rfind("HTTP/1.1 100 ", 0), 0u) << i;
    held.push_back(std::move(client));
  }
  const std::string echo = "GET /datasnap/rest/TServerMethods1/EchoString/a HTTP/1.1\r\nHost: x\r\n\r\n";
  Client beyond(port_, "127.0.0.1", "127.0.0.2");
  beyond.send(echo);
  EXPECT_EQ(beyond.readAll(),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 74\r\nConnection: close\r\n\r\n"
            "Maximum number of concurrent connections exceeded.  Please try again later");
  EXPECT_EQ(exchange(port_, echo, "127.0.0.1", "127.0.0.3").status, 200);
  EXPECT_EQ(exchange(port_, echo).status, 200) << "this machine's own address is not capped";
  // One held upload finishes: its address has room again.
  held.back()->send("\"abc\"");
  EXPECT_EQ(parse(held.back()->readAll()).status, 200);
  held.pop_back();
  EXPECT_TRUE(eventually([&] { return exchange(port_, echo, "127.0.0.1", "127.0.0.2").status == 200; }));
}

// The memory budget counts bytes that arrived, never announced lengths: bodies
// announced but not sent hold nothing; one address holding its share in received
// bytes is refused more while another address is served; a chunked body is
// counted as it grows; the whole budget caps even this machine's own address; a
// finished body gives its share back.
TEST_F(Listener, TheBudgetCountsBytesReceivedPerAddress) {
  ListenerOptions options;
  options.maxBytesInFlight = 4 << 20;  // a share of 1 MiB per address
  start(options);
  const std::string post = "POST /sink HTTP/1.1\r\nHost: x\r\n";
  const auto holdUpload = [&](const char* from, size_t announced) {
    auto client = std::make_unique<Client>(port_, "127.0.0.1", from);
    client->send(post + "Expect: 100-continue\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n");
    EXPECT_EQ(client->readSome().rfind("HTTP/1.1 100 ", 0), 0u);
    client->send("\"");
    return client;
  };
  const auto upload = [&](const char* from, size_t length) {
    return exchange(port_, post + "Content-Length: " + std::to_string(length + 2) + "\r\n\r\n\"" +
                               std::string(length, 'b') + "\"",
                    "127.0.0.1", from);
  };
  if (!Client(port_, "127.0.0.1", "127.0.0.2").connected()) GTEST_SKIP() << "127.0.0.2 is not usable here";

  // Four bodies announced at half the share each, one byte sent: the address may still upload.
  {
    std::vector<std::unique_ptr<Client>> promises;
    for (int i = 0; i < 4; ++i) promises.push_back(holdUpload("127.0.0.2", 512 << 10));
    const Reply answered = upload("127.0.0.2", 100'000);
    EXPECT_EQ(answered.status, 200) << answered.body;
  }

  // 900 KB received of a 1 MB body: now the address's share is taken. The probe
  // waits until the server holds those bytes, so that no upload of the same
  // address competes with the holder's growth (either one may then be refused).
  auto holder = holdUpload("127.0.0.2", 1'000'000);
  holder->send(std::string(900'000, 'h'));
  ASSERT_TRUE(eventually([&] { return listener_.memoryInUse() >= 900'000; })) << listener_.memoryInUse();
  Reply refused;
  EXPECT_TRUE(eventually([&] { return (refused = upload("127.0.0.2", 200'000)).status == 503; })) << refused.body;
  EXPECT_EQ(refused.header("Content-Type"), "application/json");
  EXPECT_EQ(refused.body, "{\"error\":\"Too many requests in progress from this address: try again later\"}");
  EXPECT_EQ(upload("127.0.0.3", 10).status, 200);

  // A chunked body past the share is cut once it outgrows it.
  std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(512 * 1024, 'c');
  for (int i = 0; i < 3; ++i) chunked += "80000\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(exchange(port_, chunked, "127.0.0.1", "127.0.0.3").status, 503);

  // This machine's own address has no share, but the whole budget holds for it too.
  const Reply full = upload(nullptr, 3'500'000);
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "{\"error\":\"Too many requests in progress: try again later\"}");

  holder->send(std::string(1'000'000 - 900'002, 'h') + "\"");
  EXPECT_EQ(parse(holder->readAll()).status, 200);
  EXPECT_EQ(upload("127.0.0.2", 900'000).status, 200);
  EXPECT_EQ(upload(nullptr, 3'500'000).status, 200);
}

// A reply holds its memory until the peer has taken it: a client that does not
// read a large reply keeps its address's share, so that address's next call waits
// and is refused while other addresses are served; once read, the share is back.
TEST_F(Listener, AReplyHoldsItsShareUntilItIsRead) {
  ListenerOptions options;
  // A share of 24.04 MB per address: the 24 MB reply below fits it, and leaves
  // less than the least room a call looks for (68 KB).
  options.maxBytesInFlight = 4 * 24'040'000;
  options.callWaitMs = 300;
  start(options);
  // The reply begins only once the call has decoded 8 MB and written 24 MB: about
  // 0.6 s of one core under Wine, several times that on a loaded machine, so the
  // reader's safety net is a minute, not the usual 10 s.
  Client reader(port_, "127.0.0.1", "127.0.0.2", 60);
  if (!reader.connected()) GTEST_SKIP() << "127.0.0.2 is not usable here";
  // A 24 MB reply, more than the system's socket buffers take.
  reader.send("GET /big/24000000 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string raw = reader.readUpTo(1024);
  EXPECT_FALSE(raw.empty()) << "the reply has begun";

  const std::string echo = "GET /datasnap/rest/TServerMethods1/EchoString/a HTTP/1.1\r\nHost: x\r\n\r\n";
  const Reply waited = exchange(port_, echo, "127.0.0.1", "127.0.0.2");
  EXPECT_EQ(waited.status, 503);
  EXPECT_EQ(waited.body, "{\"error\":\"Too many requests in progress from this address: try again later\"}");
  EXPECT_EQ(exchange(port_, echo, "127.0.0.1", "127.0.0.3").status, 200);

  const Reply whole = parse(raw + reader.readAll());
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 24'000'000u);
  EXPECT_TRUE(eventually([&] { return exchange(port_, echo, "127.0.0.1", "127.0.0.2").status == 200; }));
}

// A large reply gives its memory back as the peer takes it: while a slow reader
// is still reading, what the listener holds falls by what it has read, and the
// reply arrives whole and in order.
TEST_F(Listener, AReplyInPiecesGivesItsMemoryBackAsItIsRead) {
  ListenerOptions options;
  options.maxBytesInFlight = 256 << 20;
  start(options);
  // Far more than the system's socket buffers take, so the writing goes on.
  constexpr size_t kSize = 48'000'000;
  Client reader(port_, "127.0.0.1", nullptr, 60);
  reader.send("GET /pieces/" + std::to_string(kSize) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string raw = reader.readUpTo(1024);
  ASSERT_FALSE(raw.empty()) << "the reply has begun";
  EXPECT_GE(listener_.memoryInUse(), kSize - (16u << 20)) << "the unread reply is held";
  while (raw.size() < 24'000'000) {
    const std::string more = reader.readUpTo(1 << 20);
    ASSERT_FALSE(more.empty());
    raw += more;
  }
  // 24 MB read, at least 14 MB still to come (beyond what the socket buffers take).
  EXPECT_TRUE(eventually([&] {
    const uint64_t held = listener_.memoryInUse();
    return held > 0 && held <= kSize - 20'000'000;
  })) << listener_.memoryInUse();
  EXPECT_GT(listener_.memoryInUse(), 0u) << "the reply is still being written";

  const Reply whole = parse(raw + reader.readAll());
  EXPECT_EQ(whole.status, 200);
  ASSERT_EQ(whole.body.size(), kSize);
  size_t wrong = 0;
  for (size_t i = 0; i < kSize; ++i) wrong += whole.body[i] != pieceByte(i);
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(eventually([&] { return listener_.memoryInUse() == 0; })) << listener_.memoryInUse();
}

// A reply larger than the room found before its call never takes its address
// past its share: where the share has no room for it, it is dropped and answered
// 503, and the next call of the operation looks for room of that size before it
// runs. Another address gets the same reply.
TEST_F(Listener, AReplyLargerThanItsRoomStaysWithinItsAddresssShare) {
  ListenerOptions options;
  options.maxBytesInFlight = 4 << 20;  // a share of 1 MiB per address
  options.callWaitMs = 300;
  start(options);
  if (!Client(port_, "127.0.0.1", "127.0.0.2").connected()) GTEST_SKIP() << "127.0.0.2 is not usable here";
  // 600 KB arrived of a 700 KB body: the body's room (700 KB) leaves about 340 KB
  // of the share, enough for a first call's room but not for a 400 KB reply.
  Client holder(port_, "127.0.0.1", "127.0.0.2");
  holder.send("POST /datasnap/rest/TServerMethods1/%22EchoString%22 HTTP/1.1\r\nHost: x\r\n"
              "Content-Length: 700000\r\n\r\n\"" + std::string(600'000, 'h'));
  ASSERT_TRUE(eventually([&] { return listener_.memoryInUse() >= 600'000; })) << listener_.memoryInUse();

  const std::string big = "GET /big/400000 HTTP/1.1\r\nHost: x\r\n\r\n";
  const Reply dropped = exchange(port_, big, "127.0.0.1", "127.0.0.2");
  EXPECT_EQ(dropped.status, 503);
  EXPECT_EQ(dropped.body, "{\"error\":\"Too many requests in progress from this address: try again later\"}");
  EXPECT_EQ(bigCalls_, 1);
  EXPECT_LE(listener_.memoryInUse(), 1u << 20);

  const Reply other = exchange(port_, big, "127.0.0.1", "127.0.0.3");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body.size(), 400'000u);
  EXPECT_EQ(bigCalls_, 2);

  // Now the operation's size is known: the call waits for that room and is
  // refused without running.
  EXPECT_EQ(exchange(port_, big, "127.0.0.1", "127.0.0.2").status, 503);
  EXPECT_EQ(bigCalls_, 2);

  holder.close();
  Reply served;
  EXPECT_TRUE(eventually([&] { return (served = exchange(port_, big, "127.0.0.1", "127.0.0.2")).status == 200; }));
  EXPECT_EQ(served.body.size(), 400'000u);
}

// What a call builds (its parsed body, its result, its reply) is counted against
// its address's share before it is built: an echo whose work fits is served and
// the budget saw all of it; one whose reply could not fit is refused before the
// reply is made, and the address never holds more than its share.
TEST_F(Listener, ACallCountsWhatItBuildsAndOneThatCannotFitIsRefused) {
  ListenerOptions options;
  options.maxBytesInFlight = 4 << 20;  // a share of 1 MiB per address
  start(options);
  if (!Client(port_, "127.0.0.1", "127.0.0.2").connected()) GTEST_SKIP() << "127.0.0.2 is not usable here";
  const auto echo = [&](int characters) {
    std::string text;
    for (int i = 0; i < characters; ++i) text += "\xc3\xa9";  // escaped in six bytes each
    return exchange(port_, "POST /datasnap/rest/TServerMethods1/%22EchoString%22 HTTP/1.1\r\nHost: x\r\n"
                           "Content-Length: " + std::to_string(text.size() + 2) + "\r\n\r\n\"" + text + "\"",
                    "127.0.0.1", "127.0.0.2");
  };
  const uint64_t share = 1 << 20;

  // 120 KB of body, echoed 120 KB and a 360 KB reply at once.
  const Reply served = echo(60'000);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body.size(), 60'000u * 6 + 15);
  EXPECT_GE(listener_.memoryPeak(), 120'000u * 2 + 360'000) << "the call's work was counted";
  EXPECT_LE(listener_.memoryPeak(), share);

  // 260 KB of body, echoed 260 KB and a 780 KB reply: more than the share.
  const Reply refused = echo(130'000);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"error\":\"Too many requests in progress from this address: try again later\"}");
  EXPECT_LE(listener_.memoryPeak(), share);
  EXPECT_TRUE(eventually([&] { return listener_.memoryInUse() == 0; })) << listener_.memoryInUse();
}

// HTTP/1.1 names its host in exactly one Host field; HTTP/1.0 may leave it out.
TEST_F(Listener, Http11NeedsExactlyOneHost) {
  start();
  const std::pair<std::string, int> cases[] = {
      {"HTTP/1.1\r\nHost: x\r\n", 200},
      {"HTTP/1.1\r\n", 400},
      {"HTTP/1.1\r\nHost: x\r\nHost: y\r\n", 400},
      {"HTTP/1.1\r\nHost: x\r\nhost: x\r\n", 400},
      {"HTTP/1.0\r\n", 200},
  };
  for (const auto& [head, status] : cases) {
    const Reply r = exchange(port_, "GET /datasnap/rest/TServerMethods1/EchoString/a " + head + "\r\n", "127.0.0.1");
    EXPECT_EQ(r.status, status) << head;
    if (status == 400)
      EXPECT_EQ(r.body, R"({"error":"A request of HTTP version 1.1 must carry exactly one Host header"})") << head;
  }
}

// A stop closes connections that wait for their request at once, and lets a call
// in progress finish and deliver its answer.
TEST_F(Listener, StopClosesWaitingConnectionsAtOnceAndLetsCallsFinish) {
  ListenerOptions options;
  options.drainWaitMs = 60'000;
  start(options);
  Client idle(port_);
  idle.send("GET / HTTP/1.1\r\n");
  Client calling(port_);
  calling.send("GET /gate HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex_);
    return waiting_ == 1;
  }));
  std::thread stopper([&] { listener_.deactivate(); });
  EXPECT_EQ(idle.readAll(), "") << "closed while the call still runs";
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(waiting_, 1);
    gateOpen_ = true;
    gateChanged_.notify_all();
  }
  EXPECT_EQ(parse(calling.readAll()).status, 302) << "answered (the module redirects /gate)";
  stopper.join();
  EXPECT_FALSE(listener_.active());
}

// A budget smaller than a growth step: a chunked body fits wherever a body of the
// same length announced with Content-Length does, and is refused where it is not.
TEST_F(Listener, ChunkedBodiesFitASmallBodyBudget) {
  ListenerOptions options;
  options.maxBytesInFlight = 256 << 10;  // a share of 64 KiB per address
  start(options);
  Client probe(port_, "127.0.0.1", "127.0.0.2");
  if (!probe.connected()) GTEST_SKIP() << "127.0.0.2 is not usable here";
  probe.close();
  const auto upload = [&](const char* from, size_t length, bool chunked) {
    const std::string body = "\"" + std::string(length - 2, 'b') + "\"";
    std::string request = "POST /sink HTTP/1.1\r\nHost: x\r\n";
    if (chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx", body.size());
      request += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    return exchange(port_, request, "127.0.0.1", from).status;
  };
  struct Case {
    const char* from;  // nullptr: this machine's own address, capped by the whole budget only
    size_t length;
    int status;
  };
  const Case cases[] = {
      {nullptr, 5, 200}, {nullptr, 200'000, 200}, {nullptr, 300'000, 503},
      {"127.0.0.2", 5, 200}, {"127.0.0.2", 60'000, 200}, {"127.0.0.2", 70'000, 503},
  };
  for (const Case& c : cases) {
    for (const bool chunked : {false, true}) {
      EXPECT_EQ(upload(c.from, c.length, chunked), c.status)
          << (c.from ? c.from : "127.0.0.1") << " " << c.length << (chunked ? " chunked" : " with Content-Length");
    }
  }
}

// The floor over a sliding window, on made-up times: the first window is grace, a
// steady rate at the floor holds, a burst buys nothing one window later, and a
// floor of 0 never cuts.
TEST(RateWindow, JudgesTheLastWindowOnly) {
  using namespace std::chrono;
  const RateWindow::Clock::time_point t0{};
  const auto at = [&](int ms) { return t0 + milliseconds(ms); };
  RateWindow steady;
  steady.start(t0, 1000, 1000);  // 1000 B/s over 1 s windows
  bool everBehind = false;
  for (int ms = 0; ms <= 5000; ms += 50) {
    steady.add(50, at(ms));
    everBehind = everBehind || steady.behind(at(ms));
  }
  EXPECT_FALSE(everBehind) << "a sender at the floor is never behind";

  RateWindow burst;
  burst.start(t0, 1000, 1000);
  burst.add(1'000'000, at(10));
  EXPECT_FALSE(burst.behind(at(900))) << "the first window is grace";
  EXPECT_FALSE(burst.behind(at(990))) << "the burst is still within the last window";
  EXPECT_TRUE(burst.behind(at(1200))) << "the burst has left the window";

  RateWindow slow;
  slow.start(t0, 1000, 1000);
  for (int ms = 0; ms <= 1100; ms += 100) slow.add(10, at(ms));
  EXPECT_TRUE(slow.behind(at(1100)));

  RateWindow none;
  none.start(t0, 0, 1000);
  EXPECT_FALSE(none.behind(at(100'000)));
}

// Calls go out fairly: with every thread busy, the next free one goes to the
// client running the fewest calls (ties: the call waiting longest); a client runs
// at most half the threads; a call past its deadline is refused.
TEST(CallPool, TheClientRunningFewestGoesNextAndWaitsAreBounded) {
  CallPool pool(2);  // one call per client at most ("" is not capped)
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> started;
  int released = 0;
  const auto call = [&](const std::string& name, bool hold) {
    return [&, name, hold] {
      std::unique_lock lock(mutex);
      started.push_back(name);
      changed.notify_all();
      const size_t mine = started.size();
      if (hold) changed.wait(lock, [&] { return released >= static_cast<int>(mine); });
    };
  };
  const auto startedCount = [&](size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return started.size() >= n; });
  };
  const auto far = CallPool::Clock::now() + std::chrono::minutes(1);
  std::atomic<int> refused{0};
  const auto refuse = [&] { ++refused; };
  // One after the other: two free threads would start two calls in either order.
  pool.submit("", far, call("local1", true), refuse);
  ASSERT_TRUE(startedCount(1));
  pool.submit("", far, call("local2", true), refuse);
  ASSERT_TRUE(startedCount(2));
  pool.submit("a", far, call("a1", true), refuse);
  pool.submit("a", far, call("a2", false), refuse);
  pool.submit("b", far, call("b1", false), refuse);
  pool.submit("c", CallPool::Clock::now() + std::chrono::milliseconds(50), call("c1", false), refuse);
  EXPECT_TRUE(eventually([&] { return refused == 1; })) << "c1 waited past its deadline";
  const auto release = [&] {
    std::lock_guard lock(mutex);
    ++released;
    changed.notify_all();
  };
  release();  // local1 ends: a1 (a and b run none; a1 waited longest)
  ASSERT_TRUE(startedCount(3));
  release();  // local2 ends: b1 before a2, since a runs one
  ASSERT_TRUE(startedCount(4));
  release();  // a1 ends: a2
  ASSERT_TRUE(startedCount(5));
  std::lock_guard lock(mutex);
  EXPECT_EQ(started, (std::vector<std::string>{"local1", "local2", "a1", "b1", "a2"}));
  EXPECT_EQ(refused.load(), 1);
}

// A call run at once on the caller's thread counts like the pool's own: not when
// its client has its share running or calls wait for a thread, and while it runs
// it holds a place of its client's share.
TEST(CallPool, ACallRunAtOnceKeepsTheSharesAndTheQueue) {
  CallPool pool(2);  // one call per client
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false, release = false;
  pool.submit("a", CallPool::Clock::now() + std::chrono::minutes(1), [&] {
    std::unique_lock lock(mutex);
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  }, [] {});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return holding; }));
  }
  int ran = 0;
  EXPECT_FALSE(pool.runNow("a", [&] { ++ran; })) << "a runs its share already";
  int inside = 0;
  EXPECT_TRUE(pool.runNow("b", [&] {
    inside = pool.running();
    // While b runs at once, b's share is taken: its pool call waits.
    EXPECT_FALSE(pool.runNow("b", [&] { ++ran; }));
  }));
  EXPECT_EQ(inside, 2);
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(pool.runNow("", [&] { ++ran; }));  // this machine: no share of its own
  EXPECT_EQ(ran, 1);
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  EXPECT_TRUE(eventually([&] { return pool.running() == 0; }));
  EXPECT_TRUE(pool.runNow("a", [&] { ++ran; }));
  EXPECT_EQ(ran, 2);
}

TEST_F(Listener, ListensOnIpv6LoopbackToo) {
  start();
  Client probe(port_, "::1");
  if (!probe.connected()) GTEST_SKIP() << "no IPv6 on this machine";
  probe.close();
  const Reply r = exchange(port_, "GET /ServerFunctionInvoker HTTP/1.1\r\nHost: x\r\n\r\n", "::1");
  EXPECT_EQ(r.status, 200) << "::1 is a loopback caller";
}

}  // namespace
}  // namespace vendas
