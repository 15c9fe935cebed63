#include "features/aria2/commands.hpp"
#include "base/errno_text.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json_read.hpp"
#include "core/adapter.hpp"
#include "core/command_table.hpp"
#include "core/shared_state.hpp"
#include "core/deps/resolve.hpp"
#include "core/language.hpp"
#include "core/process/decode.hpp"
#include "core/process/lines.hpp"
#include "core/process/spawn.hpp"
#include "core/scratch.hpp"
#include "core/settings.hpp"
#include "features/aria2/adapter.hpp"
#include "features/aria2/torrent.hpp"
#include "features/aria2/trackers.hpp"
#include "features/aria2/feature.hpp"

namespace features::aria2::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::task::PreparedLaunch;

namespace {

using core::adapter::plan_error;

std::string invalid_torrent() { return core::translate_message("backend.aria2.commands.invalid_torrent"); }
std::string metadata_failed() { return core::translate_message("backend.aria2.commands.metadata_failed"); }

bool starts_with_magnet(std::string_view s) {
  constexpr std::string_view kMagnet = "magnet:";
  if (s.size() < kMagnet.size()) return false;
  for (std::size_t i = 0; i < kMagnet.size(); ++i)
    if (base::ascii_lower(s[i]) != kMagnet[i]) return false;
  return true;
}

// The trackers of the preparation step: a fresh cache, else a download
// (written to the cache), else any cache, else none. Errors are dropped.
asio::awaitable<std::vector<std::string>> obtain_trackers(const core::AppHandle& app) {
  auto cached = trackers::read_cache(app);
  if (cached && trackers::is_fresh(*cached, core::task::now_utc())) co_return cached->trackers;
  auto fetched = co_await trackers::fetch_fresh(app);
  if (fetched) {
    trackers::write_cache(app, *fetched);
    co_return fetched->trackers;
  }
  if (auto again = trackers::read_cache(app)) co_return again->trackers;
  co_return std::vector<std::string>{};
}

// A new owner-only directory with an unpredictable name in the system's
// temporary folder, or the system's error text.
base::Result<fs::path> make_temp_dir(const core::AppHandle& app) { return core::scratch::make_dir(app, "kelvaro-aria2-"); }

// Kills the metadata fetch's whole group when the step is left early (a
// cancel unwinds through here).
struct GroupGuard {
  core::process::TreeChild& child;
  ~GroupGuard() {
    if (!child.reaped()) child.kill_tree();
  }
};

// Runs aria2c for the metadata alone. Nothing on success (a ".torrent" file
// should be in dir), else the text that ends the step.
asio::awaitable<std::optional<std::string>> fetch_metadata(const PrepareInput& input,
                                                           const std::vector<std::string>& args,
                                                           const fs::path& dir,
                                                           const std::optional<std::string>& proxy,
                                                           const core::task::PreparationReporter& reporter) {
  using namespace asio::experimental::awaitable_operators;
  // The pipes, the exit and the limit are one composed wait: all of them
  // live on this coroutine's strand.
  auto ex = co_await asio::this_coro::executor;
  auto started = core::process::spawn_tree(input.aria2c, args, dir, std::nullopt, proxy, ex);
  if (!started) co_return started.error();
  core::process::TreeChild child = std::move(*started);
  GroupGuard guard{child};
  auto out = std::move(*child.stdout_pipe);
  auto err = std::move(*child.stderr_pipe);
  child.stdout_pipe.reset();
  child.stderr_pipe.reset();

  asio::steady_timer timer(ex, input.metadata_time_limit);
  auto limit = [&]() -> asio::awaitable<void> {
    co_await timer.async_wait(asio::use_awaitable);
    child.kill_tree();
  };
  auto outcome = co_await ((core::process::stream_lines(std::move(out), reporter) &&
                            core::process::stream_lines(std::move(err), reporter) && child.wait()) ||
                           limit());
  if (outcome.index() == 1) {
    co_await child.wait();
    co_return metadata_failed();
  }
  auto& status = std::get<0>(outcome);
  if (!status) co_return status.error();
  if (!status->success()) co_return metadata_failed();
  co_return std::nullopt;
}

// The first entry of dir whose extension is exactly ".torrent".
base::Result<std::optional<fs::path>> find_torrent(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::err(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::err(ec.message());
    if (it->path().extension() == ".torrent") return std::optional<fs::path>(it->path());
  }
  return std::optional<fs::path>();
}

base::Status write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return base::err(base::errno_text(errno));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return base::err(base::errno_text(errno ? errno : EIO));
  return {};
}

}  // namespace

base::Result<base::Json> aria2_preview(const core::AppHandle& app, const core::task::TaskIntent& intent) {
  adapter::Aria2Ctx ctx;
  if (auto cached = trackers::read_cache(app)) ctx.trackers = std::move(cached->trackers);
  // The page has no expert mode for aria2c, so the answer never carries the
  // real values: argv is the redacted list as well.
  return core::adapter::preview(adapter::plan(intent, ctx, core::adapter::default_output_folder(app)),
                                core::adapter::PreviewArgv::redacted);
}

base::Result<base::Json> aria2_submit(const core::AppHandle& app, const core::task::TaskHub& hub,
                                      const core::task::TaskIntent& intent, const core::adapter::ToolLookup& tools) {
  // The submit-time plan and the preparation step's plan both work on the
  // form with a blank output folder filled in; the stored intent stays the
  // user's.
  auto read = adapter::read_form(intent);
  if (auto* e = plan_error(read)) return base::err(e->display());
  auto& form = std::get<Aria2Intent>(read);
  auto note = core::adapter::fill_output_folder(form.output_directory, tools.output_folder);
  auto planned = adapter::plan_form(form, adapter::Aria2Ctx{});
  if (auto* e = plan_error(planned)) return base::err(e->display());
  auto& p = std::get<core::adapter::AdapterPlan>(planned);
  if (note) p.notes.push_back(std::move(*note));

  auto aria2c = tools.resolve(core::deps::ToolName::Aria2);
  if (!aria2c) return base::err(core::translate_message("backend.aria2.commands.aria2_not_found"));

  auto parser = [](std::string_view line) {
    std::vector<core::task::TaskProgress> out;
    if (auto progress = adapter::parse_progress(line)) out.push_back(std::move(*progress));
    return out;
  };
  core::adapter::TaskSpecParts parts{
      .tool = *aria2c,
      .path_env = tools.execution_path(),
      .feature = core::task::Feature(kFeatureId),
      .stored_intent = adapter::sanitize_intent(intent),
      .progress_parser = parser,
  };
  core::task::TaskSpec spec = core::adapter::task_spec(std::move(p), std::move(parts));
  PrepareInput input{app, *aria2c, std::move(form)};
  spec.preparation = [input = std::move(input)](core::task::PreparationReporter reporter) {
    return prepare_torrent(input, std::move(reporter));
  };
  return core::adapter::submit(hub, std::move(spec));
}

base::Result<base::Json> aria2_submit(const core::AppHandle& app, const core::task::TaskHub& hub,
                                      const core::task::TaskIntent& intent) {
  return aria2_submit(app, hub, intent, core::adapter::system_tools(app));
}

asio::awaitable<base::Result<base::Json>> aria2_tracker_list(core::AppHandle app, bool refresh) {
  if (!refresh) {
    auto cached = trackers::read_cache(app);
    if (cached && trackers::is_fresh(*cached, core::task::now_utc()))
      co_return trackers::tracker_list_result(*cached, true);
  }
  auto fetched = co_await trackers::fetch_fresh(app);
  if (fetched) {
    trackers::write_cache(app, *fetched);
    co_return trackers::tracker_list_result(*fetched, false);
  }
  if (auto cached = trackers::read_cache(app)) co_return trackers::tracker_list_result(*cached, true);
  co_return base::err(
      core::translate_message("backend.aria2.commands.tracker_fetch_failed", {{"e", fetched.error()}}));
}

base::Result<std::string> read_public_torrent(const fs::path& path) {
  // O_NONBLOCK: a FIFO in place of the file must not hold the step; it is
  // refused below as not a regular file.
  const base::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return base::err(invalid_torrent());
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return base::err(invalid_torrent());

  constexpr std::size_t kLimit = static_cast<std::size_t>(kMaxTorrentBytes) + 1;
  std::string bytes;
  std::size_t have = 0;
  while (have < kLimit) {
    if (have == bytes.size()) bytes.resize(std::min(kLimit, std::max<std::size_t>(bytes.size() * 2, 64 * 1024)));
    ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::err(invalid_torrent());
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  if (bytes.size() > kMaxTorrentBytes) return base::err(invalid_torrent());
  auto privacy = torrent::check_torrent(bytes);
  if (!privacy) return base::err(invalid_torrent());
  if (*privacy == torrent::Privacy::Private)
    return base::err(adapter::private_torrent_rejected().display());
  return bytes;
}

asio::awaitable<base::Result<PreparedLaunch>> prepare_torrent(PrepareInput input,
                                                              core::task::PreparationReporter reporter) {
  adapter::Aria2Ctx ctx;
  if (adapter::needs_trackers(input.form, ctx)) {
    auto fitted = adapter::fit_tracker_option(co_await obtain_trackers(input.app));
    if (fitted.left_out > 0)
      reporter(core::translate_message("backend.aria2.commands.trackers_left_out",
                                       {{"count", std::to_string(fitted.left_out)},
                                        {"kept", std::to_string(fitted.kept.size())}}));
    ctx.trackers = std::move(fitted.kept);
  }

  auto planned = adapter::plan_form(input.form, ctx);
  if (auto* e = plan_error(planned)) co_return base::err(e->display());
  auto& p = std::get<core::adapter::AdapterPlan>(planned);

  std::optional<std::string> proxy = core::settings::load_app_settings(input.app).proxy;

  const std::string_view torrent_path = base::trim_unicode_space(input.form.torrent_file);
  const std::string_view address = base::trim_unicode_space(input.form.uri);
  const bool is_torrent = !torrent_path.empty();
  const bool is_magnet = !is_torrent && starts_with_magnet(address);
  if (!is_torrent && !is_magnet) co_return PreparedLaunch{std::move(p.argv), std::move(p.argv_redacted), {}};

  if (p.argv.size() < 2 || p.argv[p.argv.size() - 2] != "--")
    co_return base::err("aria2 argv must end with `-- <source>`");

  auto made = make_temp_dir(input.app);
  if (!made) co_return base::err(made.error());
  core::task::CleanupDir temp(*made);
  const fs::path dir = *made;

  fs::path to_check;
  if (is_magnet) {
    std::vector<std::string> meta(p.argv.begin(), p.argv.end() - 2);
    meta.emplace_back("--bt-metadata-only=true");
    meta.emplace_back("--bt-save-metadata=true");
    meta.emplace_back("--dir");
    meta.push_back(core::task::path_text(dir));
    meta.emplace_back("--");
    meta.emplace_back(address);
    if (auto failed = co_await fetch_metadata(input, meta, dir, proxy, reporter)) co_return base::err(*failed);
    auto found = find_torrent(dir);
    if (!found) co_return base::err(found.error());
    if (!*found) co_return base::err(metadata_failed());
    to_check = **found;
  } else {
    to_check = fs::path(std::string(torrent_path));
  }

  auto bytes = read_public_torrent(to_check);
  if (!bytes) co_return base::err(bytes.error());
  const fs::path validated = dir / "validated.torrent";
  if (auto written = write_file(validated, *bytes); !written) co_return base::err(written.error());

  p.argv.back() = core::task::path_text(validated);
  co_return PreparedLaunch{std::move(p.argv), std::move(p.argv_redacted), std::move(temp)};
}

}  // namespace features::aria2::commands

namespace features::aria2::commands {

void register_commands(core::CommandTable& table) {
  using core::CommandContext;
  using core::Key;
  table.sync(
      "aria2_preview",
      [](const CommandContext& c, core::task::TaskIntent intent) { return aria2_preview(c.app, intent); },
      Key<core::task::TaskIntent>{"intent", core::task::intent_from_json});
  table.async(
      "aria2_submit",
      [](CommandContext c, core::task::TaskIntent intent) -> boost::asio::awaitable<core::Answer> {
        co_return aria2_submit(c.app, c.state->hub, intent);
      },
      Key<core::task::TaskIntent>{"intent", core::task::intent_from_json});
  table.async(
      "aria2_tracker_list",
      [](CommandContext c, bool refresh) -> boost::asio::awaitable<core::Answer> {
        co_return co_await aria2_tracker_list(c.app, refresh);
      },
      Key<bool>{"refresh", base::read_bool});
}

}  // namespace features::aria2::commands
