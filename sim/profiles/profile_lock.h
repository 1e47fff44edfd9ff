// Programs that use one profile folder take turns. A program that loads a profile to save it
// back holds the folder alone from loading to saving; one that only reads it, or writes a whole
// profile, holds it while it does so. Readers share the folder with each other.
//
// The lock is the folder's own (flock on the folder), so it works on a read-only folder, adds
// nothing to it, and goes with the process that held it however that process ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace sim {

struct ProfileWait {
  // How long to wait for another program to finish with the folder; 30 s unless the environment
  // variable QUIVEL_PROFILE_WAIT_S says otherwise (0: refuse at once).
  std::chrono::milliseconds limit = DefaultLimit();
  // Told once, when the folder is found in use: "DIR: in use by another program; waiting up to
  // 30 s".
  std::function<void(const std::string& message)> waiting;

  static std::chrono::milliseconds DefaultLimit();
};

class ProfileLock {
 public:
  enum class Mode { Shared, Exclusive };

  ProfileLock() = default;
  ~ProfileLock() { Release(); }
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;

  // Locks the folder `dir`; false with "DIR: in use by another program (waited N s)" or the
  // reason it cannot be locked in `error`.
  bool Acquire(const std::string& dir, Mode mode, std::string& error, const ProfileWait& wait = {});
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace sim
