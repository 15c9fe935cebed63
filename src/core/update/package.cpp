/*
 * Unpacks an update archive into a directory, entry by entry, and returns what it created. Each
 * entry's name is normalised and tested before anything is written for it, then its type selects
 * how it is made: directory, symbolic link or regular file. Two sets carry state from entry to
 * entry: the non-directory names already used and the links already made. Any error ends the
 * extraction at once and leaves earlier entries on disk, so the caller has to discard the
 * directory.
 */
#include "core/update/package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "base/errno_text.hpp"
#include "base/fd.hpp"

namespace core::update {

namespace fs = std::filesystem;

namespace {

// Empty pieces are dropped, so "a//b/" gives "a" and "b"; "." and ".." are kept for the callers to
// judge. The views point into path.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// write may take only part of the data or be interrupted by a signal, so it is repeated from where
// it stopped until nothing is left.
base::Status write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::err(base::errno_text(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

base::Result<std::string> safe_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return base::err("a NUL character in the name");
  if (!name.empty() && name.front() == '/') return base::err("an absolute name");
  std::string out;
  for (auto part : components(name)) {
    if (part == ".") continue;
    // Refused rather than resolved, so even "a/../b", which would stay inside, is an error.
    if (part == "..") return base::err("a \"..\" component");
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

bool link_stays_inside(std::string_view entry, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) return false;
  auto parts = components(entry);
  if (parts.empty()) return false;
  // Follows how deep the target is below the root, piece by piece. For the entry "bin/x" it starts
  // at 1: "../share/y" goes 0, 1, 2 and passes, while "../../y" needs a step up from 0 and fails.
  // Testing at each step matters, as a later piece could otherwise make up for the climb.
  std::size_t depth = parts.size() - 1;  // the link's own directory
  for (auto part : components(target)) {
    if (part == ".") continue;
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

base::Result<std::vector<PackageEntry>> extract_package(const fs::path& archive_path, const fs::path& into) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return base::err("the archive reader could not be created");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return base::err(fmt::format("the package is not a gzip tar archive: {}", archive_error_string(a.get())));
  }
  std::vector<PackageEntry> entries;
  // Holds files and links only. Directories may be listed more than once, and may already exist as
  // the parent of an earlier entry.
  std::set<std::string> seen;
  std::set<std::string> links;
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning still delivers a usable entry, so only worse results end the reading.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return base::err(fmt::format("the package cannot be read: {}", archive_error_string(a.get())));
    }
    const char* raw_name = archive_entry_pathname(entry);
    std::string shown = raw_name ? raw_name : "";
    auto name = safe_entry_name(shown);
    if (!name) return base::err(fmt::format("the package entry \"{}\" is refused: {}", shown, name.error()));
    // Tested before the file type, so a hard link is refused whatever type its entry states.
    if (archive_entry_hardlink(entry)) {
      return base::err(fmt::format("the package entry \"{}\" is refused: a hard link", shown));
    }
    auto type = archive_entry_filetype(entry);
    if (name->empty()) {
      if (type != AE_IFDIR) return base::err("the package's root entry is not a directory");
      continue;
    }
    // Nothing may be written through a link of the package.
    {
      // For "a/b/c" this looks up "a" and "a/b" but not the full name, which the duplicate test
      // below covers. In the opposite order, a link named like an existing directory, symlink
      // fails because the name is taken.
      std::string prefix;
      for (auto part : components(*name)) {
        if (!prefix.empty()) prefix.push_back('/');
        prefix.append(part);
        if (prefix.size() < name->size() && links.count(prefix)) {
          return base::err(fmt::format("the package entry \"{}\" is refused: it lies below a link", shown));
        }
      }
    }
    if (type != AE_IFDIR && !seen.insert(*name).second) {
      return base::err(fmt::format("the package entry \"{}\" is refused: it appears twice", shown));
    }
    fs::path target = into / *name;
    std::error_code ec;
    // Archives need not list a directory before its contents, so parents are made on demand; a
    // later entry for such a directory sets its mode.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return base::err(fmt::format("cannot create {}: {}", target.parent_path().string(), ec.message()));
    // Keeps only the permission bits, so set-user-ID, set-group-ID and sticky are dropped: 04755
    // becomes 0755.
    unsigned mode = static_cast<unsigned>(archive_entry_perm(entry)) & 0777u;
    if (type == AE_IFDIR) {
      fs::create_directory(target, ec);
      // An existing directory is no error for create_directory. symlink_status does not follow
      // links, so a link to a directory is refused here, before chmod could act on its target.
      if (ec || !fs::is_directory(fs::symlink_status(target))) {
        return base::err(fmt::format("the package entry \"{}\" is refused: not a directory where one is expected", shown));
      }
      ::chmod(target.c_str(), (mode | 0700u));
      entries.push_back({*name, EntryKind::directory});
    } else if (type == AE_IFLNK) {
      const char* link_target = archive_entry_symlink(entry);
      std::string link = link_target ? link_target : "";
      if (!link_stays_inside(*name, link)) {
        return base::err(fmt::format("the package entry \"{}\" is refused: its link leaves the package", shown));
      }
      if (::symlink(link.c_str(), target.c_str()) != 0) {
        return base::err(fmt::format("cannot create {}: {}", target.string(), base::errno_text(errno)));
      }
      links.insert(*name);
      entries.push_back({*name, EntryKind::link});
    } else if (type == AE_IFREG) {
      // O_EXCL demands a new file, so an existing file or link is never written through. The file
      // stays private to its owner until the content is complete and fchmod sets the final mode.
      const base::Fd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!file) return base::err(fmt::format("cannot create {}: {}", target.string(), base::errno_text(errno)));
      const int fd = file.get();
      base::Status written;
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      la_int64_t position = 0;
      while (written) {
        int r = archive_read_data_block(a.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
          written = base::err(fmt::format("the package cannot be read: {}", archive_error_string(a.get())));
          break;
        }
        // Sparse files come as blocks with gaps between them; seeking over a gap leaves a hole
        // that reads as zeros.
        if (offset != position && ::lseek(fd, offset, SEEK_SET) < 0) {
          written = base::err(base::errno_text(errno));
          break;
        }
        written = write_all(fd, block, size);
        position = offset + static_cast<la_int64_t>(size);
      }
      // Seeking alone does not lengthen a file. If the last block is empty and lies after a gap,
      // only this call brings the file to its full size.
      if (written && ::ftruncate(fd, position) != 0) written = base::err(base::errno_text(errno));
      // The owner can always read and write the result: 0444 becomes 0644.
      if (written && ::fchmod(fd, (mode | 0600u)) != 0) written = base::err(base::errno_text(errno));
      // Forces the content to disk before the entry is reported, and brings late write errors to
      // light here.
      if (written && ::fsync(fd) != 0) written = base::err(base::errno_text(errno));
      if (!written) return base::err(fmt::format("cannot extract \"{}\": {}", shown, written.error()));
      entries.push_back({*name, EntryKind::file});
    } else {
      return base::err(fmt::format("the package entry \"{}\" is refused: not a file, directory or link", shown));
    }
  }
  return entries;
}

}  // namespace core::update
