#include "features/bilibili/commands.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <system_error>

#include "core/adapter.hpp"
#include "core/deps/resolve.hpp"
#include "core/language.hpp"
#include "core/query.hpp"
#include "features/bilibili/adapter.hpp"

// g++ 12 reports Asio's coroutine frames, which pair their own operator new
// and delete, as mismatched once the frame allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace features::bilibili {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

core::Error not_found() { return core::err(core::translate_message("backend.bilibili.commands.bbdown_not_found")); }

// The directory of the BBDown copy in use, or the error text to answer.
core::Result<fs::path> bbdown_dir(const BbdownLookup& bbdown) {
  auto exe = bbdown.resolve();
  if (!exe) return not_found();
  return bbdown_directory(*exe);
}

}  // namespace

BbdownLookup system_bbdown(const core::AppHandle& app) {
  BbdownLookup lookup;
  lookup.resolve = [app]() -> std::optional<fs::path> {
    auto found = core::deps::resolve_tool(app, core::deps::ToolName::Bbdown);
    if (!found) return std::nullopt;
    return found->path;
  };
  lookup.execution_path = [app] { return core::deps::execution_path(app); };
  return lookup;
}

core::Result<core::Json> bilibili_preview(const core::task::TaskIntent& intent) {
  auto planned = plan(intent);
  if (auto* e = std::get_if<AdapterError>(&planned)) return core::err(e->display());
  core::Json out = core::adapter::preview_result(std::get<core::adapter::AdapterPlan>(planned));
  return out;
}

core::Result<core::Json> bilibili_submit(const core::task::TaskHub& hub, const core::task::TaskIntent& intent,
                                         const BbdownLookup& bbdown) {
  auto planned = plan(intent);
  if (auto* e = std::get_if<AdapterError>(&planned)) return core::err(e->display());
  auto& p = std::get<core::adapter::AdapterPlan>(planned);

  auto exe = bbdown.resolve();
  if (!exe) return not_found();
  std::optional<fs::path> working_dir;
  if (p.working_dir.kind == core::adapter::PlanWorkingDir::Kind::ToolDirectory) {
    auto dir = bbdown_directory(*exe);
    if (!dir) return core::err(dir.error());
    working_dir = *dir;
  } else {
    working_dir = p.working_dir.resolve(*exe);
  }

  core::task::TaskSpec spec;
  spec.title = std::move(p.title);
  spec.tool = std::string(p.program);
  spec.program = *exe;
  spec.args = std::move(p.argv);
  spec.argv_redacted = std::move(p.argv_redacted);
  spec.output_paths = std::move(p.output_paths);
  spec.working_dir = std::move(working_dir);
  spec.path_env = bbdown.execution_path();
  spec.intent = sanitize_intent(intent);
  spec.pool = p.pool;
  spec.feature = core::task::Feature::Bilibili;

  core::adapter::SubmitResult result{hub.submit(std::move(spec))};
  core::Json out = result;
  return out;
}

core::Result<core::Json> bilibili_submit(const core::AppHandle& app, const core::task::TaskHub& hub,
                                         const core::task::TaskIntent& intent) {
  return bilibili_submit(hub, intent, system_bbdown(app));
}

asio::awaitable<core::Result<core::Json>> bilibili_login_start(core::AppHandle app, BbdownLookup bbdown,
                                                               LoginPacing pacing) {
  auto dir = bbdown_dir(bbdown);
  if (!dir) co_return core::err(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) co_return core::err(ec.message());
  auto data_path = *dir / "BBDown.data";
  fs::remove(*dir / "qrcode.png", ec);

  auto job_id = boost::uuids::to_string(boost::uuids::random_generator()());
  core::query::JobState running;
  running.job_id = job_id;
  running.tool = core::deps::ToolName::Bbdown;
  running.state = core::query::JobStatus::Running;
  running.message = core::translate_message("backend.bilibili.login.running");
  core::Json payload = running;
  try {
    app.emit("job-state", payload);
  } catch (...) {
  }
  spawn_bbdown_login_job(app, job_id, std::move(data_path), pacing);
  core::Json out = core::query::RunResult{job_id};
  co_return out;
}

asio::awaitable<core::Result<core::Json>> bilibili_login_start(core::AppHandle app) {
  auto lookup = system_bbdown(app);
  LoginPacing pacing;
  auto out = co_await bilibili_login_start(std::move(app), std::move(lookup), pacing);
  co_return out;
}

asio::awaitable<core::Result<core::Json>> bilibili_login_status(BbdownLookup bbdown) {
  auto dir = bbdown_dir(bbdown);
  if (!dir) co_return core::err(dir.error());
  auto status = co_await bbdown_login_status(*dir);
  if (!status) co_return core::err(status.error());
  co_return core::Json(*status);
}

asio::awaitable<core::Result<core::Json>> bilibili_login_status(core::AppHandle app) {
  auto lookup = system_bbdown(app);
  auto out = co_await bilibili_login_status(std::move(lookup));
  co_return out;
}

core::Result<core::Json> bilibili_logout(const BbdownLookup& bbdown) {
  auto dir = bbdown_dir(bbdown);
  if (!dir) return core::err(dir.error());
  if (auto st = bbdown_logout(*dir); !st) return core::err(st.error());
  return core::Json(nullptr);
}

core::Result<core::Json> bilibili_logout(const core::AppHandle& app) { return bilibili_logout(system_bbdown(app)); }

}  // namespace features::bilibili
