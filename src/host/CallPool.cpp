#include "host/CallPool.h"

#include <thread>
#include <vector>

namespace vendas {

struct CallPool::Shared {
  struct Call {
    uint64_t order;
    Clock::time_point deadline;
    std::function<void()> run, refuse;
  };
  struct Client {
    std::deque<Call> waiting;
    int running = 0;
  };

  int threads;
  int perClient;
  mutable std::mutex mutex;
  std::condition_variable workReady;  // a call may run, or the pool stopped
  std::condition_variable queued;     // for the reaper: a deadline to watch
  std::map<std::string, Client> clients;  // those with calls waiting or running
  int running = 0;
  int waiting = 0;
  uint64_t nextOrder = 0;
  bool stopped = false;
  // When the reaper wakes next by itself: a call queued with a later deadline
  // need not wake it (most calls start long before their deadline).
  Clock::time_point reaperWakes = Clock::time_point::max();

  // The client whose call goes next, or clients.end(). REQUIRES: mutex held.
  std::map<std::string, Client>::iterator next() {
    auto best = clients.end();
    for (auto it = clients.begin(); it != clients.end(); ++it) {
      Client& client = it->second;
      if (client.waiting.empty() || (!it->first.empty() && client.running >= perClient)) continue;
      if (best == clients.end() || client.running < best->second.running ||
          (client.running == best->second.running && client.waiting.front().order < best->second.waiting.front().order))
        best = it;
    }
    return best;
  }

  // Takes the calls whose deadline has passed (all of them once stopped).
  // REQUIRES: mutex held.
  void takeExpired(Clock::time_point now, std::vector<Call>& out) {
    for (auto it = clients.begin(); it != clients.end();) {
      auto& queue = it->second.waiting;
      for (auto call = queue.begin(); call != queue.end();) {
        if (stopped || call->deadline <= now) {
          out.push_back(std::move(*call));
          call = queue.erase(call);
          --waiting;
        } else {
          ++call;
        }
      }
      if (queue.empty() && it->second.running == 0) it = clients.erase(it);
      else ++it;
    }
  }

  // The earliest deadline of a waiting call. REQUIRES: mutex held.
  Clock::time_point earliestDeadline() const {
    Clock::time_point earliest = Clock::time_point::max();
    for (const auto& [key, client] : clients)
      for (const Call& call : client.waiting) earliest = std::min(earliest, call.deadline);
    return earliest;
  }

  // Refuses the calls whose deadline passes (all of them once stopped), whether
  // or not a thread is free; ends once stopped with nothing waiting.
  void reap() {
    std::unique_lock lock(mutex);
    for (;;) {
      std::vector<Call> expired;
      takeExpired(Clock::now(), expired);
      if (!expired.empty()) {
        lock.unlock();
        for (Call& call : expired) call.refuse();
        expired.clear();
        lock.lock();
        continue;
      }
      if (stopped) return;
      reaperWakes = waiting == 0 ? Clock::time_point::max() : earliestDeadline();
      if (waiting == 0) queued.wait(lock);
      else queued.wait_until(lock, reaperWakes);
      reaperWakes = Clock::time_point::min();  // awake: it looks at every call before it waits again
    }
  }

  // Runs the calls, the fairest next.
  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (stopped) return;
      const auto it = next();
      if (it == clients.end()) {
        workReady.wait(lock);
        continue;
      }
      const std::string key = it->first;
      Call call = std::move(it->second.waiting.front());
      it->second.waiting.pop_front();
      --waiting;
      ++it->second.running;
      ++running;
      lock.unlock();
      call.run();
      call = {};  // what the call holds goes before the next one starts
      lock.lock();
      --running;
      const auto mine = clients.find(key);
      if (--mine->second.running == 0 && mine->second.waiting.empty()) clients.erase(mine);
      // This thread goes on with the next call itself, which may be this client's.
    }
  }
};

CallPool::CallPool(int threads) : shared_(std::make_shared<Shared>()) {
  shared_->threads = threads;
  shared_->perClient = std::max(1, threads / 2);
  // The threads hold the shared state, so a call still running when the pool is
  // destroyed finishes safely.
  for (int i = 0; i < threads; ++i) std::thread([shared = shared_] { shared->work(); }).detach();
  std::thread([shared = shared_] { shared->reap(); }).detach();
}

CallPool::~CallPool() { stop(); }

void CallPool::submit(const std::string& key, Clock::time_point deadline, std::function<void()> run,
                      std::function<void()> refuse) {
  std::unique_lock lock(shared_->mutex);
  if (shared_->stopped) {
    lock.unlock();
    refuse();
    return;
  }
  shared_->clients[key].waiting.push_back({shared_->nextOrder++, deadline, std::move(run), std::move(refuse)});
  ++shared_->waiting;
  const bool wakeReaper = deadline < shared_->reaperWakes;
  lock.unlock();
  // Woken after the lock is released, so the woken thread does not wait for it.
  shared_->workReady.notify_one();
  if (wakeReaper) shared_->queued.notify_one();
}

bool CallPool::runNow(const std::string& key, const std::function<void()>& run) {
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped || s.waiting > 0 || s.running >= s.threads) return false;
    const auto it = s.clients.find(key);
    if (!key.empty() && it != s.clients.end() && it->second.running >= s.perClient) return false;
    ++s.clients[key].running;
    ++s.running;
  }
  struct Done {  // counted out however the call ends
    Shared& s;
    const std::string& key;
    ~Done() {
      std::unique_lock lock(s.mutex);
      --s.running;
      const auto mine = s.clients.find(key);
      if (--mine->second.running == 0 && mine->second.waiting.empty()) s.clients.erase(mine);
      const bool queued = s.waiting > 0;
      lock.unlock();
      if (queued) s.workReady.notify_one();  // a place this call held is free
    }
  } done{s, key};
  run();
  return true;
}

void CallPool::stop() {
  std::lock_guard lock(shared_->mutex);
  shared_->stopped = true;
  shared_->workReady.notify_all();
  shared_->queued.notify_all();
}

int CallPool::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

}  // namespace vendas
