/*
 * Answers what a media path holds, in two ways. For the page, inspect_media counts the media files
 * of a folder, or runs MediaInfo on a file, or FFprobe where MediaInfo is not found; MediaInfo's
 * JSON is parsed and turned into translated lines by media_info_summary, while FFprobe's output is
 * shown as it came. For the editing-compatible conversion, probe_streams runs FFprobe and
 * streams_from_probe reduces its JSON to codec names. No state is kept between calls, and failures
 * come back as translated messages.
 */
#include "features/media/inspect.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <limits>
#include <system_error>
#include <utility>

#include "base/json_read.hpp"
#include "base/text.hpp"
#include "core/deps/resolve.hpp"
#include "core/language.hpp"
#include "core/task/types.hpp"
#include "features/media/query.hpp"
#include "features/media/scan.hpp"

// g++ 12 reports Asio's coroutine frames, which pair their own operator new
// and delete, as mismatched once the frame allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace features::media::inspect {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using core::translate_message;
using query::QueryCommand;
using query::path_json;
using query::refuse_nul;
using query::run_external_query;
using scan::media_files_in;

namespace {

// Tool output may hold bytes that are not UTF-8; they are replaced so that the text can go into a
// message.
std::string trimmed_lossy(std::string_view bytes) {
  return std::string(base::trim_unicode_space(base::utf8_lossy(bytes)));
}

std::string probe_operation(const std::string& path) {
  return translate_message("backend.media.query.probeOperation", {{"path", path}});
}

// Names the file, unlike read_failed: the conversion probes many files in a row, and the message
// has to tell which one stopped it.
std::string probe_failed(const std::string& path, std::string_view stderr_bytes) {
  return translate_message("backend.media.query.probeFailed",
                           {{"path", path}, {"reason", trimmed_lossy(stderr_bytes)}});
}

std::string read_failed(std::string_view stderr_bytes) {
  return translate_message("backend.media.query.readFailed", {{"reason", trimmed_lossy(stderr_bytes)}});
}

// The parsed document, or the message under `key` with the parser's text.
base::Result<base::Json> parse_with_message(std::string_view text, std::string_view key) {
  // Depth is checked on the raw text, before a document is built from it, so extreme nesting ends
  // as a message like other malformed input.
  if (base::json_too_deep(text)) return base::err(translate_message(key, {{"error", "JSON nested too deeply"}}));
  try {
    return base::Json::parse(text);
  } catch (const std::exception& e) {
    // The parser throws on malformed text; catching it here keeps the failure in the result, where
    // the calling coroutines look for it.
    return base::err(translate_message(key, {{"error", e.what()}}));
  }
}
}  // namespace

// ---------------------------------------------------------------- summary

namespace {

// An empty text counts as absent, as does a value of another type, so the summary leaves the line
// out instead of printing a label with nothing after it. `track` must be an object.
std::optional<std::string> text_field(const base::Json& track, const char* key) {
  auto it = track.find(key);
  if (it == track.end() || !it->is_string()) return std::nullopt;
  auto text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

// A JSON number, or text that parses completely as a floating-point number
// (read the same whatever the process locale).
std::optional<double> number_field(const base::Json& track, const char* key) {
  auto it = track.find(key);
  if (it == track.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return std::nullopt;
  std::string_view text = it->get_ref<const std::string&>();
  // A leading "+" is accepted once, and not before a sign.
  if (text.starts_with('+')) {
    // from_chars takes no leading "+", so it is removed first. Without the check for "-", the text
    // "+-5" would then be read as -5.
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text left over refuses the whole value: "25 fps" gives nothing rather than 25.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero, each with its sign.
    const bool negative = text.front() == '-';
    // from_chars leaves `value` unchanged when out of range, so the result is chosen from the
    // text: "1e-400" has a negative exponent and gives 0, "-1e400" gives minus infinity.
    auto e = text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    return tiny ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Drops the fraction, so 1920.9 gives 1920. Converting a double outside the range of the integer
// type is undefined, hence the limits first: NaN and negatives give 0, and 2^64 or more gives the
// largest value.
std::uint64_t whole(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Uses 1000 bits to the kilobit, not 1024: 1500000 gives "1500 kb/s".
std::string kilobits(double bits) { return fmt::format("{:.0f} kb/s", bits / 1000.0); }

// Rounds to the nearest second before splitting, so the carry reaches the minutes: 59.5 becomes 60
// and gives "01:00". Hours appear only from 3600 on: 3725.4 becomes 3725 and gives "01:02:05".
std::string clock_text(double seconds) {
  std::uint64_t total = (std::isnan(seconds) || seconds <= 0) ? 0 : whole(std::floor(seconds + 0.5));
  auto h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (total < 3600) return fmt::format("{:02}:{:02}", total / 60, s);
  return fmt::format("{:02}:{:02}:{:02}", h, m, s);
}

// Collects the summary text. `add` ends its line and `raw` does not, so callers of `raw` bring
// their own line breaks; `finish` trims both ends, which removes the last one.
class Lines {
 public:
  void add(std::string_view key, std::initializer_list<core::language::MessageArg> args = {}) {
    text_ += translate_message(key, args);
    text_ += '\n';
  }
  void raw(std::string_view s) { text_ += s; }
  std::string finish() const { return std::string(base::trim_unicode_space(text_)); }

 private:
  std::string text_;
};

// Writes the lines about the file as a whole. A field that is absent or unreadable simply has no
// line. Sizes are divided by 1048576, so 5242880 bytes give "5.00 MiB".
void general_section(Lines& out, const base::Json& t) {
  if (auto v = text_field(t, "Format")) out.add("backend.media.inspect.containerFormat", {{"format", *v}});
  if (auto v = text_field(t, "Format_Profile")) out.add("backend.media.inspect.formatProfile", {{"profile", *v}});
  if (auto v = number_field(t, "FileSize"))
    out.add("backend.media.inspect.fileSize", {{"size", fmt::format("{:.2f} MiB", *v / 1048576.0)}});
  if (auto v = number_field(t, "Duration")) out.add("backend.media.inspect.duration", {{"value", clock_text(*v)}});
  if (auto v = number_field(t, "OverallBitRate"))
    out.add("backend.media.inspect.overallBitrate", {{"value", kilobits(*v)}});
  if (auto v = text_field(t, "Title")) out.add("backend.media.inspect.title", {{"title", *v}});
  if (auto v = text_field(t, "Performer")) out.add("backend.media.inspect.performer", {{"performer", *v}});
}

// Serves every kind of track with one list: a kind that lacks a field, such as audio without a
// width, skips that line, so no case per kind is needed.
void track_lines(Lines& out, const base::Json& t) {
  if (auto format = text_field(t, "Format")) {
    // The profile is shown only as an addition to the format, with its separator inside the
    // argument (" / High"), so that without a profile no stray slash remains.
    auto profile = text_field(t, "Format_Profile");
    out.add("backend.media.inspect.codecFormat",
            {{"format", *format}, {"profile", profile ? " / " + *profile : std::string()}});
  }
  if (auto v = text_field(t, "CodecID")) out.add("backend.media.inspect.codecId", {{"codec", *v}});
  auto width = number_field(t, "Width");
  auto height = number_field(t, "Height");
  // One dimension alone says nothing useful, so the line needs both.
  if (width && height)
    out.add("backend.media.inspect.resolution",
            {{"width", fmt::format("{}", whole(*width))}, {"height", fmt::format("{}", whole(*height))}});
  if (auto v = number_field(t, "FrameRate"))
    out.add("backend.media.inspect.frameRate", {{"value", fmt::format("{:.3f} fps", *v)}});
  if (auto v = number_field(t, "BitRate")) out.add("backend.media.inspect.bitrate", {{"value", kilobits(*v)}});
  if (auto v = number_field(t, "BitDepth"))
    out.add("backend.media.inspect.bitDepth", {{"value", fmt::format("{}", whole(*v))}});
  // The chroma subsampling follows the colour space in the same way and is left out when there is
  // no colour space.
  if (auto color = text_field(t, "ColorSpace")) {
    auto chroma = text_field(t, "ChromaSubsampling");
    out.add("backend.media.inspect.colorSpace",
            {{"color", *color}, {"chroma", chroma ? " / " + *chroma : std::string()}});
  }
  if (auto v = number_field(t, "Channels"))
    out.add("backend.media.inspect.channels", {{"value", fmt::format("{}", whole(*v))}});
  if (auto v = text_field(t, "ChannelLayout")) out.add("backend.media.inspect.channelLayout", {{"layout", *v}});
  // One decimal keeps rates such as 44100 exact: "44.1 kHz".
  if (auto v = number_field(t, "SamplingRate"))
    out.add("backend.media.inspect.sampleRate", {{"value", fmt::format("{:.1f} kHz", *v / 1000.0)}});
  if (auto v = text_field(t, "Language")) out.add("backend.media.inspect.language", {{"language", *v}});
  if (auto v = text_field(t, "Title")) out.add("backend.media.inspect.trackTitle", {{"title", *v}});
}

std::string_view track_label_key(std::string_view kind) {
  if (kind == "Video") return "backend.media.inspect.trackVideo";
  if (kind == "Audio") return "backend.media.inspect.trackAudio";
  if (kind == "Text") return "backend.media.inspect.trackSubtitle";
  if (kind == "Image") return "backend.media.inspect.trackImage";
  if (kind == "Menu") return "backend.media.inspect.trackMenu";
  return "backend.media.inspect.trackOther";
}

}  // namespace

// Builds the text from MediaInfo's document: the heading and path, the General track, then each
// other track in document order under a numbered label.
base::Result<std::string> media_info_summary(const base::Json& doc, std::string_view path) {
  const base::Json* tracks = nullptr;
  // Each level is checked before the next is entered, and a wrong shape at any of them gives the
  // same error. The pointer refers into `doc`; nothing is copied.
  if (doc.is_object())
    if (auto m = doc.find("media"); m != doc.end() && m->is_object())
      if (auto t = m->find("track"); t != m->end() && t->is_array()) tracks = &*t;
  if (!tracks) return base::err(translate_message("backend.media.query.missingTracks"));

  Lines out;
  out.add("backend.media.inspect.fileInfo");
  out.add("backend.media.inspect.path", {{"path", path}});

  auto type_of = [](const base::Json& t) -> std::optional<std::string> {
    if (!t.is_object()) return std::nullopt;
    return text_field(t, "@type");
  };
  // General is looked for first on its own, so its lines lead the summary wherever it stands in
  // the list. Only the first one is used; the loop below skips them all.
  for (const auto& t : *tracks) {
    if (type_of(t) == std::optional<std::string>("General")) {
      general_section(out, t);
      break;
    }
  }

  // Counts tracks per kind for the labels: Video, Audio, Audio are numbered 1, 1, 2.
  std::vector<std::pair<std::string, int>> counts;
  for (const auto& t : *tracks) {
    auto type = type_of(t);
    if (type == std::optional<std::string>("General")) continue;
    // An entry without a readable type is still listed, counted as "Other", so the number of
    // headings matches the tracks present.
    std::string kind = type.value_or("Other");
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == kind; });
    // The insertion may move the vector's storage, so `it` has to be taken from its result.
    if (it == counts.end()) it = counts.insert(counts.end(), {kind, 0});
    int n = ++it->second;
    out.raw("\n");
    out.raw(fmt::format("{} {}\n", translate_message(track_label_key(kind)), n));
    if (t.is_object()) track_lines(out, t);
  }
  return out.finish();
}

namespace {

// Built outside the coroutines: g++ 12 cannot initialise a list of texts
// from string literals inside one.
QueryCommand stream_probe_command(fs::path ffprobe, const std::string& path) {
  QueryCommand command;
  command.program = std::move(ffprobe);
  // "-v error" limits stderr to errors, which is the text quoted when the probe fails. Only the
  // entries streams_from_probe reads are asked for. `path` must already have passed through
  // file_argument.
  command.args = {"-v", "error", "-show_entries", "stream=codec_type,codec_name:stream_disposition=attached_pic",
                  "-of", "json", path};
  command.path_env = core::deps::command_path();
  return command;
}

// MediaInfo is preferred. `mediainfo` tells the caller which output to expect and is left as it
// was when neither tool is found.
std::optional<QueryCommand> inspection_command(const core::adapter::ToolLookup& tools, const std::string& path,
                                               bool& mediainfo) {
  QueryCommand command;
  if (auto tool = tools.resolve(core::deps::ToolName::Mediainfo)) {
    mediainfo = true;
    command.program = std::move(*tool);
    command.args = {"--Output=JSON", adapter::file_argument(path)};
  } else if (auto probe = tools.resolve(core::deps::ToolName::Ffprobe)) {
    mediainfo = false;
    command.program = std::move(*probe);
    command.args = {"-hide_banner", "-of", "json", "-show_format", "-show_streams", adapter::file_argument(path)};
  } else {
    return std::nullopt;
  }
  command.path_env = tools.execution_path();
  return command;
}

}  // namespace

asio::awaitable<base::Result<base::Json>> inspect_media(std::string path, core::adapter::ToolLookup tools) {
  // Checked before the path is used, as the system calls would stop at a NUL and look at a
  // different name.
  if (auto ok = refuse_nul(std::string_view(path)); !ok) co_return base::err(ok.error());
  fs::path p(path);
  std::error_code ec;
  auto status = fs::status(p, ec);
  auto answer = [&](std::string summary) {
    base::Json out = base::Json::object();
    out["path"] = path_json(p);
    out["summary"] = std::move(summary);
    return out;
  };
  // A folder is answered without a tool: the summary is the count of media files found in it.
  if (fs::is_directory(status)) {
    auto found = media_files_in(p);
    if (!found) co_return base::err(found.error());
    co_return answer(translate_message("backend.media.inspect.directorySummary",
                                       {{"count", fmt::format("{}", found->size())}}));
  }
  // Covers a missing path as well as things like sockets and devices, which must not be handed to
  // a tool to read.
  if (!fs::is_regular_file(status))
    co_return base::err(translate_message("backend.media.query.fileNotFound"));

  bool mediainfo = false;
  auto command = inspection_command(tools, path, mediainfo);
  if (!command) co_return base::err(translate_message("backend.media.query.toolMissing"));

  auto run = co_await run_external_query(std::move(*command), translate_message("backend.media.query.readOperation"));
  if (!run) co_return base::err(run.error());
  if (!run->success()) co_return base::err(read_failed(run->err));
  auto out = base::utf8_lossy(run->out);
  // A tool may succeed and yet print nothing to stdout; the answer then shows what it wrote to
  // stderr instead of an empty summary.
  if (base::trim_unicode_space(out).empty()) co_return answer(base::utf8_lossy(run->err));
  if (!mediainfo) co_return answer(std::move(out));

  // `out` has already been made valid UTF-8, so stray bytes in a tag do not make the parser refuse
  // the whole document.
  auto doc = parse_with_message(out, "backend.media.query.parseMediaInfoFailed");
  if (!doc) co_return base::err(doc.error());
  auto summary = media_info_summary(*doc, core::task::path_text(p));
  if (!summary) co_return base::err(summary.error());
  co_return answer(std::move(summary).value());
}

// ---------------------------------------------------------------- stream probe

adapter::PrProbe streams_from_probe(const base::Json& doc) {
  // A document of another shape gives an empty probe, not an error; entries that are no objects
  // are passed over.
  adapter::PrProbe probe;
  if (!doc.is_object()) return probe;
  auto streams = doc.find("streams");
  if (streams == doc.end() || !streams->is_array()) return probe;
  for (const auto& s : *streams) {
    if (!s.is_object()) continue;
    auto text = [&](const char* key) {
      auto it = s.find(key);
      // A missing codec name becomes an empty text that is still added below, so positions in the
      // audio and subtitle lists keep matching the file's streams of that type.
      return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string type = text("codec_type");
    std::string codec = text("codec_name");
    bool attached = false;
    // Only the integer 1 marks an attached picture; a stream without a disposition counts as
    // ordinary video.
    if (auto d = s.find("disposition"); d != s.end() && d->is_object())
      if (auto a = d->find("attached_pic"); a != d->end() && a->is_number_integer()) attached = a->get<std::int64_t>() == 1;
    if (type == "subtitle") {
      probe.subtitles.push_back(std::move(codec));
    } else if (type == "video") {
      // Cover art is reported as a video stream too and may come first: an attached mjpeg, then
      // h264, then hevc leaves just h264.
      if (!attached && probe.video.empty()) probe.video.push_back(std::move(codec));
    } else if (type == "audio") {
      probe.audio.push_back(std::move(codec));
    }
  }
  return probe;
}


asio::awaitable<base::Result<adapter::PrProbe>> probe_streams(fs::path ffprobe, fs::path file) {
  // FFprobe reads the file's own name; the messages carry its text.
  const std::string path = core::task::path_text(file);
  QueryCommand command = stream_probe_command(std::move(ffprobe), adapter::file_argument(file.native()));
  auto run = co_await run_external_query(std::move(command), probe_operation(path));
  // An error result and a finished run without success are told apart, since only the second has
  // stderr text to quote.
  if (!run) co_return base::err(run.error());
  if (!run->success()) co_return base::err(probe_failed(path, run->err));
  auto doc = parse_with_message(run->out, "backend.media.query.probeParseFailed");
  if (!doc) co_return base::err(doc.error());
  co_return streams_from_probe(*doc);
}
}  // namespace features::media::inspect
