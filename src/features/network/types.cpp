#include "features/network/types.hpp"

#include "base/json_read.hpp"

#include <array>
#include <tuple>

namespace features::network {

namespace {

constexpr std::array<std::pair<NetworkMode, std::string_view>, 4> kModes{{
    {NetworkMode::video, "video"},
    {NetworkMode::audio, "audio"},
    {NetworkMode::thumbnail, "thumbnail"},
    {NetworkMode::subtitles, "subtitles"},
}};

using base::read_bool;
using base::read_text;
using base::read_u32;

// One field of the form: its key, the member it fills and the reader of its
// value. The one list both the reader and the writer of the form follow.
template <typename T, typename Read>
struct Column {
  std::string_view key;
  T NetworkIntent::*member;
  Read read;
};

template <typename T, typename Read>
constexpr Column<T, Read> column(std::string_view key, T NetworkIntent::*member, Read read) {
  return {key, member, read};
}

// The form's fields in their declared order (also the order of the
// sequence form).
const auto& columns() {
  static const auto table = std::make_tuple(
      column("url", &NetworkIntent::url, read_text),
      column("mode", &NetworkIntent::mode, read_network_mode),
      column("outputTemplate", &NetworkIntent::output_template, read_text),
      column("outputDirectory", &NetworkIntent::output_directory, read_text),
      column("proxy", &NetworkIntent::proxy, read_text),
      column("format", &NetworkIntent::format, read_text),
      column("audioFormat", &NetworkIntent::audio_format, read_text),
      column("subtitleLanguages", &NetworkIntent::subtitle_languages, read_text),
      column("cookiesFile", &NetworkIntent::cookies_file, read_text),
      column("playlistItems", &NetworkIntent::playlist_items, read_text),
      column("retries", &NetworkIntent::retries, read_u32),
      column("concurrentFragments", &NetworkIntent::concurrent_fragments, read_u32),
      column("embedMetadata", &NetworkIntent::embed_metadata, read_bool),
      column("embedThumbnail", &NetworkIntent::embed_thumbnail, read_bool),
      column("embedSubtitles", &NetworkIntent::embed_subtitles, read_bool),
      column("writeInfoJson", &NetworkIntent::write_info_json, read_bool),
      column("noPlaylist", &NetworkIntent::no_playlist, read_bool),
      column("verbose", &NetworkIntent::verbose, read_bool));
  return table;
}

const auto& fields() {
  static const auto table = std::apply(
      [](const auto&... c) {
        return std::array<base::Field<NetworkIntent>, sizeof...(c)>{{{c.key, base::field(c.member, c.read)}...}};
      },
      columns());
  return table;
}

// A field's value as the page holds it.
base::Json form_value(const std::string& v) { return v; }
base::Json form_value(std::uint32_t v) { return v; }
base::Json form_value(bool v) { return v; }
base::Json form_value(NetworkMode v) { return std::string(to_string(v)); }

}  // namespace

std::string_view to_string(NetworkMode mode) {
  for (const auto& [m, name] : kModes)
    if (m == mode) return name;
  return "video";
}

base::Result<NetworkMode> read_network_mode(const base::Json& value) {
  static constexpr std::array<std::string_view, 4> kNames = {"video", "audio", "thumbnail", "subtitles"};
  auto index = base::read_enum(value, "enum NetworkMode", kNames);
  if (!index) return base::err(index.error());
  return kModes[*index].first;
}

base::Result<NetworkIntent> read_network_intent(const base::Json& value) {
  return base::read_record(value, base::form_rules("struct NetworkIntent"), fields());
}

std::span<const base::Field<NetworkIntent>> network_intent_fields() { return fields(); }

base::Json write_network_intent(const NetworkIntent& intent) {
  base::Json out = base::Json::object();
  std::apply([&](const auto&... c) { ((out[std::string(c.key)] = form_value(intent.*c.member)), ...); }, columns());
  return out;
}

base::Json network_form_defaults() { return write_network_intent(NetworkIntent{}); }

}  // namespace features::network
