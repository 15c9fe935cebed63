/*
 * Builds ffmpeg command lines and wraps them in an AdapterPlan. plan() reads the form, derives the
 * output path and calls build_argv(), which maps streams by operation and then adds filters and
 * codec options; a manual intent keeps its own arguments. pr_plan() needs no form and picks
 * container and codecs from the probed codec names. Both go through base_plan() and may then
 * replace argv, so that ffmpeg gets the real file names while the shown fields keep readable text.
 */
#include "features/media/adapter.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "core/language.hpp"
#include "core/process/decode.hpp"

namespace features::media::adapter {

namespace {

using types::MediaIntent;
using types::Operation;

std::string_view trimmed(std::string_view text) { return base::trim_unicode_space(text); }
// Blank text counts as not set, so a field of spaces adds no option. The value is then passed
// through trimmed(), whose view points into the form.
bool is_set(std::string_view text) { return !trimmed(text).empty(); }

void add(std::vector<std::string>& argv, std::initializer_list<std::string_view> items) {
  for (auto item : items) argv.emplace_back(item);
}

// ffmpeg reads a comma-separated list as a filter chain, so list order is the order in which the
// filters run.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// Fixed notation is locale-independent in fmt: always "." before the decimals.
std::vector<std::string> video_filters(const MediaIntent& f) {
  // The order matters: deinterlacing must come before scaling, which would blend the two fields,
  // and the crop counts source pixels because it precedes the scale.
  std::vector<std::string> vf;
  if (f.deinterlace) vf.emplace_back("yadif");
  if (is_set(f.crop)) vf.push_back(fmt::format("crop={}", trimmed(f.crop)));
  if (is_set(f.width) || is_set(f.height)) {
    // With -2 ffmpeg derives the other side from the aspect ratio and makes it even, as many
    // encoders need: width "1280" alone starts the filter with scale=1280:-2.
    auto w = is_set(f.width) ? trimmed(f.width) : std::string_view("-2");
    auto h = is_set(f.height) ? trimmed(f.height) : std::string_view("-2");
    vf.push_back(fmt::format("scale={}:{}:flags={}", w, h, f.scaling_algorithm));
  }
  if (is_set(f.frame_rate)) vf.push_back(fmt::format("fps={}", trimmed(f.frame_rate)));
  if (f.rotation == "180") {
    vf.emplace_back("hflip");
    vf.emplace_back("vflip");
  } else if (f.rotation == "90cw") {
    vf.emplace_back("transpose=clock");
  } else if (f.rotation == "90ccw") {
    vf.emplace_back("transpose=cclock");
  }
  if (f.flip_horizontal) vf.emplace_back("hflip");
  if (f.flip_vertical) vf.emplace_back("vflip");
  if (is_set(f.aspect_ratio)) vf.push_back(fmt::format("setdar={}", trimmed(f.aspect_ratio)));
  // Timestamps shrink as speed grows: speed 2.0 gives setpts=0.500000*PTS, matching atempo=2.000
  // in audio_filters(). At exactly 1.0 neither filter is added, so speed alone does not prevent a
  // stream copy.
  if (f.speed != 1.0) vf.push_back(fmt::format("setpts={:.6f}*PTS", 1.0 / f.speed));
  return vf;
}

std::vector<std::string> audio_filters(const MediaIntent& f) {
  std::vector<std::string> af;
  if (f.speed != 1.0) af.push_back(fmt::format("atempo={:.3f}", f.speed));
  if (is_set(f.volume)) af.push_back(fmt::format("volume={}", trimmed(f.volume)));
  if (f.loudness_normalization) af.emplace_back("loudnorm=I=-16:LRA=11:TP=-1.5");
  return af;
}

void add_filters(std::vector<std::string>& argv, std::string_view flag, const std::vector<std::string>& list) {
  // A flag without a value would swallow the next argument, so an empty list adds nothing at all.
  if (list.empty()) return;
  argv.emplace_back(flag);
  argv.push_back(join(list));
}

bool mov_family(std::string_view container) { return container == "mp4" || container == "mov"; }

// Remux and transcode; answers the audio codec for the tail.
std::string remux_or_transcode(std::vector<std::string>& argv, const MediaIntent& f,
                               const std::vector<std::string>& vf, const std::vector<std::string>& af,
                               bool audio_processing, const std::optional<std::string>& fallback) {
  std::string v = f.video_codec;
  // ffmpeg cannot filter a stream it copies, so "copy" gives way to an encoder once there is a
  // video filter: the caller's fallback, else kDefaultH264Encoder. The options below depend on v
  // and a, the codecs really used, not on the form's fields.
  if (f.video_codec == "copy" && !vf.empty()) v = fallback ? *fallback : std::string(kDefaultH264Encoder);
  std::string a = f.audio_codec;
  if (f.audio_codec == "copy" && audio_processing) a = "aac";

  add(argv, {"-c:v", v, "-c:a", a});
  // ffmpeg's own opus encoder is marked experimental and does not start without this.
  if (a == "opus") add(argv, {"-strict", "-2"});
  if (f.operation == Operation::Remux) {
    // MP4 and MOV carry text subtitles as mov_text, so a remux converts them there and copies them
    // for other containers.
    add(argv, {"-c:s", mov_family(f.container) ? "mov_text" : "copy", "-c:d", "copy"});
  } else if (f.map_all && mov_family(f.container)) {
    add(argv, {"-c:s", "mov_text"});
  }
  add_filters(argv, "-vf", vf);
  add_filters(argv, "-af", af);
  if (v == "prores_ks") add(argv, {"-profile:v", "2"});
  if (v.find("videotoolbox") != std::string::npos) add(argv, {"-allow_sw", "1"});
  // Encoder settings mean nothing for a copied stream. The codec lists keep an option to encoders
  // that know it: a crf set for a VideoToolbox encoder is dropped, while bitrate and pixel format
  // go to whichever encoder is in use.
  if (v != "copy") {
    if (is_set(f.video_bitrate)) add(argv, {"-b:v", trimmed(f.video_bitrate)});
    if (is_set(f.crf) && one_of(v, {"libx264", "libx265", "libsvtav1", "libvpx-vp9"}))
      add(argv, {"-crf", trimmed(f.crf)});
    if (is_set(f.preset) && one_of(v, {"libx264", "libx265", "libsvtav1"})) add(argv, {"-preset", trimmed(f.preset)});
    if (is_set(f.video_profile) && one_of(v, {"libx264", "libx265"}))
      add(argv, {"-profile:v", trimmed(f.video_profile)});
    if (is_set(f.pixel_format)) add(argv, {"-pix_fmt", trimmed(f.pixel_format)});
  }
  if (f.fast_start && one_of(f.container, {"mp4", "mov", "m4a"})) add(argv, {"-movflags", "+faststart"});
  return a;
}

std::string audio_codec_for_audio(const MediaIntent& f, bool audio_processing) {
  if (f.audio_codec == "copy" && audio_processing) return "aac";
  if (f.container == "m4a") return "aac";
  // Here a codec other than the two PCM choices is replaced: "mp3" with container "wav" gives
  // pcm_s24le.
  if (f.container == "wav" || f.container == "aiff")
    return f.audio_codec == "pcm_s16le" || f.audio_codec == "pcm_s24le" ? f.audio_codec : "pcm_s24le";
  if (f.container == "flac") return "flac";
  if (f.container == "ogg") return "opus";
  return f.audio_codec;
}

std::string_view stream_index(std::string_view index) {
  auto t = trimmed(index);
  return t.empty() ? std::string_view("0") : t;
}

}  // namespace

// ffmpeg applies options to the next file named, so the parts must be appended in this order:
// general options, input options, input, output options, output.
std::vector<std::string> build_argv(const MediaIntent& f, std::string_view input, std::string_view output,
                                    const std::optional<std::string>& fallback_encoder) {
  std::vector<std::string> argv;
  add(argv, {"-hide_banner", "-nostats", "-loglevel", "warning", f.overwrite ? "-y" : "-n"});
  // Before -i this seeks in the input, while -t after it limits the output. At normal speed, start
  // "10" with duration "5" writes seconds 10 to 15.
  if (is_set(f.start_time)) add(argv, {"-ss", trimmed(f.start_time)});
  add(argv, {"-i", input});
  if (is_set(f.duration)) add(argv, {"-t", trimmed(f.duration)});

  const Operation op = f.operation;
  switch (op) {
    case Operation::Remux:
    case Operation::Transcode:
      if (f.map_all) add(argv, {"-map", "0"});
      break;
    case Operation::Thumbnail:
    case Operation::Gif:
    case Operation::Frames:
      if (f.map_all) add(argv, {"-map", "0:v:0"});
      break;
    case Operation::VideoExtract:
      add(argv, {"-map", fmt::format("0:v:{}", stream_index(f.video_stream_index))});
      break;
    case Operation::Audio:
      add(argv, {"-map", fmt::format("0:a:{}", stream_index(f.audio_stream_index))});
      break;
    case Operation::SubtitleExtract:
      add(argv, {"-map", fmt::format("0:s:{}", stream_index(f.subtitle_stream_index))});
      break;
  }
  if (f.preserve_metadata && op != Operation::VideoExtract && op != Operation::SubtitleExtract)
    add(argv, {"-map_metadata", "0", "-map_chapters", "0"});

  const auto vf = video_filters(f);
  const auto af = audio_filters(f);
  // A new sample rate or channel count needs decoded sound just as a filter does, so it rules out
  // copying too.
  const bool audio_processing = !af.empty() || is_set(f.sample_rate) || is_set(f.channels);

  std::optional<std::string> audio_codec;  // for the tail's "-b:a"
  // Cleared by the picture operations, whose output has no sound for the closing audio options to
  // act on.
  bool tail = true;
  switch (op) {
    case Operation::Remux:
    case Operation::Transcode:
      audio_codec = remux_or_transcode(argv, f, vf, af, audio_processing, fallback_encoder);
      break;
    case Operation::VideoExtract:
      add(argv, {"-c:v", "copy", "-an", "-sn"});
      break;
    case Operation::Audio: {
      auto a = audio_codec_for_audio(f, audio_processing);
      add(argv, {"-vn", "-c:a", a});
      if (a == "opus") add(argv, {"-strict", "-2"});
      add_filters(argv, "-af", af);
      audio_codec = std::move(a);
      break;
    }
    case Operation::SubtitleExtract:
      add(argv, {"-vn", "-an", "-c:s", f.container == "srt" ? "srt" : f.container == "ass" ? "ass" : "copy"});
      break;
    case Operation::Thumbnail:
      add_filters(argv, "-vf", vf);
      add(argv, {"-frames:v", "1", "-q:v", "2"});
      tail = false;
      break;
    case Operation::Gif:
      // A GIF palette holds at most 256 colours, so the picture is split: one copy builds a
      // palette from the frames, the other is drawn with it. "-loop 0" repeats without end.
      add(argv, {"-vf",
                 fmt::format("fps={},scale={}:-2:flags=lanczos,split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse",
                             f.gif_fps, f.gif_width),
                 "-loop", "0", "-an"});
      tail = false;
      break;
    case Operation::Frames:
      add_filters(argv, "-vf", vf);
      // Frames are written as they arrive, where a constant-rate mode could repeat or drop some.
      add(argv, {"-fps_mode", "passthrough", "-an"});
      tail = false;
      break;
  }

  if (tail) {
    if (is_set(f.audio_bitrate) && audio_codec && *audio_codec != "copy")
      add(argv, {"-b:a", trimmed(f.audio_bitrate)});
    if (is_set(f.sample_rate)) add(argv, {"-ar", trimmed(f.sample_rate)});
    if (is_set(f.channels)) add(argv, {"-ac", trimmed(f.channels)});
  }
  argv.emplace_back(output);
  return argv;
}

namespace {

std::string_view title_key(Operation op) {
  switch (op) {
    case Operation::Remux: return "backend.media.operation.remux";
    case Operation::Transcode: return "backend.media.operation.transcode";
    case Operation::VideoExtract: return "backend.media.operation.videoExtract";
    case Operation::Audio: return "backend.media.operation.audio";
    case Operation::SubtitleExtract: return "backend.media.operation.subtitleExtract";
    case Operation::Thumbnail: return "backend.media.operation.thumbnail";
    case Operation::Gif: return "backend.media.operation.gif";
    case Operation::Frames: return "backend.media.operation.frames";
  }
  return "backend.media.operation.transcode";
}

// The last "/"-separated component, trailing separators and "." components
// ignored; nothing for the root, an empty text or a path ending in "..".
std::optional<std::string_view> last_component(std::string_view path) {
  while (true) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." && slash != std::string_view::npos) {
      // Drops the "." and looks again: "a/b/." becomes "a/b/", then "a/b", and the answer is "b".
      path = path.substr(0, slash + 1);
      if (path == "/") return std::nullopt;
      continue;
    }
    if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
    return name;
  }
}

// The directory part of a "/"-separated path: "/" directly under the root,
// the empty text without any "/".
std::string parent_text(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  // For "out//f.png" this leaves "out/", and the loop removes the other slash. plan() makes such
  // paths when the form's folder ends in "/".
  auto dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

PlanResult<core::adapter::AdapterPlan> base_plan(std::vector<std::string> argv, std::string title,
                                                 std::vector<std::string> outputs) {
  core::adapter::AdapterPlan p;
  // Must be copied before argv is moved from. plan() and pr_plan() may later replace argv alone,
  // and this copy then remains the readable version.
  p.argv_redacted = argv;
  p.argv = std::move(argv);
  p.title = std::move(title);
  p.output_paths = std::move(outputs);
  p.working_dir = core::adapter::PlanWorkingDir::inherit();
  p.program = "ffmpeg";
  p.pool = core::task::Pool::Local;
  return p;
}

}  // namespace

// Makes a relative name plainly a file: "-y.mp4" becomes "./-y.mp4" and is not read as an option,
// and "a:b.mp4" becomes "./a:b.mp4" and is not read as a protocol. An empty path stays empty.
std::string file_argument(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.starts_with("./") || path.starts_with("../"))
    return std::string(path);
  std::string out = "./";
  out += path;
  return out;
}

// Looks for "%", optional digits, then "d", which ffmpeg's image writer replaces with a number:
// "f%06d.png" matches, "50%.mp4" does not. After a "%" that fails, the search goes on to the next
// one.
bool has_frame_pattern(std::string_view path) {
  for (auto at = path.find('%'); at != std::string_view::npos; at = path.find('%', at + 1)) {
    auto i = at + 1;
    while (i < path.size() && path[i] >= '0' && path[i] <= '9') ++i;
    if (i < path.size() && path[i] == 'd') return true;
  }
  return false;
}

core::task::RemovableOutput removable_output(const std::string& output, bool overwrite) {
  core::task::RemovableOutput out{output, {}};
  // These are ffmpeg's own words when -n meets an existing file, so the name must be spelled as in
  // argv: "a.mp4" appears as './a.mp4'. With -y there is no such refusal and the field stays
  // empty.
  if (!overwrite) out.refusal = fmt::format("File '{}' already exists. Exiting.", file_argument(output));
  return out;
}

PlanResult<core::adapter::AdapterPlan> plan(const core::task::TaskIntent& intent,
                                            const std::optional<std::string>& fallback_encoder,
                                            const std::optional<std::filesystem::path>& real_input) {
  if (intent.kind == core::task::TaskIntent::Kind::Manual) {
    bool all_blank = std::all_of(intent.argv.begin(), intent.argv.end(), [](const auto& a) { return !is_set(a); });
    if (all_blank) return PlanError::of("backend.media.adapter.emptyArgv");
    return base_plan(intent.argv, core::translate_message("backend.media.adapter.manualCommandTitle"), {});
  }

  auto read = types::read_media_intent(intent.form);
  if (!read) return PlanError::of("backend.media.adapter.invalidIntent", "error", read.error());
  const auto& form = *read;
  const std::string input_text(trimmed(form.input));
  if (input_text.empty()) return PlanError::of("backend.media.adapter.missingInput");

  std::string_view suffix = ".kelvaro";
  std::string_view extension = form.container;
  // Picture operations fix their own format; the others take the form's container. Frames writes
  // many files, so its name carries a counter of six digits with leading zeros.
  switch (form.operation) {
    case Operation::Thumbnail: extension = "jpg"; break;
    case Operation::Gif: extension = "gif"; break;
    case Operation::Frames:
      suffix = ".kelvaro.%06d";
      extension = "png";
      break;
    default: break;
  }
  // The output beside the input (or in the form's folder), named after it.
  auto output_of = [&](const std::string& input) {
    // On this platform a backslash is an ordinary character of a name.
    const char sep = '/';
    std::string input_dir;
    std::string file_name;
    if (auto at = input.rfind(sep); at != std::string::npos) {
      input_dir = input.substr(0, at);
      file_name = input.substr(at + 1);
    } else {
      input_dir = ".";
      file_name = input;
    }
    std::string stem = file_name;
    // Only the last extension goes, and a leading dot belongs to the name: "a.tar.gz" gives
    // "a.tar", while ".clip" stays whole.
    if (auto dot = file_name.rfind('.'); dot != std::string::npos && dot != 0) stem = file_name.substr(0, dot);
    const std::string_view out_dir = is_set(form.output_directory) ? trimmed(form.output_directory)
                                                                    : std::string_view(input_dir);
    return fmt::format("{}{}{}{}.{}", out_dir, sep, stem, suffix, extension);
  };
  const std::string output_text = output_of(input_text);

  auto argv = build_argv(form, file_argument(input_text), file_argument(output_text), fallback_encoder);
  std::string name(last_component(input_text).value_or(input_text));
  std::string title = fmt::format("{} {}", core::translate_message(title_key(form.operation)), name);
  const bool frames = form.operation == Operation::Frames;
  std::vector<std::string> outputs{frames ? parent_text(output_text) : output_text};
  auto planned = base_plan(std::move(argv), std::move(title), std::move(outputs));
  auto& p = std::get<core::adapter::AdapterPlan>(planned);
  std::string output = output_text;
  // Text fields need UTF-8, but ffmpeg must open the real name. So argv and the removable output
  // are rebuilt from the real bytes, while the title, output_paths and argv_redacted keep the
  // text.
  if (real_input && !base::is_valid_utf8(real_input->native())) {
    output = output_of(real_input->native());
    p.argv = build_argv(form, file_argument(real_input->native()), file_argument(output), fallback_encoder);
  }
  // A pattern stands for many files rather than one, so it is not listed as removable.
  if (!frames && !has_frame_pattern(output)) p.removable_outputs.push_back(removable_output(output, form.overwrite));
  return planned;
}

// ---------------------------------------------------------------- editing-compatible plan

namespace {

// True for an empty list, which pr_plan() relies on: video without sound passes the audio test and
// gets "-c:a copy", which then applies to nothing.
bool all_in(const std::vector<std::string>& names, std::initializer_list<std::string_view> set) {
  return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return one_of(n, set); });
}

bool lossless_audio(std::string_view name) {
  return name.starts_with("pcm_") || name.starts_with("dsd_") ||
         one_of(name, {"flac", "alac", "truehd", "wavpack", "shorten", "ape", "tta", "tak", "mlp", "wmalossless"});
}

bool image_subtitle(std::string_view name) {
  return one_of(name, {"hdmv_pgs_subtitle", "dvd_subtitle", "dvb_subtitle", "xsub"});
}

void add_video_maps(std::vector<std::string>& opts) {
  // Capital V leaves out cover pictures, and "?" makes a map optional, so an input without sound
  // does not fail.
  add(opts, {"-map", "0:V:0?", "-map", "0:a?", "-map_metadata", "0", "-map_chapters", "0"});
}

}  // namespace

// Chooses the output by what the probe found: subtitles alone, sound without video, or video. An
// option such as -c:a covers all mapped audio streams, so one codec outside a list causes all of
// them to be encoded: {"aac", "flac"} beside h264 gives aac at 320k.
base::Result<PrPlan> pr_plan(const std::filesystem::path& input, const PrProbe& probe,
                             const std::optional<std::string>& output_directory) {
  namespace fs = std::filesystem;
  const std::string input_text = core::task::path_text(input);
  std::vector<std::string> opts;
  std::string_view ext;
  const auto& v = probe.video;
  const auto& a = probe.audio;
  const auto& s = probe.subtitles;

  if (v.empty() && a.empty()) {
    if (s.empty())
      return base::err(core::translate_message("backend.media.adapter.prNoStreams", {{"path", input_text}}));
    if (std::any_of(s.begin(), s.end(), [](const std::string& n) { return image_subtitle(n); }))
      return base::err(core::translate_message("backend.media.adapter.prImageSubtitle", {{"path", input_text}}));
    ext = "srt";
    add(opts, {"-map", "0:s:0", "-c:s", "srt"});
  } else if (v.empty()) {
    add(opts, {"-map", "0:a", "-vn"});
    if (std::all_of(a.begin(), a.end(), [](const std::string& n) { return lossless_audio(n); })) {
      ext = "wav";
      add(opts, {"-c:a", "pcm_s24le"});
    } else if (all_in(a, {"mp3"})) {
      ext = "mp3";
      add(opts, {"-c:a", "copy"});
    } else {
      ext = "m4a";
      if (all_in(a, {"aac"}))
        add(opts, {"-c:a", "copy"});
      else
        add(opts, {"-c:a", "aac", "-b:a", "320k"});
    }
  } else if (all_in(v, {"h264", "hevc"})) {
    ext = "mp4";
    add_video_maps(opts);
    add(opts, {"-c:v", "copy"});
    if (all_in(a, {"aac", "mp3"}))
      add(opts, {"-c:a", "copy"});
    else
      add(opts, {"-c:a", "aac", "-b:a", "320k"});
    // QuickTime-based players expect the hvc1 tag on HEVC, where ffmpeg would write hev1 by
    // default.
    if (std::find(v.begin(), v.end(), "hevc") != v.end()) add(opts, {"-tag:v", "hvc1"});
    add(opts, {"-movflags", "+faststart"});
  } else if (all_in(v, {"h264", "hevc", "dnxhd", "prores", "dvvideo", "mpeg2video"})) {
    // Reached when a codec such as prores is not in the MP4 list but can be copied into MOV.
    ext = "mov";
    add_video_maps(opts);
    add(opts, {"-c:v", "copy", "-c:a",
               all_in(a, {"aac", "mp3", "pcm_s16le", "pcm_s24le", "pcm_s32le", "pcm_f32le"}) ? "copy" : "pcm_s24le"});
  } else {
    ext = "mov";
    add_video_maps(opts);
    add(opts, {"-c:v", "prores_ks", "-profile:v", "2", "-pix_fmt", "yuv422p10le", "-c:a", "pcm_s24le"});
  }

  // Stays empty for a bare name such as "clip.mkv"; the join then gives just the new name, and
  // file_argument() adds "./".
  fs::path dir;
  if (output_directory && is_set(*output_directory)) {
    dir = fs::path(*output_directory);
  } else if (input.has_parent_path() && input.has_filename() && input != input.root_path()) {
    dir = input.parent_path();
  } else if (input.empty() || input == input.root_path()) {
    dir = ".";
  }
  std::string stem;
  if (input.has_filename()) {
    auto name = input.filename().native();
    if (name != "." && name != "..") {
      auto dot = name.rfind('.');
      stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    }
  }
  if (stem.empty() || !base::is_valid_utf8(stem)) stem = "output";
  fs::path output = dir / fmt::format("{}.pr.{}", stem, ext);
  const std::string output_text = core::task::path_text(output);

  // FFmpeg opens the real names; what is shown and stored is their text.
  auto arguments = [&](const std::string& in, const std::string& out) {
    std::vector<std::string> argv;
    // -n is fixed here, so an existing output is refused; this is why removable_output() gets
    // false below.
    add(argv, {"-hide_banner", "-nostats", "-loglevel", "warning", "-n", "-i"});
    argv.push_back(file_argument(in));
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back(file_argument(out));
    return argv;
  };

  std::string file = input.has_filename() ? core::task::path_text(input.filename()) : input_text;
  auto planned = base_plan(arguments(input_text, output_text),
                           core::translate_message("backend.media.adapter.prTitle", {{"file", file}}), {output_text});
  auto& result = std::get<core::adapter::AdapterPlan>(planned);
  // base_plan() has already kept the readable arguments for display; ffmpeg itself gets the native
  // names, which need not be valid UTF-8.
  result.argv = arguments(input.native(), output.native());
  if (!has_frame_pattern(output.native())) result.removable_outputs.push_back(removable_output(output.native(), false));
  return PrPlan{std::move(result), std::move(output)};
}

}  // namespace features::media::adapter
