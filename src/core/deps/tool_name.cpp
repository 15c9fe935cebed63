#include "core/deps/tool_name.hpp"

#include "base/json_read.hpp"
#include "base/names.hpp"

#include <fmt/format.h>

namespace core::deps {

namespace {

// In the order of kAllTools. A command argument that is neither a text nor
// a one-key object is refused as "expected string or map".
constexpr base::Names<ToolName, 9> kToolNames{"string or map", {{
    {ToolName::Bbdown, "bbdown"}, {ToolName::YtDlp, "yt-dlp"}, {ToolName::Aria2, "aria2"},
    {ToolName::Musicdl, "musicdl"}, {ToolName::Ffmpeg, "ffmpeg"}, {ToolName::Ffprobe, "ffprobe"},
    {ToolName::Mediainfo, "mediainfo"}, {ToolName::Deno, "deno"}, {ToolName::Python, "python"},
}}};

}  // namespace

std::string_view tool_name_text(ToolName tool) { return kToolNames.name(tool); }

std::optional<ToolName> parse_tool_name(std::string_view text) { return kToolNames.find(text); }

base::Result<ToolName> read_tool_name(const base::Json& value) { return kToolNames.read(value); }

base::Result<std::vector<ToolName>> read_tool_names(const base::Json& value) {
  if (!value.is_array()) return base::invalid_type(value, "a sequence");
  std::vector<ToolName> out;
  out.reserve(value.size());
  for (const auto& v : value) {
    auto t = read_tool_name(v);
    if (!t) return base::err(t.error());
    out.push_back(*t);
  }
  return out;
}

void to_json(base::Json& j, ToolName tool) { j = std::string(tool_name_text(tool)); }

void append_tool_entry(std::string& out, std::string_view key, ToolName tool) {
  out += base::dump_json(base::Json(std::string(key)));
  out += ':';
  out += '"';
  out += tool_name_text(tool);  // the texts need no escaping
  out += '"';
}

}  // namespace core::deps
