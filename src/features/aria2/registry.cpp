#include "features/aria2/registry.hpp"

namespace features::aria2::registry {

const std::array<core::registry::ParamMeta, 21>& params() {
  static constexpr std::array<core::registry::ParamMeta, 21> table{{
      {"uri", "", true},
      {"torrentFile", "", false},
      {"outputDirectory", "--dir", false},
      {"allProxy", "--all-proxy", true},
      {"maxOverallDownloadLimit", "--max-overall-download-limit", false},
      {"maxDownloadLimit", "--max-download-limit", false},
      {"maxOverallUploadLimit", "--max-overall-upload-limit", false},
      {"userAgent", "--user-agent", false},
      {"referer", "--referer", true},
      {"header", "--header", true},
      {"cookiesFile", "--load-cookies", false},
      {"split", "--split", false},
      {"maxConnectionPerServer", "--max-connection-per-server", false},
      {"injectTrackers", "--bt-tracker", false},
      {"dht", "--enable-dht", false},
      {"peerExchange", "--enable-peer-exchange", false},
      {"lpd", "--bt-enable-lpd", false},
      {"btMaxPeers", "--bt-max-peers", false},
      {"seedAfterDownload", "--seed-time", false},
      {"seedRatio", "--seed-ratio", false},
      {"seedTimeMinutes", "--seed-time", false},
  }};
  return table;
}

const std::array<std::string_view, 9>& extra_sensitive_flags() {
  static constexpr std::array<std::string_view, 9> flags{
      "--http-passwd",        "--https-passwd",       "--ftp-passwd",
      "--all-proxy-passwd",   "--http-proxy-passwd",  "--https-proxy-passwd",
      "--ftp-proxy-passwd",   "--rpc-secret",         "--rpc-passwd",
  };
  return flags;
}

std::vector<std::string_view> sensitive_flags() {
  std::vector<std::string_view> out;
  for (const auto& row : params())
    if (row.sensitive && !row.flag.empty()) out.push_back(row.flag);
  for (auto flag : extra_sensitive_flags()) out.push_back(flag);
  return out;
}

}  // namespace features::aria2::registry
