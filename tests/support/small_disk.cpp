/*
 * Mounts a tmpfs for the object's lifetime and uses one filler file to take up its room and give
 * it back. A refused mount leaves mounted() false and the reason in why().
 */
#include "support/small_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kelvaro_test {

SmallDisk::SmallDisk(std::filesystem::path dir, const std::string& size) : dir_(std::move(dir)) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  const std::string options = "size=" + size + ",mode=0700";
  mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  if (!mounted_) why_ = std::strerror(errno);
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool SmallDisk::fill() {
  const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> chunk(16 * 1024, 'x');
  bool full = false;
  for (int i = 0; i < 4096; ++i) {  // 64 MiB at most, far past any size a test mounts
    // A short write counts as progress and the next one meets ENOSPC. Another error, or reaching
    // the loop's limit, gives false.
    if (::write(fd, chunk.data(), chunk.size()) < 0) {
      full = errno == ENOSPC;
      break;
    }
  }
  ::close(fd);
  return full;
}

void SmallDisk::free() {
  std::error_code ec;
  std::filesystem::remove(filler(), ec);
}

}  // namespace kelvaro_test
