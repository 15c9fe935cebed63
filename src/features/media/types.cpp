#include "features/media/types.hpp"

#include "base/json_read.hpp"

#include <array>
#include <cmath>
#include <fmt/format.h>
#include <functional>
#include <limits>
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

using base::invalid_type;
using base::read_bool;
using base::read_text;

base::Result<double> read_f64(const base::Json& v) {
  if (!v.is_number()) return invalid_type(v, "f64");
  return v.get<double>();
}

base::Result<std::uint32_t> read_u32(const base::Json& v) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > kMax) return base::err(fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > kMax)
      return base::err(fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<std::uint32_t>(n);
  }
  return invalid_type(v, "u32");
}

using FieldReader = std::function<base::Status(MediaIntent&, const base::Json&)>;

template <typename T, typename Read>
FieldReader field(T MediaIntent::*member, Read read) {
  return [member, read](MediaIntent& out, const base::Json& v) -> base::Status {
    auto r = read(v);
    if (!r) return base::err(r.error());
    out.*member = std::move(r).value();
    return {};
  };
}

struct Field {
  std::string_view key;
  FieldReader read;
};

constexpr std::size_t kFieldCount = 38;

// The form's fields in their declared order (also the order of the array form).
const std::array<Field, kFieldCount>& fields() {
  static const std::array<Field, kFieldCount> table{{
      {"input", field(&MediaIntent::input, read_text)},
      {"outputDirectory", field(&MediaIntent::output_directory, read_text)},
      {"operation", field(&MediaIntent::operation, read_operation)},
      {"container", field(&MediaIntent::container, read_text)},
      {"videoCodec", field(&MediaIntent::video_codec, read_text)},
      {"audioCodec", field(&MediaIntent::audio_codec, read_text)},
      {"mapAll", field(&MediaIntent::map_all, read_bool)},
      {"preserveMetadata", field(&MediaIntent::preserve_metadata, read_bool)},
      {"overwrite", field(&MediaIntent::overwrite, read_bool)},
      {"startTime", field(&MediaIntent::start_time, read_text)},
      {"duration", field(&MediaIntent::duration, read_text)},
      {"videoStreamIndex", field(&MediaIntent::video_stream_index, read_text)},
      {"audioStreamIndex", field(&MediaIntent::audio_stream_index, read_text)},
      {"subtitleStreamIndex", field(&MediaIntent::subtitle_stream_index, read_text)},
      {"videoBitrate", field(&MediaIntent::video_bitrate, read_text)},
      {"crf", field(&MediaIntent::crf, read_text)},
      {"frameRate", field(&MediaIntent::frame_rate, read_text)},
      {"width", field(&MediaIntent::width, read_text)},
      {"height", field(&MediaIntent::height, read_text)},
      {"scalingAlgorithm", field(&MediaIntent::scaling_algorithm, read_text)},
      {"pixelFormat", field(&MediaIntent::pixel_format, read_text)},
      {"preset", field(&MediaIntent::preset, read_text)},
      {"videoProfile", field(&MediaIntent::video_profile, read_text)},
      {"aspectRatio", field(&MediaIntent::aspect_ratio, read_text)},
      {"crop", field(&MediaIntent::crop, read_text)},
      {"rotation", field(&MediaIntent::rotation, read_text)},
      {"flipHorizontal", field(&MediaIntent::flip_horizontal, read_bool)},
      {"flipVertical", field(&MediaIntent::flip_vertical, read_bool)},
      {"deinterlace", field(&MediaIntent::deinterlace, read_bool)},
      {"fastStart", field(&MediaIntent::fast_start, read_bool)},
      {"speed", field(&MediaIntent::speed, read_f64)},
      {"audioBitrate", field(&MediaIntent::audio_bitrate, read_text)},
      {"sampleRate", field(&MediaIntent::sample_rate, read_text)},
      {"channels", field(&MediaIntent::channels, read_text)},
      {"volume", field(&MediaIntent::volume, read_text)},
      {"loudnessNormalization", field(&MediaIntent::loudness_normalization, read_bool)},
      {"gifFps", field(&MediaIntent::gif_fps, read_u32)},
      {"gifWidth", field(&MediaIntent::gif_width, read_u32)},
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
  MediaIntent out;
  const auto& table = fields();
  if (value.is_object()) {
    for (const auto& f : table) {
      auto it = value.find(std::string(f.key));
      if (it == value.end()) continue;
      if (auto st = f.read(out, *it); !st) return base::err(fmt::format("{} at field `{}`", st.error(), f.key));
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() > table.size())
      return base::err(
          fmt::format("invalid length {}, expected struct MediaIntent with 38 elements", value.size()));
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto st = table[i].read(out, value[i]); !st)
        return base::err(fmt::format("{} at element {} (`{}`)", st.error(), i + 1, table[i].key));
    }
    return out;
  }
  return invalid_type(value, "struct MediaIntent");
}

}  // namespace features::media::types
