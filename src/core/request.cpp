#include "core/request.hpp"

namespace core::request {

namespace {

base::Error refused(const std::string& why) { return base::err("invalid request: " + why); }

}  // namespace

std::string_view without_bom(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

base::Result<base::Json> parse_object(std::string_view text) {
  text = without_bom(text);
  // The JSON reader would skip a second mark too, and the request would be
  // served with no id readable from its text.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return refused("not a JSON value");
  // A raw NUL is no JSON wherever it stands, but the JSON reader takes one
  // for the end of its input and would serve what came before it.
  if (text.find('\0') != std::string_view::npos) return refused("not a JSON value");
  if (base::json_too_deep(text)) return refused(base::json_depth_error());
  base::Json request;
  if (!base::parse_json(text, request)) return refused("not a JSON value");
  if (!request.is_object()) return refused("not a JSON object");
  return request;
}

base::Result<Call> read_call(const base::Json& request) {
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return refused("\"cmd\" must be a text");
  Call call{cmd->get<std::string>(), base::Json::object()};
  if (auto a = request.find("args"); a != request.end() && !a->is_null()) {
    if (!a->is_object()) return refused("\"args\" must be an object");
    call.args = *a;
  }
  return call;
}

}  // namespace core::request
