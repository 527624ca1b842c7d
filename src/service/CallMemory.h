// What a call holds of memory besides its request body: its parsed body, the
// texts it computes, the buffers of the datasets it encodes and its reply. Where
// the request runs behind the listener's memory budget, each of these is counted
// against the client's share before it is built, so a call that could not fit is
// refused (503) before it takes the memory instead of after. A request without a
// CallMemory (tests of the layers above the listener, pages) counts nothing.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace vendas {

class CallMemory {
 public:
  virtual ~CallMemory() = default;
  // Counts `bytes` more for the call; nullptr when counted, otherwise the
  // refusal's message (and nothing counted).
  virtual const char* take(uint64_t bytes) = 0;
  // Stops counting `bytes` the call freed.
  virtual void give(uint64_t bytes) = 0;
};

// A call's memory had no room: answered 503 with what() (never client text).
class NoRoom : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bytes held of a call's memory for a scope, given back when it ends (unless
// kept for the reply). With no CallMemory it holds nothing and never refuses.
class MemoryHold {
 public:
  explicit MemoryHold(CallMemory* memory) : memory_(memory) {}
  ~MemoryHold() { set(0); }
  MemoryHold(const MemoryHold&) = delete;
  MemoryHold& operator=(const MemoryHold&) = delete;

  // Holds `bytes` in all from now on (more or fewer than before). Throws NoRoom,
  // holding what it held, when the call's share has no room for the growth.
  void set(uint64_t bytes) {
    if (!memory_ || bytes == held_) return;
    if (bytes < held_) {
      memory_->give(held_ - bytes);
    } else if (const char* refusal = memory_->take(bytes - held_)) {
      throw NoRoom(refusal);
    }
    held_ = bytes;
  }
  // The bytes stay counted for the call after this hold ends: they are the
  // reply's, which the listener counts until the peer has taken it.
  void keep() { held_ = 0; }
  uint64_t held() const { return held_; }

 private:
  CallMemory* memory_;
  uint64_t held_ = 0;
};

// The CallMemory of the call the current thread runs, for the code below the
// remote-call layer that builds large buffers (the dataset encoders); null when
// none. Set for the length of an operation by CallMemoryScope.
CallMemory* currentCallMemory();

class CallMemoryScope {
 public:
  explicit CallMemoryScope(CallMemory* memory);
  ~CallMemoryScope();
  CallMemoryScope(const CallMemoryScope&) = delete;
  CallMemoryScope& operator=(const CallMemoryScope&) = delete;

 private:
  CallMemory* previous_;
};

}  // namespace vendas
