// Headless Chromium driven over the DevTools protocol through a pipe
// (--remote-debugging-pipe): commands are JSON texts ending in a NUL byte written to
// the browser's descriptor 3, answers and events arrive the same way on its
// descriptor 4. No WebSocket and nothing from outside the machine is needed.
#pragma once

#include <sys/types.h>

#include <deque>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TestSupport.h"

namespace e2e {

class Chromium {
 public:
  // Starts /usr/bin/chromium with a fresh profile and home folder. Throws
  // std::runtime_error when it cannot be started.
  Chromium();
  // Asks the browser to close and waits for it; kills it (its own PID) if it does not.
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Sends one command and returns its result; throws std::runtime_error with the
  // protocol's error message, or when nothing answers in time.
  nlohmann::json command(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                         const std::string& sessionId = "");

  // Opens a new tab on `url`, waits for its load event and returns its session id.
  std::string open(const std::string& url);
  // Navigates a tab and waits for the load event.
  void navigate(const std::string& sessionId, const std::string& url);
  // Evaluates an expression in the tab (awaiting a promise) and returns its value.
  // Throws std::runtime_error with the page's exception text.
  nlohmann::json evaluate(const std::string& sessionId, const std::string& expression);

  // Uncaught exceptions and console errors the pages reported so far.
  std::vector<std::string> pageErrors() const { return pageErrors_; }
  // What the browser wrote to its standard error (for failure messages).
  std::string log() const;

 private:
  nlohmann::json receive();  // the next message; throws when none comes in time
  void send(const nlohmann::json& message);
  void note(const nlohmann::json& event);
  void waitForEvent(const std::string& method, const std::string& sessionId);

  testsupport::TempDir home_;
  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  int nextId_ = 0;
  std::string pending_;  // bytes read but not yet a whole message
  std::deque<nlohmann::json> events_;
  std::vector<std::string> pageErrors_;
};

}  // namespace e2e
