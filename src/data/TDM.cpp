// The database module's pool: connection parameters, leases on the pooled slots,
// closing idle attachments, and the module's named helpers.
#include "data/TDM.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "data/IniFile.h"
#include "data/Platform.h"
#include "text/Text.h"

namespace vendas {

// ===========================================================================
// Lease and TDM

Lease::~Lease() {
  // Hands back the same use and client the lease was taken with, so that release() lowers the very
  // counts handOut() raised.
  if (slot_) owner_->release(slot_, use_, client_);
}

TDM::TDM(Settings settings) : settings_(std::move(settings)) {
  // A pool size of zero or less still gives one slot; without it every lease would wait until its
  // time ran out.
  const int n = std::max(1, settings_.dbPoolSize);
  for (int i = 0; i < n; ++i) {
    slots_.push_back(std::make_unique<Slot>(*this, i));
    free_.push_back(slots_.back().get());
  }
  lastUsed_.assign(size_t(n), std::chrono::steady_clock::now());
  // Started last, because the thread reads free_ and lastUsed_ straight away. A period of 0 starts
  // no thread, and attachments then stay open.
  if (int s = settings_.dbIdleCloseS; s > 0)
    closer_ = std::thread([this, s] { idleCloser(std::chrono::seconds(s)); });
}

TDM::~TDM() {
  if (closer_.joinable()) {
    {
      // Set under the mutex, so the closer cannot miss it between testing closing_ and going to
      // sleep. It must be joined before the slots are disconnected, since it disconnects slots
      // too.
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    closerWake_.notify_all();
    closer_.join();
  }
  for (auto& s : slots_) {
    try {
      s->disconnect();
    } catch (...) {
    }
  }
}

uint64_t TDM::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

ConnectionParams TDM::params() const {
  std::lock_guard lock(mutex_);
  return params_;
}

// The caller holds mutex_. Emptying the free list keeps any lease from getting a slot of the old
// generation while it is being closed; the caller must pass the result to closeAndReturn(). Leased
// slots are left alone and notice the new number in Slot::checkGeneration().
std::vector<Slot*> TDM::startGeneration() {
  ++generation_;
  std::vector<Slot*> idle;
  idle.swap(free_);
  return idle;
}

// Must be called without mutex_: giveBack() takes it, and a detach can be slow.
void TDM::closeAndReturn(const std::vector<Slot*>& taken) {
  if (taken.empty()) return;
  for (Slot* s : taken) {
    try {
      s->disconnect();
    } catch (...) {
      // The attachment is dropped whatever the engine said; the slot stays usable.
    }
  }
  giveBack(taken, true);
}

void TDM::setParam(const std::string& name, const std::string& value) {
  std::vector<Slot*> idle;
  {
    std::lock_guard lock(mutex_);
    ConnectionParams before = params_;
    params_.set(name, value);
    // Setting a parameter to the value it already has keeps the attachments open.
    if (params_ == before) return;
    idle = startGeneration();
  }
  closeAndReturn(idle);
}

// Even an unchanged set counts as a change: it closes the connection.
void TDM::replaceParams(const ConnectionParams& params) {
  std::vector<Slot*> idle;
  {
    std::lock_guard lock(mutex_);
    params_ = params;
    idle = startGeneration();
  }
  closeAndReturn(idle);
}

void TDM::rebuildParams(const std::string& server) {
  ConnectionParams p;
  p.set("DriverID", "FB");
  p.set("Server", server);
  p.set("Database", databasePath());
  p.set("User_name", settings_.dbUser);
  p.set("Password", settings_.dbPassword);
  replaceParams(p);
}

// The new parameters only close idle attachments; connect() then opens one, so a wrong server or
// password shows here as an exception. The other slots connect when they are first used.
void TDM::connectTo(const std::string& server) {
  rebuildParams(server);
  connect();
}

void TDM::connect() {
  Lease l = lease();
  l->connect();
}

void TDM::disconnect() {
  std::vector<Slot*> idle;
  {
    std::lock_guard lock(mutex_);
    idle = startGeneration();
  }
  closeAndReturn(idle);
}

bool TDM::connected() const {
  std::lock_guard lock(mutex_);
  return std::any_of(slots_.begin(), slots_.end(), [](auto& s) { return s->connected(); });
}

// Queues a waiter, lets handOut() choose, and sleeps until a slot is assigned, the deadline passes
// or stopWaits() is called. A slot that was assigned wins over both other outcomes, so a lease
// that can be served at once succeeds even while waits are stopped.
Lease TDM::lease(LeaseUse use, const std::string& client, std::optional<Deadline> deadline) {
  const auto until =
      deadline ? *deadline : std::chrono::steady_clock::now() + std::chrono::seconds(settings_.dbLockTimeoutS);
  std::unique_lock lock(mutex_);
  Waiter waiter{use, &client, nextOrder_++};
  // The queue points at a local variable, so it must be out of the list before this function
  // returns: handOut() removes it when it assigns a slot, the failure branch below otherwise.
  waiters_.push_back(&waiter);
  handOut();
  if (!handedOut_.wait_until(lock, until, [&] { return waiter.slot != nullptr || waitsStopped_; }) ||
      !waiter.slot) {
    waiters_.remove(&waiter);
    const bool stopped = waitsStopped_;
    lock.unlock();
    if (stopped)
      throw DbError(kStoppingMessage +
                    std::string(use == LeaseUse::write ? "; nothing was stored. Try again." : ". Try again."));
    std::string message = "Gave up after waiting " + std::to_string(settings_.dbLockTimeoutS) +
                          " s for a free database connection";
    throw DbError(message + (use == LeaseUse::write ? "; nothing was stored. Try again." : ". Try again."));
  }
  Slot* s = waiter.slot;
  s->noWait_ = use == LeaseUse::write;
  lock.unlock();
  // Done after unlocking, because it takes mutex_ through generation() and may detach.
  s->checkGeneration();
  return Lease(*this, s, use, client);
}

void TDM::stopWaits() {
  {
    std::lock_guard lock(mutex_);
    waitsStopped_ = true;
  }
  handedOut_.notify_all();
}

void TDM::resumeWaits() {
  std::lock_guard lock(mutex_);
  waitsStopped_ = false;
}

// Returns true when the whole pause went by and false as soon as waits are stopped. Slots handed
// out meanwhile also wake it, but the condition sends it back to sleep for the rest.
bool TDM::pauseUnlessStopped(std::chrono::steady_clock::duration pause) {
  std::unique_lock lock(mutex_);
  return !handedOut_.wait_for(lock, pause, [&] { return waitsStopped_; });
}

// The caller holds mutex_. Pairs free slots with waiters until either runs out or the limits bar
// everyone left. If client A holds two slots and B none, B is served first even when A asked
// earlier, so one busy client cannot starve the others.
void TDM::handOut() {
  bool handed = false;
  while (!free_.empty()) {
    // The waiter that may take a slot and whose client holds the fewest; the
    // longest waiting among equals (waiters_ is in arrival order).
    Waiter* best = nullptr;
    int bestHeld = 0;
    for (Waiter* w : waiters_) {
      if (w->slot) continue;
      if (w->use == LeaseUse::write && writers_ >= writerSlots()) continue;
      const auto it = heldBy_.find(*w->client);
      const int held = it == heldBy_.end() ? 0 : it->second;
      // Leases without a client name are exempt from the cap, yet they are counted together under
      // the empty name and so still lose to clients that hold fewer.
      if (!w->client->empty() && held >= shareCap()) continue;
      if (!best || held < bestHeld) best = w, bestHeld = held;
    }
    if (!best) break;
    // Prefer a slot that is already connected.
    auto it = std::find_if(free_.rbegin(), free_.rend(), [](Slot* s) { return s->connected(); });
    if (it != free_.rend()) {
      best->slot = *it;
      // Turns the reverse iterator into a forward one to the same element: base() alone points one
      // past it, and erasing there would remove the wrong slot.
      free_.erase(std::next(it).base());
    } else {
      best->slot = free_.back();
      free_.pop_back();
    }
    if (best->use == LeaseUse::write) ++writers_;
    ++heldBy_[*best->client];
    waiters_.remove(best);
    handed = true;
  }
  // Everyone is woken because each waiter tests its own slot; waking just one could pick a thread
  // that got nothing.
  if (handed) handedOut_.notify_all();
}

// For slots taken out of the free list without a lease, so the writer and client counts stay as
// they are, unlike in release(). Closed slots go to the front, while handOut() searches from the
// back.
void TDM::giveBack(const std::vector<Slot*>& slots, bool front) {
  std::lock_guard lock(mutex_);
  free_.insert(front ? free_.begin() : free_.end(), slots.begin(), slots.end());
  handOut();
}

// Served waiters have already left the list, so this counts only those still without a slot.
int TDM::waitingLeases() const {
  std::lock_guard lock(mutex_);
  return int(waiters_.size());
}

int TDM::closeIdle(std::chrono::steady_clock::duration unused) {
  std::vector<Slot*> idle;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = free_.begin(); it != free_.end();) {
      // Slot ids run from 0 in creation order, which is what lets them index lastUsed_.
      if ((*it)->connected() && now - lastUsed_[size_t((*it)->id())] >= unused) {
        idle.push_back(*it);
        it = free_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (idle.empty()) return 0;
  closeAndReturn(idle);
#if defined(__GLIBC__)
  // What the engine freed with its attachments goes back to the system.
  malloc_trim(0);
#endif
  return int(idle.size());
}

void TDM::idleCloser(std::chrono::seconds unused) {
  // Checks a few times per period, so an attachment closes at most a quarter
  // period late.
  const auto step = std::max<std::chrono::milliseconds>(unused / 4, std::chrono::milliseconds(250));
  std::unique_lock lock(mutex_);
  while (!closerWake_.wait_for(lock, step, [&] { return closing_; })) {
    // closeIdle() takes mutex_ itself, and leases must be able to go on while attachments close.
    lock.unlock();
    closeIdle(unused);
    lock.lock();
  }
}

void TDM::release(Slot* slot, LeaseUse use, const std::string& client) {
  // Whatever the operation left open ends here, so the next one starts clean.
  try {
    // Both results are closed first, because statementDone() does not commit while a cursor is
    // open. The generation check comes last, since it leaves a slot with an active transaction
    // alone. If any step throws, the attachment is dropped and the slot still returns to the pool.
    slot->fQRY_SQL.close();
    slot->fQRY_PRO.close();
    if (slot->inTransaction() && !slot->explicitTx_) slot->statementDone();
    slot->checkGeneration();
  } catch (...) {
    try { slot->disconnect(); } catch (...) {}
  }
  std::lock_guard lock(mutex_);
  free_.push_back(slot);
  if (use == LeaseUse::write) --writers_;
  // The entry is erased at zero, so the map holds only clients with a slot and does not grow with
  // each name ever seen.
  if (auto it = heldBy_.find(client); it != heldBy_.end() && --it->second <= 0) heldBy_.erase(it);
  lastUsed_[size_t(slot->id())] = std::chrono::steady_clock::now();
  handOut();
}

std::string TDM::NomeComputador() {
  if (auto name = platform::computerName()) return *name;
  return "Não foi possível obter o nome deste computador!";
}

int32_t TDM::fPegarGenerator(const std::string& xGen) {
  Lease l = lease();
  return l->fPegarGenerator(xGen);
}

// Returns "" both for an unknown code and for a failure; only the message tells them apart. The
// lease ends with the try block, so the slot is back in the pool before the message is shown.
std::string TDM::fControleServer(const std::string& xCODIGO) {
  try {
    Lease l = lease();
    Query& q = l->fQRY_SQL;
    q.sqlClear();
    // The code travels as a parameter, never as part of the text.
    q.sqlAdd("SELECT CTRL_VALOR FROM G_CTRL WHERE CTRL_CODIGO=:CODIGO");
    q.bind("CODIGO", Value::text(xCODIGO));
    q.open();
    if (q.eof()) return "";
    return q.asString("CTRL_VALOR");
  } catch (const std::exception&) {
    showMessage("Erro ao Conectar banco de dados");
    return "";
  }
}

void TDM::setMessageSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

void TDM::showMessage(const std::string& text) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the sink runs without mutex_ and may itself call the module.
    sink = sink_;
  }
  if (sink) sink(text);
  else std::fprintf(stderr, "%s\n", text.c_str());
}

// Follows the process's working directory at the time of the call, not the installation root.
std::string TDM::connectionFilePath() {
  return platform::joinPath(platform::parentDir(platform::currentDir()), "Conexão.ini");
}

// With Gravar set, ValorPadrao is the value to store and is returned as it is; otherwise it is the
// answer when the key is not found. A missing file is never created, so nothing is stored then.
std::string TDM::LerIni(bool Gravar, const std::string& Chave1, const std::string& Chave2,
                        const std::string& ValorPadrao) {
  const std::string path = connectionFilePath();
  std::string result = ValorPadrao;
  if (!platform::fileExists(path)) return result;
  if (Gravar) {
    ini::write(path, Chave1, Chave2, ValorPadrao);
  } else if (auto v = ini::read(path, Chave1, Chave2)) {
    result = *v;
  }
  return result;
}

std::string TDM::databasePath() const {
  return platform::joinPath(platform::joinPath(settings_.root, "DADOS"), "VENTORAX.FDB");
}

}  // namespace vendas
