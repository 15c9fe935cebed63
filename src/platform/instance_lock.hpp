#pragma once
// One running instance per data directory: an exclusive, non-blocking
// flock on "kelvaro.lock", held for the life of the process. The kernel
// drops the lock when the holder dies, so a killed process never blocks
// the next start.

#include <filesystem>
#include <string>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace platform {

class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(InstanceLock&& other) noexcept = default;
  InstanceLock& operator=(InstanceLock&& other) noexcept = default;

  bool held() const { return static_cast<bool>(fd_); }

 private:
  friend struct InstanceLockAccess;
  explicit InstanceLock(base::Fd fd) : fd_(std::move(fd)) {}
  base::Fd fd_;
};

enum class LockOutcome { acquired, held_elsewhere, failed };

struct LockAttempt {
  LockOutcome outcome = LockOutcome::failed;
  InstanceLock lock;   // held when outcome is acquired
  std::string error;   // system error text when outcome is failed
};

inline constexpr const char* kInstanceLockName = "kelvaro.lock";

// Opens (creating) data_dir/"kelvaro.lock" with O_CLOEXEC, so no child
// process inherits it, and takes flock(LOCK_EX | LOCK_NB).
LockAttempt acquire_instance_lock(const std::filesystem::path& data_dir);

}  // namespace platform
