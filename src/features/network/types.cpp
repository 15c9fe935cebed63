#include "features/network/types.hpp"

#include "base/json_read.hpp"

#include <array>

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

// The form's fields in their declared order (also the order of the
// sequence form).
const std::array<base::Field<NetworkIntent>, 18>& fields() {
  static const std::array<base::Field<NetworkIntent>, 18> table{{
      {"url", base::field(&NetworkIntent::url, read_text)},
      {"mode", base::field(&NetworkIntent::mode, read_network_mode)},
      {"outputTemplate", base::field(&NetworkIntent::output_template, read_text)},
      {"outputDirectory", base::field(&NetworkIntent::output_directory, read_text)},
      {"proxy", base::field(&NetworkIntent::proxy, read_text)},
      {"format", base::field(&NetworkIntent::format, read_text)},
      {"audioFormat", base::field(&NetworkIntent::audio_format, read_text)},
      {"subtitleLanguages", base::field(&NetworkIntent::subtitle_languages, read_text)},
      {"cookiesFile", base::field(&NetworkIntent::cookies_file, read_text)},
      {"playlistItems", base::field(&NetworkIntent::playlist_items, read_text)},
      {"retries", base::field(&NetworkIntent::retries, read_u32)},
      {"concurrentFragments", base::field(&NetworkIntent::concurrent_fragments, read_u32)},
      {"embedMetadata", base::field(&NetworkIntent::embed_metadata, read_bool)},
      {"embedThumbnail", base::field(&NetworkIntent::embed_thumbnail, read_bool)},
      {"embedSubtitles", base::field(&NetworkIntent::embed_subtitles, read_bool)},
      {"writeInfoJson", base::field(&NetworkIntent::write_info_json, read_bool)},
      {"noPlaylist", base::field(&NetworkIntent::no_playlist, read_bool)},
      {"verbose", base::field(&NetworkIntent::verbose, read_bool)},
  }};
  return table;
}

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

}  // namespace features::network
