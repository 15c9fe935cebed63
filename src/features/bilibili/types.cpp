#include "features/bilibili/types.hpp"

#include "base/json_read.hpp"

#include <array>
#include <fmt/format.h>
#include <functional>
#include <span>
#include <utility>

namespace features::bilibili {

namespace {

constexpr std::array<std::pair<Api, std::string_view>, 4> kApis{{
    {Api::web, "web"},
    {Api::tv, "tv"},
    {Api::app, "app"},
    {Api::intl, "intl"},
}};

constexpr std::array<std::pair<Mode, std::string_view>, 7> kModes{{
    {Mode::video, "video"},
    {Mode::video_only, "video-only"},
    {Mode::audio, "audio"},
    {Mode::cover, "cover"},
    {Mode::subtitle, "subtitle"},
    {Mode::danmaku, "danmaku"},
    {Mode::info, "info"},
}};

template <typename E, std::size_t N>
base::Result<E> read_named(const base::Json& value, const std::array<std::pair<E, std::string_view>, N>& table,
                           std::string_view what) {
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = table[i].second;
  auto index = base::read_enum(value, what, std::span<const std::string_view>(names));
  if (!index) return base::err(index.error());
  return table[*index].first;
}

using base::read_bool;
using base::read_text;

using FieldReader = std::function<base::Status(BilibiliIntent&, const base::Json&)>;

template <typename T, typename Read>
FieldReader field(T BilibiliIntent::*member, Read read) {
  return [member, read](BilibiliIntent& out, const base::Json& v) -> base::Status {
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

constexpr std::size_t kFieldCount = 40;

const std::array<Field, kFieldCount>& fields() {
  using I = BilibiliIntent;
  static const std::array<Field, kFieldCount> table{{
      {"url", field(&I::url, read_text)},
      {"api", field(&I::api, read_api)},
      {"mode", field(&I::mode, read_mode)},
      {"pages", field(&I::pages, read_text)},
      {"encodingPriority", field(&I::encoding_priority, read_text)},
      {"qualityPriority", field(&I::quality_priority, read_text)},
      {"filePattern", field(&I::file_pattern, read_text)},
      {"multiFilePattern", field(&I::multi_file_pattern, read_text)},
      {"outputDirectory", field(&I::output_directory, read_text)},
      {"useMp4box", field(&I::use_mp4box, read_bool)},
      {"useAria2c", field(&I::use_aria2c, read_bool)},
      {"showAll", field(&I::show_all, read_bool)},
      {"hideStreams", field(&I::hide_streams, read_bool)},
      {"skipMux", field(&I::skip_mux, read_bool)},
      {"skipSubtitle", field(&I::skip_subtitle, read_bool)},
      {"skipCover", field(&I::skip_cover, read_bool)},
      {"skipAi", field(&I::skip_ai, read_bool)},
      {"multiThread", field(&I::multi_thread, read_bool)},
      {"forceHttp", field(&I::force_http, read_bool)},
      {"downloadDanmaku", field(&I::download_danmaku, read_bool)},
      {"videoAscending", field(&I::video_ascending, read_bool)},
      {"audioAscending", field(&I::audio_ascending, read_bool)},
      {"allowPcdn", field(&I::allow_pcdn, read_bool)},
      {"forceReplaceHost", field(&I::force_replace_host, read_bool)},
      {"saveArchive", field(&I::save_archive, read_bool)},
      {"debug", field(&I::debug, read_bool)},
      {"language", field(&I::language, read_text)},
      {"userAgent", field(&I::user_agent, read_text)},
      {"cookie", field(&I::cookie, read_text)},
      {"accessToken", field(&I::access_token, read_text)},
      {"aria2cArgs", field(&I::aria2c_args, read_text)},
      {"mp4boxPath", field(&I::mp4box_path, read_text)},
      {"aria2cPath", field(&I::aria2c_path, read_text)},
      {"uposHost", field(&I::upos_host, read_text)},
      {"delayPerPage", field(&I::delay_per_page, read_text)},
      {"host", field(&I::host, read_text)},
      {"epHost", field(&I::ep_host, read_text)},
      {"area", field(&I::area, read_text)},
      {"configFile", field(&I::config_file, read_text)},
      {"extraArgs", field(&I::extra_args, read_text)},
  }};
  return table;
}

template <typename E, std::size_t N>
std::string_view name_of(E e, const std::array<std::pair<E, std::string_view>, N>& names) {
  for (const auto& [v, n] : names)
    if (v == e) return n;
  return names.front().second;
}

}  // namespace

std::string_view to_string(Api api) { return name_of(api, kApis); }
std::string_view to_string(Mode mode) { return name_of(mode, kModes); }

base::Result<Api> read_api(const base::Json& value) { return read_named(value, kApis, "enum Api"); }
base::Result<Mode> read_mode(const base::Json& value) { return read_named(value, kModes, "enum Mode"); }

base::Result<BilibiliIntent> read_bilibili_intent(const base::Json& value) {
  BilibiliIntent out;
  const auto& table = fields();
  if (value.is_object()) {
    for (const auto& f : table) {
      auto it = value.find(std::string(f.key));
      if (it == value.end()) continue;
      if (auto st = f.read(out, *it); !st) return base::err(fmt::format("{} at field `{}`", st.error(), f.key));
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() > table.size())
      return base::err(fmt::format("invalid length {}, expected struct BilibiliIntent with {} elements",
                                   value.size(), table.size()));
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto st = table[i].read(out, value[i]); !st)
        return base::err(fmt::format("{} at element {} (`{}`)", st.error(), i + 1, table[i].key));
    }
    return out;
  }
  return base::invalid_type(value, "struct BilibiliIntent");
}

}  // namespace features::bilibili
