/*
 * Converts the music records between JSON and C++. Reading is driven by field tables that pair a
 * key with a member, a reader and whether it must be present; the position in a table is also the
 * position in a record's array form. The three request tables share five client fields, which
 * with_clients inserts among each request's own. Writing is done by hand-written functions that
 * repeat the same keys, so a renamed or added field has to change in both places. Adapter lines
 * take the same path after a strict parse.
 */
#include "features/music/types.hpp"

#include "base/json_read.hpp"


#include <array>
#include <cstddef>
#include <vector>

namespace features::music {

namespace {

using base::Json;
using base::Presence;
using base::read_any;
using base::read_bool;
using base::read_f64;
using base::read_map;
using base::read_optional;
using base::read_text;
using base::read_text_list;
using base::read_unsigned;

constexpr auto kRequired = Presence::required;
// A field marked optional may be missing; its member then has to make sense with its default,
// which is nullopt or, for downsample, false.
constexpr auto kOptional = Presence::optional;

// The music records' rules: members in the order given, missing fields
// named after the last one; an array by position, a longer one expecting
// fewer elements.
constexpr base::RecordRules rules(std::string_view expected, std::size_t min_elements) {
  return base::RecordRules{expected, true, min_elements, base::FaultOrder::given, base::FieldFaults::bare,
                           base::LongArray::fewer};
}

using CR = MusicdlClients;
using SR = MusicdlSearchRequest;
using PR = MusicdlPlaylistRequest;
using VR = MusicdlPreviewRequest;
using HR = MusicdlSearchResult;
using base::field;

// Keeps the key in the written object with null for an absent value, instead of leaving the key
// out.
template <typename T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The request's own fields with the shared ones at `at` (their place in
// the array form), read into R's member `clients`. `settings` reads each of
// the four settings objects: the search and the playlist take any value
// (their commands refuse one that is no object), the preview only objects.
template <typename R, typename Read>
std::vector<base::Field<R>> with_clients(std::vector<base::Field<R>> own, std::size_t at, Read settings) {
  // Described once against MusicdlClients; nested_field below redirects each entry to the
  // `clients` member of R, so one list serves all three requests while the JSON stays flat.
  const base::Field<CR> shared[] = {
      {"musicSources", field(&CR::music_sources, read_text_list), kRequired},
      {"initMusicClientsCfg", field(&CR::init_music_clients_cfg, settings), kRequired},
      {"requestsOverrides", field(&CR::requests_overrides, settings), kRequired},
      {"clientsThreadings", field(&CR::clients_threadings, settings), kRequired},
      {"searchRules", field(&CR::search_rules, settings), kRequired},
  };
  std::vector<base::Field<R>> lifted;
  for (const auto& f : shared) lifted.push_back(base::nested_field(&R::clients, f));
  // With the search's four own fields and `at` = 1, keyword stays at 0, the shared fields take 1
  // to 5, outputDirectory 6, cookiesFile 7 and searchSizePerSource 8. `at` must not exceed the
  // number of own fields.
  own.insert(own.begin() + static_cast<std::ptrdiff_t>(at), lifted.begin(), lifted.end());
  return own;
}

// The search and the playlist: their own first field, the shared ones, the
// output folder and the cookies file, and their own last field.
template <typename R>
std::vector<base::Field<R>> download_fields(base::Field<R> first, base::Field<R> last) {
  // The 1 puts the shared fields right after `first`. Another value would shift the positions of
  // the array form for both requests.
  return with_clients<R>({std::move(first),
                          {"outputDirectory", field(&R::output_directory, read_optional(read_text)), kOptional},
                          {"cookiesFile", field(&R::cookies_file, read_optional(read_text)), kOptional},
                          std::move(last)},
                         1, read_any);
}

// The table is built at the first call and kept for the life of the program, so the returned
// reference stays valid; the other table functions do the same.
const std::vector<base::Field<SR>>& search_fields() {
  static const std::vector<base::Field<SR>> f =
      download_fields<SR>({"keyword", field(&SR::keyword, read_text), kRequired},
                          {"searchSizePerSource", field(&SR::search_size_per_source, read_unsigned), kRequired});
  return f;
}

const std::vector<base::Field<PR>>& playlist_fields() {
  // The only request whose last field may be missing, which is why its reader asks for one element
  // fewer than the table has.
  static const std::vector<base::Field<PR>> f =
      download_fields<PR>({"playlistUrl", field(&PR::playlist_url, read_text), kRequired},
                          {"downsample", field(&PR::downsample, read_bool), kOptional});
  return f;
}

const std::vector<base::Field<VR>>& preview_fields() {
  // Here `at` equals the number of own fields, so the shared ones are appended at positions 2 to
  // 6. read_map makes the preview stricter about the four settings than the other two requests.
  static const std::vector<base::Field<VR>> f = with_clients<VR>(
      {
          {"keyword", field(&VR::keyword, read_text), kRequired},
          {"playlistUrl", field(&VR::playlist_url, read_text), kRequired},
      },
      2, read_map);
  return f;
}

// The search and the playlist as download_fields reads them, every field
// in its place.
template <typename R, typename First, typename Last>
Json write_download(const R& r, const char* first_key, const First& first, const char* last_key, const Last& last) {
  // The keys must match those of download_fields and of the two callers' tables, or the written
  // object could not be read back by the matching reader.
  Json j = Json::object();
  j[first_key] = first;
  j["musicSources"] = r.clients.music_sources;
  j["initMusicClientsCfg"] = r.clients.init_music_clients_cfg;
  j["requestsOverrides"] = r.clients.requests_overrides;
  j["clientsThreadings"] = r.clients.clients_threadings;
  j["searchRules"] = r.clients.search_rules;
  j["outputDirectory"] = opt(r.output_directory);
  j["cookiesFile"] = opt(r.cookies_file);
  j[last_key] = last;
  return j;
}

// The array size is written out: with fewer entries than 16 the rest would be filled with empty
// fields without a compile error. A new field changes this size, the minimum in read_search_result
// and the writer below.
const std::array<base::Field<HR>, 16>& result_fields() {
  static const std::array<base::Field<HR>, 16> f{{
      {"index", field(&HR::index, read_unsigned), kRequired},
      {"songName", field(&HR::song_name, read_text), kRequired},
      {"singers", field(&HR::singers, read_text), kRequired},
      {"album", field(&HR::album, read_text), kRequired},
      {"extension", field(&HR::extension, read_text), kRequired},
      {"fileSize", field(&HR::file_size, read_text), kRequired},
      {"fileSizeBytes", field(&HR::file_size_bytes, read_optional(read_f64)), kOptional},
      {"duration", field(&HR::duration, read_text), kRequired},
      {"bitrate", field(&HR::bitrate, read_optional(read_unsigned)), kOptional},
      {"codec", field(&HR::codec, read_text), kRequired},
      {"sampleRate", field(&HR::sample_rate, read_optional(read_unsigned)), kOptional},
      {"channels", field(&HR::channels, read_optional(read_unsigned)), kOptional},
      {"source", field(&HR::source, read_text), kRequired},
      {"rootSource", field(&HR::root_source, read_text), kRequired},
      {"coverUrl", field(&HR::cover_url, read_optional(read_text)), kOptional},
      {"lossless", field(&HR::lossless, read_bool), kRequired},
  }};
  return f;
}

}  // namespace

// Nine elements are the whole table: keyword, five shared fields, two optional paths and the size
// per source. In array form the optional paths therefore still need their places, since the
// required size comes after them.
base::Result<MusicdlSearchRequest> read_search_request(const Json& value) {
  return base::read_record(value, rules("struct MusicdlSearchRequest", 9), search_fields());
}

// Eight of the nine fields, so an array may end before downsample.
base::Result<MusicdlPlaylistRequest> read_playlist_request(const Json& value) {
  return base::read_record(value, rules("struct MusicdlPlaylistRequest", 8), playlist_fields());
}

// Two own fields and five shared ones, all of them required.
base::Result<MusicdlPreviewRequest> read_preview_request(const Json& value) {
  return base::read_record(value, rules("struct MusicdlPreviewRequest", 7), preview_fields());
}

Json to_json(const MusicdlSearchRequest& r) {
  return write_download(r, "keyword", r.keyword, "searchSizePerSource", r.search_size_per_source);
}

Json to_json(const MusicdlPlaylistRequest& r) {
  return write_download(r, "playlistUrl", r.playlist_url, "downsample", r.downsample);
}

// Uses the same sixteen keys as result_fields, so a hit goes out under the names it was read by.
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
  // Hits keep the order in which the adapter listed them; with no hits, "results" is an empty
  // array, not null.
  for (const auto& hit : r.results) list.push_back(to_json(hit));
  j["results"] = std::move(list);
  return j;
}

Json to_json(const TaskSubmitResult& r) {
  Json j = Json::object();
  j["taskId"] = r.task_id;
  return j;
}

// All sixteen places are needed in array form, because the last field, lossless, is required
// although some before it are optional.
base::Result<MusicdlSearchResult> read_search_result(const Json& value) {
  return base::read_record(value, rules("struct MusicdlSearchResult", 16), result_fields());
}

base::Result<MusicdlAdapterOutput> read_adapter_output(const Json& value) {
  // Wraps read_list so that it has the one-argument form of a field reader, with
  // read_search_result applied to the elements.
  auto read_results = [](const Json& v) { return base::read_list(v, read_search_result); };
  static const std::array<base::Field<MusicdlAdapterOutput>, 1> f{{
      {"results", field(&MusicdlAdapterOutput::results, read_results), kRequired},
  }};
  return base::read_record(value, rules("struct MusicdlAdapterOutput", 1), f);
}

// The search waiter offers each line of standard output to this function and keeps the first that
// gives a value, so other text the adapter prints is passed over without an error. An empty list
// of results still counts as a value.
std::optional<MusicdlAdapterOutput> adapter_output_from_line(std::string_view line) {
  // A key given twice in any object makes the line unreadable like any
  // other (the parser alone would keep the last value).
  auto parsed = base::parse_json_strict(line);
  if (!parsed || !parsed->repeated.empty()) return std::nullopt;
  // Refers into `parsed`, which has to stay alive until the record has been read.
  const Json& value = parsed->value;
  auto out = read_adapter_output(value);
  if (!out) return std::nullopt;
  // Moves the hits out of the Result instead of copying the whole list.
  return std::move(*out);
}

}  // namespace features::music
