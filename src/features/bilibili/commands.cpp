/*
 * Connects the page's commands to the planner, the task queue and the login code, and hands their
 * outcome back as JSON or an error text. Apart from the preview, each command has a working
 * overload that is given a ToolLookup and a thin one that builds the system lookup from the
 * AppHandle and forwards to it. Whatever touches the login data first finds the executable and
 * then its directory, so sign-in, status, sign-out and downloads agree on one place. The
 * registration at the end binds the AppHandle forms to their command names.
 */
#include "features/bilibili/commands.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <system_error>

#include "core/adapter.hpp"
#include "core/deps/resolve.hpp"
#include "core/language.hpp"
#include "core/query.hpp"
#include "core/shared_state.hpp"
#include "features/bilibili/adapter.hpp"
#include "features/bilibili/feature.hpp"

// g++ 12 reports Asio's coroutine frames, which pair their own operator new
// and delete, as mismatched once the frame allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace features::bilibili {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

base::Error not_found() { return base::err(core::translate_message("backend.bilibili.commands.bbdown_not_found")); }

// The directory of the BBDown copy in use, or the error text to answer.
base::Result<fs::path> bbdown_dir(const core::adapter::ToolLookup& bbdown) {
  // The lookup is asked on each call and nothing is remembered here, so two commands can see
  // different copies if the lookup's answer changes between them.
  auto exe = bbdown.resolve(core::deps::ToolName::Bbdown);
  if (!exe) return not_found();
  return bbdown_directory(*exe);
}

}  // namespace

base::Result<base::Json> bilibili_preview(const core::task::TaskIntent& intent) {
  return core::adapter::preview(plan(intent));
}

base::Result<base::Json> bilibili_preview(const core::AppHandle& app, const core::task::TaskIntent& intent) {
  return core::adapter::preview(plan(intent, core::adapter::default_output_folder(app)));
}

base::Result<base::Json> bilibili_submit(const core::task::TaskHub& hub, const core::task::TaskIntent& intent,
                                         const core::adapter::ToolLookup& bbdown) {
  // A blank folder becomes "--work-dir" of the default folder, never BBDown's
  // own directory, which a new BBDown copy replaces. A hand-edited list is
  // left as written and still runs beside BBDown.
  auto planned = plan(intent, bbdown.output_folder);
  // This test must come before std::get, which throws when the plan holds an error instead of an
  // AdapterPlan.
  if (auto* e = core::adapter::plan_error(planned)) return base::err(e->display());
  auto& p = std::get<core::adapter::AdapterPlan>(planned);

  // A missing executable, or one without a usable directory, is refused here, before anything
  // reaches the hub. The directory itself is only checked and then dropped.
  auto exe = bbdown.resolve(core::deps::ToolName::Bbdown);
  if (!exe) return not_found();
  // BBDown runs beside its executable, where its login data lives.
  if (auto dir = bbdown_directory(*exe); !dir) return base::err(dir.error());

  core::adapter::TaskSpecParts parts;
  parts.tool = *exe;
  parts.path_env = bbdown.execution_path();
  parts.feature = core::task::Feature(kFeatureId);
  // Made from the intent as submitted, not from the plan, so a default folder filled in by plan()
  // is not written into the stored form.
  parts.stored_intent = sanitize_intent(intent);
  return core::adapter::submit(hub, core::adapter::task_spec(std::move(p), std::move(parts)));
}

base::Result<base::Json> bilibili_submit(const core::AppHandle& app, const core::task::TaskHub& hub,
                                         const core::task::TaskIntent& intent) {
  return bilibili_submit(hub, intent, core::adapter::system_tools(app));
}

// Answers as soon as the job is started; the outcome of the sign-in arrives later as a job state
// carrying the same id. The parameters are taken by value because the coroutine body runs only
// once it is awaited.
asio::awaitable<base::Result<base::Json>> bilibili_login_start(core::AppHandle app,
                                                               core::adapter::ToolLookup bbdown, LoginPacing pacing) {
  auto dir = bbdown_dir(bbdown);
  if (!dir) co_return base::err(dir.error());
  std::error_code ec;
  // A directory that already exists is no error here.
  fs::create_directories(*dir, ec);
  if (ec) co_return base::err(ec.message());
  auto data_path = *dir / "BBDown.data";
  // The error code is ignored: a missing picture is fine, and one that can't be removed doesn't
  // stop the sign-in, which shows its code through an event instead of this file.
  fs::remove(*dir / "qrcode.png", ec);

  auto job_id = boost::uuids::to_string(boost::uuids::random_generator()());
  core::query::JobState running;
  running.job_id = job_id;
  running.tool = core::deps::ToolName::Bbdown;
  running.state = core::query::JobStatus::Running;
  running.message = core::translate_message("backend.bilibili.login.running");
  base::Json payload = running;
  // The running state goes out before the job is spawned, so it can't follow the job's own final
  // state. If emitting throws, the sign-in still starts.
  try {
    app.emit("job-state", payload);
  } catch (...) {
  }
  spawn_bbdown_login_job(app, job_id, std::move(data_path), pacing);
  base::Json out = core::query::RunResult{job_id};
  co_return out;
}

asio::awaitable<base::Result<base::Json>> bilibili_login_start(core::AppHandle app) {
  // The lookup is built before app is moved from in the call below.
  auto lookup = core::adapter::system_tools(app);
  LoginPacing pacing;
  auto out = co_await bilibili_login_start(std::move(app), std::move(lookup), pacing);
  co_return out;
}

// Without a BBDown copy the answer is an error, not false; false means a copy was found but no
// login could be confirmed for it.
asio::awaitable<base::Result<base::Json>> bilibili_login_status(core::adapter::ToolLookup bbdown) {
  auto dir = bbdown_dir(bbdown);
  if (!dir) co_return base::err(dir.error());
  auto status = co_await bbdown_login_status(*dir);
  if (!status) co_return base::err(status.error());
  co_return base::Json(*status);
}

asio::awaitable<base::Result<base::Json>> bilibili_login_status(core::AppHandle app) {
  auto lookup = core::adapter::system_tools(app);
  auto out = co_await bilibili_login_status(std::move(lookup));
  co_return out;
}

base::Result<base::Json> bilibili_logout(const core::adapter::ToolLookup& bbdown) {
  auto dir = bbdown_dir(bbdown);
  if (!dir) return base::err(dir.error());
  // Signing out with no saved login also succeeds, since bbdown_logout accepts a missing file.
  if (auto st = bbdown_logout(*dir); !st) return base::err(st.error());
  return base::Json(nullptr);
}

base::Result<base::Json> bilibili_logout(const core::AppHandle& app) {
  return bilibili_logout(core::adapter::system_tools(app));
}

}  // namespace features::bilibili

namespace features::bilibili::commands {

void register_commands(core::CommandTable& table) {
  using core::CommandContext;
  using core::Key;
  table.sync(
      "bilibili_preview",
      [](const CommandContext& c, core::task::TaskIntent intent) { return bilibili_preview(c.app, intent); },
      Key<core::task::TaskIntent>{"intent", core::task::intent_from_json});
  table.sync(
      "bilibili_submit",
      [](const CommandContext& c, core::task::TaskIntent intent) { return bilibili_submit(c.app, c.state->hub, intent); },
      Key<core::task::TaskIntent>{"intent", core::task::intent_from_json});
  // The lambda captures nothing and takes the context by value, so everything it needs after a
  // suspension lives in its own coroutine frame.
  table.async("bilibili_login_start", [](CommandContext c) -> boost::asio::awaitable<core::Answer> {
    auto out = co_await bilibili_login_start(c.app);
    co_return out;
  });
  table.async("bilibili_login_status", [](CommandContext c) -> boost::asio::awaitable<core::Answer> {
    auto out = co_await bilibili_login_status(c.app);
    co_return out;
  });
  table.sync("bilibili_logout", [](const CommandContext& c) { return bilibili_logout(c.app); });
}

}  // namespace features::bilibili::commands
