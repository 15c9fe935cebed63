/*
 * Turns a feature's plan into either a preview answer or tasks handed to the hub. Both ways run
 * the same argument check first, so a command line that is refused on submission is refused in the
 * preview as well. The preview masks and quotes for display only, while a task gets the planned
 * arguments unquoted. Tool and folder lookups are callables that read the current state whenever
 * they are called, so a change of settings shows without rebuilding them.
 */
#include "core/adapter.hpp"
#include "base/text.hpp"

#include "core/deps/resolve.hpp"
#include "core/language.hpp"
#include "core/redaction.hpp"
#include "core/settings.hpp"

namespace core::adapter {

namespace {

// Bytes of 0x80 and above fall through to false, so an argument with non-ASCII text is quoted.
bool is_safe(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_': case '.': case '/': case ':': case '@': case '%': case '+': case '=': case ',': case '-':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> fill_output_folder(std::string& output_directory, const OutputFolder& folder) {
  // The blank test comes before the call because folder() may create the folder: a form that
  // already names one must not trigger that.
  if (!folder || !base::is_blank(output_directory)) return std::nullopt;
  auto choice = folder();
  if (!choice) return std::nullopt;
  output_directory = std::move(choice->path);
  return std::move(choice->note);
}

OutputFolder default_output_folder(const core::AppHandle& app) {
  // The handle is captured by copy, so the callable shares ownership of the host and can outlive
  // the caller's handle.
  return [app]() -> std::optional<OutputFolderChoice> {
    auto in_force = settings::output_directory_in_force(app);
    if (!in_force.directory) return std::nullopt;
    OutputFolderChoice choice{*in_force.directory, std::nullopt};
    if (in_force.missing_default)
      choice.note = core::translate_message("backend.task.defaultOutputMissing",
                                            {{"missing", *in_force.missing_default}, {"folder", choice.path}});
    return choice;
  };
}

ToolLookup system_tools(const core::AppHandle& app) {
  ToolLookup tools;
  tools.resolve = [app](core::deps::ToolName tool) -> std::optional<std::filesystem::path> {
    auto found = core::deps::resolve_tool(app, tool);
    if (!found) return std::nullopt;
    return found->path;
  };
  tools.execution_path = [app] { return core::deps::execution_path(app); };
  tools.output_folder = default_output_folder(app);
  return tools;
}

std::optional<std::filesystem::path> PlanWorkingDir::resolve(const std::filesystem::path& tool_executable) const {
  switch (kind) {
    case Kind::Inherit: return std::nullopt;
    case Kind::ToolDirectory: {
      auto parent = tool_executable.parent_path();
      // A bare name such as "ffmpeg" has an empty parent and "/" is its own parent; neither names
      // a folder to run in.
      if (parent.empty() || parent == tool_executable) return std::nullopt;
      return parent;
    }
    case Kind::Path: return std::filesystem::path(path);
  }
  return std::nullopt;
}

std::string quote(std::string_view arg) {
  // An empty argument starts as unsafe so that it comes out as two apostrophes; unquoted, it would
  // vanish from the displayed line.
  bool safe = !arg.empty();
  for (unsigned char c : arg) {
    if (!is_safe(c)) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(arg);
  std::string out;
  out.reserve(arg.size() + 2);
  out += '\'';
  for (char c : arg) {
    // An apostrophe cannot be escaped inside apostrophes, so the quoting is closed, an escaped one
    // added and the quoting opened again: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

PreviewResult preview_result(const AdapterPlan& plan) {
  PreviewResult r;
  // Masking has to precede the loop below, which builds the display from the masked list; quoting
  // first could alter the URLs the masking looks for.
  r.argv_redacted = core::redaction::mask_url_credentials(plan.argv_redacted);
  r.display.assign(plan.program);
  for (const auto& a : r.argv_redacted) {
    r.display += ' ';
    r.display += quote(a);
  }
  r.argv = plan.argv;
  return r;
}

namespace {

using base::ascii_lower;

// "scheme://" (a letter, then letters, digits, "+", "-" or ".") or "magnet:".
bool starts_as_link(std::string_view t) {
  // "magnet:" is tested by itself, in any letter case, because no "//" follows its colon and the
  // scan below would reject it.
  if (t.size() >= 7) {
    std::string head;
    for (char c : t.substr(0, 7)) head += ascii_lower(c);
    if (head == "magnet:") return true;
  }
  if (t.empty() || !((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'))) return false;
  for (std::size_t i = 1; i < t.size(); ++i) {
    char c = t[i];
    // The first colon decides: "C:/x" is no link, since ":/x" differs from "://".
    if (c == ':') return t.substr(i, 3) == "://";
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return false;
}

bool is_link_argument(std::string_view arg) {
  if (starts_as_link(arg)) return true;
  if (arg.starts_with("-")) {
    // Only the first "=" splits the option. In "--a=b=magnet:x" the value tested is "b=magnet:x",
    // which is no link because "=" cannot occur in a scheme.
    auto eq = arg.find('=');
    if (eq != std::string_view::npos) return starts_as_link(arg.substr(eq + 1));
  }
  return false;
}

constexpr std::string_view kControlCharacter = "backend.task.controlCharacter";

base::Status refuse() { return base::err(core::translate_message(kControlCharacter)); }

}  // namespace

PlanError PlanError::control_character() { return of(kControlCharacter); }

std::string PlanError::display() const { return core::translate_message(key, args); }

base::Status check_link(std::string_view link) {
  // The explicit length of 3 is needed: built from the literal alone, the view would end at the
  // leading NUL and be empty, and nothing would be found.
  if (link.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return refuse();
  return {};
}

base::Status check_arguments(const std::vector<std::string>& argv) {
  for (const auto& a : argv) {
    // NUL is refused in every argument, since a C string ends there. CR and LF are refused only in
    // links, so other arguments, such as a multi-line header value, may hold them.
    if (a.find('\0') != std::string::npos) return refuse();
    if (is_link_argument(a) && a.find_first_of("\r\n") != std::string::npos) return refuse();
  }
  return {};
}

base::Result<base::Json> preview(const AdapterPlan& plan, PreviewArgv argv) {
  if (auto ok = check_arguments(plan.argv); !ok) return base::err(ok.error());
  auto result = preview_result(plan);
  // result.argv_redacted already has its URL credentials masked, so with this choice no planned
  // value reaches the answer through "argv".
  if (argv == PreviewArgv::redacted) result.argv = result.argv_redacted;
  base::Json out = std::move(result);
  return out;
}

base::Result<base::Json> preview(const PlanResult<AdapterPlan>& planned, PreviewArgv argv) {
  if (auto* e = plan_error(planned)) return base::err(e->display());
  return preview(std::get<AdapterPlan>(planned), argv);
}

void to_json(base::Json& j, const PreviewResult& r) {
  j = base::Json::object();
  j["display"] = r.display;
  j["argvRedacted"] = r.argv_redacted;
  j["argv"] = r.argv;
}

void to_json(base::Json& j, const SubmitResult& r) {
  j = base::Json::object();
  j["taskId"] = r.task_id;
}

std::string PreviewResult::response_body() const {
  std::string out;
  out.reserve(128);
  out += base::dump_json(base::Json(*this));
  return out;
}

std::string SubmitResult::response_body() const { return base::dump_json(base::Json(*this)); }

std::vector<std::string> redact_argv(const std::vector<std::string>& argv,
                                     std::span<const std::string_view> sensitive_flags) {
  std::vector<std::string> out;
  out.reserve(argv.size());
  // Carries the masking over to the next argument, which is hidden whatever it looks like, even
  // when it begins with a dash. With the flag "--key", the list "--key", "a", "--key=b" becomes
  // "--key", "***", "--key=***".
  bool mask_next = false;
  for (const auto& arg : argv) {
    if (mask_next) {
      out.emplace_back("***");
      mask_next = false;
      continue;
    }
    bool done = false;
    for (auto flag : sensitive_flags) {
      if (arg == flag) {
        out.push_back(arg);
        mask_next = true;
        done = true;
        break;
      }
    }
    if (done) continue;
    for (auto flag : sensitive_flags) {
      // The size test guards the index after it, and the character there must be a separator, so
      // "--keys=a" is not taken for "--key".
      if (arg.size() > flag.size() && arg.starts_with(flag) &&
          (arg[flag.size()] == '=' || arg[flag.size()] == ' ')) {
        out.push_back(arg.substr(0, flag.size() + 1) + "***");
        done = true;
        break;
      }
    }
    if (!done) out.push_back(arg);
  }
  return out;
}

core::task::TaskSpec task_spec(AdapterPlan plan, TaskSpecParts parts) {
  core::task::TaskSpec spec;
  spec.title = std::move(plan.title);
  spec.tool = std::string(plan.program);
  // The working directory must be resolved before the next line moves parts.tool away; otherwise
  // ToolDirectory would look for the parent of a moved-from path.
  spec.working_dir = plan.working_dir.resolve(parts.tool);
  spec.program = std::move(parts.tool);
  spec.args = std::move(plan.argv);
  spec.argv_redacted = std::move(plan.argv_redacted);
  spec.output_paths = std::move(plan.output_paths);
  spec.removable_outputs = std::move(plan.removable_outputs);
  spec.path_env = std::move(parts.path_env);
  spec.intent = std::move(parts.stored_intent);
  spec.progress_parser = std::move(parts.progress_parser);
  spec.pool = plan.pool;
  spec.feature = parts.feature;
  spec.notes = std::move(plan.notes);
  return spec;
}

base::Result<base::Json> submit(const core::task::TaskHub& hub, core::task::TaskSpec spec) {
  if (auto ok = check_arguments(spec.args); !ok) {
    // The hub has not received the spec yet, so its cleanup directory has to be removed here.
    if (spec.cleanup) core::task::remove_cleanup_dir(*spec.cleanup);
    return base::err(ok.error());
  }
  auto id = hub.submit_durable(std::move(spec));
  if (!id) return base::err(id.error());
  base::Json out = SubmitResult{std::move(id).value()};
  return out;
}

base::Result<base::Json> submit_batch(const core::task::TaskHub& hub, std::vector<core::task::TaskSpec> specs) {
  // The whole batch is checked before the hub sees any of it. One refused spec ends the batch, and
  // the cleanup directories of all specs are removed, including those that had already passed.
  for (const auto& spec : specs) {
    if (auto ok = check_arguments(spec.args); !ok) {
      for (const auto& s : specs)
        if (s.cleanup) core::task::remove_cleanup_dir(*s.cleanup);
      return base::err(ok.error());
    }
  }
  auto ids = hub.submit_all(std::move(specs));
  if (!ids) return base::err(ids.error());
  base::Json out = base::Json::object();
  out["taskIds"] = std::move(ids).value();
  return out;
}

}  // namespace core::adapter
