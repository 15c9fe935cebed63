#include "core/deps/tool_name.hpp"

#include "base/json_read.hpp"

#include <fmt/format.h>

namespace core::deps {

namespace {

constexpr std::array<std::string_view, 9> kTexts = {"bbdown",  "yt-dlp",    "aria2", "musicdl", "ffmpeg",
                                                    "ffprobe", "mediainfo", "deno",  "python"};

}  // namespace

std::string_view tool_name_text(ToolName tool) {
  auto i = static_cast<std::size_t>(tool);
  return i < kTexts.size() ? kTexts[i] : std::string_view{};
}

std::optional<ToolName> parse_tool_name(std::string_view text) {
  for (std::size_t i = 0; i < kTexts.size(); ++i)
    if (kTexts[i] == text) return kAllTools[i];
  return std::nullopt;
}

base::Result<ToolName> read_tool_name(const base::Json& value) {
  auto index = base::read_enum(value, "string or map", kTexts);
  if (!index) return base::err(index.error());
  return kAllTools[*index];
}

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
