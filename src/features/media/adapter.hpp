#pragma once
// FFmpeg command planning for media tasks: the argument list of one media
// form, the plan of a form or a hand-edited list (output name, title), and
// the editing-compatible conversion plan of one probed file. Pure functions
// of their inputs and the current message language; nothing here reads the
// disk or starts a process. The media feature masks nothing: the redacted
// arguments of every plan are a copy of the arguments.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/adapter.hpp"
#include "base/result.hpp"
#include "core/task/types.hpp"
#include "features/media/types.hpp"

namespace features::media::adapter {

// The encoder that stands in for "copy" when a filter forces re-encoding
// and no fallback was found.
inline constexpr std::string_view kDefaultH264Encoder = "h264_videotoolbox";

// A path as FFmpeg and the query tools must take it: always a file, never
// a protocol ("concat:a.mp4|b.mp4") nor an option ("-out/a.mov"). Absolute
// paths and those beginning with "./" or "../" stay as they are; other
// relative ones get "./" before them.
std::string file_argument(std::string_view path);

// Whether a file name holds a frame-number pattern ("%d", "%06d") that
// FFmpeg fills in rather than writing the name as it stands.
bool has_frame_pattern(std::string_view path);

// An output FFmpeg writes under its own name: with "-n" (no overwrite) it
// leaves a file already there alone, saying so in the line given here.
core::task::RemovableOutput removable_output(const std::string& output, bool overwrite);

using core::adapter::PlanError;
using core::adapter::PlanResult;

// The FFmpeg arguments (after the program name) of one form, input and
// output. `fallback_encoder` replaces "copy" when a filter needs the video
// re-encoded (kDefaultH264Encoder when absent). Never fails.
std::vector<std::string> build_argv(const types::MediaIntent& intent, std::string_view input,
                                    std::string_view output, const std::optional<std::string>& fallback_encoder);

// The plan of a media intent: for a form, one FFmpeg run for its `input`
// ("/" alone separates path components; the input and output reach FFmpeg
// through file_argument), its output removable should the run not succeed
// (not a frame sequence); for a manual intent, its argument list unchanged.
// `real_input`: the real name of the form's input, used only when it is not
// UTF-8 (the form's `input` then holds only its text): FFmpeg gets the real
// bytes of the input and of the output named after it, while what is shown,
// the title and the output paths carry their text.
PlanResult<core::adapter::AdapterPlan> plan(const core::task::TaskIntent& intent,
                                            const std::optional<std::string>& fallback_encoder,
                                            const std::optional<std::filesystem::path>& real_input = std::nullopt);

// The codec names of one file's streams, as the stream probe reads them.
struct PrProbe {
  std::vector<std::string> video;      // first video stream that is not an attached picture
  std::vector<std::string> audio;      // every audio stream, in order
  std::vector<std::string> subtitles;  // every subtitle stream, in order
  bool operator==(const PrProbe&) const = default;
};

struct PrPlan {
  core::adapter::AdapterPlan plan;
  std::filesystem::path output;
};

// The editing-compatible conversion of one file: copy what editing software
// takes, encode the rest. `output_directory` exactly as the page sent it
// (blank or absent: beside the input). FFmpeg gets the paths' own bytes
// (through file_argument); the shown arguments, title and output paths
// carry their text. The error is a translated message.
base::Result<PrPlan> pr_plan(const std::filesystem::path& input, const PrProbe& probe,
                             const std::optional<std::string>& output_directory);

}  // namespace features::media::adapter
