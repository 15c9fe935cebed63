#include "core/adapter.hpp"

namespace core::adapter {

namespace {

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

std::optional<std::filesystem::path> PlanWorkingDir::resolve(const std::filesystem::path& tool_executable) const {
  switch (kind) {
    case Kind::Inherit: return std::nullopt;
    case Kind::ToolDirectory: {
      auto parent = tool_executable.parent_path();
      if (parent.empty() || parent == tool_executable) return std::nullopt;
      return parent;
    }
    case Kind::Path: return std::filesystem::path(path);
  }
  return std::nullopt;
}

std::string quote(std::string_view arg) {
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
  r.display.assign(plan.program);
  for (const auto& a : plan.argv_redacted) {
    r.display += ' ';
    r.display += quote(a);
  }
  r.argv_redacted = plan.argv_redacted;
  r.argv = plan.argv;
  return r;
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
  spec.working_dir = plan.working_dir.resolve(parts.tool);
  spec.program = std::move(parts.tool);
  spec.args = std::move(plan.argv);
  spec.argv_redacted = std::move(plan.argv_redacted);
  spec.output_paths = std::move(plan.output_paths);
  spec.path_env = std::move(parts.path_env);
  spec.intent = std::move(parts.stored_intent);
  spec.progress_parser = std::move(parts.progress_parser);
  spec.pool = plan.pool;
  spec.feature = parts.feature;
  return spec;
}

base::Result<base::Json> submit(const core::task::TaskHub& hub, core::task::TaskSpec spec) {
  SubmitResult result{hub.submit(std::move(spec))};
  base::Json out = result;
  return out;
}

}  // namespace core::adapter
