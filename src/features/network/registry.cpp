#include "features/network/registry.hpp"

namespace features::network {

const std::array<core::registry::ParamMeta, 18>& params() {
  static constexpr std::array<core::registry::ParamMeta, 18> table{{
      {"url", "", false},
      {"mode", "", false},
      {"outputTemplate", "-o", false},
      {"outputDirectory", "-P", false},
      {"proxy", "--proxy", true},
      {"format", "-f", false},
      {"audioFormat", "--audio-format", false},
      {"subtitleLanguages", "--sub-langs", false},
      {"cookiesFile", "--cookies", false},
      {"playlistItems", "-I", false},
      {"retries", "--retries", false},
      {"concurrentFragments", "--concurrent-fragments", false},
      {"embedMetadata", "--embed-metadata", false},
      {"embedThumbnail", "--embed-thumbnail", false},
      {"embedSubtitles", "--embed-subs", false},
      {"writeInfoJson", "--write-info-json", false},
      {"noPlaylist", "--no-playlist", false},
      {"verbose", "--verbose", false},
  }};
  return table;
}

std::vector<std::string_view> sensitive_flags() { return core::registry::sensitive_flags(params()); }

std::vector<std::string_view> sensitive_keys() { return core::registry::sensitive_keys(params()); }

}  // namespace features::network
