#include "features/media/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/errno_text.hpp"
#include "base/text.hpp"
#include "core/language.hpp"
#include "core/task/types.hpp"
#include "features/media/query.hpp"

namespace features::media::scan {

namespace fs = std::filesystem;
using core::translate_message;
using query::path_json;
using query::refuse_nul;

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
                                             {"error", base::errno_text(error)}}));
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
}  // namespace features::media::scan
