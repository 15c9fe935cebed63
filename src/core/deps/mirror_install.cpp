/*
 * Installs tool packages from the mirror and swaps them in for older copies. A batch takes the
 * process-wide permit, fetches the manifest once and then handles the requested tools in order:
 * download into a temporary folder beside the target, unpack and check there, then replace the
 * target. The target isn't touched until the new copy is complete. The temporary folder removes
 * itself, except when it holds an old installation that could not be put back.
 * finish_interrupted_installs clears up at start-up what a process that ended midway left behind,
 * using the note written before the two-rename swap.
 */
#include "core/deps/mirror_install.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <memory>

#include "base/errno_text.hpp"
#include "base/fd_io.hpp"
#include "core/atomic_file.hpp"
#include "core/deps/catalogue.hpp"
#include "core/deps/extract.hpp"
#include "core/deps/resolve.hpp"
#include "core/feature.hpp"
#include "core/language.hpp"
#include "core/offload.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace core::deps {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using base::ascii_lower;

base::Error errno_error(const std::string& what, int error) {
  return base::err(what + ": " + base::errno_text(error));
}

base::Error ec_error(const fs::path& what, const std::error_code& ec) {
  return base::err(what.string() + ": " + ec.message());
}

// The one permit of the process.
std::atomic<bool> g_install_running{false};

// Ownership of the install flag. try_take doesn't wait: when the flag is already set, the result
// has held == false and its destructor leaves the flag alone. Moving clears the source's held, so
// a single destructor releases the flag.
struct Permit {
  bool held = false;
  static Permit try_take() {
    bool expected = false;
    Permit p;
    p.held = g_install_running.compare_exchange_strong(expected, true);
    return p;
  }
  Permit() = default;
  Permit(Permit&& o) noexcept : held(o.held) { o.held = false; }
  Permit(const Permit&) = delete;
  ~Permit() {
    if (held) g_install_running.store(false);
  }
};

// In a temporary folder: the name of the package directory whose old
// installation has been moved aside into its "previous".
constexpr const char* kRestoreNote = "restore-to";

// ".install-XXXXXX" beside the package directories; removed with its
// content unless kept.
struct TempDir {
  // An empty path means no folder was made, and the destructor then removes nothing.
  fs::path path;
  bool keep = false;
  TempDir() = default;
  TempDir(const TempDir&) = delete;
  ~TempDir() {
    if (path.empty() || keep) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

base::Status make_temp_dir(const fs::path& parent, TempDir& out) {
  std::string pattern = (parent / ".install-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in pattern, so out.path is set from pattern only
  // after success.
  if (!::mkdtemp(pattern.data())) return errno_error(parent.string(), errno);
  out.path = pattern;
  return {};
}

base::Status write_record(const fs::path& staging, const ManagedDependency& record) {
  const fs::path file = staging / "installation.json";
  std::string text;
  try {
    text = write_managed_dependency(record);
  } catch (const std::exception& e) {
    return base::err(e.what());
  }
  // A shipped "installation.json" is replaced, never written through.
  if (auto failed = core::atomic_file::replace(file, text, 0644)) return errno_error(file.string(), failed->error);
  return {};
}

// Compares whole path components, not characters: "/a/bc/x" is not inside "/a/b", though the text
// starts the same. Both paths must already be canonical, because ".." and links are not resolved
// here.
bool inside(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

void emit_progress(const core::AppHandle& app, ToolName tool, std::uint64_t received, std::uint64_t total) {
  base::Json payload = base::Json::object();
  payload["tool"] = tool;
  payload["received"] = received;
  payload["total"] = total;
  // Progress is only a notice, so an exception from emit must not end the download that reports
  // it.
  try {
    app.emit("dependency-download-progress", payload);
  } catch (...) {
  }
}

}  // namespace

base::Json to_json(const MirrorInstallResult& result) {
  base::Json j = base::Json::object();
  j["tool"] = result.tool;
  switch (result.outcome) {
    case MirrorInstallOutcome::Installed: j["status"] = "installed"; break;
    case MirrorInstallOutcome::Skipped: j["status"] = "skipped"; break;
    case MirrorInstallOutcome::Failed: j["status"] = "failed"; break;
  }
  if (result.outcome != MirrorInstallOutcome::Installed) j["reason"] = result.reason;
  return j;
}

const FileOps& real_file_ops() {
  static const FileOps ops{[](const fs::path& from, const fs::path& to) {
                             std::error_code ec;
                             fs::rename(from, to, ec);
                             return ec;
                           },
                           [](const fs::path& a, const fs::path& b) {
                             // exchange returns an errno number, 0 for success. The generic
                             // category is what lets replace_mirror_installation compare the code
                             // with std::errc values.
                             int e = core::atomic_file::exchange(a, b);
                             return e ? std::error_code(e, std::generic_category()) : std::error_code();
                           }};
  return ops;
}

// Works on the staging folder alone and stops at the first error, leaving the partial content for
// the caller's temporary folder to remove. The record is written last, so a folder whose
// executables failed the checks doesn't get this record.
base::Status prepare_mirror_installation(const fs::path& archive, const fs::path& staging,
                                         const ManagedDependency& record) {
  if (auto s = extract_package(archive, staging); !s) return s;
  std::error_code ec;
  // The root is made canonical as well, since the executables are compared in canonical form. A
  // link somewhere above the staging folder would otherwise make files inside it look like
  // outsiders.
  fs::path root = fs::canonical(staging, ec);
  if (ec) return ec_error(staging, ec);
  for (const auto& [tool, rel] : record.executables) {
    fs::path path = staging / rel;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) return ec_error(path, ec);
    // canonical has followed links by now, so a packaged "bin/tool" that links to a file outside
    // staging is refused here, before the permissions call could change that file. A directory
    // under the executable's name is refused too.
    if (!inside(resolved, root) || !fs::is_regular_file(resolved, ec)) {
      return base::err(core::translate_message("backend.deps.invalidPackageExecutables"));
    }
    fs::permissions(resolved, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) return ec_error(resolved, ec);
  }
  return write_record(staging, record);
}

// Expects staging, target and backup on one file system, since the moves are plain renames, and
// backup's parent must exist because the note goes there. On success target holds the new
// installation. On failure it still holds the old one, unless putting it back failed too; the
// error text then names backup as its location.
base::Status replace_mirror_installation(const fs::path& staging, const fs::path& target, const fs::path& backup,
                                         const FileOps& ops) {
  std::error_code ec;
  // BBDown keeps its login beside its executable: the new one gets a copy.
  auto old_bin = installed_binary(target, ToolName::Bbdown);
  auto new_bin = installed_binary(staging, ToolName::Bbdown);
  if (old_bin && new_bin) {
    fs::path source = old_bin->parent_path() / "BBDown.data";
    // symlink_status doesn't follow links, so a login file that is itself a link is not carried
    // over.
    if (fs::is_regular_file(fs::symlink_status(source, ec))) {
      fs::path dest = new_bin->parent_path() / "BBDown.data";
      // copy_file without options fails on an existing destination, so a BBDown.data shipped in
      // the package is removed first and the user's file wins.
      if (fs::exists(fs::symlink_status(dest, ec))) {
        fs::remove_all(dest, ec);
        if (ec) return ec_error(dest, ec);
      }
      fs::copy_file(source, dest, ec);
      if (ec) return ec_error(dest, ec);
      // The copy gets the source's mode, so a login file readable by its owner alone stays that
      // way in the new installation.
      fs::permissions(dest, fs::status(source, ec).permissions(), fs::perm_options::replace, ec);
      if (ec) return ec_error(dest, ec);
    }
  }
  // With symlink_status even a dangling link at target counts as present and goes through the
  // swap. When nothing is there, one rename completes a first installation and backup stays
  // unused.
  if (!fs::exists(fs::symlink_status(target, ec))) {
    if (auto e = ops.rename(staging, target)) return ec_error(target, e);
    return {};
  }
  // One step: the new installation takes the old one's place and the old
  // one the staging folder's, so a crash at any moment leaves one of them
  // whole in place (what is left in the temporary folder goes at the next
  // start).
  const auto& exchange = ops.exchange ? ops.exchange : real_file_ops().exchange;
  // After success the path staging names the old installation. Moving it on to backup is tidying:
  // the new one is already in place, so a failure there is ignored and the old files stay under
  // staging.
  auto swapped = exchange(staging, target);
  if (!swapped) {
    std::error_code ignored;
    fs::rename(staging, backup, ignored);
    return {};
  }
  // Just these two codes lead to the fallback. Another error, such as a permission failure, is
  // returned without trying the renames.
  if (swapped != std::errc::invalid_argument && swapped != std::errc::function_not_supported)
    return ec_error(target, swapped);
  // A file system without the exchange: two renames, with a note of where
  // the old installation goes back to should the process end between them.
  if (auto noted = core::atomic_file::replace(backup.parent_path() / kRestoreNote, target.filename().string(), 0600))
    return ec_error(backup.parent_path() / kRestoreNote, std::error_code(noted->error, std::generic_category()));
  if (auto e = ops.rename(target, backup)) return ec_error(target, e);
  auto first = ops.rename(staging, target);
  if (!first) return {};
  // Kept as text because a successful rollback still reports why the new installation could not be
  // moved in. If the rollback fails as well, the message combines both errors with the backup
  // path.
  std::string first_text = ec_error(target, first).text;
  auto second = ops.rename(backup, target);
  if (!second) return base::err(first_text);
  return base::err(core::translate_message("backend.deps.restoreFailed", {{"error", first_text},
                                                                          {"restore", ec_error(target, second).text},
                                                                          {"path", backup.string()}}));
}

// Must run while no installation is in progress: it treats each ".install-" entry as abandoned and
// removes it. A directory that cannot be listed yields empty lists.
void finish_interrupted_installs(const fs::path& dependencies_dir) {
  std::error_code ec;
  std::vector<fs::path> left;
  std::vector<fs::path> packages;
  // Entries are collected first and changed afterwards, so the directory isn't modified while it
  // is being iterated. Linked entries are not taken as packages, since symlink_status reports the
  // link itself.
  for (fs::directory_iterator it(dependencies_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(".install-", 0) == 0)
      left.push_back(it->path());
    else if (std::error_code type_ec; it->symlink_status(type_ec).type() == fs::file_type::directory)
      packages.push_back(it->path());
  }
  // A record whose save was cut short leaves its temporary file beside it.
  for (const auto& package : packages)
    (void)core::atomic_file::remove_left_temporaries(package / "installation.json");
  for (const auto& temp : left) {
    // Between the two renames of a swap without the exchange: the old
    // installation goes back.
    const std::string name = base::read_file(temp / kRestoreNote).value_or(std::string());
    // The name must denote a direct child of dependencies_dir. Text such as "../x", "." or ".."
    // would direct the rename elsewhere, so it is ignored, as is a missing or empty note.
    if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..") {
      fs::path target = dependencies_dir / name;
      // A target that exists means the swap finished, was rolled back or never began. "previous"
      // is put back only when its place is vacant, so a newer installation isn't overwritten.
      if (!fs::exists(fs::symlink_status(target, ec)) && fs::is_directory(fs::symlink_status(temp / "previous", ec)))
        fs::rename(temp / "previous", target, ec);
    }
    fs::remove_all(temp, ec);
  }
}

// Judged by package directory rather than by tool: a task holding one tool also blocks another
// tool that lives in the same directory. A tool without a package directory is never in use.
bool mirror_in_use(const std::vector<core::task::TaskEnvelope>& snapshot, ToolName tool) {
  auto dir = package_directory(tool);
  if (!dir) return false;
  // The tools a feature's tasks hold are the ones its module declares.
  auto held_by = [&](const core::task::TaskEnvelope& task) {
    const auto* module = core::feature::find(core::task::to_text(task.feature));
    // A task whose feature has no registered module holds no tools here, though it still counts
    // for ffmpeg below.
    if (!module) return false;
    for (ToolName held : module->held_tools) {
      if (package_directory(held) == dir) return true;
    }
    return false;
  };
  for (const auto& task : snapshot) {
    if (!core::task::is_active(task.status)) continue;
    // ffmpeg counts as used by any active task, whatever its feature declares.
    if (*dir == "ffmpeg") return true;
    if (held_by(task)) return true;
  }
  return false;
}

// The answer describes the moment of the snapshot. A task may start afterwards, which is why
// install_mirror_package asks again just before its swap.
boost::asio::awaitable<bool> mirror_in_use(const core::task::TaskHub& hub, ToolName tool) {
  if (!package_directory(tool)) co_return false;
  auto op = hub.snapshot();
  std::vector<core::task::TaskEnvelope> snapshot = co_await std::move(op);
  co_return mirror_in_use(snapshot, tool);
}

boost::asio::awaitable<base::Status> ensure_mirror_not_in_use(const core::task::TaskHub& hub, ToolName tool) {
  auto op = mirror_in_use(hub, tool);
  bool used = co_await std::move(op);
  if (used) co_return base::err(core::translate_message("backend.deps.mirrorInUse"));
  co_return base::Status{};
}

boost::asio::awaitable<base::Status> download_mirror_package(core::net::Policy client, std::string url, fs::path file,
                                                             std::string sha256, std::uint64_t size,
                                                             DownloadProgress progress,
                                                             std::chrono::milliseconds interval) {
  // Runs on the transfer's thread, one call at a time.
  struct Pace {
    std::uint64_t total = 0;
    Clock::time_point last{};
  };
  // Shared between the callback and this coroutine: the callback is moved into the transfer, yet
  // the last progress call below still needs the total it recorded.
  auto pace = std::make_shared<Pace>();
  core::net::ProgressFn on_progress = [pace, size, progress, interval](std::uint64_t received,
                                                                       std::optional<std::uint64_t> total) {
    auto now = Clock::now();
    // The call with 0 bytes fixes the total for the whole transfer. With a 500 ms interval and
    // later calls at 200, 500, 900 and 1000 ms, those at 500 and 1000 are passed on.
    if (received == 0) {
      pace->total = total.value_or(size);
      pace->last = now;
      progress(0, pace->total);
    } else if (now - pace->last >= interval) {
      progress(received, pace->total);
      pace->last = now;
    }
  };
  // The manifest's size is only the expected total: the digest alone tells
  // the package, whatever its length. What bounds the disk is the cap of
  // every package download.
  if (!client.max_download) client.max_download = core::net::kMaxPackageBytes;
  core::net::Request request{std::move(url), {}};
  auto op = core::net::download_async(std::move(client), std::move(request), std::move(file), std::move(on_progress));
  base::Result<core::net::Saved> saved = co_await std::move(op);
  if (!saved) co_return base::err(saved.error());
  // Lower-casing the expected digest lets a manifest written in capitals match. On a mismatch the
  // downloaded file is left for the caller to remove with its temporary folder.
  if (saved->sha256 != ascii_lower(sha256)) {
    co_return base::err(core::translate_message("backend.deps.packageHashMismatch"));
  }
  progress(saved->size, pace->total);
  co_return base::Status{};
}

// ops is held by reference across suspensions, so a caller passing its own FileOps must keep it
// alive until the coroutine finishes; the default is a static object. The caller is expected to
// hold the install permit, which isn't checked here.
boost::asio::awaitable<base::Status> install_mirror_package(core::AppHandle app, core::task::TaskHub hub,
                                                            core::net::Policy client, ToolName tool, MirrorPackage package,
                                                            const FileOps& ops) {
  ManagedDependency record = package.dependency;
  auto target = managed_directory(app, tool);
  if (!target) co_return base::err(core::translate_message("backend.deps.mirrorUnsupported"));
  std::error_code ec;
  fs::path parent = target->parent_path();
  fs::create_directories(parent, ec);
  if (ec) co_return ec_error(parent, ec);
  TempDir temp;
  // Made in the target's parent directory so that staging, target and backup can be exchanged or
  // renamed without crossing into another file system's temporary area.
  if (auto s = make_temp_dir(parent, temp); !s) co_return s;
  auto url = mirror_download_url(record.file_name);
  if (!url) co_return base::err(url.error());

  fs::path archive = temp.path / "download.zip";
  DownloadProgress progress = [app, tool](std::uint64_t received, std::uint64_t total) {
    emit_progress(app, tool, received, total);
  };
  auto download = download_mirror_package(std::move(client), *url, archive, record.sha256, package.size,
                                          std::move(progress));
  base::Status s = co_await std::move(download);
  if (!s) co_return s;
  // The installed record stores the digest in lower case, whatever the manifest used.
  record.sha256 = ascii_lower(record.sha256);

  fs::path staging = temp.path / "payload";
  base::Status prepared;
  try {
    // Unpacking blocks, so it runs on the pool. The job captures copies of the paths and the
    // record and doesn't refer to this coroutine's locals.
    std::function<base::Status()> job = [archive, staging, record] {
      return prepare_mirror_installation(archive, staging, record);
    };
    auto op = core::offload::on_pool<base::Status>(std::move(job));
    prepared = co_await std::move(op);
  } catch (const std::exception& e) {
    prepared = base::err(e.what());
  }
  if (!prepared) co_return prepared;

  // Asked again although the batch checked before the download: a transfer can last long enough
  // for a task to start using the old copy. A first installation has nothing in use and skips
  // this.
  if (fs::exists(fs::symlink_status(*target, ec))) {
    auto check = ensure_mirror_not_in_use(hub, tool);
    base::Status free = co_await std::move(check);
    if (!free) co_return free;
  }
  fs::path backup = temp.path / "previous";
  if (auto swapped = replace_mirror_installation(staging, *target, backup, ops); !swapped) {
    // On failure a backup still present is the old installation that could not be put back. The
    // folder is then the one place that holds it and must outlive this call.
    if (fs::exists(fs::symlink_status(backup, ec))) temp.keep = true;
    co_return swapped;
  }
  // The package is already in place, so a failing notification doesn't turn the result into an
  // error.
  try {
    app.emit("dependency-install-finished", base::Json(tool));
  } catch (...) {
  }
  co_return base::Status{};
}

boost::asio::awaitable<base::Result<base::Json>> dependency_install_mirror(core::AppHandle app,
                                                                           core::task::TaskHub hub,
                                                                           std::vector<ToolName> tools,
                                                                           core::net::PackageLimits limits) {
  // Lives in the coroutine frame across the suspensions below, so the flag stays set for the whole
  // batch and is released on each way out, early errors included.
  Permit permit = Permit::try_take();
  if (!permit.held) co_return base::err(core::translate_message("backend.deps.mirrorInstalling"));
  auto fetch = fetch_mirror_packages(app);
  base::Result<MirrorPackages> packages = co_await std::move(fetch);
  if (!packages) co_return base::err(packages.error());
  // A separate policy from the manifest's: 3600 seconds instead of 20, copied for each package, so
  // the time limit applies per download and not to the batch.
  auto client = mirror_client(app, std::chrono::seconds(3600));
  if (!client) co_return base::err(client.error());
  client->max_download = limits.max_bytes;
  client->low_speed = limits.low_speed;

  base::Json answer = base::Json::array();
  for (ToolName tool : tools) {
    MirrorInstallResult result{tool, MirrorInstallOutcome::Installed, {}};
    const MirrorPackage* package = nullptr;
    for (const auto& [key, candidate] : *packages) {
      // Matched by the executables a package contains, not by its key, so a tool shipped inside
      // another tool's package is found too.
      if (candidate.dependency.executables.count(tool)) {
        package = &candidate;
        break;
      }
    }
    if (!package) {
      result = {tool, MirrorInstallOutcome::Failed,
                core::translate_message("backend.deps.manifestPackageMissing", {{"tool", label(tool)}})};
      answer.push_back(to_json(result));
      continue;
    }
    std::error_code ec;
    auto target = managed_directory(app, tool);
    // Checking before the download saves a transfer that could not be swapped in. Use found here
    // gives "skipped"; use found after the download comes back as an error and gives "failed".
    if (target && fs::exists(fs::symlink_status(*target, ec))) {
      auto check = mirror_in_use(hub, tool);
      bool used = co_await std::move(check);
      if (used) {
        result = {tool, MirrorInstallOutcome::Skipped, core::translate_message("backend.deps.mirrorInUse")};
        answer.push_back(to_json(result));
        continue;
      }
    }
    auto op = install_mirror_package(app, hub, *client, tool, *package);
    base::Status s = co_await std::move(op);
    // One tool's failure doesn't stop the batch. Results follow the order of tools, and a tool
    // listed twice is handled twice.
    if (!s) result = {tool, MirrorInstallOutcome::Failed, s.error()};
    answer.push_back(to_json(result));
  }
  co_return answer;
}

}  // namespace core::deps
