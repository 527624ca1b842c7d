// What the window tests share: the Qt application (offscreen), a sink that records
// every modal message and answers the questions, a stand-in for the public-address
// echo service on loopback, a plain HTTP client, and a fixture that gives each test
// its own installation root, demo database, connection-file folder and port.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QPushButton>

#include "data/Settings.h"
#include "data/TDM.h"
#include "host/ServerRuntime.h"
#include "gui/Messages.h"
#include "host/TfrmServer.h"
#include "gui/WindowSupport.h"
#include "support/TestSupport.h"

namespace windowtest {

// Whether the application set-up found Qt's Portuguese translations.
inline bool& translationsLoaded() {
  static bool loaded = false;
  return loaded;
}

// The one QApplication of the test program, on the offscreen platform with a
// private runtime folder (mode 0700, as Qt requires), set up as the program's.
inline QApplication& app() {
  static testsupport::TempDir runtimeDir;
  static QApplication* instance = [] {
    std::filesystem::permissions(runtimeDir.path(), std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtimeDir.path().c_str(), 1);
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const std::optional<std::string> oldPlatform = platform ? std::optional<std::string>(platform) : std::nullopt;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "test_host";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);  // lives until the process ends
    // Programs that other tests start must not take the setting for a display.
    if (oldPlatform) setenv("QT_QPA_PLATFORM", oldPlatform->c_str(), 1);
    else unsetenv("QT_QPA_PLATFORM");
    translationsLoaded() = vendas::setUpApplication(*a);
    return a;
  }();
  return *instance;
}

// Records every message and answers each question from a queue (No when empty).
class RecordingSink : public vendas::MessageSink {
 public:
  RecordingSink() { previous_ = vendas::installMessageSink(this); }
  ~RecordingSink() override { vendas::installMessageSink(previous_); }

  vendas::MessageAnswer show(QWidget*, const vendas::Message& message) override {
    messages.push_back(message);
    const QCursor* cursor = QApplication::overrideCursor();
    cursors.push_back(cursor ? std::optional<Qt::CursorShape>(cursor->shape()) : std::nullopt);
    if (message.buttons == vendas::MessageButtons::Ok) return vendas::MessageAnswer::Ok;
    if (answers.empty()) return vendas::MessageAnswer::No;
    vendas::MessageAnswer a = answers.front();
    answers.pop_front();
    return a;
  }
  // The texts shown, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.text);
    return out;
  }

  std::vector<vendas::Message> messages;
  std::vector<std::optional<Qt::CursorShape>> cursors;  // the override cursor when each was shown
  std::deque<vendas::MessageAnswer> answers;

 private:
  vendas::MessageSink* previous_ = nullptr;
};

// A one-request-at-a-time HTTP server on 127.0.0.1 that answers every request with
// a fixed raw response, or never answers while `hang` is set.
class EchoStub {
 public:
  EchoStub() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("echo stub cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoStub() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Answers 200 with `body` as text/html.
  void reply(const std::string& body) {
    respond("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body);
  }
  void respond(const std::string& raw) {
    std::lock_guard lock(mutex_);
    response_ = raw;
  }
  std::atomic<bool> hang{false};
  std::atomic<int> requests{0};

 private:
  void serve() {
    std::vector<int> held;  // connections kept open while hanging
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buf[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, size_t(n));
      }
      ++requests;
      if (hang) {
        held.push_back(c);
        continue;
      }
      std::string raw;
      {
        std::lock_guard lock(mutex_);
        raw = response_;
      }
      ::send(c, raw.data(), raw.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
    for (int c : held) ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string response_ = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::thread thread_;
};

// A GET over loopback; the whole response, or "" when nothing listens there.
inline std::string httpGet(int port, const std::string& path) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return "";
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(s);
  return out;
}

// Whether the listener answers the remote EchoString call on that port.
inline bool serves(int port) {
  return httpGet(port, "/datasnap/rest/TServerMethods1/EchoString/abc").find("{\"result\":[\"abc\"]}") !=
         std::string::npos;
}

// Each test: a root with the demo database (unless withDatabase is false), the
// current folder <root>/bin so the connection file is <root>/Conexão.ini, a free
// port for the listener, the echo stub answering like the usual echo service, and
// settings pointing at all of them. makeWindow() builds the runtime (a fresh
// database module) from `settings`, which a test may change before, then the window.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::create_directories(root.path() + "/bin");
    std::filesystem::current_path(root.path() + "/bin");
    if (withDatabase) database = testsupport::makeDemoRoot(root.path());
    port = testsupport::freePort();
    settings = testsupport::settingsFor(root.path(), 2);
    settings.port = port;
    settings.echoUrl = echo.url();
    settings.echoTimeoutMs = 10000;
    echo.reply("<html><head><title>Current IP Check</title></head><body>Current IP Address: 203.0.113.7</body></html>\r\n");
  }
  void TearDown() override {
    window.reset();
    runtime.reset();
    std::filesystem::current_path(oldCwd_);
  }

  vendas::TfrmServer& makeWindow() {
    if (!runtime) runtime = std::make_unique<vendas::ServerRuntime>(settings, handler);
    window = std::make_unique<vendas::TfrmServer>(*runtime);
    window->terminateApplication = [this] { ++terminated; };
    window->openUrl = [this](const QUrl& url) { opened.push_back(url.toString().toStdString()); };
    return *window;
  }

  // Start, Stop, Restart, Close enabled.
  std::vector<bool> arrangement() const {
    return {window->ButtonStart->isEnabled(), window->ButtonStop->isEnabled(), window->btnReiniciar->isEnabled(),
            window->btnFechar->isEnabled()};
  }
  static std::vector<bool> stopped() { return {true, false, false, true}; }
  static std::vector<bool> running() { return {false, true, true, false}; }
  static std::vector<bool> blocked() { return {false, false, false, true}; }

  bool withDatabase = true;
  vendas::HttpListener::Handler handler;  // empty: the web request handler
  vendas::Settings settings;              // what makeWindow() builds the runtime with
  std::unique_ptr<vendas::ServerRuntime> runtime;
  testsupport::TempDir root;
  std::string database;
  int port = 0;
  EchoStub echo;
  RecordingSink sink;
  std::unique_ptr<vendas::TfrmServer> window;
  int terminated = 0;
  std::vector<std::string> opened;

 private:
  std::filesystem::path oldCwd_;
};

}  // namespace windowtest
