#include "core/task/outputs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "base/fd_io.hpp"

namespace core::task {

namespace {

constexpr unsigned kFields = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_CTIME | STATX_BTIME;

std::optional<struct statx> regular_statx(int dirfd, const char* path, int flags) {
  struct statx stx {};
  if (::statx(dirfd, path, flags, kFields, &stx) != 0) return std::nullopt;
  if (!(stx.stx_mask & STATX_TYPE) || !S_ISREG(stx.stx_mode) || !(stx.stx_mask & STATX_INO)) return std::nullopt;
  return stx;
}

std::int64_t ns_of(const struct statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileIdentity identity_of(const struct statx& stx) {
  FileIdentity id;
  id.dev = static_cast<std::uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
  id.ino = stx.stx_ino;
  if (stx.stx_mask & STATX_BTIME) id.born_ns = ns_of(stx.stx_btime);
  return id;
}

// The folder of the name and the name in it; the folder is opened only when
// it is a folder itself, not a link to one.
struct Folder {
  int fd = -1;
  std::string name;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  explicit Folder(const std::filesystem::path& path) {
    name = path.filename().native();
    if (name.empty() || name == "." || name == "..") return;
    auto parent = path.parent_path();
    fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  ~Folder() {
    if (fd >= 0) ::close(fd);
  }
  // The regular file the name stands for.
  std::optional<struct statx> regular() const {
    if (fd < 0) return std::nullopt;
    return regular_statx(fd, name.c_str(), AT_SYMLINK_NOFOLLOW);
  }
};

// Whether the descriptor is open for writing, by the flags of its
// /proc/<pid>/fdinfo entry (octal).
bool open_for_writing(std::int64_t pid, const char* fd) {
  auto info = base::read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
  if (!info) return false;
  auto at = info->find("flags:");
  if (at == std::string::npos) return false;
  unsigned long flags = 0;
  try {
    flags = std::stoul(info->substr(at + 6), nullptr, 8);
  } catch (...) {
    return false;
  }
  const auto mode = flags & O_ACCMODE;
  return mode == O_WRONLY || mode == O_RDWR;
}

}  // namespace

std::optional<OutputFile> regular_file_at(const std::filesystem::path& path) {
  Folder folder(path);
  auto st = folder.regular();
  if (!st) return std::nullopt;
  OutputFile out;
  out.identity = identity_of(*st);
  out.changed_ns = ns_of(st->stx_ctime);
  out.size = st->stx_size;
  return out;
}

bool remove_if_same(const std::filesystem::path& path, const FileIdentity& identity) {
  Folder folder(path);
  auto st = folder.regular();
  if (!st || identity_of(*st) != identity) return false;
  return ::unlinkat(folder.fd, folder.name.c_str(), 0) == 0;
}

std::optional<std::vector<FileIdentity>> held_files(std::int64_t pgid) {
  std::vector<FileIdentity> out;
  bool seen = false;
  for (auto pid : core::process::group_members(pgid)) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (!dir) continue;  // ended meanwhile
    seen = true;
    while (auto* e = ::readdir(dir)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      // The link stands for the open file itself, wherever its name went.
      auto st = regular_statx(AT_FDCWD, (fds + "/" + e->d_name).c_str(), 0);
      if (st && open_for_writing(pid, e->d_name)) out.push_back(identity_of(*st));
    }
    ::closedir(dir);
  }
  if (!seen) return std::nullopt;
  std::sort(out.begin(), out.end(), [](const FileIdentity& a, const FileIdentity& b) {
    return std::tie(a.dev, a.ino, a.born_ns) < std::tie(b.dev, b.ino, b.born_ns);
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::vector<FileIdentity>> held_files(const core::process::GroupIdentity& group) {
  if (!core::process::is_same_group(group)) return std::nullopt;
  return held_files(group.pgid);
}

}  // namespace core::task
