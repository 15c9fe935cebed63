#include "core/update/installation.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace core::update {

namespace fs = std::filesystem;

namespace {

bool is_resource_entry(const std::string& rel) {
  std::string_view r(rel);
  std::string_view base(kResourceSubdir);
  return r == base || (r.starts_with(base) && r.size() > base.size() && r[base.size()] == '/');
}

bool in_bin(const std::string& rel) { return rel.starts_with("bin/"); }

std::string errno_text() { return std::strerror(errno); }

}  // namespace

base::Result<Installation> locate_installation(const fs::path& executable) {
  fs::path bin = executable.parent_path();
  fs::path prefix = bin.parent_path();
  std::error_code ec;
  if (bin.filename() != "bin" || !fs::is_directory(prefix / kResourceSubdir, ec)) {
    return base::err(fmt::format(
        "{} is not part of an installation (expected PREFIX/bin/{} with PREFIX/{}); nothing was changed",
        executable.string(), executable.filename().string(), kResourceSubdir));
  }
  return Installation{prefix, executable.filename().string()};
}

base::Result<fs::path> make_staging_dir(const fs::path& prefix) {
  std::string tmpl = (prefix / ".kelvaro-update-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    return base::err(fmt::format("cannot write to the installation {}: {}; nothing was changed", prefix.string(),
                                 errno_text()));
  }
  return fs::path(tmpl);
}

base::Status install_tree(const fs::path& staged, const std::vector<PackageEntry>& entries, const fs::path& prefix,
                          const fs::path& staging, const InstallStepHook& before_step) {
  std::error_code ec;
  fs::path backup = staging / "previous";
  fs::create_directories(backup, ec);
  if (ec) return base::err(fmt::format("cannot create {}: {}", backup.string(), ec.message()));

  // What was done, for the rollback.
  bool resources_swapped = false;
  bool old_resources_moved = false;
  std::vector<std::string> replaced;          // old file kept in backup
  std::vector<std::string> created_files;     // no old file
  std::vector<fs::path> created_dirs;

  fs::path resources = prefix / kResourceSubdir;
  fs::path staged_resources = staged / kResourceSubdir;
  fs::path old_resources = backup / "resources";

  auto rollback = [&] {
    for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
      std::rename((backup / "files" / *it).c_str(), (prefix / *it).c_str());
    }
    for (auto it = created_files.rbegin(); it != created_files.rend(); ++it) ::unlink((prefix / *it).c_str());
    if (resources_swapped) std::rename(resources.c_str(), staged_resources.c_str());
    if (old_resources_moved) std::rename(old_resources.c_str(), resources.c_str());
    for (auto it = created_dirs.rbegin(); it != created_dirs.rend(); ++it) ::rmdir(it->c_str());
  };
  auto fail = [&](std::string why) -> base::Status {
    rollback();
    return base::err(std::move(why));
  };
  auto hook = [&](const std::string& rel) -> base::Status {
    if (before_step) return before_step(rel);
    return {};
  };
  auto ensure_dir = [&](const fs::path& dir) -> base::Status {
    std::vector<fs::path> missing;
    for (fs::path d = dir; !d.empty() && d != prefix && !fs::exists(fs::symlink_status(d)); d = d.parent_path()) {
      missing.push_back(d);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0755) != 0) return base::err(fmt::format("cannot create {}: {}", it->string(), errno_text()));
      created_dirs.push_back(*it);
    }
    if (!fs::is_directory(dir)) return base::err(fmt::format("{} is not a directory", dir.string()));
    return {};
  };

  // Files and links outside the resources, bin/ last; checked before
  // anything moves.
  std::vector<const PackageEntry*> singles;
  for (const auto& e : entries) {
    if (e.kind != EntryKind::directory && !is_resource_entry(e.path)) singles.push_back(&e);
  }
  std::stable_partition(singles.begin(), singles.end(), [](const PackageEntry* e) { return !in_bin(e->path); });
  for (const auto* e : singles) {
    auto st = fs::symlink_status(prefix / e->path, ec);
    if (fs::is_directory(st)) {
      return base::err(fmt::format("{} is a directory in the installation; nothing was changed",
                                   (prefix / e->path).string()));
    }
  }

  // 1. The resources, whole, by two renames.
  if (fs::is_directory(fs::symlink_status(staged_resources, ec))) {
    if (auto s = hook(kResourceSubdir); !s) return fail(s.error());
    if (auto s = ensure_dir(resources.parent_path()); !s) return fail(s.error());
    if (fs::exists(fs::symlink_status(resources, ec))) {
      if (std::rename(resources.c_str(), old_resources.c_str()) != 0) {
        return fail(fmt::format("cannot move {} aside: {}", resources.string(), errno_text()));
      }
      old_resources_moved = true;
    }
    if (std::rename(staged_resources.c_str(), resources.c_str()) != 0) {
      return fail(fmt::format("cannot move the new {} into place: {}", resources.string(), errno_text()));
    }
    resources_swapped = true;
  }

  // 2. Every other file and link, each renamed over its target; the old one
  // is kept as a hard link in the backup until the end.
  for (const auto* e : singles) {
    fs::path target = prefix / e->path;
    if (auto s = hook(e->path); !s) return fail(s.error());
    if (auto s = ensure_dir(target.parent_path()); !s) return fail(s.error());
    bool existed = fs::exists(fs::symlink_status(target, ec));
    if (existed) {
      fs::path keep = backup / "files" / e->path;
      fs::create_directories(keep.parent_path(), ec);
      if (ec || ::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, keep.c_str(), 0) != 0) {
        return fail(fmt::format("cannot keep a copy of {}: {}", target.string(), ec ? ec.message() : errno_text()));
      }
    }
    if (std::rename((staged / e->path).c_str(), target.c_str()) != 0) {
      std::string why = fmt::format("cannot replace {}: {}", target.string(), errno_text());
      if (existed) ::unlink((backup / "files" / e->path).c_str());
      return fail(why);
    }
    (existed ? replaced : created_files).push_back(e->path);
  }
  // Empty directories of the package.
  for (const auto& e : entries) {
    if (e.kind == EntryKind::directory && !is_resource_entry(e.path)) {
      if (auto s = ensure_dir(prefix / e.path); !s) return fail(s.error());
    }
  }
  return {};
}

}  // namespace core::update
