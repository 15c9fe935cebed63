#pragma once
// What every feature shares when it plans a command line: the plan itself,
// where its process runs, the shell-style quoting of the preview and the
// answers of the preview and submit commands.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/task/hub.hpp"
#include "core/task/types.hpp"

namespace core::adapter {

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

// A feature's planned command before it becomes a task.
struct AdapterPlan {
  std::vector<std::string> argv;
  std::vector<std::string> argv_redacted;
  std::string title;
  std::vector<std::string> output_paths;
  PlanWorkingDir working_dir;
  std::string_view program;  // display name: "bbdown", "yt-dlp", "aria2c", "ffmpeg"
  core::task::Pool pool = core::task::Pool::Download;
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
// single blanks; plus copies of both argument lists.
PreviewResult preview_result(const AdapterPlan& plan);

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
  core::task::Feature feature = core::task::Feature::Network;
  core::task::TaskIntent stored_intent;  // the copy to store, credentials cleared
  core::task::ProgressParser progress_parser;  // empty: none
};

// The task specification of a plan: tool and program, both argument lists,
// output paths, title, pool, the working directory resolved against the
// tool, the search path, the stored intent and the progress parser.
core::task::TaskSpec task_spec(AdapterPlan plan, TaskSpecParts parts);

// Queues one task and answers its SubmitResult ({"taskId": ...}), or the
// error text when it cannot be queued.
base::Result<base::Json> submit(const core::task::TaskHub& hub, core::task::TaskSpec spec);

}  // namespace core::adapter
