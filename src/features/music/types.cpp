#include "features/music/types.hpp"

#include "base/json_read.hpp"

#include <fmt/format.h>

#include <functional>
#include <set>
#include <span>

namespace features::music {

namespace {

using base::Json;
using base::invalid_type;
using base::read_bool;
using base::read_text;
using base::read_text_list;
using base::read_unsigned;

base::Result<std::optional<std::string>> read_opt_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return invalid_type(v, "a string");
  return std::optional<std::string>(v.get<std::string>());
}

base::Result<std::optional<std::uint64_t>> read_opt_u64(const Json& v) {
  if (v.is_null()) return std::optional<std::uint64_t>{};
  auto r = read_unsigned(v);
  if (!r) return base::err(r.error());
  return std::optional<std::uint64_t>(*r);
}

base::Result<std::optional<double>> read_opt_number(const Json& v) {
  if (v.is_null()) return std::optional<double>{};
  if (!v.is_number()) return invalid_type(v, "f64");
  return std::optional<double>(v.get<double>());
}

base::Result<Json> read_any(const Json& v) { return v; }

base::Result<Json> read_object(const Json& v) {
  if (!v.is_object()) return invalid_type(v, "a map");
  return v;
}

// One field of a record: its key, whether it may be left out, and how its
// value is read into the record.
template <typename R>
struct Field {
  std::string_view key;
  bool required;
  std::function<base::Status(R&, const Json&)> read;
};

template <typename R, typename T, typename Read>
Field<R> field(std::string_view key, bool required, T R::*member, Read read) {
  return Field<R>{key, required, [member, read](R& out, const Json& v) -> base::Status {
                    auto r = read(v);
                    if (!r) return base::err(r.error());
                    out.*member = std::move(r).value();
                    return {};
                  }};
}

// The common reading rules: an object by key, an array by position (at least
// `min_len` and at most all fields), anything else the type error.
template <typename R>
base::Result<R> read_record(const Json& value, std::span<const Field<R>> fields, std::size_t min_len,
                            std::string_view name) {
  R out;
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != it.key()) continue;
        if (seen[i]) return base::err(fmt::format("duplicate field `{}`", fields[i].key));
        seen[i] = true;
        if (auto st = fields[i].read(out, it.value()); !st) return base::err(st.error());
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].required) return base::err(fmt::format("missing field `{}`", fields[i].key));
    return out;
  }
  if (value.is_array()) {
    if (value.size() > fields.size())
      return base::err(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto st = fields[i].read(out, value[i]); !st) return base::err(st.error());
    if (value.size() < min_len) {
      std::string expected = min_len == fields.size()
                                 ? fmt::format("struct {} with {} elements", name, fields.size())
                                 : fmt::format("struct {} with {} or {} elements", name, min_len, fields.size());
      return base::err(fmt::format("invalid length {}, expected {}", value.size(), expected));
    }
    return out;
  }
  return invalid_type(value, fmt::format("struct {}", name));
}

using SR = MusicdlSearchRequest;
using PR = MusicdlPlaylistRequest;
using VR = MusicdlPreviewRequest;
using HR = MusicdlSearchResult;

const std::vector<Field<SR>>& search_fields() {
  static const std::vector<Field<SR>> f{
      field("keyword", true, &SR::keyword, read_text),
      field("musicSources", true, &SR::music_sources, read_text_list),
      field("initMusicClientsCfg", true, &SR::init_music_clients_cfg, read_any),
      field("requestsOverrides", true, &SR::requests_overrides, read_any),
      field("clientsThreadings", true, &SR::clients_threadings, read_any),
      field("searchRules", true, &SR::search_rules, read_any),
      field("outputDirectory", false, &SR::output_directory, read_opt_text),
      field("cookiesFile", false, &SR::cookies_file, read_opt_text),
      field("searchSizePerSource", true, &SR::search_size_per_source, read_unsigned),
  };
  return f;
}

const std::vector<Field<PR>>& playlist_fields() {
  static const std::vector<Field<PR>> f{
      field("playlistUrl", true, &PR::playlist_url, read_text),
      field("musicSources", true, &PR::music_sources, read_text_list),
      field("initMusicClientsCfg", true, &PR::init_music_clients_cfg, read_any),
      field("requestsOverrides", true, &PR::requests_overrides, read_any),
      field("clientsThreadings", true, &PR::clients_threadings, read_any),
      field("searchRules", true, &PR::search_rules, read_any),
      field("outputDirectory", false, &PR::output_directory, read_opt_text),
      field("cookiesFile", false, &PR::cookies_file, read_opt_text),
      field("downsample", false, &PR::downsample, read_bool),
  };
  return f;
}

const std::vector<Field<VR>>& preview_fields() {
  static const std::vector<Field<VR>> f{
      field("keyword", true, &VR::keyword, read_text),
      field("playlistUrl", true, &VR::playlist_url, read_text),
      field("musicSources", true, &VR::music_sources, read_text_list),
      field("initMusicClientsCfg", true, &VR::init_music_clients_cfg, read_object),
      field("requestsOverrides", true, &VR::requests_overrides, read_object),
      field("clientsThreadings", true, &VR::clients_threadings, read_object),
      field("searchRules", true, &VR::search_rules, read_object),
  };
  return f;
}

const std::vector<Field<HR>>& result_fields() {
  static const std::vector<Field<HR>> f{
      field("index", true, &HR::index, read_unsigned),
      field("songName", true, &HR::song_name, read_text),
      field("singers", true, &HR::singers, read_text),
      field("album", true, &HR::album, read_text),
      field("extension", true, &HR::extension, read_text),
      field("fileSize", true, &HR::file_size, read_text),
      field("fileSizeBytes", false, &HR::file_size_bytes, read_opt_number),
      field("duration", true, &HR::duration, read_text),
      field("bitrate", false, &HR::bitrate, read_opt_u64),
      field("codec", true, &HR::codec, read_text),
      field("sampleRate", false, &HR::sample_rate, read_opt_u64),
      field("channels", false, &HR::channels, read_opt_u64),
      field("source", true, &HR::source, read_text),
      field("rootSource", true, &HR::root_source, read_text),
      field("coverUrl", false, &HR::cover_url, read_opt_text),
      field("lossless", true, &HR::lossless, read_bool),
  };
  return f;
}

template <typename T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

base::Result<MusicdlSearchRequest> read_search_request(const Json& value) {
  const auto& f = search_fields();
  return read_record<SR>(value, f, f.size(), "MusicdlSearchRequest");
}

base::Result<MusicdlPlaylistRequest> read_playlist_request(const Json& value) {
  const auto& f = playlist_fields();
  return read_record<PR>(value, f, f.size() - 1, "MusicdlPlaylistRequest");
}

base::Result<MusicdlPreviewRequest> read_preview_request(const Json& value) {
  const auto& f = preview_fields();
  return read_record<VR>(value, f, f.size(), "MusicdlPreviewRequest");
}

Json to_json(const MusicdlSearchRequest& r) {
  Json j = Json::object();
  j["keyword"] = r.keyword;
  j["musicSources"] = r.music_sources;
  j["initMusicClientsCfg"] = r.init_music_clients_cfg;
  j["requestsOverrides"] = r.requests_overrides;
  j["clientsThreadings"] = r.clients_threadings;
  j["searchRules"] = r.search_rules;
  j["outputDirectory"] = opt(r.output_directory);
  j["cookiesFile"] = opt(r.cookies_file);
  j["searchSizePerSource"] = r.search_size_per_source;
  return j;
}

Json to_json(const MusicdlPlaylistRequest& r) {
  Json j = Json::object();
  j["playlistUrl"] = r.playlist_url;
  j["musicSources"] = r.music_sources;
  j["initMusicClientsCfg"] = r.init_music_clients_cfg;
  j["requestsOverrides"] = r.requests_overrides;
  j["clientsThreadings"] = r.clients_threadings;
  j["searchRules"] = r.search_rules;
  j["outputDirectory"] = opt(r.output_directory);
  j["cookiesFile"] = opt(r.cookies_file);
  j["downsample"] = r.downsample;
  return j;
}

Json to_json(const MusicdlSearchResult& r) {
  Json j = Json::object();
  j["index"] = r.index;
  j["songName"] = r.song_name;
  j["singers"] = r.singers;
  j["album"] = r.album;
  j["extension"] = r.extension;
  j["fileSize"] = r.file_size;
  j["fileSizeBytes"] = opt(r.file_size_bytes);
  j["duration"] = r.duration;
  j["bitrate"] = opt(r.bitrate);
  j["codec"] = r.codec;
  j["sampleRate"] = opt(r.sample_rate);
  j["channels"] = opt(r.channels);
  j["source"] = r.source;
  j["rootSource"] = r.root_source;
  j["coverUrl"] = opt(r.cover_url);
  j["lossless"] = r.lossless;
  return j;
}

Json to_json(const MusicdlSearchResponse& r) {
  Json j = Json::object();
  j["sessionId"] = r.session_id;
  Json list = Json::array();
  for (const auto& hit : r.results) list.push_back(to_json(hit));
  j["results"] = std::move(list);
  return j;
}

Json to_json(const TaskSubmitResult& r) {
  Json j = Json::object();
  j["taskId"] = r.task_id;
  return j;
}

base::Result<MusicdlSearchResult> read_search_result(const Json& value) {
  const auto& f = result_fields();
  return read_record<HR>(value, f, f.size(), "MusicdlSearchResult");
}

base::Result<MusicdlAdapterOutput> read_adapter_output(const Json& value) {
  auto read_results = [](const Json& v) -> base::Result<std::vector<MusicdlSearchResult>> {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<MusicdlSearchResult> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto hit = read_search_result(item);
      if (!hit) return base::err(hit.error());
      out.push_back(std::move(*hit));
    }
    return out;
  };
  static const std::vector<Field<MusicdlAdapterOutput>> f{
      field("results", true, &MusicdlAdapterOutput::results, read_results)};
  return read_record<MusicdlAdapterOutput>(value, f, f.size(), "MusicdlAdapterOutput");
}

std::optional<MusicdlAdapterOutput> adapter_output_from_line(std::string_view line) {
  if (base::json_too_deep(line)) return std::nullopt;
  // The parser keeps the last of two equal keys; the callback notices the
  // repetition so that such a line is refused like any other unreadable one.
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: keys.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      default: break;
    }
    return true;
  };
  Json value = Json::parse(line.begin(), line.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated) return std::nullopt;
  auto out = read_adapter_output(value);
  if (!out) return std::nullopt;
  return std::move(*out);
}

}  // namespace features::music
