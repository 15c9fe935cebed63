#include "features/bilibili/types.hpp"

#include "base/json_read.hpp"

#include <array>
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

constexpr std::size_t kFieldCount = 40;

const std::array<base::Field<BilibiliIntent>, kFieldCount>& fields() {
  using I = BilibiliIntent;
  static const std::array<base::Field<BilibiliIntent>, kFieldCount> table{{
      {"url", base::field(&I::url, read_text)},
      {"api", base::field(&I::api, read_api)},
      {"mode", base::field(&I::mode, read_mode)},
      {"pages", base::field(&I::pages, read_text)},
      {"encodingPriority", base::field(&I::encoding_priority, read_text)},
      {"qualityPriority", base::field(&I::quality_priority, read_text)},
      {"filePattern", base::field(&I::file_pattern, read_text)},
      {"multiFilePattern", base::field(&I::multi_file_pattern, read_text)},
      {"outputDirectory", base::field(&I::output_directory, read_text)},
      {"useMp4box", base::field(&I::use_mp4box, read_bool)},
      {"useAria2c", base::field(&I::use_aria2c, read_bool)},
      {"showAll", base::field(&I::show_all, read_bool)},
      {"hideStreams", base::field(&I::hide_streams, read_bool)},
      {"skipMux", base::field(&I::skip_mux, read_bool)},
      {"skipSubtitle", base::field(&I::skip_subtitle, read_bool)},
      {"skipCover", base::field(&I::skip_cover, read_bool)},
      {"skipAi", base::field(&I::skip_ai, read_bool)},
      {"multiThread", base::field(&I::multi_thread, read_bool)},
      {"forceHttp", base::field(&I::force_http, read_bool)},
      {"downloadDanmaku", base::field(&I::download_danmaku, read_bool)},
      {"videoAscending", base::field(&I::video_ascending, read_bool)},
      {"audioAscending", base::field(&I::audio_ascending, read_bool)},
      {"allowPcdn", base::field(&I::allow_pcdn, read_bool)},
      {"forceReplaceHost", base::field(&I::force_replace_host, read_bool)},
      {"saveArchive", base::field(&I::save_archive, read_bool)},
      {"debug", base::field(&I::debug, read_bool)},
      {"language", base::field(&I::language, read_text)},
      {"userAgent", base::field(&I::user_agent, read_text)},
      {"cookie", base::field(&I::cookie, read_text)},
      {"accessToken", base::field(&I::access_token, read_text)},
      {"aria2cArgs", base::field(&I::aria2c_args, read_text)},
      {"mp4boxPath", base::field(&I::mp4box_path, read_text)},
      {"aria2cPath", base::field(&I::aria2c_path, read_text)},
      {"uposHost", base::field(&I::upos_host, read_text)},
      {"delayPerPage", base::field(&I::delay_per_page, read_text)},
      {"host", base::field(&I::host, read_text)},
      {"epHost", base::field(&I::ep_host, read_text)},
      {"area", base::field(&I::area, read_text)},
      {"configFile", base::field(&I::config_file, read_text)},
      {"extraArgs", base::field(&I::extra_args, read_text)},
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
  return base::read_record(value, base::form_rules("struct BilibiliIntent"), fields());
}

std::span<const base::Field<BilibiliIntent>> bilibili_intent_fields() { return fields(); }

}  // namespace features::bilibili
