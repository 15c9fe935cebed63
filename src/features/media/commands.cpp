/*
 * Turns the media page's requests into FFmpeg tasks: plans are made first, collected as task
 * specifications and handed to the hub in one batch at the end. A form submission expands its
 * inputs to files, makes the output folder, gets the fallback encoder and plans each file from its
 * own copy of the form; a hand-edited list skips the expansion and gives one task. The
 * editing-compatible conversion probes each file with FFprobe before planning it. The calls share
 * one piece of state, the cached fallback encoder, which is read and written with the encoder
 * semaphore held.
 */
#include "features/media/commands.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <sys/stat.h>
#include <system_error>

#include "base/json_read.hpp"
#include "core/deps/encoders.hpp"
#include "core/shared_state.hpp"
#include "core/deps/resolve.hpp"
#include "core/language.hpp"
#include "core/process/decode.hpp"
#include "features/media/adapter.hpp"
#include "features/media/inspect.hpp"
#include "features/media/query.hpp"
#include "features/media/scan.hpp"
#include "features/media/feature.hpp"
#include "features/media/types.hpp"

// g++ 12 reports Asio's coroutine frames, which pair their own operator new
// and delete, as mismatched once the frame allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace features::media::commands {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using core::translate_message;
using core::task::TaskIntent;

namespace {

// The order here is the order of preference, whatever order FFmpeg lists its encoders in: a build
// listing mpeg4 and then h264_qsv gets h264_qsv.
constexpr std::array<std::string_view, 7> kEncoderCandidates{
    "libx264", "libopenh264", "h264_videotoolbox", "h264_amf", "h264_nvenc", "h264_qsv", "mpeg4"};

// Identifies one FFmpeg binary. The modification time is part of it so that a binary replaced
// under the same path no longer matches the cached answer.
struct EncoderKey {
  fs::path path;
  timespec mtime{};
};

// Holds an encoder that was found; finding none is not cached, so the next call lists the encoders
// again.
struct EncoderCacheEntry {
  EncoderKey key;
  std::string encoder;
};

// ENCODER_FALLBACK: one permit makes the semaphore an asynchronous mutex.
query::FifoSemaphore& encoder_lock() {
  // Never deleted, so the semaphore outlives static destruction and a coroutine still holding the
  // permit at exit has something to give it back to.
  static query::FifoSemaphore* lock = new query::FifoSemaphore(1);
  return *lock;
}

// Guarded by encoder_lock().
std::optional<EncoderCacheEntry>& encoder_cache() {
  static std::optional<EncoderCacheEntry> cache;
  return cache;
}

// Empty when FFmpeg was not found or cannot be read by stat, and media_ctx then neither trusts nor
// fills the cache. stat follows symbolic links, so the time is that of the binary a link points
// to.
std::optional<EncoderKey> encoder_key(const std::optional<fs::path>& ffmpeg) {
  if (!ffmpeg) return std::nullopt;
  struct stat st{};
  if (::stat(ffmpeg->c_str(), &st) != 0) return std::nullopt;
  return EncoderKey{*ffmpeg, st.st_mtim};
}

// Nanoseconds count too: two writes within the same second still give different keys where the
// file system records them.
bool same_key(const EncoderKey& a, const EncoderKey& b) {
  return core::deps::same_path(a.path, b.path) && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// The result is a view into the argument, so the text it came from must outlive it.
std::string_view trimmed(std::string_view s) { return base::trim_unicode_space(s); }

// What a form batch needs before any plan, its operation and output folder,
// each read by the form's own reader on its own whatever else the form holds
// (each file's plan then reads the form whole). A form that is no object is
// planned, and refused, as it stands: the defaults.
types::MediaIntent batch_fields(const base::Json& form) {
  types::MediaIntent out;
  if (!form.is_object()) return out;
  for (const auto& field : types::media_form().fields()) {
    if (field.key != "operation" && field.key != "outputDirectory") continue;
    // The reader's result is dropped on purpose: a value refused here is met again when each
    // file's plan reads the whole form.
    if (auto value = form.find(std::string(field.key)); value != form.end()) (void)field.read(out, *value);
  }
  return out;
}

// The task of an FFmpeg plan, feature "media"; the intent is stored as
// given (nothing in a media form is secret).
core::task::TaskSpec ffmpeg_spec(core::adapter::AdapterPlan plan, const fs::path& ffmpeg, TaskIntent stored,
                                 std::string path_env) {
  return core::adapter::task_spec(std::move(plan), {.tool = ffmpeg,
                                                    .path_env = std::move(path_env),
                                                    .feature = core::task::Feature(kFeatureId),
                                                    .stored_intent = std::move(stored),
                                                    .progress_parser = {}});
}

}  // namespace

asio::awaitable<std::optional<std::string>> media_ctx(core::AppHandle app, core::adapter::ToolLookup tools) {
  // The key is taken before the encoders are listed. Should the binary be replaced during the
  // listing, the entry carries the old time and the next call misses instead of trusting it.
  auto key = encoder_key(tools.resolve(core::deps::ToolName::Ffmpeg));
  // Held to the end of the coroutine, across the listing below, so callers that arrive meanwhile
  // wait and then find the filled cache rather than starting their own listing.
  auto held = co_await encoder_lock().acquire();
  auto& cache = encoder_cache();
  if (cache && key && same_key(cache->key, *key)) co_return cache->encoder;

  auto listed = co_await core::deps::ffmpeg_encoders(app);
  // A failed listing counts as an empty one: no candidate matches, the cache is cleared and the
  // caller gets no encoder instead of an error.
  std::vector<std::string> names = listed ? std::move(listed).value() : std::vector<std::string>{};
  for (auto candidate : kEncoderCandidates) {
    if (std::find(names.begin(), names.end(), candidate) == names.end()) continue;
    // Without a key there is nothing to compare later, so the old entry is cleared rather than
    // left to answer for another binary.
    if (key)
      cache = EncoderCacheEntry{*key, std::string(candidate)};
    else
      cache.reset();
    co_return std::string(candidate);
  }
  cache.reset();
  co_return std::nullopt;
}

asio::awaitable<base::Result<base::Json>> media_preview(core::AppHandle app, TaskIntent intent,
                                                       core::adapter::ToolLookup tools) {
  // An absent encoder is no error here: the plan falls back to kDefaultH264Encoder, which lets the
  // preview work with no FFmpeg installed.
  auto fallback = co_await media_ctx(app, tools);
  co_return core::adapter::preview(adapter::plan(intent, fallback));
}

asio::awaitable<base::Result<base::Json>> media_submit(core::AppHandle app, core::task::TaskHub hub,
                                                      std::vector<std::string> inputs, TaskIntent intent,
                                                      core::adapter::ToolLookup tools) {
  // A hand-edited list already names its own files, so it is planned once and neither expanded nor
  // given an output folder.
  if (intent.kind == TaskIntent::Kind::Manual) {
    auto fallback = co_await media_ctx(app, tools);
    auto planned = adapter::plan(intent, fallback);
    // The error check must come before std::get below, which throws when the plan result holds an
    // error instead of a plan.
    if (auto* e = core::adapter::plan_error(planned)) co_return base::err(e->display());
    auto ffmpeg = tools.resolve(core::deps::ToolName::Ffmpeg);
    if (!ffmpeg) co_return base::err(translate_message("backend.media.commands.ffmpegMissing"));
    std::vector<core::task::TaskSpec> specs;
    specs.push_back(ffmpeg_spec(std::get<core::adapter::AdapterPlan>(std::move(planned)), *ffmpeg, intent,
                                tools.execution_path()));
    co_return core::adapter::submit_batch(hub, std::move(specs));
  }

  const base::Json& form = intent.form;
  const types::MediaIntent batch = batch_fields(form);
  // Whether subtitle files count as inputs hangs on the operation, so this has to be known before
  // the paths are expanded.
  const bool subtitles = batch.operation == types::Operation::SubtitleExtract;

  auto files = scan::expand_media_paths(inputs, subtitles);
  if (!files) co_return base::err(files.error());
  if (files->empty()) co_return base::err(translate_message("backend.media.commands.noMediaFiles"));

  // The folder is made once for the whole batch, since FFmpeg does not create missing folders for
  // its output. A blank text means that none was chosen, and nothing is made.
  if (auto target = trimmed(batch.output_directory); !target.empty()) {
    std::error_code ec;
    fs::create_directories(fs::path(std::string(target)), ec);
    if (ec) co_return base::err(ec.message());
  }

  auto fallback = co_await media_ctx(app, tools);
  auto ffmpeg = tools.resolve(core::deps::ToolName::Ffmpeg);
  if (!ffmpeg) co_return base::err(translate_message("backend.media.commands.ffmpegMissing"));
  const std::string path_env = tools.execution_path();

  std::vector<core::task::TaskSpec> specs;
  for (const auto& file : *files) {
    base::Json copy = form;
    // Each file gets its own form with `input` set to it, so every stored intent describes one
    // task. A form that is no object is left alone, as setting a key on it would fail before the
    // plan could refuse it.
    if (copy.is_object()) copy["input"] = core::task::path_text(file);
    auto stored = TaskIntent::make_form(copy);
    // A name found in a folder that is not UTF-8 is stored as its text but
    // reaches FFmpeg as it is.
    auto planned = adapter::plan(stored, fallback, file);
    // Leaving here drops the specifications gathered so far; nothing reaches the hub until the
    // loop has planned the last file.
    if (auto* e = core::adapter::plan_error(planned)) co_return base::err(e->display());
    // The intent is moved only now because the plan above was made from it.
    specs.push_back(ffmpeg_spec(std::get<core::adapter::AdapterPlan>(std::move(planned)), *ffmpeg,
                                std::move(stored), path_env));
  }
  co_return core::adapter::submit_batch(hub, std::move(specs));
}

asio::awaitable<base::Result<base::Json>> media_pr_submit(core::task::TaskHub hub, std::vector<std::string> inputs,
                                                         std::optional<std::string> output_directory,
                                                         core::adapter::ToolLookup tools) {
  auto ffmpeg = tools.resolve(core::deps::ToolName::Ffmpeg);
  if (!ffmpeg) co_return base::err(translate_message("backend.media.commands.ffmpegMissing"));
  // FFprobe is required here, unlike in media_submit: what is copied and what is encoded depends
  // on the codecs it reports.
  auto ffprobe = tools.resolve(core::deps::ToolName::Ffprobe);
  if (!ffprobe) co_return base::err(translate_message("backend.media.commands.ffprobeMissing"));

  // A NUL inside a path would end it early in the system calls, which would then look at another
  // file than the one named.
  if (auto ok = query::refuse_nul(inputs); !ok) co_return base::err(ok.error());
  std::vector<fs::path> files;
  for (const auto& input : inputs) {
    fs::path p(input);
    std::error_code ec;
    // The overload with an error code does not throw; a missing path yields a status that is
    // neither folder nor regular file and ends in the message below.
    auto status = fs::status(p, ec);
    if (fs::is_directory(status)) {
      auto found = scan::media_files_in(p);
      if (!found) co_return base::err(found.error());
      files.insert(files.end(), found->begin(), found->end());
    } else if (fs::is_regular_file(status)) {
      files.push_back(std::move(p));
    } else {
      co_return base::err(translate_message("backend.media.commands.inputMissing"));
    }
  }
  // Component by component, each component byte by byte.
  std::stable_sort(files.begin(), files.end());
  // unique removes only neighbours that are equal, hence the sort before it. A file given both by
  // itself and through its folder is converted once; equality is that of the written path, so
  // "a.mp4" and "./a.mp4" remain two entries.
  files.erase(std::unique(files.begin(), files.end()), files.end());
  if (files.empty()) co_return base::err(translate_message("backend.media.commands.noMediaFiles"));

  // Keeps a plan and the form to be stored with it together until the output folders exist.
  struct Planned {
    adapter::PrPlan plan;
    TaskIntent stored;
  };
  // Files are probed one after another, and all are planned before the first folder is made, so a
  // file that cannot be probed ends the batch with the disk untouched.
  std::vector<Planned> plans;
  for (const auto& file : files) {
    auto probe = co_await inspect::probe_streams(*ffprobe, file);
    if (!probe) co_return base::err(probe.error());
    auto planned = adapter::pr_plan(file, *probe, output_directory);
    if (!planned) co_return base::err(planned.error());
    // The stored form is put together here rather than sent by the page: a marker, the file's text
    // and the folder as given, null when absent.
    base::Json stored = base::Json::object();
    stored["prCompatible"] = true;
    stored["input"] = core::task::path_text(file);
    stored["outputDirectory"] = output_directory ? base::Json(*output_directory) : base::Json(nullptr);
    plans.push_back({std::move(planned).value(), TaskIntent::make_form(std::move(stored))});
  }

  for (const auto& p : plans) {
    auto parent = p.plan.output.parent_path();
    // An output without a folder part lies in the working directory, and there is no folder to
    // make.
    if (parent.empty()) continue;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) co_return base::err(ec.message());
  }

  const std::string path_env = tools.execution_path();
  std::vector<core::task::TaskSpec> specs;
  for (auto& p : plans)
    specs.push_back(ffmpeg_spec(std::move(p.plan.plan), *ffmpeg, std::move(p.stored), path_env));
  co_return core::adapter::submit_batch(hub, std::move(specs));
}

// Binds the page's command names to their bodies. The keys of each entry stand in the order of the
// handler's parameters after the context, so the two must be changed together.
void register_commands(core::CommandTable& table) {
  using core::CommandContext;
  using core::Key;
  using core::OptKey;
  using core::task::intent_from_json;
  table.async(
      "media_preview",
      [](CommandContext c, TaskIntent intent) -> asio::awaitable<core::Answer> {
        co_return co_await media_preview(c.app, std::move(intent), core::adapter::system_tools(c.app));
      },
      Key<TaskIntent>{"intent", intent_from_json});
  table.async(
      "media_submit",
      [](CommandContext c, std::vector<std::string> inputs, TaskIntent intent) -> asio::awaitable<core::Answer> {
        co_return co_await media_submit(c.app, c.state->hub, std::move(inputs), std::move(intent),
                                        core::adapter::system_tools(c.app));
      },
      Key<std::vector<std::string>>{"inputs", query::read_media_path_list}, Key<TaskIntent>{"intent", intent_from_json});
  table.async(
      "media_pr_submit",
      [](CommandContext c, std::vector<std::string> inputs,
         std::optional<std::string> output_directory) -> asio::awaitable<core::Answer> {
        co_return co_await media_pr_submit(c.state->hub, std::move(inputs), std::move(output_directory),
                                           core::adapter::system_tools(c.app));
      },
      Key<std::vector<std::string>>{"inputs", query::read_media_path_list},
      OptKey<std::string>{"outputDirectory", base::read_text});
  // Registered as a plain call: the scan returns its answer directly and awaits nothing.
  table.sync(
      "media_scan_inputs",
      [](const CommandContext&, std::vector<std::string> inputs, bool include_subtitles) {
        return scan::media_scan_inputs(inputs, include_subtitles);
      },
      Key<std::vector<std::string>>{"inputs", query::read_media_path_list},
      Key<bool>{"includeSubtitles", base::read_bool});
  table.async(
      "inspect_media",
      [](CommandContext c, std::string path) -> asio::awaitable<core::Answer> {
        co_return co_await inspect::inspect_media(std::move(path), core::adapter::system_tools(c.app));
      },
      Key<std::string>{"path", query::read_media_path});
}

}  // namespace features::media::commands
