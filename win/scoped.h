// One owner for every kind of handle: a kernel object's, an open key's, the service manager's.
// A kind is a small traits type:
//
//   struct Traits {
//     using Handle = ...;                  // the handle's type
//     static Handle Null();                // what an owner holds when it holds nothing
//     static bool IsValid(Handle handle);  // whether a handle is one to close
//     static void Close(Handle handle);    // closes it; a failure is not the caller's concern
//   };
//
// The owner is move-only and closes what it holds when it goes or holds another. Closing keeps
// the thread's last error as it was, so a caller reads the error of the call that made the new
// handle right after replacing the old one (`owner.Reset(OpenEvent(...))`), however the close
// went.
#pragma once

#include "win/error.h"

namespace win {

template <class Traits>
class ScopedOwner {
 public:
  using Handle = typename Traits::Handle;

  ScopedOwner() = default;
  explicit ScopedOwner(Handle handle) : handle_(handle) {}
  ScopedOwner(const ScopedOwner&) = delete;
  ScopedOwner& operator=(const ScopedOwner&) = delete;
  ScopedOwner(ScopedOwner&& other) noexcept : handle_(other.Take()) {}
  ScopedOwner& operator=(ScopedOwner&& other) noexcept {
    if (this != &other) Reset(other.Take());
    return *this;
  }
  ~ScopedOwner() { Reset(); }

  bool IsValid() const { return Traits::IsValid(handle_); }
  Handle Get() const { return handle_; }
  // Gives the handle up to the caller, who closes it.
  [[nodiscard]] Handle Take() {
    const Handle handle = handle_;
    handle_ = Traits::Null();
    return handle;
  }
  // Closes the handle held, if it is one to close, and holds `handle`.
  void Reset(Handle handle = Traits::Null()) {
    if (Traits::IsValid(handle_)) {
      const DWORD error = GetLastError();
      Traits::Close(handle_);
      SetLastError(error);
    }
    handle_ = handle;
  }

 private:
  Handle handle_ = Traits::Null();
};

}  // namespace win
