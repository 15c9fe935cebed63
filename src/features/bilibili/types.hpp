#pragma once
// The Bilibili form as the core reads it from a form intent's data.

#include <string>
#include <string_view>

#include <span>

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/result.hpp"
#include "core/form.hpp"

namespace features::bilibili {

// The Bilibili interface BBDown talks to.
enum class Api { web, tv, app, intl };

// What BBDown fetches.
enum class Mode { video, video_only, audio, cover, subtitle, danmaku, info };

// One BBDown download as the form describes it. Texts are kept exactly as
// sent; the planner trims them where it uses them. Declaration order is the
// order of the form's columns, hence of the array form and of the parameter
// table.
struct BilibiliIntent {
  std::string url;
  Api api = Api::web;
  Mode mode = Mode::video;
  std::string pages;
  std::string encoding_priority;
  std::string quality_priority;
  std::string file_pattern;
  std::string multi_file_pattern;
  std::string output_directory;
  bool use_mp4box = false;
  bool use_aria2c = false;
  bool show_all = false;
  bool hide_streams = false;
  bool skip_mux = false;
  bool skip_subtitle = false;
  bool skip_cover = false;
  bool skip_ai = false;
  bool multi_thread = false;
  bool force_http = false;
  bool download_danmaku = false;
  bool video_ascending = false;
  bool audio_ascending = false;
  bool allow_pcdn = false;
  bool force_replace_host = false;
  bool save_archive = false;
  bool debug = false;
  std::string language;
  std::string user_agent;
  std::string cookie;
  std::string access_token;
  std::string aria2c_args;
  std::string mp4box_path;
  std::string aria2c_path;
  std::string upos_host;
  std::string delay_per_page;
  std::string host;
  std::string ep_host;
  std::string area;
  std::string config_file;
  std::string extra_args;
};

std::string_view to_string(Api api);
std::string_view to_string(Mode mode);

// Exact, case-sensitive names ("video-only"), or a one-key object naming
// the value with null.
base::Result<Api> read_api(const base::Json& value);
base::Result<Mode> read_mode(const base::Json& value);

// The Bilibili form: one column per BilibiliIntent field, in declared
// order. The page never sends `extraArgs`.
const core::form::Form<BilibiliIntent>& bilibili_form();

// Reads the form: an object by key (unknown keys skipped, missing keys take
// their defaults, null or a wrong JSON type is an error) or an array by
// position (at most one element per field). The error describes the fault.
base::Result<BilibiliIntent> read_bilibili_intent(const base::Json& value);

}  // namespace features::bilibili
