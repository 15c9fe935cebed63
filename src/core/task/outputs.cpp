/*
 * Answers what file a name stands for, and which files a process group is writing, through statx
 * and /proc. Each lookup by name builds a Folder, which reopens the recorded folder and checks its
 * device and inode; the name is then looked up relative to that descriptor, so another folder now
 * at the path yields no file. Identities found by name and those found through a process's
 * descriptors both come from identity_of, so callers can compare them directly. No state is kept
 * between calls.
 */
#include "core/task/outputs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <tuple>
#include <utility>

#include "base/fd.hpp"
#include "base/fd_io.hpp"

namespace core::task {

namespace {

constexpr unsigned kFields = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_CTIME | STATX_BTIME;

// A file system may leave out fields it was asked for, so type and inode count only when stx_mask
// reports them. A missing birth time is accepted here and dealt with in identity_of.
std::optional<struct statx> regular_statx(int dirfd, const char* path, int flags) {
  struct statx stx {};
  if (::statx(dirfd, path, flags, kFields, &stx) != 0) return std::nullopt;
  if (!(stx.stx_mask & STATX_TYPE) || !S_ISREG(stx.stx_mode) || !(stx.stx_mask & STATX_INO)) return std::nullopt;
  return stx;
}

// Two seconds and 5 ns become 2'000'000'005; 64 bits hold about 292 years either side of 1970.
std::int64_t ns_of(const struct statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileIdentity identity_of(const struct statx& stx) {
  FileIdentity id;
  id.dev = static_cast<std::uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
  id.ino = stx.stx_ino;
  // Without a reported birth time born_ns keeps its default; OutputWatch takes 0 to mean there is
  // none.
  if (stx.stx_mask & STATX_BTIME) id.born_ns = ns_of(stx.stx_btime);
  return id;
}

// The folder as the task's start resolved it, opened by its path without
// following a link, while it is still that very folder.
class Folder {
 public:
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  Folder(const OutputFolder& folder, const std::filesystem::path& output) : name_(output.filename().native()) {
    // These names would stand for the folder itself or its parent, or for nothing ("a/" has an
    // empty last part). fd_ then stays unset, which regular() and name_taken both check.
    if (name_.empty() || name_ == "." || name_ == ".." || folder.path.empty()) return;
    fd_.reset(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd_) return;
    auto id = folder_identity(fd_.get());
    if (!id || id->first != folder.dev || id->second != folder.ino) fd_.reset();
  }
  int fd() const { return fd_.get(); }
  const char* name() const { return name_.c_str(); }
  // The regular file the name stands for.
  std::optional<struct statx> regular() const {
    if (!fd_) return std::nullopt;
    return regular_statx(fd_.get(), name_.c_str(), AT_SYMLINK_NOFOLLOW);
  }

  // The device and inode of an open folder.
  static std::optional<std::pair<std::uint64_t, std::uint64_t>> folder_identity(int fd) {
    struct statx stx {};
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so a rename meanwhile
    // cannot change the answer.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO, &stx) != 0) return std::nullopt;
    if (!(stx.stx_mask & STATX_INO) || !S_ISDIR(stx.stx_mode)) return std::nullopt;
    return std::pair{static_cast<std::uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor)),
                     static_cast<std::uint64_t>(stx.stx_ino)};
  }

 private:
  base::Fd fd_;
  std::string name_;
};

// Whether the descriptor is open for writing, by the flags of its
// /proc/<pid>/fdinfo entry (octal).
bool open_for_writing(pid_t pid, const char* fd) {
  auto info = base::read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
  if (!info) return false;
  auto at = info->find("flags:");
  if (at == std::string::npos) return false;
  unsigned long flags = 0;
  try {
    // The number follows the six characters of "flags:", and stoul skips the blank between. For
    // example 0100001 in octal masks to 1, which is O_WRONLY.
    flags = std::stoul(info->substr(at + 6), nullptr, 8);
  } catch (...) {
    return false;
  }
  const auto mode = flags & O_ACCMODE;
  return mode == O_WRONLY || mode == O_RDWR;
}

OutputFile output_file(const struct statx& st) {
  OutputFile out;
  out.identity = identity_of(st);
  // The change time is kept rather than the modification time, which a program can set to any
  // value.
  out.changed_ns = ns_of(st.stx_ctime);
  out.size = st.stx_size;
  return out;
}

}  // namespace

std::optional<OutputFolder> resolve_folder(const std::filesystem::path& output, bool follow) {
  const auto parent = output.parent_path();
  // A bare "out.bin" has no parent part and stands in the working directory.
  const std::filesystem::path named = parent.empty() ? std::filesystem::path(".") : parent;
  const base::Fd opened(::open(named.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!opened) return std::nullopt;
  const int fd = opened.get();
  std::optional<OutputFolder> out;
  if (auto id = Folder::folder_identity(fd)) {
    OutputFolder folder{named, id->first, id->second};
    // The path of the very folder opened, every link on the way resolved.
    std::error_code ec;
    // Later lookups open this path with O_NOFOLLOW, which would fail if its last part were still a
    // link.
    if (follow) folder.path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (!ec && !folder.path.empty()) out = std::move(folder);
  }
  return out;
}

bool name_taken(const OutputFolder& folder, const std::filesystem::path& output) {
  Folder at(folder, output);
  if (at.fd() < 0) return true;  // not known: never counted as free
  struct stat st {};
  // Only ENOENT proves the name free; any other error, such as EACCES, counts as taken.
  return ::fstatat(at.fd(), at.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

std::optional<OutputFile> regular_file_at(const OutputFolder& folder, const std::filesystem::path& output) {
  Folder at(folder, output);
  auto st = at.regular();
  if (!st) return std::nullopt;
  return output_file(*st);
}

bool remove_if_same(const OutputFolder& folder, const std::filesystem::path& output, const OutputFile& file,
                    bool same_state) {
  Folder at(folder, output);
  auto st = at.regular();
  if (!st) return false;
  const auto now = output_file(*st);
  // If the file grew from 10 to 20 bytes since it was recorded, it is still removed on identity
  // alone, but stays when same_state is set.
  if (now.identity != file.identity || (same_state && now != file)) return false;
  return ::unlinkat(at.fd(), at.name(), 0) == 0;
}

std::optional<std::vector<FileIdentity>> held_files(pid_t pgid) {
  std::vector<FileIdentity> out;
  bool seen = false;
  for (auto pid : core::process::group_members(pgid)) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (!dir) continue;  // ended meanwhile
    // One readable descriptor table is enough to tell a living group that writes nothing (an empty
    // list) from a group that is gone (none).
    seen = true;
    while (auto* e = ::readdir(dir)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      // The link stands for the open file itself, wherever its name went.
      auto st = regular_statx(AT_FDCWD, (fds + "/" + e->d_name).c_str(), 0);
      // Pipes, sockets and devices fail regular_statx, so fdinfo is read for regular files only.
      if (st && open_for_writing(pid, e->d_name)) out.push_back(identity_of(*st));
    }
    ::closedir(dir);
  }
  if (!seen) return std::nullopt;
  // unique drops only neighbours, so sorting comes first: a file held through two descriptors or
  // by two processes is then listed once.
  std::sort(out.begin(), out.end(), [](const FileIdentity& a, const FileIdentity& b) {
    return std::tie(a.dev, a.ino, a.born_ns) < std::tie(b.dev, b.ino, b.born_ns);
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::vector<FileIdentity>> held_files(const core::process::GroupIdentity& group) {
  // The system may give a group's number to a later, unrelated group, whose files must not count
  // as the recorded one's.
  if (!core::process::is_same_group(group)) return std::nullopt;
  return held_files(group.pgid);
}

}  // namespace core::task
