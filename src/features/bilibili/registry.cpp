#include "features/bilibili/registry.hpp"

namespace features::bilibili {

const std::array<core::registry::ParamMeta, 40>& params() {
  static constexpr std::array<core::registry::ParamMeta, 40> table{{
      {"url", "", false},
      {"api", "", false},
      {"mode", "", false},
      {"pages", "--select-page", false},
      {"encodingPriority", "--encoding-priority", false},
      {"qualityPriority", "--dfn-priority", false},
      {"filePattern", "--file-pattern", false},
      {"multiFilePattern", "--multi-file-pattern", false},
      {"outputDirectory", "--work-dir", false},
      {"useMp4box", "--use-mp4box", false},
      {"useAria2c", "--use-aria2c", false},
      {"showAll", "--show-all", false},
      {"hideStreams", "--hide-streams", false},
      {"skipMux", "--skip-mux", false},
      {"skipSubtitle", "--skip-subtitle", false},
      {"skipCover", "--skip-cover", false},
      {"skipAi", "--skip-ai", false},
      {"multiThread", "--multi-thread", false},
      {"forceHttp", "--force-http", false},
      {"downloadDanmaku", "--download-danmaku", false},
      {"videoAscending", "--video-ascending", false},
      {"audioAscending", "--audio-ascending", false},
      {"allowPcdn", "--allow-pcdn", false},
      {"forceReplaceHost", "--force-replace-host", false},
      {"saveArchive", "--save-archives-to-file", false},
      {"debug", "--debug", false},
      {"language", "--language", false},
      {"userAgent", "--user-agent", false},
      {"cookie", "--cookie", true},
      {"accessToken", "--access-token", true},
      {"aria2cArgs", "--aria2c-args", false},
      {"mp4boxPath", "--mp4box-path", false},
      {"aria2cPath", "--aria2c-path", false},
      {"uposHost", "--upos-host", false},
      {"delayPerPage", "--delay-per-page", false},
      {"host", "--host", false},
      {"epHost", "--ep-host", false},
      {"area", "--area", false},
      {"configFile", "--config-file", false},
      {"extraArgs", "", false},
  }};
  return table;
}

std::vector<std::string_view> sensitive_flags() { return core::registry::sensitive_flags(params()); }

}  // namespace features::bilibili
