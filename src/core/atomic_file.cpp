#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "base/fd_io.hpp"

namespace core::atomic_file {

namespace fs = std::filesystem;

namespace {

std::atomic<StepHook> g_hook{nullptr};

void passed(Step step) {
  if (auto hook = g_hook.load(std::memory_order_acquire)) hook(step);
}

// ".<name>.<16 hex digits>.tmp": hidden, and never the name of another writer's file.
std::string temporary_name(const fs::path& path) {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  static constexpr char digits[] = "0123456789abcdef";
  std::string suffix;
  std::uint64_t n = engine();
  for (int i = 0; i < 16; ++i, n >>= 4) suffix += digits[n & 15];
  return "." + path.filename().string() + "." + suffix + ".tmp";
}

int sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  // A file system that cannot sync a folder has done what it can.
  return e == EINVAL ? 0 : e;
}

}  // namespace

std::string Failure::text() const { return std::error_code(error, std::generic_category()).message(); }

std::optional<Failure> replace(const fs::path& path, std::string_view bytes, mode_t mode) {
  const fs::path folder = path.parent_path();
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = folder / temporary_name(path);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Failure{Step::Create, errno};
  passed(Step::Create);
  auto give_up = [&](Step step, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return Failure{step, e};
  };
  if (::fchmod(fd, mode & 07777) != 0) return give_up(Step::Mode, errno);
  passed(Step::Mode);
  if (int e = base::write_all(fd, bytes)) return give_up(Step::Write, e);
  passed(Step::Write);
  if (::fsync(fd) != 0) return give_up(Step::Sync, errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return give_up(Step::Sync, errno);
  passed(Step::Sync);
  if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(Step::Rename, errno);
  passed(Step::Rename);
  if (int e = sync_folder(folder)) return Failure{Step::SyncFolder, e};
  passed(Step::SyncFolder);
  return std::nullopt;
}

base::Status replace_status(const fs::path& path, std::string_view bytes, mode_t mode) {
  if (auto failed = replace(path, bytes, mode)) return base::err(failed->text());
  return {};
}

int exchange(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
  return errno;
}

void set_step_hook(StepHook hook) { g_hook.store(hook, std::memory_order_release); }

}  // namespace core::atomic_file
