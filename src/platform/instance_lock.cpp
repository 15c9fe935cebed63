#include "platform/instance_lock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

struct InstanceLockAccess {
  static InstanceLock make(int fd) { return InstanceLock(fd); }
};

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

LockAttempt acquire_instance_lock(const std::filesystem::path& data_dir) {
  LockAttempt attempt;
  auto path = data_dir / kInstanceLockName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    attempt.error = std::strerror(errno);
    return attempt;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      attempt.outcome = LockOutcome::held_elsewhere;
    } else {
      attempt.error = std::strerror(e);
    }
    return attempt;
  }
  attempt.outcome = LockOutcome::acquired;
  attempt.lock = InstanceLockAccess::make(fd);
  return attempt;
}

}  // namespace platform
