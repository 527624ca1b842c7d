// Owners of the Firebird client's objects: an engine status and a reference to an
// interface object (attachment, transaction, statement, result set, blob, message
// metadata, metadata builder, provider, parameter-block builder). Every object the
// database module gets from the client lives in one of these, so each reference is
// ended exactly once, on every path, error paths included. Private to src/data.
//
// The engine ends some objects by itself: a successful commit() or rollback() of a
// transaction, detach() of an attachment, close() of a result set or blob and
// free() of a statement end the object on the server AND drop the caller's
// reference. Those calls go through Ref::end(), which forgets the object only when
// the call returned; when it threw, the reference is still ours and the holder
// releases it (the object may then be left to the engine's own clean-up).
#pragma once

#include <firebird/Interface.h>

#include <type_traits>
#include <utility>

namespace vendas::fbapi {

// The client library's entry point (loaded once; see FirebirdClient.cpp).
Firebird::IMaster* master();

// One reference to an engine object. Moves, never copies. reset() and the
// destructor end the reference: release() for the reference-counted interfaces,
// dispose() for the disposable ones (a parameter-block builder).
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* object) : object_(object) {}
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Ends the reference held now (if any) and holds `object` instead.
  void reset(T* object = nullptr) {
    if (T* old = std::exchange(object_, object)) {
      if constexpr (std::is_base_of_v<Firebird::IReferenceCounted, T>) old->release();
      else old->dispose();
    }
  }

  // Runs `finish(object)`, one of the engine calls that end the object and its
  // reference when they succeed (commit, rollback, detach, close, free). The
  // holder is empty after it returns; when it throws, the holder keeps the object.
  // REQUIRES: the holder holds an object.
  template <typename Finish>
  void end(Finish&& finish) {
    finish(object_);
    object_ = nullptr;
  }

 private:
  T* object_ = nullptr;
};

// An engine status that throws Firebird::FbException when a call fails; the status
// object is disposed with the holder. The exception carries its own copy of the
// status, so a handler may outlive the holder. One holder serves a sequence of
// calls: each call clears what the previous one left.
class Status : public Firebird::ThrowStatusWrapper {
 public:
  Status() : ThrowStatusWrapper(master()->getStatus()) {}
  ~Status() { ThrowStatusWrapper::dispose(); }
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;
};

}  // namespace vendas::fbapi
