// Remote-call sessions.
//
// A session is named by an unguessable identifier (128 random bits from the
// system's secure generator, as 32 hex digits), after the instance's marker and a
// "-" when the installation names one (setting instance_id: "a1-3f09...") so a
// balancer in front of several instances sends each session back to its own. It holds the session's
// TServerMethods1 instance, created on its first call, and ends after a period
// without calls (20 minutes by default), when a client closes it, or when the
// operator stops the server (endAll). Calls of one session run one at a
// time (callMutex).
//
// The number of open sessions is bounded (setting max_sessions), and a request
// that names no session is still served when the bound is reached: the new
// session takes the place of the one least worth keeping, first the least
// recently used of the sessions that made one call only (what a client that
// never sends its session back leaves behind), then the least recently used of
// those idle for keepRecent. A session in a call, or used twice and lately, is
// never taken; when every session is, the request runs in a stand-in session
// that is not kept (its identifier is answered 403 afterwards, as an expired one).
// So memory stays within max_sessions sessions plus one per call in progress.
//
// Sessions are counted per client (the listener's clientKey), and the one given
// up is first the creating client's own, by the rule above; when it has none to
// give, the least recently used session not in a call of the client holding the
// most sessions, if that is more than the creating client holds (and more than
// one: a client's only session is never taken for another's); when others hold
// as many as the creating client and none more, one of its own. So however many sessions a
// few addresses open, another address's new session is kept: it takes the place
// of one of theirs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "service/TServerMethods1.h"

namespace vendas {

struct Settings;
class TDM;

class DSSession {
 public:
  // `database`: what the session's server-method instance works on (may be null);
  // `client`: the clientKey of the request that opened it.
  DSSession(std::string id, TDM* database, std::string client = {})
      : id_(std::move(id)), client_(std::move(client)), database_(database) {}
  const std::string& id() const { return id_; }

  // Held for the whole of a call so calls of one session never overlap.
  std::mutex callMutex;
  // The session's server-method instance, created on first use.
  // REQUIRES: callMutex held.
  TServerMethods1& instance();

 private:
  friend class DSSessionManager;
  const std::string id_;
  const std::string client_;  // the clientKey of the request that opened it
  TDM* const database_;
  std::unique_ptr<TServerMethods1> instance_;
  // Guarded by the manager's mutex:
  std::chrono::steady_clock::time_point lastActivity_{};
  int activeCalls_ = 0;
  uint64_t calls_ = 0;       // calls begun
  bool registered_ = false;  // open in the manager (a stand-in session is not)
  bool repeated_ = false;    // in the manager's repeated_ list, else in oneCall_
  std::list<DSSession*>::iterator recency_;  // its place in that list
};

class DSSessionManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    std::chrono::milliseconds timeout{1'200'000};
    size_t maxSessions = 10'000;
    Clock clock;  // empty: steady_clock::now
    // A session used more than once is kept at least this long after its last call.
    std::chrono::milliseconds keepRecent{300'000};
    std::string instanceId;  // the marker of this instance's identifiers; "" for none
    TDM* database = nullptr;  // handed to each session's server-method instance
  };

  explicit DSSessionManager(Options options);
  DSSessionManager(const DSSessionManager&) = delete;
  DSSessionManager& operator=(const DSSessionManager&) = delete;

  // The limit and the instance marker of an installation's settings.
  static Options optionsFromSettings(const Settings& settings);

  // Starts a new session for that client; at the limit, in the place of the
  // session least worth keeping, or as a stand-in when none may go (see above).
  std::shared_ptr<DSSession> create(const std::string& client = {});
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
  // Takes a session out of the map and the recency lists. REQUIRES: mutex_ held.
  std::shared_ptr<DSSession> removeLocked(std::map<std::string, std::shared_ptr<DSSession>>::iterator it);
  // The session to give up for a new one of `client`, or nullptr. REQUIRES: mutex_ held.
  DSSession* victimLocked(std::chrono::steady_clock::time_point at, const std::string& client) const;
  // The least recently used session of `client` that may go: not in a call, past
  // its first call, and with `protectRecent` not used twice within keepRecent.
  // REQUIRES: mutex_ held.
  DSSession* leastUsedLocked(std::chrono::steady_clock::time_point at, const std::string& client,
                             bool protectRecent) const;
  // Marks a call's activity: recency, and the move to repeated_ on the second call.
  void touchLocked(DSSession& session);

  Options options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<DSSession>> sessions_;
  // Open sessions by last activity, least recent first: those that began at most
  // one call, and those that began more.
  std::list<DSSession*> oneCall_, repeated_;
  std::unordered_map<std::string, size_t> byClient_;  // open sessions per client
  std::chrono::steady_clock::time_point lastSweep_{};
};

// 128 bits from the system's secure random generator as 32 lower-case hex digits.
// Throws std::runtime_error when the generator cannot be read.
std::string newSessionId();

}  // namespace vendas
