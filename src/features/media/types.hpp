#pragma once
// The media form as the core reads it from a form intent's data, and the
// operation it asks FFmpeg for.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/form.hpp"

namespace features::media::types {

enum class Operation { Remux, Transcode, VideoExtract, Audio, SubtitleExtract, Thumbnail, Gif, Frames };

// "remux", "transcode", "video-extract", "audio", "subtitle-extract",
// "thumbnail", "gif", "frames".
std::string_view to_string(Operation op);

// One FFmpeg run as the media form describes it. Texts are kept exactly as
// sent; they are trimmed where the argument builder uses them.
struct MediaIntent {
  std::string input;
  std::string output_directory;
  Operation operation = Operation::Transcode;
  std::string container = "mov";
  std::string video_codec = "copy";
  std::string audio_codec = "copy";
  bool map_all = true;
  bool preserve_metadata = true;
  bool overwrite = false;
  std::string start_time;
  std::string duration;
  std::string video_stream_index = "0";
  std::string audio_stream_index = "0";
  std::string subtitle_stream_index = "0";
  std::string video_bitrate;
  std::string crf = "20";
  std::string frame_rate;
  std::string width;
  std::string height;
  std::string scaling_algorithm = "lanczos";
  std::string pixel_format;
  std::string preset = "medium";
  std::string video_profile;
  std::string aspect_ratio;
  std::string crop;
  std::string rotation = "none";
  bool flip_horizontal = false;
  bool flip_vertical = false;
  bool deinterlace = false;
  bool fast_start = true;
  double speed = 1.0;
  std::string audio_bitrate = "192k";
  std::string sample_rate;
  std::string channels;
  std::string volume;
  bool loudness_normalization = false;
  std::uint32_t gif_fps = 12;
  std::uint32_t gif_width = 720;
};

// The eight texts, case-sensitive, or a one-key object naming one of them
// with a null value. The error describes what was wrong.
base::Result<Operation> read_operation(const base::Json& value);

// The media form: one column per MediaIntent field, in declared order.
const core::form::Form<MediaIntent>& media_form();

// An object by key (unknown keys skipped, missing keys take their defaults,
// null or a wrong JSON type an error) or an array by position (at most one
// element per field). The error is a description of the fault.
base::Result<MediaIntent> read_media_intent(const base::Json& value);

}  // namespace features::media::types
