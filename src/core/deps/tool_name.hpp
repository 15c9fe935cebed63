#pragma once
// The external tools the application knows, by their fixed texts.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace core::deps {

// Declaration order is the order of every list of tools.
enum class ToolName { Bbdown, YtDlp, Aria2, Musicdl, Ffmpeg, Ffprobe, Mediainfo, Deno, Python };

inline constexpr std::array<ToolName, 9> kAllTools = {
    ToolName::Bbdown, ToolName::YtDlp,     ToolName::Aria2, ToolName::Musicdl, ToolName::Ffmpeg,
    ToolName::Ffprobe, ToolName::Mediainfo, ToolName::Deno,  ToolName::Python};

// "bbdown", "yt-dlp", "aria2", "musicdl", "ffmpeg", "ffprobe", "mediainfo", "deno", "python".
std::string_view tool_name_text(ToolName tool);

// Exactly one of the nine texts (case-sensitive, no trimming), else nothing.
std::optional<ToolName> parse_tool_name(std::string_view text);

// JSON reader of the command arguments "tool" and "tools". The error text is
// the reason of an invalid-arguments answer, e.g.
// "unknown variant `ytdlp`, expected one of `bbdown`, `yt-dlp`, ...".
base::Result<ToolName> read_tool_name(const base::Json& value);
base::Result<std::vector<ToolName>> read_tool_names(const base::Json& value);

// JSON writer: the tool as a JSON string (lets `Json j = tool;` work).
void to_json(base::Json& j, ToolName tool);

// Appends `"key":"text"` to out (an object entry, no separators around it).
void append_tool_entry(std::string& out, std::string_view key, ToolName tool);

}  // namespace core::deps
