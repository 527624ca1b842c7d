/*
 * Keeps the open remote-call sessions in memory and decides which ones leave when they expire, are
 * closed or must make room. The id map, the two recency lists and the per-client counts describe
 * the same set of sessions, so they change together under one mutex. A session enters through
 * create, is looked up with find, and has each call bracketed by beginCall and endCall, which
 * refresh the activity time that expiry and eviction rely on. Removal only unlinks a session: a
 * caller still holding its shared pointer can finish its call.
 */
#include "service/DSSessions.h"

#include <vector>

#if defined(_WIN32)
#include <random>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#endif

#include "data/Settings.h"

namespace vendas {

// ---------------------------------------------------------------------------
// Identifiers

namespace {

// Fills `out` with bytes from the system's secure generator; false on failure.
bool secureRandom(unsigned char* out, size_t size) {
#if defined(_WIN32)
  // The Windows random_device is backed by the system's secure generator (rand_s).
  std::random_device device;
  // Each 32-bit value fills four bytes, lowest first: 0x11223344 is stored as 44 33 22 11. The k
  // bound cuts the last group short when size is not a multiple of 4.
  for (size_t i = 0; i < size; i += 4) {
    const unsigned value = device();
    for (size_t k = 0; k < 4 && i + k < size; ++k) out[i + k] = static_cast<unsigned char>(value >> (8 * k));
  }
  return true;
#else
  size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what is already filled; an error other than EINTR leads to the device file
  // below.
  while (filled < size) {
    const ssize_t got = ::getrandom(out + filled, size - filled, 0);
    if (got > 0) {
      filled += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == size) return true;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Starts over from the first byte, so the whole buffer comes from one source.
  filled = 0;
  while (filled < size) {
    const ssize_t got = ::read(fd, out + filled, size - filled);
    if (got > 0) {
      filled += static_cast<size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return filled == size;
#endif
}

}  // namespace

std::string newSessionId() {
  unsigned char bytes[16];
  if (!secureRandom(bytes, sizeof bytes)) throw std::runtime_error("Cannot read the system's random generator");
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // High half first, so the byte 0x3f becomes "3f" and 16 bytes give 32 digits.
    id += kHex[b >> 4];
    id += kHex[b & 0xF];
  }
  return id;
}

// ---------------------------------------------------------------------------
// Sessions

TServerMethods1& DSSession::instance() {
  // This check takes no lock of its own; the caller's callMutex is what keeps two calls from both
  // creating an instance.
  if (!instance_) instance_ = std::make_unique<TServerMethods1>(database_);
  return *instance_;
}

DSSessionManager::DSSessionManager(Options options) : options_(std::move(options)) {
  lastSweep_ = now();
}

DSSessionManager::Options DSSessionManager::optionsFromSettings(const Settings& settings) {
  Options options;
  // Zero or a negative setting falls back to 10,000. The timeout, clock and database keep their
  // defaults here, so a caller that needs a database must set it afterwards.
  options.maxSessions = settings.maxSessions > 0 ? static_cast<size_t>(settings.maxSessions) : 10'000;
  options.instanceId = settings.instanceId;
  return options;
}

std::chrono::steady_clock::time_point DSSessionManager::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

bool DSSessionManager::expired(const DSSession& session, std::chrono::steady_clock::time_point at) const {
  // Idle time exactly equal to the timeout already counts as expired, which agrees with
  // expiresInMs returning 0 at that moment.
  return session.activeCalls_ == 0 && at - session.lastActivity_ >= options_.timeout;
}

std::shared_ptr<DSSession> DSSessionManager::removeLocked(
    std::map<std::string, std::shared_ptr<DSSession>>::iterator it) {
  // Moved out before the erase so the session outlives its map entry; the caller decides when it
  // is destroyed.
  std::shared_ptr<DSSession> session = std::move(it->second);
  sessions_.erase(it);
  (session->repeated_ ? repeated_ : oneCall_).erase(session->recency_);
  if (const auto held = byClient_.find(session->client_); held != byClient_.end() && --held->second == 0)
    byClient_.erase(held);
  // From here recency_ points to an erased node. Clearing the flag makes touchLocked leave the
  // lists alone if a call is still running on this session.
  session->registered_ = false;
  return session;
}

// The recency lists hold the least recently used first, so the expired sessions
// are found at their fronts (sessions in a call never expire and are passed over).
void DSSessionManager::sweepLocked(std::vector<std::shared_ptr<DSSession>>& removed) {
  const auto at = now();
  for (std::list<DSSession*>* list : {&oneCall_, &repeated_}) {
    for (auto it = list->begin(); it != list->end();) {
      // Advances before the removal, which erases this session's list node and would invalidate
      // the iterator.
      DSSession* session = *it++;
      if (session->activeCalls_ > 0) continue;
      // The list is ordered by last activity, so every idle session behind this one is at least as
      // recent and the rest can be skipped.
      if (!expired(*session, at)) break;
      removed.push_back(removeLocked(sessions_.find(session->id())));
    }
  }
  lastSweep_ = at;
}

void DSSessionManager::touchLocked(DSSession& session) {
  session.lastActivity_ = now();
  if (!session.registered_) return;
  std::list<DSSession*>& to = session.calls_ >= 2 ? repeated_ : oneCall_;
  // Splicing relinks the node without invalidating recency_, and also works within one list. The
  // source is chosen by the old repeated_ value, so that flag must be updated only afterwards: on
  // the second call the node goes from oneCall_ to the end of repeated_.
  to.splice(to.end(), session.repeated_ ? repeated_ : oneCall_, session.recency_);
  session.repeated_ = session.calls_ >= 2;
}

DSSession* DSSessionManager::leastUsedLocked(std::chrono::steady_clock::time_point at, const std::string& client,
                                             bool protectRecent) const {
  // A session that has begun no call yet is the one just created for a request
  // about to make its first: it is not given up.
  for (DSSession* session : oneCall_)
    if (session->client_ == client && session->activeCalls_ == 0 && session->calls_ > 0) return session;
  for (DSSession* session : repeated_) {
    if (protectRecent && at - session->lastActivity_ < options_.keepRecent) break;  // the rest are more recent
    if (session->client_ == client && session->activeCalls_ == 0) return session;
  }
  return nullptr;
}

DSSession* DSSessionManager::victimLocked(std::chrono::steady_clock::time_point at, const std::string& client) const {
  if (DSSession* own = leastUsedLocked(at, client, true)) return own;
  const auto mine = byClient_.find(client);
  const size_t held = mine == byClient_.end() ? 0 : mine->second;
  const std::string* biggest = nullptr;
  // Starting from the creating client's own count means only a client holding strictly more can be
  // picked. With 1 held and others at 3 and 5, the one with 5 is chosen; with 0 held and others at
  // 1 each, nobody gives way.
  size_t most = held;
  bool tied = false;
  for (const auto& [key, count] : byClient_) {
    if (key == client) continue;
    tied = tied || count == held;
    if (count > most) {
      most = count;
      biggest = &key;
    }
  }
  // A client's only session is not taken for another client's.
  if (biggest && most >= 2) return leastUsedLocked(at, *biggest, false);
  // Others hold as many as the creating client, none more: it gives up one of its own.
  return tied && held >= 2 ? leastUsedLocked(at, client, false) : nullptr;
}

// Sessions removed from the map are released after the lock is let go: releasing
// one destroys its server-method instance.
std::shared_ptr<DSSession> DSSessionManager::create(const std::string& client) {
  // Declared before the lock, so it is destroyed after the lock is released, as in find, close and
  // endAll.
  std::vector<std::shared_ptr<DSSession>> removed;
  std::lock_guard lock(mutex_);
  const auto at = now();
  // Sweeping first lets expired sessions free room before a live one is given up; below the limit
  // it runs at most once a minute, and only when a session is created.
  if (sessions_.size() >= options_.maxSessions || at - lastSweep_ >= std::chrono::minutes(1)) sweepLocked(removed);
  bool keep = true;
  if (sessions_.size() >= options_.maxSessions) {
    if (DSSession* victim = victimLocked(at, client)) removed.push_back(removeLocked(sessions_.find(victim->id())));
    else keep = false;
  }
  const std::string marker = options_.instanceId.empty() ? std::string() : options_.instanceId + "-";
  std::string id;
  do {
    id = marker + newSessionId();
  } while (sessions_.count(id));
  auto session = std::make_shared<DSSession>(id, options_.database, client);
  session->lastActivity_ = at;
  if (keep) {
    sessions_.emplace(id, session);
    ++byClient_[client];
    session->recency_ = oneCall_.insert(oneCall_.end(), session.get());
    session->registered_ = true;
  }
  return session;
}

std::shared_ptr<DSSession> DSSessionManager::find(const std::string& id) {
  std::shared_ptr<DSSession> gone;
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  // Sweeps run only in create, so a session may be overdue and still in the map; it is removed
  // here instead of being revived.
  if (expired(*it->second, now())) {
    gone = removeLocked(it);
    return nullptr;
  }
  return it->second;
}

bool DSSessionManager::close(const std::string& id) {
  std::shared_ptr<DSSession> gone;
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  gone = removeLocked(it);
  return true;
}

void DSSessionManager::endAll() {
  std::map<std::string, std::shared_ptr<DSSession>> gone;
  std::lock_guard lock(mutex_);
  gone.swap(sessions_);
  // Calls still running keep their sessions through their own pointers; the cleared flag stops
  // them from touching the emptied lists when they end.
  for (auto& [id, session] : gone) session->registered_ = false;
  oneCall_.clear();
  repeated_.clear();
  byClient_.clear();
}

void DSSessionManager::beginCall(DSSession& session) {
  std::lock_guard lock(mutex_);
  ++session.activeCalls_;
  ++session.calls_;
  touchLocked(session);
}

void DSSessionManager::endCall(DSSession& session) {
  std::lock_guard lock(mutex_);
  if (session.activeCalls_ > 0) --session.activeCalls_;
  // Idle time is counted from the end of the call, so a long call does not use up the session's
  // timeout.
  touchLocked(session);
}

int64_t DSSessionManager::expiresInMs(const DSSession& session) const {
  std::lock_guard lock(mutex_);
  // Elapsed time is truncated to whole milliseconds, so the remainder rounds up: 300,000.7 ms idle
  // of 1,200,000 leaves 900,000.
  const auto left = options_.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(now() - session.lastActivity_);
  return left.count() > 0 ? left.count() : 0;
}

size_t DSSessionManager::openCount() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace vendas
