/*
 * Starts a headless browser as a child process and talks JSON with it over two pipes, one message
 * per NUL-terminated text. Commands go out with a fresh id, and the caller then reads until the
 * answer with that id arrives. Events read in the meantime are queued, and errors among them are
 * also kept as text for the tests to check. Opening a tab attaches a session whose id must go with
 * each later navigation or evaluation in that tab. Nothing is read in the background, so events
 * are noticed only while a command or a wait is reading.
 */
#include "e2e/ChromiumDriver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace {

// A safety net against a hung browser, not an expectation about speed.
constexpr int kReplyTimeoutMs = 60'000;

}  // namespace

Chromium::Chromium() {
  const std::string home = home_.path();
  for (const char* sub : {"/home", "/config", "/cache", "/data", "/runtime", "/profile"})
    ::mkdir((home + sub).c_str(), 0700);

  int commands[2], replies[2];
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot make the pipes for the browser");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("cannot fork the browser");
  if (pid_ == 0) {
    // Move both ends out of the way first, then onto 3 and 4 (dup2 clears close-on-exec).
    const int in = ::fcntl(commands[0], F_DUPFD_CLOEXEC, 10);
    const int out = ::fcntl(replies[1], F_DUPFD_CLOEXEC, 10);
    // Had a pipe end landed on 3 or 4, the first dup2 could overwrite the other end, and a dup2
    // onto itself would leave close-on-exec set. Copies numbered 10 or higher rule out both.
    if (in < 0 || out < 0 || ::dup2(in, 3) != 3 || ::dup2(out, 4) != 4) ::_exit(126);
    ::setenv("HOME", (home + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
    const int logFd = ::open((home + "/browser.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (logFd >= 0) {
      ::dup2(logFd, 1);
      ::dup2(logFd, 2);
    }
    const std::string profile = "--user-data-dir=" + home + "/profile";
    ::execl("/usr/bin/chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage", profile.c_str(),
            "--remote-debugging-pipe", "about:blank", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(commands[0]);
  ::close(replies[1]);
  // The parent has closed its copies of the child's ends, so a browser that exits shows up as end
  // of file on the reply pipe instead of a silent wait.
  toBrowser_ = commands[1];
  fromBrowser_ = replies[0];
  command("Browser.getVersion");  // the pipe works
}

Chromium::~Chromium() {
  if (pid_ > 0) {
    try {
      // Sent without waiting for the answer, since the browser may exit before giving one. A
      // failed write is ignored because the loop below handles both cases: 200 checks 50 ms apart
      // give it about 10 s before the kill.
      send({{"id", ++nextId_}, {"method", "Browser.close"}});
    } catch (...) {
    }
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
      ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (toBrowser_ >= 0) ::close(toBrowser_);
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
}

std::string Chromium::log() const { return testsupport::readFile(home_.path() + "/browser.log"); }

void Chromium::send(const nlohmann::json& message) {
  // The NUL marks the end of the message. It cannot occur inside it, because dump() escapes
  // control characters within strings.
  const std::string bytes = message.dump() + std::string(1, '\0');
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::write(toBrowser_, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the browser's pipe is closed");
    sent += static_cast<size_t>(n);
  }
}

nlohmann::json Chromium::receive() {
  for (;;) {
    // One read may bring several messages or only part of one. With `{A}` NUL `{B` pending, A is
    // returned and `{B` stays for the next call.
    const size_t end = pending_.find('\0');
    if (end != std::string::npos) {
      nlohmann::json message = nlohmann::json::parse(pending_.substr(0, end));
      pending_.erase(0, end + 1);
      return message;
    }
    pollfd p{fromBrowser_, POLLIN, 0};
    // The limit covers each wait for more bytes, not the whole command: it starts anew after every
    // read.
    const int ready = ::poll(&p, 1, kReplyTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) throw std::runtime_error("the browser did not answer");
    char buffer[65536];
    const ssize_t n = ::read(fromBrowser_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the browser closed its pipe");
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

void Chromium::note(const nlohmann::json& event) {
  const std::string method = event.value("method", "");
  if (method == "Runtime.exceptionThrown") {
    const auto& details = event["params"]["exceptionDetails"];
    pageErrors_.push_back("exception: " + (details.contains("exception")
                                               ? details["exception"].value("description", details.value("text", ""))
                                               : details.value("text", "")));
  } else if (method == "Runtime.consoleAPICalled" && event["params"].value("type", "") == "error") {
    pageErrors_.push_back("console.error: " + event["params"]["args"].dump());
  } else if (method == "Log.entryAdded" && event["params"]["entry"].value("level", "") == "error" &&
             event["params"]["entry"].value("source", "") != "network") {  // error statuses are expected answers
    pageErrors_.push_back("log: " + event["params"]["entry"].value("text", "") + " " +
                          event["params"]["entry"].value("url", ""));
  }
  // Errors are queued too, so waitForEvent can still find them.
  events_.push_back(event);
}

nlohmann::json Chromium::command(const std::string& method, const nlohmann::json& params,
                                 const std::string& sessionId) {
  const int id = ++nextId_;
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", params}};
  if (!sessionId.empty()) message["sessionId"] = sessionId;
  send(message);
  for (;;) {
    nlohmann::json reply = receive();
    if (!reply.contains("id")) {
      note(reply);
      continue;
    }
    // An answer to some other id is dropped; only events are kept for later.
    if (reply["id"] != id) continue;
    if (reply.contains("error"))
      throw std::runtime_error(method + ": " + reply["error"].value("message", reply["error"].dump()));
    return reply.value("result", nlohmann::json::object());
  }
}

void Chromium::waitForEvent(const std::string& method, const std::string& sessionId) {
  for (;;) {
    // The queue is searched before reading, because the event may have arrived while a command was
    // waiting for its answer. A match is removed, so each event satisfies one wait.
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->value("method", "") == method && it->value("sessionId", "") == sessionId) {
        events_.erase(it);
        return;
      }
    }
    nlohmann::json message = receive();
    if (!message.contains("id")) note(message);
  }
}

std::string Chromium::open(const std::string& url) {
  // The tab starts blank so that the three domains are enabled before the real page loads;
  // otherwise its earliest errors could be missed. With `flatten`, session messages share this
  // pipe and carry a top-level sessionId, which command() adds and waitForEvent() compares.
  const std::string targetId = command("Target.createTarget", {{"url", "about:blank"}})["targetId"];
  const std::string sessionId = command("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}})["sessionId"];
  command("Page.enable", nlohmann::json::object(), sessionId);
  command("Runtime.enable", nlohmann::json::object(), sessionId);
  command("Log.enable", nlohmann::json::object(), sessionId);
  navigate(sessionId, url);
  return sessionId;
}

void Chromium::navigate(const std::string& sessionId, const std::string& url) {
  // Drops earlier load events, which would end the wait below too soon. This empties the queue for
  // all tabs, but leaves pageErrors_ alone.
  events_.clear();
  const nlohmann::json result = command("Page.navigate", {{"url", url}}, sessionId);
  // A failed navigation still counts as a successful command, with the reason in its result, so
  // command() does not throw for it.
  if (result.contains("errorText")) throw std::runtime_error("cannot open " + url + ": " + result["errorText"].get<std::string>());
  waitForEvent("Page.loadEventFired", sessionId);
  // The load event may still be the blank page's: wait for the new document.
  for (int i = 0; i < 3000; ++i) {
    if (evaluate(sessionId, "document.readyState === 'complete' && location.href !== 'about:blank'") == true) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the page " + url + " never finished loading");
}

nlohmann::json Chromium::evaluate(const std::string& sessionId, const std::string& expression) {
  const nlohmann::json result = command(
      "Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, sessionId);
  // An exception in the page also arrives inside a successful result.
  if (result.contains("exceptionDetails")) {
    const auto& details = result["exceptionDetails"];
    throw std::runtime_error("page exception: " +
                             (details.contains("exception") ? details["exception"].value("description", "")
                                                            : details.value("text", "")));
  }
  // An expression yielding undefined has no value field and comes back as null.
  return result["result"].value("value", nlohmann::json());
}

}  // namespace e2e
