/*
 * A thread-local pointer names the running call's counter; each scope restores the pointer it
 * found, so nested scopes unwind correctly.
 */
#include "service/CallMemory.h"

namespace vendas {

namespace {
thread_local CallMemory* tCurrent = nullptr;
}  // namespace

CallMemory* currentCallMemory() { return tCurrent; }

CallMemoryScope::CallMemoryScope(CallMemory* memory) : previous_(tCurrent) { tCurrent = memory; }

CallMemoryScope::~CallMemoryScope() { tCurrent = previous_; }

}  // namespace vendas
