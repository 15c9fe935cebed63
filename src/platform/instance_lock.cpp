/*
 * Turns an open lock file into an InstanceLock through a friend struct that reaches the private
 * constructor, and reports every early exit in the LockAttempt it returns.
 */
#include "platform/instance_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/errno_text.hpp"

namespace platform {

struct InstanceLockAccess {
  static InstanceLock make(base::Fd fd) { return InstanceLock(std::move(fd)); }
};

LockAttempt acquire_instance_lock(const std::filesystem::path& data_dir) {
  LockAttempt attempt;
  auto path = data_dir / kInstanceLockName;
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    attempt.error = base::errno_text(errno);
    return attempt;
  }
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Another open file description holds the lock, which is an outcome of its own with no error
    // text; other failures keep the default outcome, failed.
    if (errno == EWOULDBLOCK) {
      attempt.outcome = LockOutcome::held_elsewhere;
    } else {
      attempt.error = base::errno_text(errno);
    }
    return attempt;
  }
  attempt.outcome = LockOutcome::acquired;
  attempt.lock = InstanceLockAccess::make(std::move(fd));
  return attempt;
}

}  // namespace platform
