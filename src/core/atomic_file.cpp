/*
 * Replaces a file by writing a hidden temporary next to it and renaming that over the target, so
 * readers find either the old content or the new, never a part. The steps run in a fixed order,
 * and a failure names the step that stopped and its errno. A failure before the rename completes
 * leaves the target untouched and tries to remove the temporary. A process that dies midway can
 * leave one behind, which a separate sweep recognises by its name. The optional hook is told of
 * each step passed.
 */
#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>
#include <vector>

#include "base/errno_text.hpp"
#include "base/fd.hpp"
#include "base/fd_io.hpp"

namespace core::atomic_file {

namespace fs = std::filesystem;

namespace {

std::atomic<StepHook> g_hook{nullptr};

// The hook is loaded once into a local, so replacing it from another thread cannot clear it
// between the test and the call.
void passed(Step step) {
  if (auto hook = g_hook.load(std::memory_order_acquire)) hook(step);
}

constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempDigits = 16;

// ".<name>.<16 hex digits>.tmp": hidden, and never the name of another writer's file.
std::string temporary_name(const fs::path& path) {
  // One engine per thread needs no lock.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  static constexpr char digits[] = "0123456789abcdef";
  std::string suffix;
  std::uint64_t n = engine();
  // Each digit takes the low four bits, so 16 digits use up all 64 bits of n.
  for (std::size_t i = 0; i < kTempDigits; ++i, n >>= 4) suffix += digits[n & 15];
  return "." + path.filename().string() + "." + suffix + std::string(kTempSuffix);
}

int sync_folder(const fs::path& folder) {
  // A bare file name has an empty parent path, which stands for the current directory.
  const base::Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  // errno is saved before fd is destroyed, as closing could overwrite it.
  const int e = ::fsync(fd.get()) == 0 ? 0 : errno;
  // A file system that cannot sync a folder has done what it can.
  return e == EINVAL ? 0 : e;
}

}  // namespace

std::string Failure::text() const { return base::errno_text(error); }

std::optional<Failure> replace(const fs::path& path, std::string_view bytes, mode_t mode, Sync sync) {
  const fs::path folder = path.parent_path();
  fs::path temp;
  base::Fd fd;
  // O_EXCL makes an existing name fail with EEXIST, and only that is worth a new random name; any
  // other error ends the loop at once.
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    temp = folder / temporary_name(path);
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return Failure{Step::Create, errno};
  passed(Step::Create);
  // The error number comes in as an argument, so it is read before the close and unlink here can
  // change errno.
  auto give_up = [&](Step step, int e) {
    fd.reset();
    ::unlink(temp.c_str());
    return Failure{step, e};
  };
  // The mode given to open is reduced by the process's umask; fchmod sets the requested bits
  // exactly.
  if (::fchmod(fd.get(), mode & 07777) != 0) return give_up(Step::Mode, errno);
  passed(Step::Mode);
  if (int e = base::write_all(fd.get(), bytes)) return give_up(Step::Write, e);
  if (sync == Sync::no) {
    if (fd.close() != 0) return give_up(Step::Write, errno);
  }
  passed(Step::Write);
  if (sync == Sync::yes) {
    // The data must reach the disk before the rename does, or a crash could leave the new name on
    // incomplete content.
    if (::fsync(fd.get()) != 0) return give_up(Step::Sync, errno);
    if (fd.close() != 0) return give_up(Step::Sync, errno);
    passed(Step::Sync);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(Step::Rename, errno);
  passed(Step::Rename);
  if (sync == Sync::no) return std::nullopt;
  // The rename has already happened, so a failure here means the new content is in place but may
  // not survive a crash. There is no temporary left to remove.
  if (int e = sync_folder(folder)) return Failure{Step::SyncFolder, e};
  passed(Step::SyncFolder);
  return std::nullopt;
}

base::Status replace_status(const fs::path& path, std::string_view bytes, mode_t mode) {
  if (auto failed = replace(path, bytes, mode)) return base::err(failed->text());
  return {};
}

bool is_temporary_name(std::string_view name, std::string_view file_name) {
  if (file_name.empty()) return false;
  // For "a.json" this is 1 + 6 + 1 + 16 + 4 = 28. Testing the exact size first keeps the index and
  // substr calls below within the name.
  const std::size_t size = 1 + file_name.size() + 1 + kTempDigits + kTempSuffix.size();
  if (name.size() != size || name[0] != '.' || name.substr(1, file_name.size()) != file_name) return false;
  std::string_view rest = name.substr(1 + file_name.size());
  if (rest[0] != '.' || !rest.ends_with(kTempSuffix)) return false;
  for (char c : rest.substr(1, kTempDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::size_t remove_left_temporaries(const fs::path& path) {
  const std::string file_name = path.filename().string();
  if (file_name.empty()) return 0;
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // Names are collected first and unlinked afterwards, so the folder does not change while it is
  // being read.
  std::vector<fs::path> left;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_temporary_name(it->path().filename().string(), file_name)) continue;
    std::error_code type_ec;
    // symlink_status does not follow links, so a symbolic link or a folder with a matching name is
    // left alone.
    if (it->symlink_status(type_ec).type() == fs::file_type::regular) left.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const auto& temp : left) removed += ::unlink(temp.c_str()) == 0 ? 1 : 0;
  return removed;
}

int exchange(const fs::path& a, const fs::path& b) {
  // The swap is atomic and both paths must exist; unlike a plain rename, neither file is lost.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
  return errno;
}

void set_step_hook(StepHook hook) { g_hook.store(hook, std::memory_order_release); }

}  // namespace core::atomic_file
