/*
 * Ties the names used in form data to the fields of BilibiliIntent. Two name tables link each enum
 * value with its text; to_string(), the read functions and the form's choice columns share them,
 * so a name is spelled in one place. bilibili_form() holds the column list, and
 * read_bilibili_intent() reads a whole form through it.
 */
#include "features/bilibili/types.hpp"

#include "base/json_read.hpp"
#include "base/names.hpp"

namespace features::bilibili {

namespace {

// The number in the type is the row count, so a new Api value needs both a row and a larger count.
// The quoted text is what form data carries; changing it changes what read_api() accepts.
constexpr base::Names<Api, 4> kApis{"enum Api", {{
    {Api::web, "web"}, {Api::tv, "tv"}, {Api::app, "app"}, {Api::intl, "intl"},
}}};

// The text can differ from the enumerator: Mode::video_only is written "video-only", with a
// hyphen.
constexpr base::Names<Mode, 7> kModes{"enum Mode", {{
    {Mode::video, "video"}, {Mode::video_only, "video-only"}, {Mode::audio, "audio"}, {Mode::cover, "cover"},
    {Mode::subtitle, "subtitle"}, {Mode::danmaku, "danmaku"}, {Mode::info, "info"},
}}};

}  // namespace

std::string_view to_string(Api api) { return kApis.name(api); }
std::string_view to_string(Mode mode) { return kModes.name(mode); }

base::Result<Api> read_api(const base::Json& value) { return kApis.read(value); }
base::Result<Mode> read_mode(const base::Json& value) { return kModes.read(value); }

const core::form::Form<BilibiliIntent>& bilibili_form() {
  using I = BilibiliIntent;
  using core::form::boolean;
  using core::form::choice;
  using core::form::column;
  using core::form::Page;
  using core::form::Stored;
  using core::form::text;
  // Built on the first call and shared by reference afterwards; C++ makes this initialization
  // thread-safe. Rows must follow the declaration order of BilibiliIntent, because an array form
  // is read by position: two swapped text rows would still compile but fill each other's fields.
  // Key and option are separate names, so "pages" goes with "--select-page" and "outputDirectory"
  // with "--work-dir". The empty option of extraArgs is there only to reach the arguments after
  // it.
  static const core::form::Form<I> form("bilibili", "struct BilibiliIntent", {
      column("url", &I::url, text()),
      column("api", &I::api, choice(kApis)),
      column("mode", &I::mode, choice(kModes)),
      column("pages", &I::pages, text(), "--select-page"),
      column("encodingPriority", &I::encoding_priority, text(), "--encoding-priority"),
      column("qualityPriority", &I::quality_priority, text(), "--dfn-priority"),
      column("filePattern", &I::file_pattern, text(), "--file-pattern"),
      column("multiFilePattern", &I::multi_file_pattern, text(), "--multi-file-pattern"),
      column("outputDirectory", &I::output_directory, text(), "--work-dir"),
      column("useMp4box", &I::use_mp4box, boolean(), "--use-mp4box"),
      column("useAria2c", &I::use_aria2c, boolean(), "--use-aria2c"),
      column("showAll", &I::show_all, boolean(), "--show-all"),
      column("hideStreams", &I::hide_streams, boolean(), "--hide-streams"),
      column("skipMux", &I::skip_mux, boolean(), "--skip-mux"),
      column("skipSubtitle", &I::skip_subtitle, boolean(), "--skip-subtitle"),
      column("skipCover", &I::skip_cover, boolean(), "--skip-cover"),
      column("skipAi", &I::skip_ai, boolean(), "--skip-ai"),
      column("multiThread", &I::multi_thread, boolean(), "--multi-thread"),
      column("forceHttp", &I::force_http, boolean(), "--force-http"),
      column("downloadDanmaku", &I::download_danmaku, boolean(), "--download-danmaku"),
      column("videoAscending", &I::video_ascending, boolean(), "--video-ascending"),
      column("audioAscending", &I::audio_ascending, boolean(), "--audio-ascending"),
      column("allowPcdn", &I::allow_pcdn, boolean(), "--allow-pcdn"),
      column("forceReplaceHost", &I::force_replace_host, boolean(), "--force-replace-host"),
      column("saveArchive", &I::save_archive, boolean(), "--save-archives-to-file"),
      column("debug", &I::debug, boolean(), "--debug"),
      column("language", &I::language, text(), "--language"),
      column("userAgent", &I::user_agent, text(), "--user-agent"),
      column("cookie", &I::cookie, text(), "--cookie", Stored::blank),
      column("accessToken", &I::access_token, text(), "--access-token", Stored::blank),
      column("aria2cArgs", &I::aria2c_args, text(), "--aria2c-args"),
      column("mp4boxPath", &I::mp4box_path, text(), "--mp4box-path"),
      column("aria2cPath", &I::aria2c_path, text(), "--aria2c-path"),
      column("uposHost", &I::upos_host, text(), "--upos-host"),
      column("delayPerPage", &I::delay_per_page, text(), "--delay-per-page"),
      column("host", &I::host, text(), "--host"),
      column("epHost", &I::ep_host, text(), "--ep-host"),
      column("area", &I::area, text(), "--area"),
      column("configFile", &I::config_file, text(), "--config-file"),
      column("extraArgs", &I::extra_args, text(), "", Stored::keep, Page::hidden),
  });
  return form;
}

base::Result<BilibiliIntent> read_bilibili_intent(const base::Json& value) { return bilibili_form().read(value); }

}  // namespace features::bilibili
