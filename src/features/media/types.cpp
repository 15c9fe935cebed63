#include "features/media/types.hpp"

#include "base/json_read.hpp"

#include <array>
#include <cmath>
#include <utility>

namespace features::media::types {

namespace {

constexpr std::array<std::pair<Operation, std::string_view>, 8> kOperations{{
    {Operation::Remux, "remux"},
    {Operation::Transcode, "transcode"},
    {Operation::VideoExtract, "video-extract"},
    {Operation::Audio, "audio"},
    {Operation::SubtitleExtract, "subtitle-extract"},
    {Operation::Thumbnail, "thumbnail"},
    {Operation::Gif, "gif"},
    {Operation::Frames, "frames"},
}};

using base::read_bool;
using base::read_f64;
using base::read_text;
using base::read_u32;

constexpr std::size_t kFieldCount = 38;

// The form's fields in their declared order (also the order of the array form).
const std::array<base::Field<MediaIntent>, kFieldCount>& fields() {
  static const std::array<base::Field<MediaIntent>, kFieldCount> table{{
      {"input", base::field(&MediaIntent::input, read_text)},
      {"outputDirectory", base::field(&MediaIntent::output_directory, read_text)},
      {"operation", base::field(&MediaIntent::operation, read_operation)},
      {"container", base::field(&MediaIntent::container, read_text)},
      {"videoCodec", base::field(&MediaIntent::video_codec, read_text)},
      {"audioCodec", base::field(&MediaIntent::audio_codec, read_text)},
      {"mapAll", base::field(&MediaIntent::map_all, read_bool)},
      {"preserveMetadata", base::field(&MediaIntent::preserve_metadata, read_bool)},
      {"overwrite", base::field(&MediaIntent::overwrite, read_bool)},
      {"startTime", base::field(&MediaIntent::start_time, read_text)},
      {"duration", base::field(&MediaIntent::duration, read_text)},
      {"videoStreamIndex", base::field(&MediaIntent::video_stream_index, read_text)},
      {"audioStreamIndex", base::field(&MediaIntent::audio_stream_index, read_text)},
      {"subtitleStreamIndex", base::field(&MediaIntent::subtitle_stream_index, read_text)},
      {"videoBitrate", base::field(&MediaIntent::video_bitrate, read_text)},
      {"crf", base::field(&MediaIntent::crf, read_text)},
      {"frameRate", base::field(&MediaIntent::frame_rate, read_text)},
      {"width", base::field(&MediaIntent::width, read_text)},
      {"height", base::field(&MediaIntent::height, read_text)},
      {"scalingAlgorithm", base::field(&MediaIntent::scaling_algorithm, read_text)},
      {"pixelFormat", base::field(&MediaIntent::pixel_format, read_text)},
      {"preset", base::field(&MediaIntent::preset, read_text)},
      {"videoProfile", base::field(&MediaIntent::video_profile, read_text)},
      {"aspectRatio", base::field(&MediaIntent::aspect_ratio, read_text)},
      {"crop", base::field(&MediaIntent::crop, read_text)},
      {"rotation", base::field(&MediaIntent::rotation, read_text)},
      {"flipHorizontal", base::field(&MediaIntent::flip_horizontal, read_bool)},
      {"flipVertical", base::field(&MediaIntent::flip_vertical, read_bool)},
      {"deinterlace", base::field(&MediaIntent::deinterlace, read_bool)},
      {"fastStart", base::field(&MediaIntent::fast_start, read_bool)},
      {"speed", base::field(&MediaIntent::speed, read_f64)},
      {"audioBitrate", base::field(&MediaIntent::audio_bitrate, read_text)},
      {"sampleRate", base::field(&MediaIntent::sample_rate, read_text)},
      {"channels", base::field(&MediaIntent::channels, read_text)},
      {"volume", base::field(&MediaIntent::volume, read_text)},
      {"loudnessNormalization", base::field(&MediaIntent::loudness_normalization, read_bool)},
      {"gifFps", base::field(&MediaIntent::gif_fps, read_u32)},
      {"gifWidth", base::field(&MediaIntent::gif_width, read_u32)},
  }};
  return table;
}

}  // namespace

std::string_view to_string(Operation op) {
  for (const auto& [o, name] : kOperations)
    if (o == op) return name;
  return "transcode";
}

base::Result<Operation> read_operation(const base::Json& value) {
  static constexpr std::array<std::string_view, kOperations.size()> kNames = [] {
    std::array<std::string_view, kOperations.size()> names{};
    for (std::size_t i = 0; i < kOperations.size(); ++i) names[i] = kOperations[i].second;
    return names;
  }();
  auto index = base::read_enum(value, "enum Operation", kNames);
  if (!index) return base::err(index.error());
  return kOperations[*index].first;
}

base::Result<MediaIntent> read_media_intent(const base::Json& value) {
  return base::read_record(value, base::form_rules("struct MediaIntent"), fields());
}

}  // namespace features::media::types
