#include "features/media/query.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "base/base64.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "core/deps/resolve.hpp"
#include "core/language.hpp"
#include "core/process/decode.hpp"
#include "core/process/probe.hpp"
#include "core/runtime.hpp"
#include "core/task/types.hpp"

// g++ 12 reports Asio's coroutine frames, which pair their own operator new
// and delete, as mismatched once the frame allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace features::media::query {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using core::translate_message;

// ---------------------------------------------------------------- paths

base::Json path_json(const fs::path& path) {
  const std::string& bytes = path.native();
  if (base::is_valid_utf8(bytes)) return base::Json(bytes);
  base::Json out = base::Json::object();
  out["path"] = core::task::path_text(path);
  out["bytes"] = base::base64_encode(bytes);
  return out;
}

base::Result<std::string> read_media_path(const base::Json& value) {
  if (!value.is_object()) return base::read_text(value);
  auto bytes = value.find("bytes");
  if (bytes == value.end() || !bytes->is_string())
    return base::err("invalid type: expected a string or an object with the text `bytes`");
  // Padded base64 only, as path_json writes it.
  auto decoded = base::base64_decode(bytes->get_ref<const std::string&>());
  if (!decoded) return base::err("invalid value: `bytes` is not base64");
  return std::move(*decoded);
}

base::Result<std::vector<std::string>> read_media_path_list(const base::Json& value) {
  return base::read_list(value, read_media_path);
}

// ---------------------------------------------------------------- scanning

namespace {

constexpr std::array<std::string_view, 15> kTextSubtitleExtensions{
    "srt", "ass", "ssa", "vtt", "webvtt", "sub", "mpl2", "jss", "rt", "sbv", "smi", "sami", "ttml", "dfxp", "lrc"};

constexpr std::array<std::string_view, 108> kMediaOnlyExtensions{
    "mp4",  "mkv",  "mov",  "avi",  "webm", "flv",  "f4v",    "m4v",  "3gp",  "3g2",  "asf",  "wmv",  "vob",
    "ogv",  "rm",   "rmvb", "divx", "mpg",  "mpeg", "mpe",    "m1v",  "m2v",  "ts",   "mts",  "m2ts", "m2t",
    "mxf",  "mod",  "tod",  "dat",  "y4m",  "ivf",  "roq",    "nsv",  "nut",  "dv",   "qt",   "ogm",  "wtv",
    "dvr-ms", "gxf", "lxf", "evo",  "m2p",  "ps",   "trp",    "tp",   "amv",  "bik",  "smk",  "swf",  "mve",
    "mvi",  "svi",  "viv",  "vivo", "h264", "264",  "avc",    "h265", "265",  "hevc", "av1",  "vp8",  "vp9",
    "mjpg", "mjpeg", "mp3", "mp2",  "mpa",  "m4a",  "aac",    "flac", "wav",  "wave", "ogg",  "oga",  "opus",
    "aiff", "aif",  "aifc", "alac", "ape",  "wv",   "wma",    "ac3",  "eac3", "dts",  "mka",  "amr",  "au",
    "snd",  "caf",  "tta",  "dsf",  "dff",  "mlp",  "thd",    "spx",  "ra",   "ram",  "voc",  "gsm",  "tak",
    "shn",  "xm",   "it",   "s3m"};

// The lower-cased extension of the last name component: the text after its
// last "."; none for a name whose only "." is its first character, and none
// when it is not valid UTF-8.
std::optional<std::string> extension_of(const fs::path& path) {
  const std::string name = path.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!base::is_valid_utf8(ext)) return std::nullopt;
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

bool in(std::string_view ext, auto const& table) {
  return std::find(table.begin(), table.end(), ext) != table.end();
}

bool is_media_file(const fs::path& path) {
  auto ext = extension_of(path);
  return ext && (in(*ext, kMediaOnlyExtensions) || in(*ext, kTextSubtitleExtensions));
}

bool hidden(const fs::path& name) {
  const std::string& n = name.native();
  return !n.empty() && n.front() == '.' && base::is_valid_utf8(n);
}

// One folder's listing, read whole and closed before anything below it is
// opened, so a walk holds one descriptor however deep it goes.
struct Listing {
  enum class Kind { Other, Directory, Link };
  struct Entry {
    std::string name;
    Kind kind;
  };
  std::size_t path_size = 0;  // the length of the folder's path in the walk's path
  std::vector<Entry> entries;  // in the order the file system lists them, hidden names left out
  std::size_t next = 0;
  int error = 0;  // errno of a failed read after the entries, 0 when none
};

Listing::Kind kind_of(DIR* dir, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR: return Listing::Kind::Directory;
    case DT_LNK: return Listing::Kind::Link;
    case DT_UNKNOWN: break;
    default: return Listing::Kind::Other;
  }
  struct stat st {};
  if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Listing::Kind::Other;
  if (S_ISDIR(st.st_mode)) return Listing::Kind::Directory;
  if (S_ISLNK(st.st_mode)) return Listing::Kind::Link;
  return Listing::Kind::Other;
}

// The listing of the folder at path; errno when it cannot be opened or its
// first read fails.
int list_folder(const std::string& path, Listing& out) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return errno;
  bool read_one = false;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      out.error = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    read_one = true;
    if (hidden(fs::path(name))) continue;
    out.entries.push_back({std::string(name), kind_of(dir, *entry)});
  }
  ::closedir(dir);
  if (out.error != 0 && !read_one) return out.error;
  return 0;
}

// Depth first with a stack of listings: a folder's entries are taken in
// order, and a folder among them is walked before the entries after it.
// The one path string grows and shrinks with the walk.
base::Status walk(const fs::path& root, std::vector<fs::path>& found) {
  std::string path = root.native();
  auto failed = [&](std::string_view key, int error) {
    return base::err(translate_message(key, {{"directory", core::task::path_text(fs::path(path))},
                                             {"error", std::error_code(error, std::generic_category()).message()}}));
  };
  std::vector<Listing> stack;
  auto open = [&]() -> base::Status {
    Listing listing;
    listing.path_size = path.size();
    if (int error = list_folder(path, listing)) return failed("backend.media.query.readDirFailed", error);
    stack.push_back(std::move(listing));
    return {};
  };
  if (auto st = open(); !st) return st;
  while (!stack.empty()) {
    Listing& top = stack.back();
    path.resize(top.path_size);
    if (top.next == top.entries.size()) {
      if (top.error != 0) return failed("backend.media.query.readDirEntryFailed", top.error);
      stack.pop_back();
      continue;
    }
    Listing::Entry entry = std::move(top.entries[top.next++]);
    if (entry.kind == Listing::Kind::Link) continue;
    if (!path.empty() && path.back() != '/') path += '/';
    path += entry.name;
    if (entry.kind == Listing::Kind::Directory) {
      if (auto st = open(); !st) return st;
      continue;
    }
    if (is_media_file(fs::path(entry.name))) found.emplace_back(path);
  }
  return {};
}

}  // namespace

base::Result<std::vector<fs::path>> media_files_in(const fs::path& dir) {
  std::vector<fs::path> found;
  if (auto st = walk(dir, found); !st) return base::err(st.error());
  return found;
}

bool is_text_subtitle_file(const fs::path& path) {
  auto ext = extension_of(path);
  return ext && in(*ext, kTextSubtitleExtensions);
}

base::Status refuse_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return base::err(translate_message("backend.task.controlCharacter"));
  return {};
}

base::Status refuse_nul(const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (auto ok = refuse_nul(p); !ok) return ok;
  return {};
}

base::Result<std::vector<fs::path>> expand_media_paths(const std::vector<std::string>& inputs,
                                                       std::optional<bool> allow_subtitles) {
  if (auto ok = refuse_nul(inputs); !ok) return base::err(ok.error());
  const bool subtitles = allow_subtitles.value_or(false);
  std::vector<std::pair<std::string, fs::path>> out;  // text, real name
  for (const auto& input : inputs) {
    fs::path p(input);
    std::error_code ec;
    auto status = fs::status(p, ec);
    if (fs::is_directory(status)) {
      auto found = media_files_in(p);
      if (!found) return base::err(found.error());
      for (const auto& f : *found)
        if (subtitles || !is_text_subtitle_file(f)) out.emplace_back(core::task::path_text(f), f);
      continue;
    }
    if (!fs::exists(status))
      return base::err(translate_message("backend.media.query.inputNotFound", {{"path", core::task::path_text(p)}}));
    if (!subtitles && is_text_subtitle_file(p)) return base::err(translate_message("backend.media.query.subtitleHint"));
    out.emplace_back(core::task::path_text(p), std::move(p));
  }
  // By text, then by the real bytes, so two names that read alike both stay.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.native() < b.second.native();
  });
  auto same = [](const auto& a, const auto& b) { return a.first == b.first && a.second.native() == b.second.native(); };
  out.erase(std::unique(out.begin(), out.end(), same), out.end());
  std::vector<fs::path> paths;
  paths.reserve(out.size());
  for (auto& [text, path] : out) paths.push_back(std::move(path));
  return paths;
}

base::Result<std::vector<std::string>> expand_media_inputs(const std::vector<std::string>& inputs,
                                                           std::optional<bool> allow_subtitles) {
  auto paths = expand_media_paths(inputs, allow_subtitles);
  if (!paths) return base::err(paths.error());
  std::vector<std::string> out;
  out.reserve(paths->size());
  for (const auto& p : *paths) {
    auto text = core::task::path_text(p);
    if (out.empty() || out.back() != text) out.push_back(std::move(text));
  }
  return out;
}

base::Result<base::Json> media_scan_inputs(const std::vector<std::string>& inputs, bool include_subtitles) {
  auto paths = expand_media_paths(inputs, include_subtitles);
  if (!paths) return base::err(paths.error());
  base::Json out = base::Json::array();
  for (const auto& p : *paths) out.push_back(path_json(p));
  return out;
}

// ---------------------------------------------------------------- queries

FifoSemaphore& query_gate() {
  // Never destroyed: queries may still be finishing on the runtime's threads
  // while the process exits.
  static FifoSemaphore* gate = new FifoSemaphore(kQueryPermitCount);
  return *gate;
}

namespace {

std::string trimmed_lossy(std::string_view bytes) {
  return std::string(base::trim_unicode_space(base::utf8_lossy(bytes)));
}

std::string probe_operation(const std::string& path) {
  return translate_message("backend.media.query.probeOperation", {{"path", path}});
}

std::string probe_failed(const std::string& path, std::string_view stderr_bytes) {
  return translate_message("backend.media.query.probeFailed",
                           {{"path", path}, {"reason", trimmed_lossy(stderr_bytes)}});
}

std::string read_failed(std::string_view stderr_bytes) {
  return translate_message("backend.media.query.readFailed", {{"reason", trimmed_lossy(stderr_bytes)}});
}

// The parsed document, or the message under `key` with the parser's text.
base::Result<base::Json> parse_with_message(std::string_view text, std::string_view key) {
  if (base::json_too_deep(text)) return base::err(translate_message(key, {{"error", "JSON nested too deeply"}}));
  try {
    return base::Json::parse(text);
  } catch (const std::exception& e) {
    return base::err(translate_message(key, {{"error", e.what()}}));
  }
}

std::string timeout_message(const std::string& operation, std::chrono::milliseconds limit) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return translate_message("backend.media.query.timeout",
                           {{"operation", operation}, {"seconds", fmt::format("{}", seconds)}});
}

std::string launch_failed(const std::string& operation, const std::string& error) {
  return translate_message("backend.media.query.launchFailed", {{"operation", operation}, {"error", error}});
}

}  // namespace

asio::awaitable<base::Result<QueryResult>> run_external_query(QueryCommand command, std::string operation,
                                                              FifoSemaphore& gate,
                                                              std::chrono::milliseconds time_limit) {
  auto permit = co_await gate.acquire();
  if (!permit) co_return base::err(translate_message("backend.media.query.concurrencyClosed"));

  core::process::ProbeOptions options;
  options.args = std::move(command.args);
  options.path_env = std::move(command.path_env);
  options.time_limit = time_limit;
  auto run = co_await core::process::run_probe(command.program, std::move(options));
  if (!run) co_return base::err(launch_failed(operation, run.error()));
  if (run->timed_out()) co_return base::err(timeout_message(operation, time_limit));
  QueryResult result;
  result.exited = run->end == core::process::ProbeOutput::End::exited;
  result.exit_code = run->exit_code;
  result.out = std::move(run->out);
  result.err = std::move(run->err);
  co_return result;
}

// ---------------------------------------------------------------- inspection

namespace {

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
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero, each with its sign.
    const bool negative = text.front() == '-';
    auto e = text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    return tiny ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::uint64_t whole(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::string kilobits(double bits) { return fmt::format("{:.0f} kb/s", bits / 1000.0); }

std::string clock_text(double seconds) {
  std::uint64_t total = (std::isnan(seconds) || seconds <= 0) ? 0 : whole(std::floor(seconds + 0.5));
  auto h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (total < 3600) return fmt::format("{:02}:{:02}", total / 60, s);
  return fmt::format("{:02}:{:02}:{:02}", h, m, s);
}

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

void track_lines(Lines& out, const base::Json& t) {
  if (auto format = text_field(t, "Format")) {
    auto profile = text_field(t, "Format_Profile");
    out.add("backend.media.inspect.codecFormat",
            {{"format", *format}, {"profile", profile ? " / " + *profile : std::string()}});
  }
  if (auto v = text_field(t, "CodecID")) out.add("backend.media.inspect.codecId", {{"codec", *v}});
  auto width = number_field(t, "Width");
  auto height = number_field(t, "Height");
  if (width && height)
    out.add("backend.media.inspect.resolution",
            {{"width", fmt::format("{}", whole(*width))}, {"height", fmt::format("{}", whole(*height))}});
  if (auto v = number_field(t, "FrameRate"))
    out.add("backend.media.inspect.frameRate", {{"value", fmt::format("{:.3f} fps", *v)}});
  if (auto v = number_field(t, "BitRate")) out.add("backend.media.inspect.bitrate", {{"value", kilobits(*v)}});
  if (auto v = number_field(t, "BitDepth"))
    out.add("backend.media.inspect.bitDepth", {{"value", fmt::format("{}", whole(*v))}});
  if (auto color = text_field(t, "ColorSpace")) {
    auto chroma = text_field(t, "ChromaSubsampling");
    out.add("backend.media.inspect.colorSpace",
            {{"color", *color}, {"chroma", chroma ? " / " + *chroma : std::string()}});
  }
  if (auto v = number_field(t, "Channels"))
    out.add("backend.media.inspect.channels", {{"value", fmt::format("{}", whole(*v))}});
  if (auto v = text_field(t, "ChannelLayout")) out.add("backend.media.inspect.channelLayout", {{"layout", *v}});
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

base::Result<std::string> media_info_summary(const base::Json& doc, std::string_view path) {
  const base::Json* tracks = nullptr;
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
  for (const auto& t : *tracks) {
    if (type_of(t) == std::optional<std::string>("General")) {
      general_section(out, t);
      break;
    }
  }

  std::vector<std::pair<std::string, int>> counts;
  for (const auto& t : *tracks) {
    auto type = type_of(t);
    if (type == std::optional<std::string>("General")) continue;
    std::string kind = type.value_or("Other");
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == kind; });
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
  command.args = {"-v", "error", "-show_entries", "stream=codec_type,codec_name:stream_disposition=attached_pic",
                  "-of", "json", path};
  command.path_env = core::deps::command_path();
  return command;
}

std::optional<QueryCommand> inspection_command(const core::AppHandle& app, const std::string& path, bool& mediainfo) {
  QueryCommand command;
  if (auto tool = core::deps::resolve_tool(app, core::deps::ToolName::Mediainfo)) {
    mediainfo = true;
    command.program = tool->path;
    command.args = {"--Output=JSON", adapter::file_argument(path)};
  } else if (auto probe = core::deps::resolve_tool(app, core::deps::ToolName::Ffprobe)) {
    mediainfo = false;
    command.program = probe->path;
    command.args = {"-hide_banner", "-of", "json", "-show_format", "-show_streams", adapter::file_argument(path)};
  } else {
    return std::nullopt;
  }
  command.path_env = core::deps::execution_path(app);
  return command;
}

}  // namespace

asio::awaitable<base::Result<base::Json>> inspect_media(core::AppHandle app, std::string path) {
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
  if (fs::is_directory(status)) {
    auto found = media_files_in(p);
    if (!found) co_return base::err(found.error());
    co_return answer(translate_message("backend.media.inspect.directorySummary",
                                       {{"count", fmt::format("{}", found->size())}}));
  }
  if (!fs::is_regular_file(status))
    co_return base::err(translate_message("backend.media.query.fileNotFound"));

  bool mediainfo = false;
  auto command = inspection_command(app, path, mediainfo);
  if (!command) co_return base::err(translate_message("backend.media.query.toolMissing"));

  auto run = co_await run_external_query(std::move(*command), translate_message("backend.media.query.readOperation"));
  if (!run) co_return base::err(run.error());
  if (!run->success()) co_return base::err(read_failed(run->err));
  auto out = base::utf8_lossy(run->out);
  if (base::trim_unicode_space(out).empty()) co_return answer(base::utf8_lossy(run->err));
  if (!mediainfo) co_return answer(std::move(out));

  auto doc = parse_with_message(out, "backend.media.query.parseMediaInfoFailed");
  if (!doc) co_return base::err(doc.error());
  auto summary = media_info_summary(*doc, core::task::path_text(p));
  if (!summary) co_return base::err(summary.error());
  co_return answer(std::move(summary).value());
}

// ---------------------------------------------------------------- stream probe

adapter::PrProbe streams_from_probe(const base::Json& doc) {
  adapter::PrProbe probe;
  if (!doc.is_object()) return probe;
  auto streams = doc.find("streams");
  if (streams == doc.end() || !streams->is_array()) return probe;
  for (const auto& s : *streams) {
    if (!s.is_object()) continue;
    auto text = [&](const char* key) {
      auto it = s.find(key);
      return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string type = text("codec_type");
    std::string codec = text("codec_name");
    bool attached = false;
    if (auto d = s.find("disposition"); d != s.end() && d->is_object())
      if (auto a = d->find("attached_pic"); a != d->end() && a->is_number_integer()) attached = a->get<std::int64_t>() == 1;
    if (type == "subtitle") {
      probe.subtitles.push_back(std::move(codec));
    } else if (type == "video") {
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
  if (!run) co_return base::err(run.error());
  if (!run->success()) co_return base::err(probe_failed(path, run->err));
  auto doc = parse_with_message(run->out, "backend.media.query.probeParseFailed");
  if (!doc) co_return base::err(doc.error());
  co_return streams_from_probe(*doc);
}

}  // namespace features::media::query
