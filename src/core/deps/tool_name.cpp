#include "core/deps/tool_name.hpp"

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

core::Result<ToolName> read_tool_name(const core::Json& value) {
  if (!value.is_string())
    return core::err(fmt::format("invalid type: {}, expected string or map", core::describe_json(value)));
  const auto& text = value.get_ref<const std::string&>();
  if (auto t = parse_tool_name(text)) return *t;
  std::string expected;
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    if (i) expected += ", ";
    expected += fmt::format("`{}`", kTexts[i]);
  }
  return core::err(fmt::format("unknown variant `{}`, expected one of {}", text, expected));
}

core::Result<std::vector<ToolName>> read_tool_names(const core::Json& value) {
  if (!value.is_array()) return core::err(fmt::format("invalid type: {}, expected a sequence", core::describe_json(value)));
  std::vector<ToolName> out;
  out.reserve(value.size());
  for (const auto& v : value) {
    auto t = read_tool_name(v);
    if (!t) return core::err(t.error());
    out.push_back(*t);
  }
  return out;
}

void to_json(core::Json& j, ToolName tool) { j = std::string(tool_name_text(tool)); }

void append_tool_entry(std::string& out, std::string_view key, ToolName tool) {
  out += core::dump_json(core::Json(std::string(key)));
  out += ':';
  out += '"';
  out += tool_name_text(tool);  // the texts need no escaping
  out += '"';
}

}  // namespace core::deps
