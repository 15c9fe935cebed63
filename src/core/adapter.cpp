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

}  // namespace core::adapter
