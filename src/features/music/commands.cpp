/*
 * Carries out the music page's requests and binds them to their command names. A search checks its
 * request, writes it to a session directory, starts the adapter script itself and hands the child
 * to a watcher, with the registry recording which sessions are still running. A later download
 * finds that session by its id, copies the pickled results and takes the output folder from the
 * saved request. Downloads and playlists both end in submit_task, which queues an adapter run in
 * the task hub. Release and download are refused while the session's search is active.
 */
#include "features/music/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

#include "base/fd_io.hpp"
#include "base/text.hpp"
#include "core/adapter.hpp"
#include "core/atomic_file.hpp"
#include "core/command_table.hpp"
#include "core/deps/python.hpp"
#include "core/shared_state.hpp"
#include "base/json_read.hpp"
#include "core/language.hpp"
#include "core/process/decode.hpp"
#include "core/process/spawn.hpp"
#include "core/query.hpp"
#include "core/runtime.hpp"
#include "core/redaction.hpp"
#include "core/settings.hpp"
#include "features/music/cli.hpp"
#include "features/music/runtime.hpp"
#include "features/music/search_job.hpp"
#include "features/music/feature.hpp"

// g++ 12 reports Asio's coroutine frames, which pair their own operator new
// and delete, as mismatched once the frame allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace features::music::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::Json;

namespace {

// Compared after normalize_sources, so blank entries do not count towards the limit but repeated
// ones do.
constexpr std::size_t kMaxSources = 60;
// Inclusive: 1000 selected tracks are accepted, 1001 are refused.
constexpr std::size_t kMaxIndices = 1000;


// Returns a copy rather than a view, so a field can be assigned its own trimmed text.
std::string trimmed(std::string_view text) { return std::string(base::trim_unicode_space(text)); }

// Writes a file owner-only; the error is the system's text.
base::Status write_private_file(const fs::path& path, std::string_view data) {
  // Mode 0600 lets only the owner read and write; these files hold the request, which may include
  // cookie and proxy settings.
  return core::atomic_file::replace_status(path, data, 0600);
}

// The first option value that is not a JSON object, as its translated label.
std::optional<std::string> non_object_label(const MusicdlClients& clients) {
  // The order decides which option is reported when several are wrong. The result is the finished
  // message with the label filled in, so callers return it as their error unchanged.
  const std::pair<const Json*, const char*> checks[] = {
      {&clients.init_music_clients_cfg, "backend.music.labelClientConfig"},
      {&clients.requests_overrides, "backend.music.labelRequests"},
      {&clients.clients_threadings, "backend.music.labelThreading"},
      {&clients.search_rules, "backend.music.labelSearchRules"},
  };
  for (const auto& [value, key] : checks) {
    if (!value->is_object()) {
      std::string label = core::translate_message(key);
      return core::translate_message("backend.music.mustBeJsonObject", {{"label", label}});
    }
  }
  return std::nullopt;
}

std::optional<std::string> proxy_setting(const core::AppHandle& app) {
  return core::process::effective_proxy(core::settings::load_app_settings(app).proxy);
}

// Accepts decimal digits with at most one leading plus sign: "+5" gives 5, while "", "+", "++5",
// "-1" and "5a" give no value.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes; for a 6 the bound
    // drops to 1844674407370955160 and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Musicdl's interpreter and the adapter script, or the first error text.
struct AdapterLaunch {
  fs::path python;
  fs::path adapter;
};

// Resolves in order of dependence: the interpreter is derived from the musicdl that was found, so
// without musicdl nothing else is tried. The caller passes the message key for that case, since a
// search and a download word it differently.
base::Result<AdapterLaunch> adapter_launch(const core::AppHandle& app, const core::adapter::ToolLookup& tools,
                                           std::string_view not_installed_key) {
  auto musicdl = tools.resolve(core::deps::ToolName::Musicdl);
  if (!musicdl) return base::err(core::translate_message(not_installed_key));
  auto python = core::deps::musicdl_python(*musicdl);
  if (!python) return base::err(python.error());
  auto adapter = runtime::adapter_path(app);
  if (!adapter) return base::err(adapter.error());
  return AdapterLaunch{std::move(*python), std::move(*adapter)};
}

core::task::TaskIntent stored_intent(Json data) { return core::task::TaskIntent::make_form(std::move(data)); }

// The texts of a request that reach the adapter script, the task's command
// line or the file system: a NUL in any of them, or a line break in a link,
// is refused as every feature refuses it in a command line.
base::Status check_request_texts(std::vector<std::string> texts, const std::vector<std::string>& sources,
                                 const std::optional<std::string>& output, const std::optional<std::string>& cookies) {
  // texts is the function's own copy, so the sources and the optional paths can be added to it
  // without touching the request. An absent path is left out rather than checked as an empty one.
  texts.insert(texts.end(), sources.begin(), sources.end());
  if (output) texts.push_back(*output);
  if (cookies) texts.push_back(*cookies);
  return core::adapter::check_arguments(texts);
}

// The task of a planned adapter run, queued durably: answered only once its
// record is stored.
// The first system line of a task whose blank output folder went to
// `used` because the folder saved in the settings is gone.
std::optional<std::string> fallback_folder_note(const core::AppHandle& app, const std::string& used) {
  auto in_force = core::settings::output_directory_in_force(app);
  // Three things must hold: a saved default is missing, a replacement is in force, and the
  // replacement is the folder this task uses. If the folder in force has changed since a search
  // picked its own, the comparison fails and no note is made.
  if (!in_force.missing_default || !in_force.directory || *in_force.directory != used) return std::nullopt;
  return core::translate_message("backend.task.defaultOutputMissing",
                                 {{"missing", *in_force.missing_default}, {"folder", used}});
}

// Whether the page's form left its output folder blank (no form: as left).
bool form_folder_blank(const std::optional<Json>& form) {
  // A missing form, a form that is no object, a missing field, a field that is no string and a
  // field of white space only all count as blank.
  if (!form || !form->is_object()) return true;
  auto it = form->find("outputDirectory");
  return it == form->end() || !it->is_string() || base::trim_unicode_space(it->get<std::string>()).empty();
}

// The common end of playlist and download. It takes the plan, the stored data and the task
// directory by value and moves them into the task's spec, so the caller has nothing left to use
// afterwards.
base::Result<Json> submit_task(const core::task::TaskHub& hub, const AdapterLaunch& launch,
                               core::adapter::AdapterPlan plan, const core::adapter::ToolLookup& tools, Json stored,
                               fs::path cleanup, std::optional<std::string> note = std::nullopt) {
  // Copied whole: argv holds the script path, the mode word, a file path and, for downloads, the
  // indices and an optional word. The request travels in the file, not in argv. The copy has to be
  // made before plan is moved below.
  plan.argv_redacted = plan.argv;
  // The plan is labelled "musicdl", while the tool given below is the Python interpreter and the
  // first argument is the adapter script.
  plan.program = "musicdl";
  plan.pool = core::task::Pool::Download;
  auto spec = core::adapter::task_spec(std::move(plan), {.tool = launch.python,
                                                         .path_env = tools.execution_path(),
                                                         .feature = core::task::Feature(kFeatureId),
                                                         .stored_intent = stored_intent(std::move(stored)),
                                                         .progress_parser = download_progress_parser()});
  // Names the task's own directory, which holds the playlist request or the copied results that
  // argv points to; it must therefore stay in place while the adapter runs.
  spec.cleanup = std::move(cleanup);
  if (note) spec.notes.push_back(std::move(*note));
  return core::adapter::submit(hub, std::move(spec));
}

}  // namespace

std::vector<std::string> normalize_sources(const std::vector<std::string>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) {
    // t is a view into s; emplace_back makes the string that outlives the loop.
    auto t = base::trim_unicode_space(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

Json sanitized_form_snapshot(const std::optional<Json>& form) {
  Json out = form ? *form : Json::object();
  // The keyed writes below need an object, so any other form leaves here.
  if (!out.is_object()) return out;
  for (const char* key : {"cookies", "rawInit", "rawRequests"}) out[key] = "";
  // The proxy may carry a user name and password.
  if (out.contains("proxy")) out["proxy"] = "";
  return out;
}

// The returned function keeps no state between lines. "musicdl-progress: 3/12" gives one entry of
// 25 percent; a line that does not fit gives an empty list and is no error.
core::task::ProgressParser download_progress_parser() {
  return [](std::string_view line) {
    std::vector<core::task::TaskProgress> out;
    constexpr std::string_view kPrefix = "musicdl-progress: ";
    auto text = base::trim_unicode_space(line);
    // The line was trimmed first, so a prefix with nothing behind it has lost its final space and
    // already fails here.
    if (text.size() < kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) return out;
    text.remove_prefix(kPrefix.size());
    // Splits at the first slash. In "1/2/3" the second part is "2/3", which parse_count refuses
    // because of the remaining slash.
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return out;
    auto done = parse_count(base::trim_unicode_space(text.substr(0, slash)));
    auto total = parse_count(base::trim_unicode_space(text.substr(slash + 1)));
    // A total of zero is excluded before the division, and done above total is excluded to keep
    // the percentage between 0 and 100.
    if (!done || !total || *total == 0 || *done > *total) return out;
    core::task::TaskProgress p;
    p.percent = static_cast<double>(*done) / static_cast<double>(*total) * 100.0;
    p.detail = core::translate_message("backend.music.progressCount",
                                       {{"done", std::to_string(*done)}, {"total", std::to_string(*total)}});
    out.push_back(std::move(p));
    return out;
  };
}

base::Result<Json> musicdl_preview(const MusicdlPreviewRequest& request) {
  auto text = cli::equivalent_preview(request);
  if (!text) return base::err(text.error());
  // A proxy or a playlist address may carry credentials: shown masked.
  return Json(core::redaction::mask_url_credentials(*text));
}

// The id is brought to its canonical form before the lookup, since the registry is asked with that
// form throughout. Success answers with JSON null; a search that the registry cannot cancel is
// reported as not found or finished.
base::Result<Json> musicdl_search_cancel(MusicSearchRegistry& registry, const std::string& job_id) {
  auto id = sessions::canonical_session_id(job_id);
  if (!id) return base::err(id.error());
  if (!registry.cancel(*id)) return base::err(core::translate_message("backend.music.searchNotFoundOrFinished"));
  return Json(nullptr);
}

base::Result<Json> musicdl_session_release(const core::AppHandle& app, const MusicSearchRegistry& registry,
                                           const std::string& session_id) {
  auto id = sessions::canonical_session_id(session_id);
  if (!id) return base::err(id.error());
  // Has to come before the release: a running adapter was given a results path inside this
  // session's directory.
  if (registry.is_active(*id)) return base::err(core::translate_message("backend.music.searchStillRunningStopFirst"));
  if (auto st = sessions::release_search_session(app, *id); !st) return base::err(st.error());
  return Json(nullptr);
}

// Runs through validation, folder, tools, session directory and request file before it starts the
// child, so a bad request fails without a process. The arguments are taken by value because the
// coroutine's frame must own them.
asio::awaitable<base::Result<Json>> musicdl_search(core::AppHandle app, std::shared_ptr<MusicSearchRegistry> registry,
                                                   MusicdlSearchRequest request, core::adapter::ToolLookup tools,
                                                   std::chrono::seconds time_limit) {
  request.keyword = trimmed(request.keyword);
  if (request.keyword.empty()) co_return base::err(core::translate_message("backend.music.keywordRequired"));
  // A reference into the request, so the cleaned list is also the one written to request.json.
  auto& sources = request.clients.music_sources;
  sources = normalize_sources(sources);
  if (sources.empty()) co_return base::err(core::translate_message("backend.music.sourceRequired"));
  if (sources.size() > kMaxSources)
    co_return base::err(core::translate_message("backend.music.sourceLimitExceeded"));
  // Out-of-range sizes are adjusted instead of refused: 0 becomes 1 and 500 becomes 100.
  request.search_size_per_source = std::clamp<std::uint64_t>(request.search_size_per_source, 1, 100);
  if (auto e = non_object_label(request.clients)) co_return base::err(*e);
  if (auto ok = check_request_texts({request.keyword}, sources, request.output_directory,
                                    request.cookies_file);
      !ok)
    co_return base::err(ok.error());

  std::optional<std::string> output;
  if (request.output_directory) output = trimmed(*request.output_directory);
  if (!output || output->empty()) output = core::settings::default_output_directory(app);
  // Cleared first and set again only once the folder exists, so the saved request never carries a
  // blank or untrimmed folder. With no default available the search still goes ahead without one,
  // unlike a playlist.
  request.output_directory.reset();
  if (output && !output->empty()) {
    std::error_code ec;
    fs::create_directories(*output, ec);
    if (ec) co_return base::err(core::translate_message("backend.music.downloadDirFailed", {{"error", ec.message()}}));
    request.output_directory = *output;
  }

  auto launch = adapter_launch(app, tools, "backend.music.musicdlNotInstalledHint");
  if (!launch) co_return base::err(launch.error());

  std::string session_id = sessions::new_session_id();
  auto session = sessions::PreparedSessionDir::search(app, session_id);
  if (!session) co_return base::err(session.error());

  // musicdl_download opens this file and results.pickle by the same names in the same session
  // directory, so a name changed here must be changed there too.
  fs::path request_file = session->path() / "request.json";
  if (auto st = write_private_file(request_file, base::dump_json(to_json(request))); !st)
    co_return base::err(st.error());
  fs::path results_file = session->path() / "results.pickle";

  std::vector<std::string> args = {core::task::path_text(launch->adapter), "search",
                                   core::task::path_text(request_file), core::task::path_text(results_file)};
  const auto proxy = proxy_setting(app);
  // Gathered from the request in its final state and from the very proxy value the child is
  // started with, then handed to the search job.
  std::vector<std::string> secrets = core::redaction::sensitive_values(to_json(request));
  core::redaction::add_proxy_values(secrets, proxy);
  auto child = core::process::spawn_tree(launch->python, args, std::nullopt, tools.execution_path(), proxy);
  if (!child)
    co_return base::err(core::translate_message("backend.music.searchSpawnFailed", {{"error", child.error()}}));

  // Registration needs the child's pid and so can only follow the spawn. The running state is
  // published before the watcher takes over, so that it is announced ahead of anything the watcher
  // reports.
  auto flag = registry->register_search(session_id, child->pid);
  search_job::publish_state(app, session_id, core::query::JobStatus::Running, std::nullopt,
                            core::translate_message("backend.music.searchingSources",
                                                    {{"count", std::to_string(sources.size())}}));
  // Child, flag, session directory and secrets are moved into the job; none of them may be used
  // below this call.
  search_job::watch(search_job::SearchJob{app, registry, session_id, std::move(*child), std::move(flag),
                                          std::move(*session), time_limit, std::move(secrets)});

  // Only the session id is answered, not the results. The page uses the same id to cancel, release
  // or download from this search.
  core::query::RunResult answer{session_id};
  Json out = answer;
  co_return out;
}

// Checks everything and prepares the folder before it creates the task directory, so a refused
// request leaves no directory behind. Unlike a search it needs no session: the adapter gets the
// whole request in one file.
asio::awaitable<base::Result<Json>> musicdl_playlist(core::AppHandle app, core::task::TaskHub hub,
                                                     MusicdlPlaylistRequest request, std::optional<Json> form,
                                                     core::adapter::ToolLookup tools) {
  request.playlist_url = trimmed(request.playlist_url);
  auto& sources = request.clients.music_sources;
  sources = normalize_sources(sources);
  if (request.playlist_url.empty()) co_return base::err(core::translate_message("backend.music.playlistUrlRequired"));
  // An empty list and one that is too long share a message that states the permitted range.
  if (sources.empty() || sources.size() > kMaxSources)
    co_return base::err(core::translate_message("backend.music.playlistSourceRange"));
  if (auto e = non_object_label(request.clients)) co_return base::err(*e);
  if (auto ok = check_request_texts({request.playlist_url}, sources, request.output_directory,
                                    request.cookies_file);
      !ok)
    co_return base::err(ok.error());

  std::optional<std::string> output;
  std::optional<std::string> folder_note;
  if (request.output_directory) output = trimmed(*request.output_directory);
  if (!output || output->empty()) {
    output = core::settings::default_output_directory(app);
    // The note is considered only when the request's own folder was blank; a folder the user typed
    // never gets one.
    if (output) folder_note = fallback_folder_note(app, *output);
  }
  // A playlist cannot go on without a folder, since it serves as both output path and working
  // directory of the task.
  if (!output || output->empty()) co_return base::err(core::translate_message("backend.music.exportDirUnresolved"));
  {
    std::error_code ec;
    fs::create_directories(*output, ec);
    if (ec) co_return base::err(core::translate_message("backend.music.exportDirFailed", {{"error", ec.message()}}));
  }
  // Written back before the request is saved, so the adapter reads the resolved folder and not the
  // blank or untrimmed one.
  request.output_directory = *output;

  auto launch = adapter_launch(app, tools, "backend.music.musicdlNotInstalledRedetect");
  if (!launch) co_return base::err(launch.error());
  auto task_dir = sessions::PreparedSessionDir::task(app);
  if (!task_dir) co_return base::err(task_dir.error());
  fs::path request_file = task_dir->path() / "playlist-request.json";
  if (auto st = write_private_file(request_file, base::dump_json(to_json(request))); !st)
    co_return base::err(st.error());

  core::adapter::AdapterPlan plan;
  plan.title = core::translate_message("backend.music.playlistTaskTitle", {{"url", request.playlist_url}});
  plan.argv = {core::task::path_text(launch->adapter), "playlist", core::task::path_text(request_file)};
  plan.output_paths = {*output};
  plan.working_dir = core::adapter::PlanWorkingDir::at(*output);
  Json data = Json::object();
  data["musicdl"] = "playlist";
  data["playlistUrl"] = request.playlist_url;
  data["form"] = sanitized_form_snapshot(form);
  // The key is "denoise" although the value is the downsample flag; the download command stores it
  // under the same key.
  data["denoise"] = request.downsample;
  co_return submit_task(hub, *launch, std::move(plan), tools, std::move(data), task_dir->into_path(),
                        std::move(folder_note));
}

// Works from a finished search: the id leads to the session directory, which supplies the pickled
// results and the output folder. The selection is passed on as indices into those results.
asio::awaitable<base::Result<Json>> musicdl_download(core::AppHandle app, core::task::TaskHub hub,
                                                     std::shared_ptr<MusicSearchRegistry> registry,
                                                     std::string session_id, std::vector<std::uint64_t> indices,
                                                     bool downsample, std::optional<Json> form,
                                                     core::adapter::ToolLookup tools) {
  auto id = sessions::canonical_session_id(session_id);
  if (!id) co_return base::err(id.error());
  // Checked before the results are opened, because an adapter that is still running may not have
  // written them completely.
  if (registry->is_active(*id)) co_return base::err(core::translate_message("backend.music.searchStillRunningWait"));
  if (indices.empty()) co_return base::err(core::translate_message("backend.music.selectionRequired"));
  if (indices.size() > kMaxIndices) co_return base::err(core::translate_message("backend.music.selectionLimitExceeded"));

  auto launch = adapter_launch(app, tools, "backend.music.musicdlNotInstalledRedetect");
  if (!launch) co_return base::err(launch.error());
  auto session = sessions::search_session_path(app, *id);
  if (!session) co_return base::err(session.error());
  fs::path pickle = *session / "results.pickle";
  {
    std::error_code ec;
    // The overload with an error code does not throw; a missing or unreadable path gives false and
    // is reported as an expired result.
    if (!fs::is_regular_file(pickle, ec))
      co_return base::err(core::translate_message("backend.music.searchResultExpired"));
  }
  Json index_list = Json::array();
  // Order and repetitions are kept. The list is used twice: as JSON text in argv, where 0 and 2
  // become [0,2], and as an array in the stored data.
  for (auto i : indices) index_list.push_back(i);
  std::string indices_text = base::dump_json(index_list);

  std::optional<std::string> output;
  {
    // The folder comes from the search's saved request, not from the form sent now. If the file
    // cannot be read or parsed, or has no such text, output stays unset and the download continues
    // without a folder.
    auto text = base::read_file(*session / "request.json");
    Json saved;
    if (text) {
      if (base::parse_json(*text, saved) && saved.is_object()) {
        auto it = saved.find("outputDirectory");
        if (it != saved.end() && it->is_string()) output = it->get<std::string>();
      }
    }
  }

  auto task_dir = sessions::PreparedSessionDir::task(app);
  if (!task_dir) co_return base::err(task_dir.error());
  fs::path copy = task_dir->path() / "results.pickle";
  {
    std::error_code ec;
    // The task gets its own copy because the session may be released while the download is queued
    // or running; release looks only at active searches.
    fs::copy_file(pickle, copy, fs::copy_options::overwrite_existing, ec);
    if (ec)
      co_return base::err(core::translate_message("backend.music.downloadSessionFailed", {{"error", ec.message()}}));
    // Replaces whatever mode the copy has with owner read and write, the same as 0600.
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec) co_return base::err(ec.message());
  }

  core::adapter::AdapterPlan plan;
  plan.title = core::translate_message("backend.music.downloadTaskTitle", {{"count", std::to_string(indices.size())}});
  plan.argv = {core::task::path_text(launch->adapter), "download", core::task::path_text(copy), indices_text};
  // The flag is passed by presence: the word is added as the last argument when set, and nothing
  // is added when not.
  if (downsample) plan.argv.emplace_back("downsample");
  // Without a folder both fields keep the plan's defaults.
  if (output) {
    plan.output_paths = {*output};
    plan.working_dir = core::adapter::PlanWorkingDir::at(*output);
  }
  Json data = Json::object();
  data["musicdl"] = "download";
  data["sessionId"] = *id;
  data["indices"] = index_list;
  data["form"] = sanitized_form_snapshot(form);
  data["denoise"] = downsample;
  // The search chose the folder; a blank field that went to the fallback
  // because the saved default is gone says so, as the other downloads do.
  std::optional<std::string> folder_note;
  if (output && form_folder_blank(form)) folder_note = fallback_folder_note(app, *output);
  co_return submit_task(hub, *launch, std::move(plan), tools, std::move(data), task_dir->into_path(),
                        std::move(folder_note));
}

}  // namespace features::music::commands

namespace features::music::commands {

// Binds each command name to its function and to readers for its named arguments. The keys stand
// in the order of the lambda's parameters after the context, so the two lists must be changed
// together.
void register_commands(core::CommandTable& table) {
  using core::CommandContext;
  using core::Key;
  using core::OptKey;
  // Fetches the registry from the shared state at each call, so that search, cancel, release and
  // download all consult the same one.
  auto registry_of = [](const CommandContext& c) { return c.state->slot<MusicSearchRegistry>(); };
  // A reader that accepts any JSON; the unary plus at its uses turns the lambda into a plain
  // function pointer.
  auto any_json = [](const Json& v) -> base::Result<Json> { return v; };
  table.sync(
      "musicdl_preview", [](const CommandContext&, MusicdlPreviewRequest r) { return musicdl_preview(r); },
      Key<MusicdlPreviewRequest>{"request", read_preview_request});
  // The context is taken by value to keep it alive in the coroutine's frame. No time limit is
  // passed, so kSearchTimeLimit applies.
  table.async(
      "musicdl_search",
      [registry_of](CommandContext c, MusicdlSearchRequest r) -> asio::awaitable<core::Answer> {
        co_return co_await musicdl_search(c.app, registry_of(c), std::move(r), core::adapter::system_tools(c.app));
      },
      Key<MusicdlSearchRequest>{"request", read_search_request});
  // The "jobId" is the session id that musicdl_search answered with, as the search was registered
  // under it.
  table.sync(
      "musicdl_search_cancel",
      [registry_of](const CommandContext& c, std::string id) { return musicdl_search_cancel(*registry_of(c), id); },
      Key<std::string>{"jobId", base::read_text});
  table.sync(
      "musicdl_session_release",
      [registry_of](const CommandContext& c, std::string id) {
        return musicdl_session_release(c.app, *registry_of(c), id);
      },
      Key<std::string>{"sessionId", base::read_text});
  // The form is optional; without one the stored snapshot starts from an empty object and the
  // folder counts as left blank.
  table.async(
      "musicdl_download",
      [registry_of](CommandContext c, std::string id, std::vector<std::uint64_t> indices, bool downsample,
                    std::optional<Json> form) -> asio::awaitable<core::Answer> {
        co_return co_await musicdl_download(c.app, c.state->hub, registry_of(c), std::move(id), std::move(indices),
                                            downsample, std::move(form), core::adapter::system_tools(c.app));
      },
      Key<std::string>{"sessionId", base::read_text},
      Key<std::vector<std::uint64_t>>{"indices", base::read_unsigned_list},
      Key<bool>{"downsample", base::read_bool}, OptKey<Json>{"form", +any_json});
  table.async(
      "musicdl_playlist",
      [](CommandContext c, MusicdlPlaylistRequest r, std::optional<Json> form) -> asio::awaitable<core::Answer> {
        co_return co_await musicdl_playlist(c.app, c.state->hub, std::move(r), std::move(form),
                                            core::adapter::system_tools(c.app));
      },
      Key<MusicdlPlaylistRequest>{"request", read_playlist_request}, OptKey<Json>{"form", +any_json});
}

}  // namespace features::music::commands
