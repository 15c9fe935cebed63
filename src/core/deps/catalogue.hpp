#pragma once
// The fixed facts of each external tool: its executable's file name, its
// label, its managed package directory, whether it is required, its
// Homebrew formula and how its version is probed and read.

#include <array>
#include <optional>
#include <string_view>

#include "core/deps/tool_name.hpp"

namespace core::deps {

// The file looked up in the search path: "BBDown", "yt-dlp", "aria2c",
// "musicdl", "ffmpeg", "ffprobe", "mediainfo", "deno", "python3".
std::string_view executable_name(ToolName tool);

// The display name ("BBDown", "yt-dlp", "Aria2", "musicdl", "FFmpeg",
// "ffprobe", "MediaInfo CLI", "Deno", "Python 3").
std::string_view label(ToolName tool);

// The directory under "dependencies"; ffprobe shares "ffmpeg"; nothing for
// musicdl and python.
std::optional<std::string_view> package_directory(ToolName tool);

// bbdown, yt-dlp, ffmpeg, mediainfo and deno.
bool is_required(ToolName tool);

// The formula of "brew install <formula>", or nothing.
std::optional<std::string_view> homebrew_formula(ToolName tool);

// "--help" for bbdown, "--version" for the others.
std::string_view version_argument(ToolName tool);

// The tools whose directories lead the child-process search path, in order.
inline constexpr std::array<ToolName, 7> kPathTools = {ToolName::Bbdown, ToolName::YtDlp,  ToolName::Aria2,
                                                      ToolName::Ffmpeg, ToolName::Ffprobe, ToolName::Mediainfo,
                                                      ToolName::Deno};

}  // namespace core::deps
