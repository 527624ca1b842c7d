// Remote-call sessions.
//
// A session is named by an unguessable identifier (128 random bits from the
// system's secure generator, as 32 hex digits). It holds the session's
// TServerMethods1 instance, created on its first call, and ends after a period
// without calls (20 minutes by default), when a client closes it, or when the
// operator stops the server (EndAllSessions). Calls of one session run one at a
// time (callMutex). The number of open sessions is bounded (Settings max_sessions).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "service/TServerMethods1.h"

namespace vendas {

class DSSession {
 public:
  explicit DSSession(std::string id) : id_(std::move(id)) {}
  const std::string& id() const { return id_; }

  // Held for the whole of a call so calls of one session never overlap.
  std::mutex callMutex;
  // The session's server-method instance, created on first use.
  // REQUIRES: callMutex held.
  TServerMethods1& instance();

 private:
  friend class DSSessionManager;
  const std::string id_;
  std::unique_ptr<TServerMethods1> instance_;
  // Guarded by the manager's mutex:
  std::chrono::steady_clock::time_point lastActivity_{};
  int activeCalls_ = 0;
};

// Thrown by DSSessionManager::create when the open-session limit is reached.
class SessionLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DSSessionManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    std::chrono::milliseconds timeout{1'200'000};
    size_t maxSessions = 10'000;
    Clock clock;  // empty: steady_clock::now
  };

  explicit DSSessionManager(Options options);
  DSSessionManager(const DSSessionManager&) = delete;
  DSSessionManager& operator=(const DSSessionManager&) = delete;

  // The process-wide registry; its limit comes from the settings.
  static DSSessionManager& instance();

  // Starts a new session. Throws SessionLimitError when the limit is reached even
  // after the expired sessions have been removed.
  std::shared_ptr<DSSession> create();
  // The open session of that identifier, or nullptr when it was never issued, has
  // expired or has ended.
  std::shared_ptr<DSSession> find(const std::string& id);
  // Ends a session; false when there was none open of that identifier.
  bool close(const std::string& id);
  // Ends every session (the operator's Stop).
  void endAll();

  // A call of the session begins / ends: both count as activity, and a session
  // with a call in progress never expires.
  void beginCall(DSSession& session);
  void endCall(DSSession& session);
  // Milliseconds left until the session expires (0 when already due).
  int64_t expiresInMs(const DSSession& session) const;

  size_t openCount() const;
  std::chrono::milliseconds timeout() const { return options_.timeout; }

 private:
  std::chrono::steady_clock::time_point now() const;
  bool expired(const DSSession& session, std::chrono::steady_clock::time_point at) const;
  // Moves the expired sessions out of the map. REQUIRES: mutex_ held.
  void sweepLocked(std::vector<std::shared_ptr<DSSession>>& removed);

  Options options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<DSSession>> sessions_;
  std::chrono::steady_clock::time_point lastSweep_{};
};

// 128 bits from the system's secure random generator as 32 lower-case hex digits.
// Throws std::runtime_error when the generator cannot be read.
std::string newSessionId();

// Ends every session of the process-wide registry.
void EndAllSessions();

}  // namespace vendas
