#include "sim/profiles/profile_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace sim {

namespace {

std::string Seconds(std::chrono::milliseconds span) {
  const auto ms = span.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

}  // namespace

std::chrono::milliseconds ProfileWait::DefaultLimit() {
  if (const char* env = std::getenv("QUIVEL_PROFILE_WAIT_S"); env != nullptr && *env != '\0') {
    char* end = nullptr;
    const double seconds = std::strtod(env, &end);
    if (end != nullptr && *end == '\0' && seconds >= 0 && seconds <= 24 * 3600)
      return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  }
  return std::chrono::seconds(30);
}

bool ProfileLock::Acquire(const std::string& dir, Mode mode, std::string& error,
                          const ProfileWait& wait) {
  Release();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = dir + ": cannot open the profile folder: " + std::strerror(errno);
    return false;
  }
  const int operation = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  for (;;) {
    if (::flock(fd, operation) == 0) {
      fd_ = fd;
      return true;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      error = dir + ": cannot lock the profile folder: " + std::strerror(err);
      return false;
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= wait.limit) {
      ::close(fd);
      error = dir + ": in use by another program" +
              (wait.limit.count() > 0 ? " (waited " + Seconds(wait.limit) + ")" : std::string());
      return false;
    }
    if (!told && wait.waiting) {
      told = true;
      wait.waiting(dir + ": in use by another program; waiting up to " + Seconds(wait.limit));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ProfileLock::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace sim
