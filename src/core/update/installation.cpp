/*
 * Replaces an installation by renaming files from a staging folder inside it, so that a failed or
 * interrupted update can be undone or finished. install_tree writes a journal, moves the resource
 * folder, then the other files, and removes the journal as its last act; until then its own
 * failures roll everything back. After a crash, recover_installation finds the left-over staging
 * folder and hands its journal to settle, which goes forward or back. The lock taken by
 * lock_staging_dir tells a running update from a dead one. Journal keys and folder names are
 * shared by both sides and must change together.
 */
#include "core/update/installation.hpp"
#include "base/errno_text.hpp"
#include "base/fd.hpp"
#include "base/fd_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>

#include "base/json.hpp"
#include "core/atomic_file.hpp"

namespace core::update {

namespace fs = std::filesystem;

namespace {

// Matches the resource folder itself and what lies below it. If the folder were "lib/app", then
// "lib/app/a" would match and "lib/application" would not, because the next character must be a
// slash.
bool is_resource_entry(const std::string& rel) {
  std::string_view r(rel);
  std::string_view base(kResourceSubdir);
  return r == base || (r.starts_with(base) && r.size() > base.size() && r[base.size()] == '/');
}

bool in_bin(const std::string& rel) { return rel.starts_with("bin/"); }

}  // namespace

// The prefix comes from the path's text: /opt/k/bin/app gives /opt/k. A bare "app" has an empty
// parent and is refused.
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
  // recover_installation searches for this name's fixed part. mkdtemp replaces the X characters in
  // the string itself, so tmpl holds the real name afterwards. Being inside the prefix normally
  // keeps the later renames on one file system.
  std::string tmpl = (prefix / ".kelvaro-update-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    return base::err(fmt::format("cannot write to the installation {}: {}; nothing was changed", prefix.string(),
                                 base::errno_text(errno)));
  }
  return fs::path(tmpl);
}

namespace {

constexpr const char* kJournal = "journal.json";

// Device and inode number name a file independently of its path, so a file can be recognised after
// it was renamed.
struct FileId {
  std::uint64_t dev = 0, ino = 0;
  bool operator==(const FileId&) const = default;
};

// lstat identifies a symbolic link itself, not what it points to.
std::optional<FileId> id_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

base::Json id_json(const std::optional<FileId>& id) {
  if (!id) return nullptr;
  return base::Json{{"dev", id->dev}, {"ino", id->ino}};
}

// Anything malformed counts as no identity, so it cannot match a file as long as callers test for
// an empty value first.
std::optional<FileId> id_from(const base::Json& j) {
  if (!j.is_object() || !j.contains("dev") || !j.contains("ino") || !j["dev"].is_number_unsigned() ||
      !j["ino"].is_number_unsigned())
    return std::nullopt;
  return FileId{j["dev"].get<std::uint64_t>(), j["ino"].get<std::uint64_t>()};
}

// Does not follow links, so a dangling link counts as present.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Swaps the two folders in one step where the file system can; else by
// three renames through a name of its own beside `a`. Gives errno.
int swap_folders(const fs::path& a, const fs::path& b) {
  // These two codes are taken to mean that the exchange is not supported here; any other result, 0
  // included, is final.
  int e = core::atomic_file::exchange(a, b);
  if (e != EINVAL && e != ENOSYS) return e;
  fs::path aside = a.parent_path() / (a.filename().string() + ".swap");
  // With a new and b old: b goes to aside, a to b, aside to a. Between the first two renames b
  // does not exist. If the second fails, the old folder is put back, and its errno is saved first
  // because that rename may overwrite it.
  if (std::rename(b.c_str(), aside.c_str()) != 0) return errno;
  if (std::rename(a.c_str(), b.c_str()) != 0) {
    int r = errno;
    std::rename(aside.c_str(), b.c_str());
    return r;
  }
  if (std::rename(aside.c_str(), a.c_str()) != 0) return errno;
  return 0;
}

// Collects the missing folders from the deepest up and creates them in reverse. For /p/a/b/c with
// only /p/a present it makes b, then c. Errors are not reported; a rename into a folder that could
// not be made fails by itself.
void make_parents(const fs::path& prefix, const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path d = dir; !d.empty() && d != prefix && !present(d); d = d.parent_path()) missing.push_back(d);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0755);
}

}  // namespace

// Expects staged to lie directly in staging, since settle accepts just a single folder name for
// it. Entry paths are relative to both staged and prefix. On success the replaced files are still
// in staging, and removing that folder is left to others.
base::Status install_tree(const fs::path& staged, const std::vector<PackageEntry>& entries, const fs::path& prefix,
                          const fs::path& staging, const InstallStepHook& before_step) {
  std::error_code ec;
  fs::path backup = staging / "previous";
  fs::create_directories(backup, ec);
  if (ec) return base::err(fmt::format("cannot create {}: {}", backup.string(), ec.message()));

  // What was done, for the rollback.
  bool resources_swapped = false;             // the old resources are in staged_resources now
  bool resources_created = false;             // there were none before
  // This and the other records are filled after a step has succeeded, so a rollback touches
  // finished steps alone.
  std::vector<std::string> replaced;          // old file kept in backup
  std::vector<std::string> created_files;     // no old file
  std::vector<fs::path> created_dirs;

  fs::path resources = prefix / kResourceSubdir;
  fs::path staged_resources = staged / kResourceSubdir;
  fs::path journal = staging / kJournal;

  // Undoes the steps roughly in reverse. Renaming a kept link over its target puts the old file
  // back without a moment in which the name is missing. Folders come after their contents, as
  // rmdir removes just empty ones. The journal goes last, so a crash during the rollback can still
  // be settled at a later start.
  auto rollback = [&] {
    for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
      std::rename((backup / "files" / *it).c_str(), (prefix / *it).c_str());
    }
    for (auto it = created_files.rbegin(); it != created_files.rend(); ++it) ::unlink((prefix / *it).c_str());
    if (resources_swapped) (void)swap_folders(staged_resources, resources);
    if (resources_created) std::rename(resources.c_str(), staged_resources.c_str());
    for (auto it = created_dirs.rbegin(); it != created_dirs.rend(); ++it) ::rmdir(it->c_str());
    ::unlink(journal.c_str());
  };
  auto fail = [&](std::string why) -> base::Status {
    rollback();
    return base::err(std::move(why));
  };
  // The hook gets a package path, the resource folder or the journal's name before that step
  // happens; its error causes a rollback like a failed step.
  auto hook = [&](const std::string& rel) -> base::Status {
    if (before_step) return before_step(rel);
    return {};
  };
  // Unlike make_parents, this reports failures and records each folder as soon as it exists, so a
  // chain that fails halfway is undone too.
  auto ensure_dir = [&](const fs::path& dir) -> base::Status {
    std::vector<fs::path> missing;
    for (fs::path d = dir; !d.empty() && d != prefix && !fs::exists(fs::symlink_status(d)); d = d.parent_path()) {
      missing.push_back(d);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0755) != 0)
        return base::err(fmt::format("cannot create {}: {}", it->string(), base::errno_text(errno)));
      created_dirs.push_back(*it);
    }
    // Follows links, so a link to a folder is accepted while a file in the way is an error.
    if (!fs::is_directory(dir)) return base::err(fmt::format("{} is not a directory", dir.string()));
    return {};
  };

  // Files and links outside the resources, bin/ last; checked before
  // anything moves.
  std::vector<const PackageEntry*> singles;
  // The pointers refer into entries. Resource files are left out because their folder moves as a
  // whole.
  for (const auto& e : entries) {
    if (e.kind != EntryKind::directory && !is_resource_entry(e.path)) singles.push_back(&e);
  }
  // bin/app, lib/a, share/b becomes lib/a, share/b, bin/app. A new program in bin/ is thus in
  // place only once everything outside bin/ is, which is what lets recovery judge by the running
  // program.
  std::stable_partition(singles.begin(), singles.end(), [](const PackageEntry* e) { return !in_bin(e->path); });
  for (const auto* e : singles) {
    auto st = fs::symlink_status(prefix / e->path, ec);
    // A file cannot be renamed over a directory, so this would otherwise fail with the update half
    // done. A link to a directory passes, since the rename replaces the link.
    if (fs::is_directory(st)) {
      return base::err(fmt::format("{} is a directory in the installation; nothing was changed",
                                   (prefix / e->path).string()));
    }
  }

  // 0. The journal, before anything moves: what is new (by its file's
  // identity, which a rename keeps) and where each old file is kept, so
  // that a start after a crash finishes or rolls back what this began.
  const bool has_resources = fs::is_directory(fs::symlink_status(staged_resources, ec));
  {
    // Both facts must be taken now: once a file has moved, its staged path is empty and the target
    // no longer shows whether an old file was there.
    base::Json files = base::Json::array();
    for (const auto* e : singles)
      files.push_back({{"path", e->path}, {"existed", present(prefix / e->path)}, {"new", id_json(id_of(staged / e->path))}});
    // Folders the update makes (for a rollback to remove) and the
    // package's own empty ones (for a finish to make).
    std::vector<std::string> missing;
    // Lists missing folders outermost first and without repeats. For "a/b/c" with "a" present it
    // adds "a/b", then "a/b/c"; settle walks the list backwards, so inner folders are removed
    // before outer ones.
    auto note_missing = [&](const fs::path& rel_dir) {
      std::vector<std::string> chain;
      for (fs::path d = rel_dir; !d.empty() && !present(prefix / d); d = d.parent_path()) chain.push_back(d.string());
      for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        if (std::find(missing.begin(), missing.end(), *it) == missing.end()) missing.push_back(*it);
    };
    if (has_resources) note_missing(fs::path(kResourceSubdir).parent_path());
    for (const auto* e : singles) note_missing(fs::path(e->path).parent_path());
    base::Json empty_dirs = base::Json::array();
    for (const auto& e : entries) {
      if (e.kind != EntryKind::directory || is_resource_entry(e.path)) continue;
      note_missing(fs::path(e.path));
      empty_dirs.push_back(e.path);
    }
    base::Json j = {{"tree", fs::relative(staged, staging).string()},
                    {"resources", has_resources ? id_json(id_of(staged_resources)) : base::Json(nullptr)},
                    {"resourcesExisted", present(resources)},
                    {"files", std::move(files)},
                    {"madeDirs", missing},
                    {"emptyDirs", std::move(empty_dirs)}};
    if (auto failed = core::atomic_file::replace(journal, base::dump_json(j), 0600))
      return base::err(fmt::format("cannot write {}: {}; nothing was changed", journal.string(), failed->text()));
  }

  // 1. The resources, whole, in one step.
  if (has_resources) {
    if (auto s = hook(kResourceSubdir); !s) return fail(s.error());
    if (auto s = ensure_dir(resources.parent_path()); !s) return fail(s.error());
    if (present(resources)) {
      if (int e = swap_folders(staged_resources, resources)) {
        return fail(fmt::format("cannot move the new {} into place: {}", resources.string(), base::errno_text(e)));
      }
      resources_swapped = true;
    } else {
      if (std::rename(staged_resources.c_str(), resources.c_str()) != 0) {
        return fail(fmt::format("cannot move the new {} into place: {}", resources.string(), base::errno_text(errno)));
      }
      resources_created = true;
    }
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
      // A hard link leaves the old file under its own name, so the rename below replaces it in one
      // step and the target is not absent in between. Flag 0 links a symbolic link itself rather
      // than the file it points to.
      if (ec || ::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, keep.c_str(), 0) != 0) {
        return fail(fmt::format("cannot keep a copy of {}: {}", target.string(),
                                ec ? ec.message() : base::errno_text(errno)));
      }
    }
    if (std::rename((staged / e->path).c_str(), target.c_str()) != 0) {
      // The text is built first because unlink may change errno. The file is not in replaced yet,
      // so the rollback would not deal with its kept link.
      std::string why = fmt::format("cannot replace {}: {}", target.string(), base::errno_text(errno));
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
  // 3. Done: without its journal the staging directory is only left over.
  if (auto s = hook(kJournal); !s) return fail(s.error());
  // This is the commit point. Before it, any failure rolls back; after it, recovery finds no
  // journal and just deletes the staging folder.
  if (::unlink(journal.c_str()) != 0)
    return fail(fmt::format("cannot remove {}: {}", journal.string(), base::errno_text(errno)));
  return {};
}

namespace {

// Finishes (forward) or undoes (back) what the journal of `staging` names.
void settle(const fs::path& prefix, const fs::path& staging, const base::Json& j, bool forward) {
  // The tree name and the file list are checked before the first rename, so a malformed one leaves
  // the installation as it is.
  if (!j.is_object() || !j.contains("tree") || !j["tree"].is_string() || !j.contains("files") ||
      !j["files"].is_array())
    return;
  std::string tree_name = j["tree"].get<std::string>();
  // The name must be a single component below staging: "pkg" passes, "a/b" and ".." do not.
  if (tree_name.empty() || tree_name.find('/') != std::string::npos || tree_name == "..") return;
  fs::path staged = staging / tree_name;
  fs::path backup = staging / "previous";
  fs::path resources = prefix / kResourceSubdir;
  fs::path staged_resources = staged / kResourceSubdir;
  auto new_resources = id_from(j.value("resources", base::Json()));
  // A missing flag counts as "there was an old one", here and for files below, so that a rollback
  // does not remove something it cannot restore.
  bool had_resources = j.value("resourcesExisted", true);

  struct File {
    std::string path;
    bool existed;
  };
  std::vector<File> files;
  for (const auto& f : j["files"]) {
    if (!f.is_object() || !f.contains("path") || !f["path"].is_string()) return;
    std::string rel = f["path"].get<std::string>();
    fs::path relp(rel);
    if (rel.empty() || relp.is_absolute()) return;
    for (const auto& part : relp)
      if (part == "..") return;
    files.push_back({rel, f.value("existed", true)});
  }

  // Relative folder names, none leaving the prefix.
  auto dirs_of = [&](const char* key) {
    std::vector<fs::path> out;
    if (!j.contains(key) || !j[key].is_array()) return out;
    for (const auto& d : j[key]) {
      if (!d.is_string()) continue;
      fs::path rel(d.get<std::string>());
      bool inside = !rel.empty() && rel.is_relative();
      for (const auto& part : rel) inside = inside && part != "..";
      if (inside) out.push_back(prefix / rel);
    }
    return out;
  };

  // An empty identity is ruled out first, since two empty optionals compare equal and a missing
  // folder would look like the new one.
  auto resources_are_new = [&] { return new_resources && id_of(resources) == new_resources; };
  if (forward) {
    // After a completed swap the staged folder holds the old resources and its identity differs,
    // so a repeated run does not swap them back.
    if (new_resources && !resources_are_new() && id_of(staged_resources) == new_resources) {
      if (present(resources))
        (void)swap_folders(staged_resources, resources);
      else {
        make_parents(prefix, resources.parent_path());
        std::rename(staged_resources.c_str(), resources.c_str());
      }
    }
    // Each move takes a file out of the staged tree, so if this is interrupted as well, the next
    // run continues with what is left.
    for (const auto& f : files) {
      fs::path from = staged / f.path;
      if (!present(from)) continue;  // moved already
      make_parents(prefix, (prefix / f.path).parent_path());
      std::rename(from.c_str(), (prefix / f.path).c_str());
    }
    for (const auto& d : dirs_of("emptyDirs")) make_parents(prefix, d);
  } else {
    // A crash between linking the old file and renaming the new one leaves the staged file
    // present, so the target is still the old one and is skipped.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      if (present(staged / it->path)) continue;  // never moved
      fs::path target = prefix / it->path;
      fs::path kept = backup / "files" / it->path;
      if (it->existed) {
        // Without a kept file the target is left alone; an earlier, interrupted rollback may
        // already have restored it.
        if (present(kept)) std::rename(kept.c_str(), target.c_str());
      } else {
        ::unlink(target.c_str());
      }
    }
    // Nothing is undone unless the folder in place is the new one, so an update stopped before the
    // swap keeps its old resources.
    if (resources_are_new()) {
      if (had_resources && present(staged_resources))
        (void)swap_folders(staged_resources, resources);
      else if (!had_resources)
        std::rename(resources.c_str(), staged_resources.c_str());
    }
    auto made = dirs_of("madeDirs");
    // rmdir fails on a folder that is not empty, so one that has gained other files stays.
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
  }
}

}  // namespace

void recover_installation(const fs::path& prefix, const fs::path& running) {
  std::optional<FileId> running_id;
  // stat follows links here, so a program started through a link is identified by the real file.
  if (struct stat st {}; ::stat(running.c_str(), &st) == 0)
    running_id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  std::error_code ec;
  // Names are gathered first because the second loop deletes entries of the very directory being
  // read.
  std::vector<fs::path> left;
  for (fs::directory_iterator it(prefix, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(".kelvaro-update-", 0) == 0) left.push_back(it->path());
  }
  for (const auto& staging : left) {
    // An update in progress in another process holds its lock: left alone.
    const base::Fd lock(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Does not wait for the lock. A link or a plain file with such a name fails to open and is
    // skipped too. The lock is held until this folder has been dealt with.
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // No journal means that no file was moved yet or that the update had completed, so the folder
    // is merely removed.
    auto text = base::read_file(staging / kJournal);
    base::Json j;
    if (text && base::parse_json(*text, j) && j.is_object()) {
      // The running program decides: when it is a file the update brought,
      // the update is finished around it; else it is rolled back.
      bool forward = false;
      // If the running file is device 5, inode 42, a journal entry whose "new" is 5 and 42 means
      // forward; with no such entry the update is rolled back. One match is enough. running_id is
      // tested first so that an entry without an identity cannot equal an unknown program.
      if (running_id && j.contains("files") && j["files"].is_array())
        for (const auto& f : j["files"])
          if (f.is_object() && id_from(f.value("new", base::Json())) == running_id) forward = true;
      settle(prefix, staging, j, forward);
    }
    fs::remove_all(staging, ec);
  }
}

// On success the caller owns fd and must keep it open while the update runs, because closing it
// gives up the lock. The system also drops the lock when the process dies, which is what lets a
// later start recover the folder. On failure fd is -1.
base::Status lock_staging_dir(const fs::path& staging, int& fd) {
  base::Fd lock(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  fd = -1;
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
    return base::err(fmt::format("cannot lock {}: {}", staging.string(), base::errno_text(errno)));
  fd = lock.release();
  return {};
}

}  // namespace core::update
