#include "core/deps/mirror_install.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/fd_io.hpp"
#include "core/deps/catalogue.hpp"
#include "core/deps/extract.hpp"
#include "core/deps/offload.hpp"
#include "core/deps/resolve.hpp"
#include "core/feature.hpp"
#include "core/language.hpp"
#include "core/runtime.hpp"

#include <boost/asio/thread_pool.hpp>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace core::deps {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using base::ascii_lower;

base::Error errno_error(const std::string& what, int error) {
  return base::err(what + ": " + std::error_code(error, std::generic_category()).message());
}

base::Error ec_error(const fs::path& what, const std::error_code& ec) {
  return base::err(what.string() + ": " + ec.message());
}

// The one permit of the process.
std::atomic<bool> g_install_running{false};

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

// ".install-XXXXXX" beside the package directories; removed with its
// content unless kept.
struct TempDir {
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
  if (!::mkdtemp(pattern.data())) return errno_error(parent.string(), errno);
  out.path = pattern;
  return {};
}

struct Digest {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  Digest() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void update(std::string_view data) { EVP_DigestUpdate(ctx.get(), data.data(), data.size()); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }
};

base::Status write_record(const fs::path& staging, const ManagedDependency& record) {
  const fs::path file = staging / "installation.json";
  std::string text;
  try {
    text = write_managed_dependency(record);
  } catch (const std::exception& e) {
    return base::err(e.what());
  }
  // A shipped "installation.json" is replaced, never written through.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return errno_error(file.string(), errno);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno_error(file.string(), errno);
  if (int e = base::write_all(fd, text)) {
    ::close(fd);
    return errno_error(file.string(), e);
  }
  if (::close(fd) != 0) return errno_error(file.string(), errno);
  return {};
}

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
  }};
  return ops;
}

base::Status prepare_mirror_installation(const fs::path& archive, const fs::path& staging,
                                         const ManagedDependency& record) {
  if (auto s = extract_package(archive, staging); !s) return s;
  std::error_code ec;
  fs::path root = fs::canonical(staging, ec);
  if (ec) return ec_error(staging, ec);
  for (const auto& [tool, rel] : record.executables) {
    fs::path path = staging / rel;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) return ec_error(path, ec);
    if (!inside(resolved, root) || !fs::is_regular_file(resolved, ec)) {
      return base::err(core::translate_message("backend.deps.invalidPackageExecutables"));
    }
    fs::permissions(resolved, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) return ec_error(resolved, ec);
  }
  return write_record(staging, record);
}

base::Status replace_mirror_installation(const fs::path& staging, const fs::path& target, const fs::path& backup,
                                         const FileOps& ops) {
  std::error_code ec;
  // BBDown keeps its login beside its executable: the new one gets a copy.
  auto old_bin = installed_binary(target, ToolName::Bbdown);
  auto new_bin = installed_binary(staging, ToolName::Bbdown);
  if (old_bin && new_bin) {
    fs::path source = old_bin->parent_path() / "BBDown.data";
    if (fs::is_regular_file(fs::symlink_status(source, ec))) {
      fs::path dest = new_bin->parent_path() / "BBDown.data";
      if (fs::exists(fs::symlink_status(dest, ec))) {
        fs::remove_all(dest, ec);
        if (ec) return ec_error(dest, ec);
      }
      fs::copy_file(source, dest, ec);
      if (ec) return ec_error(dest, ec);
      fs::permissions(dest, fs::status(source, ec).permissions(), fs::perm_options::replace, ec);
      if (ec) return ec_error(dest, ec);
    }
  }
  if (!fs::exists(fs::symlink_status(target, ec))) {
    if (auto e = ops.rename(staging, target)) return ec_error(target, e);
    return {};
  }
  if (auto e = ops.rename(target, backup)) return ec_error(target, e);
  auto first = ops.rename(staging, target);
  if (!first) return {};
  std::string first_text = ec_error(target, first).text;
  auto second = ops.rename(backup, target);
  if (!second) return base::err(first_text);
  return base::err(core::translate_message("backend.deps.restoreFailed", {{"error", first_text},
                                                                          {"restore", ec_error(target, second).text},
                                                                          {"path", backup.string()}}));
}

bool mirror_in_use(const std::vector<core::task::TaskEnvelope>& snapshot, ToolName tool) {
  auto dir = package_directory(tool);
  if (!dir) return false;
  // The tools a feature's tasks hold are the ones its module declares.
  auto held_by = [&](const core::task::TaskEnvelope& task) {
    const auto* module = core::feature::find(core::task::to_text(task.feature));
    if (!module) return false;
    for (ToolName held : module->held_tools) {
      if (package_directory(held) == dir) return true;
    }
    return false;
  };
  for (const auto& task : snapshot) {
    if (!core::task::is_active(task.status)) continue;
    if (*dir == "ffmpeg") return true;
    if (held_by(task)) return true;
  }
  return false;
}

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

boost::asio::awaitable<base::Status> download_mirror_package(HttpClient client, std::string url, fs::path file,
                                                             std::string sha256, std::uint64_t size,
                                                             DownloadProgress progress,
                                                             std::chrono::milliseconds interval) {
  // Everything below runs on the transfer's thread, one callback at a time.
  struct State {
    int fd = -1;
    Digest digest;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    Clock::time_point last{};
    ~State() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto state = std::make_shared<State>();
  HttpHeadFn on_head = [state, file, size, progress](const HttpHead& head) -> base::Status {
    state->total = head.length.value_or(size);
    progress(0, state->total);
    state->fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (state->fd < 0) return errno_error(file.string(), errno);
    state->last = Clock::now();
    return {};
  };
  HttpChunkFn on_chunk = [state, file, progress, interval](std::string_view chunk) -> base::Status {
    if (int e = base::write_all(state->fd, chunk)) return errno_error(file.string(), e);
    state->digest.update(chunk);
    state->received += chunk.size();
    auto now = Clock::now();
    if (now - state->last >= interval) {
      progress(state->received, state->total);
      state->last = now;
    }
    return {};
  };
  std::vector<std::string> headers;
  auto op = http_get(std::move(client), std::move(url), std::move(headers), std::move(on_head), std::move(on_chunk));
  base::Status s = co_await std::move(op);
  if (!s) co_return s;
  int fd = state->fd;
  state->fd = -1;
  if (::close(fd) != 0) co_return errno_error(file.string(), errno);
  if (state->digest.hex() != ascii_lower(sha256)) {
    co_return base::err(core::translate_message("backend.deps.packageHashMismatch"));
  }
  progress(state->received, state->total);
  co_return base::Status{};
}

boost::asio::awaitable<base::Status> install_mirror_package(core::AppHandle app, core::task::TaskHub hub,
                                                            HttpClient client, ToolName tool, MirrorPackage package,
                                                            const FileOps& ops) {
  ManagedDependency record = package.dependency;
  auto target = managed_directory(app, tool);
  if (!target) co_return base::err(core::translate_message("backend.deps.mirrorUnsupported"));
  std::error_code ec;
  fs::path parent = target->parent_path();
  fs::create_directories(parent, ec);
  if (ec) co_return ec_error(parent, ec);
  TempDir temp;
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
  record.sha256 = ascii_lower(record.sha256);

  fs::path staging = temp.path / "payload";
  base::Status prepared;
  try {
    std::function<base::Status()> job = [archive, staging, record] {
      return prepare_mirror_installation(archive, staging, record);
    };
    auto op = offload::on_executor<base::Status>(core::runtime::blocking().get_executor(), std::move(job));
    prepared = co_await std::move(op);
  } catch (const std::exception& e) {
    prepared = base::err(e.what());
  }
  if (!prepared) co_return prepared;

  if (fs::exists(fs::symlink_status(*target, ec))) {
    auto check = ensure_mirror_not_in_use(hub, tool);
    base::Status free = co_await std::move(check);
    if (!free) co_return free;
  }
  fs::path backup = temp.path / "previous";
  if (auto swapped = replace_mirror_installation(staging, *target, backup, ops); !swapped) {
    if (fs::exists(fs::symlink_status(backup, ec))) temp.keep = true;
    co_return swapped;
  }
  try {
    app.emit("dependency-install-finished", base::Json(tool));
  } catch (...) {
  }
  co_return base::Status{};
}

boost::asio::awaitable<base::Result<base::Json>> dependency_install_mirror(core::AppHandle app,
                                                                           core::task::TaskHub hub,
                                                                           std::vector<ToolName> tools) {
  Permit permit = Permit::try_take();
  if (!permit.held) co_return base::err(core::translate_message("backend.deps.mirrorInstalling"));
  auto fetch = fetch_mirror_packages(app);
  base::Result<MirrorPackages> packages = co_await std::move(fetch);
  if (!packages) co_return base::err(packages.error());
  auto client = mirror_client(app, std::chrono::seconds(3600));
  if (!client) co_return base::err(client.error());

  base::Json answer = base::Json::array();
  for (ToolName tool : tools) {
    MirrorInstallResult result{tool, MirrorInstallOutcome::Installed, {}};
    const MirrorPackage* package = nullptr;
    for (const auto& [key, candidate] : *packages) {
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
    if (!s) result = {tool, MirrorInstallOutcome::Failed, s.error()};
    answer.push_back(to_json(result));
  }
  co_return answer;
}

}  // namespace core::deps
