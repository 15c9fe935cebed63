/*
 * Answers fixed questions about each tool by switching on its enum value, with no state and no
 * lookup on the machine. The returned views point to string literals, so callers may keep them.
 */
#include "core/deps/catalogue.hpp"

namespace core::deps {

std::string_view executable_name(ToolName tool) {
  switch (tool) {
    case ToolName::Bbdown: return "BBDown";
    case ToolName::YtDlp: return "yt-dlp";
    case ToolName::Aria2: return "aria2c";
    case ToolName::Musicdl: return "musicdl";
    case ToolName::Ffmpeg: return "ffmpeg";
    case ToolName::Ffprobe: return "ffprobe";
    case ToolName::Mediainfo: return "mediainfo";
    case ToolName::Deno: return "deno";
    case ToolName::Python: return "python3";
  }
  // Reached only for a value outside the named tools. The switch has no default, so a compiler can
  // warn when a new tool lacks a case.
  return {};
}

std::string_view label(ToolName tool) {
  switch (tool) {
    case ToolName::Bbdown: return "BBDown";
    case ToolName::YtDlp: return "yt-dlp";
    case ToolName::Aria2: return "Aria2";
    case ToolName::Musicdl: return "musicdl";
    case ToolName::Ffmpeg: return "FFmpeg";
    case ToolName::Ffprobe: return "ffprobe";
    case ToolName::Mediainfo: return "MediaInfo CLI";
    case ToolName::Deno: return "Deno";
    case ToolName::Python: return "Python 3";
  }
  return {};
}

std::optional<std::string_view> package_directory(ToolName tool) {
  switch (tool) {
    case ToolName::Bbdown: return "bbdown";
    case ToolName::YtDlp: return "yt-dlp";
    case ToolName::Aria2: return "aria2";
    case ToolName::Ffmpeg:
    // Both programs live in one package, so installing or removing that directory affects the two
    // together.
    case ToolName::Ffprobe: return "ffmpeg";
    case ToolName::Mediainfo: return "mediainfo";
    case ToolName::Deno: return "deno";
    case ToolName::Musicdl:
    case ToolName::Python: return std::nullopt;
  }
  return std::nullopt;
}

bool is_required(ToolName tool) {
  // Bits 0, 1, 4, 6 and 7 of the declaration order.
  constexpr unsigned kRequired = 0xd3;
  // The mask follows the enum's numbering, so reordering or inserting tools means recomputing it.
  // For value 4, 0xd3 >> 4 is 0xd, whose low bit is 1: required. For value 5 it is 0x6, low bit 0:
  // optional.
  return (kRequired >> static_cast<unsigned>(tool)) & 1u;
}

std::optional<std::string_view> homebrew_formula(ToolName tool) {
  switch (tool) {
    case ToolName::YtDlp: return "yt-dlp";
    case ToolName::Aria2: return "aria2";
    case ToolName::Ffmpeg: return "ffmpeg";
    case ToolName::Mediainfo: return "media-info";
    case ToolName::Deno: return "deno";
    case ToolName::Python: return "python@3.13";
    case ToolName::Bbdown:
    case ToolName::Musicdl:
    // ffprobe has no formula of its own; Homebrew installs it with ffmpeg.
    case ToolName::Ffprobe: return std::nullopt;
  }
  return std::nullopt;
}

std::string_view version_argument(ToolName tool) { return tool == ToolName::Bbdown ? "--help" : "--version"; }

}  // namespace core::deps
