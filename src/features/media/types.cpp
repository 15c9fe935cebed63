/*
 * Ties the media form's JSON keys to the fields of MediaIntent and the operation names to their
 * enum values. One name table serves to_string, read_operation and the form's operation column, so
 * the three agree on spelling. read_media_intent hands its value to the form that media_form
 * builds, which does the reading.
 */
#include "features/media/types.hpp"

#include "base/json_read.hpp"
#include "base/names.hpp"


namespace features::media::types {

namespace {

// A new Operation needs an entry here and a larger count in the template argument; without the
// entry it has no text to be written as or read from.
constexpr base::Names<Operation, 8> kOperations{"enum Operation", {{
    {Operation::Remux, "remux"}, {Operation::Transcode, "transcode"}, {Operation::VideoExtract, "video-extract"},
    {Operation::Audio, "audio"}, {Operation::SubtitleExtract, "subtitle-extract"},
    {Operation::Thumbnail, "thumbnail"}, {Operation::Gif, "gif"}, {Operation::Frames, "frames"},
}}};

}  // namespace

std::string_view to_string(Operation op) { return kOperations.name(op); }

base::Result<Operation> read_operation(const base::Json& value) { return kOperations.read(value); }

// The form is a function-local static, built on the first call and shared by later ones, so
// callers get a reference to one object and must not treat it as their own copy.
const core::form::Form<MediaIntent>& media_form() {
  using I = MediaIntent;
  using core::form::boolean;
  using core::form::choice;
  using core::form::column;
  using core::form::f64;
  using core::form::text;
  using core::form::u32;
  // Order matters as well as the keys, because an array is read by position: index 0 is input, 1
  // is outputDirectory, 2 is operation. A column inserted in the middle shifts the later ones for
  // senders of arrays. Many numeric settings are text columns, so crf arrives as "20", not 20;
  // only speed, gifFps and gifWidth are read as numbers. A text column does not check that its
  // content makes sense as a codec, size or time.
  static const core::form::Form<I> form("media", "struct MediaIntent", {
      column("input", &I::input, text()),
      column("outputDirectory", &I::output_directory, text()),
      column("operation", &I::operation, choice(kOperations)),
      column("container", &I::container, text()),
      column("videoCodec", &I::video_codec, text()),
      column("audioCodec", &I::audio_codec, text()),
      column("mapAll", &I::map_all, boolean()),
      column("preserveMetadata", &I::preserve_metadata, boolean()),
      column("overwrite", &I::overwrite, boolean()),
      column("startTime", &I::start_time, text()),
      column("duration", &I::duration, text()),
      column("videoStreamIndex", &I::video_stream_index, text()),
      column("audioStreamIndex", &I::audio_stream_index, text()),
      column("subtitleStreamIndex", &I::subtitle_stream_index, text()),
      column("videoBitrate", &I::video_bitrate, text()),
      column("crf", &I::crf, text()),
      column("frameRate", &I::frame_rate, text()),
      column("width", &I::width, text()),
      column("height", &I::height, text()),
      column("scalingAlgorithm", &I::scaling_algorithm, text()),
      column("pixelFormat", &I::pixel_format, text()),
      column("preset", &I::preset, text()),
      column("videoProfile", &I::video_profile, text()),
      column("aspectRatio", &I::aspect_ratio, text()),
      column("crop", &I::crop, text()),
      column("rotation", &I::rotation, text()),
      column("flipHorizontal", &I::flip_horizontal, boolean()),
      column("flipVertical", &I::flip_vertical, boolean()),
      column("deinterlace", &I::deinterlace, boolean()),
      column("fastStart", &I::fast_start, boolean()),
      column("speed", &I::speed, f64()),
      column("audioBitrate", &I::audio_bitrate, text()),
      column("sampleRate", &I::sample_rate, text()),
      column("channels", &I::channels, text()),
      column("volume", &I::volume, text()),
      column("loudnessNormalization", &I::loudness_normalization, boolean()),
      column("gifFps", &I::gif_fps, u32()),
      column("gifWidth", &I::gif_width, u32()),
  });
  return form;
}

// With {"operation": "gif"} the other fields keep their defaults, among them gif_fps 12 and
// gif_width 720.
base::Result<MediaIntent> read_media_intent(const base::Json& value) { return media_form().read(value); }

}  // namespace features::media::types
