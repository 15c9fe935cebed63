#pragma once
// Installing and updating tools from the download mirror: one batch at a
// time, one package after another, each downloaded with a streamed SHA-256
// check, checked and unpacked into a staging directory and swapped in for
// the old installation with two renames and a rollback.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app.hpp"
#include "core/deps/installation.hpp"
#include "core/deps/mirror_client.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "core/task/hub.hpp"

namespace core::deps {

enum class MirrorInstallOutcome { Installed, Skipped, Failed };

struct MirrorInstallResult {
  ToolName tool{};
  MirrorInstallOutcome outcome = MirrorInstallOutcome::Installed;
  std::string reason;  // skipped and failed only
};

// {"tool", "status", "reason" (skipped and failed only)}.
base::Json to_json(const MirrorInstallResult& result);

// The file operations of the swap; tests replace them to make one fail.
// An empty exchange is the real one.
struct FileOps {
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<std::error_code(const std::filesystem::path& a, const std::filesystem::path& b)> exchange;
};
const FileOps& real_file_ops();

// Checks and unpacks the archive into `staging`, marks the record's
// executables 0755 (each must resolve to a regular file inside) and writes
// the record as "installation.json". Blocking.
base::Status prepare_mirror_installation(const std::filesystem::path& archive, const std::filesystem::path& staging,
                                         const ManagedDependency& record);

// Puts `staging` in the place of `target` in one step (an exchange of the
// two folders), the old installation going to `backup` (BBDown's login
// data carried over). Where the file system cannot exchange, two renames,
// with a note beside `backup` for a start that finds them half done, and
// the old one put back when the second rename fails.
base::Status replace_mirror_installation(const std::filesystem::path& staging, const std::filesystem::path& target,
                                         const std::filesystem::path& backup, const FileOps& ops = real_file_ops());

// At start-up, before any tool is resolved: the temporary folders of
// installations a crash ended in `dependencies_dir` are removed, after an
// old installation moved aside has gone back to its place; so are the
// temporary files of installation records whose save was cut short.
void finish_interrupted_installs(const std::filesystem::path& dependencies_dir);

// Whether an active task of the snapshot may use the tool's package.
bool mirror_in_use(const std::vector<core::task::TaskEnvelope>& snapshot, ToolName tool);
boost::asio::awaitable<bool> mirror_in_use(const core::task::TaskHub& hub, ToolName tool);

// Nothing, or the translated mirrorInUse message.
boost::asio::awaitable<base::Status> ensure_mirror_not_in_use(const core::task::TaskHub& hub, ToolName tool);

// (received, total) of a download.
using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// Streams the package into `file`, feeding the digest as the bytes arrive;
// progress at the start, at most every `interval` while data arrives, and
// once more after the digest matched. The digest alone decides: a different
// one gives the translated packageHashMismatch message, while `size` (the
// manifest's) is only the total shown when the server announces no length.
// No more than the client's max_download is written (kMaxPackageBytes when
// it sets none): a longer body fails with the HTTP client's text.
boost::asio::awaitable<base::Status> download_mirror_package(core::net::Policy client, std::string url,
                                                             std::filesystem::path file, std::string sha256,
                                                             std::uint64_t size, DownloadProgress progress,
                                                             std::chrono::milliseconds interval =
                                                                 std::chrono::milliseconds(500));

// Installs one package for the requested tool; emits
// "dependency-download-progress" and, after the swap,
// "dependency-install-finished".
boost::asio::awaitable<base::Status> install_mirror_package(core::AppHandle app, core::task::TaskHub hub,
                                                            core::net::Policy client, ToolName tool, MirrorPackage package,
                                                            const FileOps& ops = real_file_ops());

// Body of the command `dependency_install_mirror`: one result per requested
// tool, or an error text when another batch runs or the manifest or the
// client fails. A package download over `limits` (larger than its bytes, or
// slower than its speed floor) fails with the HTTP client's text, so that
// neither an endless nor a dripping server can fill the disk or hold the
// batch.
boost::asio::awaitable<base::Result<base::Json>> dependency_install_mirror(
    core::AppHandle app, core::task::TaskHub hub, std::vector<ToolName> tools,
    core::net::PackageLimits limits = {});

}  // namespace core::deps
