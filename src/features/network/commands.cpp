/*
 * Connects the page's commands to the planning functions. Each operation has two forms: one takes
 * the application handle, builds the system tool lookup and hands over to the other, which works
 * with whatever lookup it is given. Preview and submit both go through plan with the same resolved
 * tools, and probe goes through probe_argv. Submit and probe also need yt-dlp itself and look for
 * it only after planning has succeeded, so a faulty form is reported before a missing program.
 */
#include "features/network/commands.hpp"

#include "base/text.hpp"

#include "base/json_read.hpp"
#include "core/adapter.hpp"
#include "core/deps/resolve.hpp"
#include "core/language.hpp"
#include "core/settings.hpp"
#include "core/shared_state.hpp"
#include "features/network/probe.hpp"
#include "features/network/feature.hpp"

namespace features::network {

using core::adapter::plan_error;

// A tool that is not found leaves its field unset, and the argument builder then omits the
// matching option.
NetworkCtx resolve_ctx(const core::adapter::ToolLookup& tools) {
  NetworkCtx ctx;
  if (auto deno = tools.resolve(core::deps::ToolName::Deno)) ctx.deno = core::task::path_text(*deno);
  if (auto ffmpeg = tools.resolve(core::deps::ToolName::Ffmpeg)) ctx.ffmpeg = core::task::path_text(*ffmpeg);
  return ctx;
}

NetworkCtx resolve_ctx(const core::AppHandle& app) { return resolve_ctx(core::adapter::system_tools(app)); }

base::Result<base::Json> network_preview(const core::task::TaskIntent& intent, const core::adapter::ToolLookup& tools) {
  return core::adapter::preview(plan(intent, resolve_ctx(tools), tools.output_folder));
}

base::Result<base::Json> network_preview(const core::AppHandle& app, const core::task::TaskIntent& intent) {
  return network_preview(intent, core::adapter::system_tools(app));
}

base::Result<base::Json> network_submit(const core::task::TaskHub& hub, const core::task::TaskIntent& intent,
                                        const core::adapter::ToolLookup& tools) {
  // The plan is held by value and p refers into it, so the folder and note changes below edit the
  // plan that is finally submitted.
  auto planned = plan(intent, resolve_ctx(tools), tools.output_folder);
  if (auto* e = plan_error(planned)) return base::err(e->display());
  auto& p = std::get<core::adapter::AdapterPlan>(planned);
  // A hand-edited list keeps its arguments and runs in the default folder,
  // where its relative output names then land.
  if (intent.kind == core::task::TaskIntent::Kind::Manual &&
      p.working_dir.kind == core::adapter::PlanWorkingDir::Kind::Inherit && tools.output_folder) {
    // A lookup may carry no folder function, or the function may answer nothing; either way the
    // task keeps the inherited directory. Forms do not come here, as plan has already filled in
    // their folder.
    if (auto dir = tools.output_folder()) {
      p.working_dir = core::adapter::PlanWorkingDir::at(dir->path);
      if (dir->note) p.notes.push_back(std::move(*dir->note));
    }
  }

  auto ytdlp = tools.resolve(core::deps::ToolName::YtDlp);
  if (!ytdlp) return base::err(core::translate_message("backend.network.commands.ytdlp_not_found"));

  // Captures nothing, so it can be kept after this call returns. It wraps the single optional
  // result as a list of zero or one updates.
  auto parser = [](std::string_view line) {
    std::vector<core::task::TaskProgress> out;
    if (auto progress = parse_progress(line)) out.push_back(std::move(*progress));
    return out;
  };
  // Only the stored intent is redacted. The plan moved in next to it still holds the real
  // arguments.
  core::adapter::TaskSpecParts parts{
      .tool = *ytdlp,
      .path_env = tools.execution_path(),
      .feature = core::task::Feature(kFeatureId),
      .stored_intent = sanitize_intent(intent),
      .progress_parser = parser,
  };
  return core::adapter::submit(hub, core::adapter::task_spec(std::move(p), std::move(parts)));
}

base::Result<base::Json> network_submit(const core::AppHandle& app, const core::task::TaskHub& hub,
                                        const core::task::TaskIntent& intent) {
  return network_submit(hub, intent, core::adapter::system_tools(app));
}

boost::asio::awaitable<base::Result<base::Json>> network_probe(core::AppHandle app,
                                                               core::task::TaskIntent intent, ProbeKind kind,
                                                               core::adapter::ToolLookup tools) {
  // Planning errors and a missing yt-dlp end the coroutine before anything is launched.
  auto argv = probe_argv(intent, resolve_ctx(tools), kind);
  if (auto* e = plan_error(argv)) co_return base::err(e->display());

  auto ytdlp = tools.resolve(core::deps::ToolName::YtDlp);
  if (!ytdlp) co_return base::err(core::translate_message("backend.network.commands.ytdlp_not_found"));

  ProbeLaunch launch;
  launch.program = *ytdlp;
  launch.args = std::get<std::vector<std::string>>(std::move(argv));
  launch.path_env = tools.execution_path();
  // The settings are read when this is called, not when the probe is set up. It holds its own copy
  // of app, so it does not depend on this coroutine's parameter. A blank proxy setting counts as
  // none.
  launch.read_proxy = [app]() -> std::optional<std::string> {
    auto proxy = core::settings::load_app_settings(app).proxy;
    if (!proxy || base::is_blank(*proxy)) return std::nullopt;
    return base::trim(*proxy);
  };
  co_return co_await run_ytdlp_probe(probe_permits(), std::move(launch));
}

boost::asio::awaitable<base::Result<base::Json>> network_probe(core::AppHandle app,
                                                               core::task::TaskIntent intent, ProbeKind kind) {
  // The lookup is made in its own statement because app is moved in the next one. Within a single
  // call the order of arguments is not fixed, and system_tools could see a moved-from handle.
  auto tools = core::adapter::system_tools(app);
  co_return co_await network_probe(std::move(app), std::move(intent), kind, std::move(tools));
}

}  // namespace features::network

namespace features::network::commands {

// Each Key pairs a JSON argument name with its reader, in the order of the handler's parameters
// after the context.
void register_commands(core::CommandTable& table) {
  using core::CommandContext;
  using core::Key;
  table.sync(
      "network_preview",
      [](const CommandContext& c, core::task::TaskIntent intent) { return network_preview(c.app, intent); },
      Key<core::task::TaskIntent>{"intent", core::task::intent_from_json});
  table.sync(
      "network_submit",
      [](const CommandContext& c, core::task::TaskIntent intent) {
        return network_submit(c.app, c.state->hub, intent);
      },
      Key<core::task::TaskIntent>{"intent", core::task::intent_from_json});
  // The handler is itself a coroutine, so it takes the context by value. The copy lives in the
  // coroutine frame and stays valid while the probe is suspended.
  table.async(
      "network_probe",
      [](CommandContext c, core::task::TaskIntent intent, ProbeKind kind) -> boost::asio::awaitable<core::Answer> {
        co_return co_await network_probe(c.app, std::move(intent), kind);
      },
      Key<core::task::TaskIntent>{"intent", core::task::intent_from_json},
      Key<ProbeKind>{"kind", read_probe_kind});
}

}  // namespace features::network::commands
