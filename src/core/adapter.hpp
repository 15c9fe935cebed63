#pragma once
// What every feature shares when it plans a command line: how it finds its
// tools, where a blank output folder goes, the plan itself, where its
// process runs, the shell-style quoting of the preview and the answers of
// the preview and submit commands.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/result.hpp"
#include "core/app.hpp"
#include "core/deps/tool_name.hpp"
#include "core/task/hub.hpp"
#include "core/task/types.hpp"

namespace core::adapter {

// Where a blank output folder sends a task: the folder, and the system line
// its task's log starts with when the folder is not the one the settings
// name (the saved default is gone).
struct OutputFolderChoice {
  std::string path;
  std::optional<std::string> note;
  bool operator==(const OutputFolderChoice&) const = default;
};
// Asked only when needed, as it may create the folder. The features take
// default_output_folder.
using OutputFolder = std::function<std::optional<OutputFolderChoice>()>;

// Fills in the output folder of a form, as its reader has read it, when the
// user left it blank (empty or white space only), so that the preview shows
// and the task writes where the page says files go: `output_directory`
// becomes folder()'s path, and the folder's note is given. No callable, no
// folder, or a folder already chosen: left as it is, no note. The stored
// intent stays the user's, so running it again follows the default in force
// then.
std::optional<std::string> fill_output_folder(std::string& output_directory, const OutputFolder& folder);

// The default folder of the settings (core::settings::output_directory_in_force),
// as an OutputFolder whose note names both folders when the saved one is gone.
OutputFolder default_output_folder(const core::AppHandle& app);

// How a feature's commands find their tools. system_tools() asks the tool
// manager afresh on every call; tests substitute a lookup without some tool.
struct ToolLookup {
  // The executable to run (core::deps::resolve_tool), or nothing.
  std::function<std::optional<std::filesystem::path>(core::deps::ToolName)> resolve;
  // The PATH of the child (core::deps::execution_path).
  std::function<std::string()> execution_path;
  // The folder a blank output folder stands for (system_tools: the
  // settings' default, read afresh); empty: none, the task keeps the
  // working directory its plan gives.
  OutputFolder output_folder;
};
ToolLookup system_tools(const core::AppHandle& app);

// Where a planned process runs.
struct PlanWorkingDir {
  enum class Kind {
    Inherit,        // the application's own working directory
    ToolDirectory,  // the directory holding the resolved tool executable
    Path,           // a given directory
  };
  Kind kind = Kind::Inherit;
  std::string path;  // Kind::Path only

  static PlanWorkingDir inherit() { return {}; }
  static PlanWorkingDir tool_directory() { return {Kind::ToolDirectory, {}}; }
  static PlanWorkingDir at(std::string dir) { return {Kind::Path, std::move(dir)}; }

  // The task's working directory for this plan: nothing for Inherit, the
  // executable's parent for ToolDirectory (nothing when it has none), the
  // given path for Path.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& tool_executable) const;

  bool operator==(const PlanWorkingDir&) const = default;
};

// Why a form or a hand-edited list could not be planned: a key of the message
// catalogue and its arguments. The text is translated when it is displayed,
// so it follows the language in force then.
struct PlanError {
  std::string key;
  std::vector<std::pair<std::string, std::string>> args;

  static PlanError of(std::string_view key) { return {std::string(key), {}}; }
  static PlanError of(std::string_view key, std::string_view name, std::string value) {
    return {std::string(key), {{std::string(name), std::move(value)}}};
  }
  // An argument the tool could not receive the way the user sees it
  // ("backend.task.controlCharacter"): see check_arguments.
  static PlanError control_character();

  // The translated message in the current language.
  std::string display() const;
  bool operator==(const PlanError&) const = default;
};

template <typename T>
using PlanResult = std::variant<T, PlanError>;

// The error of a result, or null.
template <typename T>
const PlanError* plan_error(const PlanResult<T>& r) {
  return std::get_if<PlanError>(&r);
}

// A feature's planned command before it becomes a task.
struct AdapterPlan {
  std::vector<std::string> argv;
  std::vector<std::string> argv_redacted;
  std::string title;
  std::vector<std::string> output_paths;
  // The files the tool writes under these names; see TaskSpec.
  std::vector<core::task::RemovableOutput> removable_outputs;
  PlanWorkingDir working_dir;
  std::string_view program;  // display name: "bbdown", "yt-dlp", "aria2c", "ffmpeg"
  core::task::Pool pool = core::task::Pool::Download;
  // The system lines the task's log starts with: the note of an output
  // folder filled in for a blank one (fill_output_folder).
  std::vector<std::string> notes;
};

// {"display","argvRedacted","argv"}
struct PreviewResult {
  std::string display;
  std::vector<std::string> argv_redacted;
  std::vector<std::string> argv;

  // The record as compact JSON text.
  std::string response_body() const;
  bool operator==(const PreviewResult&) const = default;
};

// {"taskId"}
struct SubmitResult {
  std::string task_id;

  std::string response_body() const;
};

void to_json(base::Json& j, const PreviewResult& r);
void to_json(base::Json& j, const SubmitResult& r);

// One argument as a POSIX shell would need it: unchanged when it is not empty
// and made only of A-Z a-z 0-9 and "_./:@%+=,-"; otherwise between
// apostrophes, each apostrophe written as '\''.
std::string quote(std::string_view arg);

// display: the program name, then each redacted argument quoted, joined by
// single blanks; plus copies of both argument lists. The credentials of every
// URL in the redacted list (and so in the display) are masked here, for
// every feature; argv stays as planned (expert mode copies it).
PreviewResult preview_result(const AdapterPlan& plan);

// What a tool could not receive the way the user sees it: a NUL in any
// argument (the child would get the argument cut there) and CR or LF in a
// link (an argument, or the value after an option's "=", that starts with
// "scheme://" or "magnet:"). The translated "backend.task.controlCharacter"
// for the first such argument.
base::Status check_arguments(const std::vector<std::string>& argv);
// The same for one link a feature reads from its form.
base::Status check_link(std::string_view link);

// Which argument list a preview answer carries as "argv": the planned one,
// for a page whose expert mode starts from it, or the redacted one, for a
// feature whose page has no expert mode and so never needs the real values.
enum class PreviewArgv { planned, redacted };

// The preview answer of a plan: check_arguments on its argv, then
// preview_result as JSON. Together with submit and submit_batch, the one
// place a plan's arguments are checked: features plan, these refuse.
base::Result<base::Json> preview(const AdapterPlan& plan, PreviewArgv argv = PreviewArgv::planned);
// The same for a plan that may have failed: the error's text, or the preview.
base::Result<base::Json> preview(const PlanResult<AdapterPlan>& planned, PreviewArgv argv = PreviewArgv::planned);

// The argument list as shown and stored: the same length as argv, with the
// value of every sensitive option masked. An argument equal to one of the
// options masks the next argument as "***"; one that starts with an option
// followed by "=" or a blank keeps that much and masks the rest
// ("--proxy=***", "--proxy ***").
std::vector<std::string> redact_argv(const std::vector<std::string>& argv,
                                     std::span<const std::string_view> sensitive_flags);

// What a task needs beyond its plan.
struct TaskSpecParts {
  std::filesystem::path tool;  // the resolved executable
  std::string path_env;        // the PATH of the child
  core::task::Feature feature;
  core::task::TaskIntent stored_intent;  // the copy to store, credentials cleared
  core::task::ProgressParser progress_parser;  // empty: none
};

// The task specification of a plan: tool and program, both argument lists,
// output paths and removable outputs, title, pool, the working directory resolved against the
// tool, the search path, the stored intent, the progress parser and the plan's notes.
core::task::TaskSpec task_spec(AdapterPlan plan, TaskSpecParts parts);

// Queues one task durably and answers its SubmitResult ({"taskId": ...})
// only once its record is committed to the task database; the error text
// when its arguments fail check_arguments, when the record cannot be stored
// ("backend.task.storeFailed") or when the hub cannot take it. On an error
// nothing runs and the TaskSpec's cleanup path is removed.
base::Result<base::Json> submit(const core::task::TaskHub& hub, core::task::TaskSpec spec);

// Several tasks as one submission (the media batch): every spec passes
// check_arguments, then all records are committed in one transaction before
// any is queued, so all are taken or none. Answers the BatchSubmitResult
// {"taskIds": [...]} in the order of specs, or the error text.
base::Result<base::Json> submit_batch(const core::task::TaskHub& hub, std::vector<core::task::TaskSpec> specs);

}  // namespace core::adapter
