#include "features/network/types.hpp"

#include "base/json_read.hpp"

#include <array>
#include <fmt/format.h>
#include <functional>
#include <limits>

namespace features::network {

namespace {

constexpr std::array<std::pair<NetworkMode, std::string_view>, 4> kModes{{
    {NetworkMode::video, "video"},
    {NetworkMode::audio, "audio"},
    {NetworkMode::thumbnail, "thumbnail"},
    {NetworkMode::subtitles, "subtitles"},
}};

using base::invalid_type;
using base::read_bool;
using base::read_text;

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

using FieldReader = std::function<base::Status(NetworkIntent&, const base::Json&)>;

template <typename T, typename Read>
FieldReader field(T NetworkIntent::*member, Read read) {
  return [member, read](NetworkIntent& out, const base::Json& v) -> base::Status {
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

// The form's fields in their declared order (also the order of the
// sequence form).
const std::array<Field, 18>& fields() {
  static const std::array<Field, 18> table{{
      {"url", field(&NetworkIntent::url, read_text)},
      {"mode", field(&NetworkIntent::mode, read_network_mode)},
      {"outputTemplate", field(&NetworkIntent::output_template, read_text)},
      {"outputDirectory", field(&NetworkIntent::output_directory, read_text)},
      {"proxy", field(&NetworkIntent::proxy, read_text)},
      {"format", field(&NetworkIntent::format, read_text)},
      {"audioFormat", field(&NetworkIntent::audio_format, read_text)},
      {"subtitleLanguages", field(&NetworkIntent::subtitle_languages, read_text)},
      {"cookiesFile", field(&NetworkIntent::cookies_file, read_text)},
      {"playlistItems", field(&NetworkIntent::playlist_items, read_text)},
      {"retries", field(&NetworkIntent::retries, read_u32)},
      {"concurrentFragments", field(&NetworkIntent::concurrent_fragments, read_u32)},
      {"embedMetadata", field(&NetworkIntent::embed_metadata, read_bool)},
      {"embedThumbnail", field(&NetworkIntent::embed_thumbnail, read_bool)},
      {"embedSubtitles", field(&NetworkIntent::embed_subtitles, read_bool)},
      {"writeInfoJson", field(&NetworkIntent::write_info_json, read_bool)},
      {"noPlaylist", field(&NetworkIntent::no_playlist, read_bool)},
      {"verbose", field(&NetworkIntent::verbose, read_bool)},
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
  NetworkIntent out;
  const auto& table = fields();
  if (value.is_object()) {
    for (const auto& f : table) {
      auto it = value.find(std::string(f.key));
      if (it == value.end()) continue;
      if (auto st = f.read(out, *it); !st)
        return base::err(fmt::format("{} at field `{}`", st.error(), f.key));
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() > table.size())
      return base::err(fmt::format("invalid length {}, expected struct NetworkIntent with 18 elements",
                                   value.size()));
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto st = table[i].read(out, value[i]); !st)
        return base::err(fmt::format("{} at element {} (`{}`)", st.error(), i + 1, table[i].key));
    }
    return out;
  }
  return invalid_type(value, "struct NetworkIntent");
}

}  // namespace features::network
