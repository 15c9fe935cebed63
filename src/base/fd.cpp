/*
 * Either way of closing takes the old number out of fd_, so the destructor cannot close it again.
 */
#include "base/fd.hpp"

#include <unistd.h>

namespace base {

void Fd::reset(int fd) noexcept {
  // Resetting to the descriptor already held must leave it open.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int Fd::close() noexcept { return ::close(std::exchange(fd_, -1)); }

}  // namespace base
