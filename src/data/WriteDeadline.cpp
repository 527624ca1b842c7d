// The deadline of one write call and the pauses between its attempts.
#include "data/WriteDeadline.h"

#include <algorithm>
#include <chrono>

namespace vendas {

WriteDeadline::WriteDeadline(int timeoutS, Deadline start)
    : timeoutS_(timeoutS),
      at_((start == Deadline{} ? std::chrono::steady_clock::now() : start) + std::chrono::seconds(std::max(timeoutS, 0))) {}

void WriteDeadline::pauseOrGiveUp(const DbError& last, int attempt, TDM& dm) const {
  const auto now = std::chrono::steady_clock::now();
  if (now >= at_) {
    std::string engine = last.what();
    // A message that already says it gave up (a lock wait of the engine's own) is not said twice.
    const std::string gaveUp = rowWaitGaveUpMessage(timeoutS_);
    if (engine.rfind(gaveUp, 0) == 0) engine.erase(0, std::min(engine.size(), gaveUp.size() + 1));
    throw DbError(gaveUp + "\n" + engine, last.sqlCode(), DbFault::lockTimeout);
  }
  // 2, 4, 8 ... ms up to 200 ms, each shortened at random by up to a half so that
  // writers waiting for the same row do not come back all at once.
  const auto base = std::chrono::microseconds(2000LL << std::min(attempt, 7));
  const auto cap = std::min<std::chrono::microseconds>(base, std::chrono::milliseconds(200));
  const auto jitter = cap.count() / 2 > 0 ? (now.time_since_epoch().count() / 1000) % (cap.count() / 2) : 0;
  const auto pause = std::min<std::chrono::steady_clock::duration>(cap - std::chrono::microseconds(jitter), at_ - now);
  if (!dm.pauseUnlessStopped(pause)) throw DbError(kStoppingMessage + std::string("; nothing was stored. Try again."));
}

}  // namespace vendas
