/*
 * Binds each field of the aria2 form to its JSON key, value type, aria2c option and storage rule
 * in one table. Reading an intent and listing the options to mask both go through that table, so a
 * change to a column reaches both.
 */
#include "features/aria2/types.hpp"

namespace features::aria2 {

const core::form::Form<Aria2Intent>& aria2_form() {
  using I = Aria2Intent;
  using core::form::boolean;
  using core::form::column;
  using core::form::f64;
  using core::form::Stored;
  using core::form::text;
  using core::form::u32;
  // Built on the first call and shared afterwards; C++ makes this initialisation thread-safe, and
  // the returned reference stays valid. Column order is part of the input format, because a form
  // may arrive as an array read by position: a column inserted in the middle shifts the ones after
  // it. An empty or absent option name, as for uri and torrentFile, means the column names no
  // option. Two columns share "--seed-time".
  static const core::form::Form<I> form("aria2", "struct Aria2Intent", {
      column("uri", &I::uri, text(), "", Stored::mask),
      column("torrentFile", &I::torrent_file, text()),
      column("outputDirectory", &I::output_directory, text(), "--dir"),
      column("allProxy", &I::all_proxy, text(), "--all-proxy", Stored::mask),
      column("maxOverallDownloadLimit", &I::max_overall_download_limit, text(), "--max-overall-download-limit"),
      column("maxDownloadLimit", &I::max_download_limit, text(), "--max-download-limit"),
      column("maxOverallUploadLimit", &I::max_overall_upload_limit, text(), "--max-overall-upload-limit"),
      column("userAgent", &I::user_agent, text(), "--user-agent"),
      column("referer", &I::referer, text(), "--referer", Stored::mask),
      column("header", &I::header, text(), "--header", Stored::mask),
      column("cookiesFile", &I::cookies_file, text(), "--load-cookies"),
      column("split", &I::split, u32(), "--split"),
      column("maxConnectionPerServer", &I::max_connection_per_server, u32(), "--max-connection-per-server"),
      column("injectTrackers", &I::inject_trackers, boolean(), "--bt-tracker"),
      column("dht", &I::dht, boolean(), "--enable-dht"),
      column("peerExchange", &I::peer_exchange, boolean(), "--enable-peer-exchange"),
      column("lpd", &I::lpd, boolean(), "--bt-enable-lpd"),
      column("btMaxPeers", &I::bt_max_peers, u32(), "--bt-max-peers"),
      column("seedAfterDownload", &I::seed_after_download, boolean(), "--seed-time"),
      column("seedRatio", &I::seed_ratio, f64(), "--seed-ratio"),
      column("seedTimeMinutes", &I::seed_time_minutes, u32(), "--seed-time"),
  });
  return form;
}

// Each call builds a new vector, so a caller may change its copy without affecting the form's
// table.
std::vector<std::string_view> sensitive_flags() {
  std::vector<std::string_view> out = aria2_form().table().sensitive_flags();
  out.insert(out.end(), kExtraSensitiveFlags.begin(), kExtraSensitiveFlags.end());
  return out;
}

base::Result<Aria2Intent> read_aria2_intent(const base::Json& value) { return aria2_form().read(value); }

}  // namespace features::aria2
