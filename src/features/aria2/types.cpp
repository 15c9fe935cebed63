#include "features/aria2/types.hpp"

#include <array>

#include "base/json_read.hpp"

namespace features::aria2 {

namespace {

using base::read_bool;
using base::read_f64;
using base::read_text;
using base::read_u32;

constexpr std::size_t kFieldCount = 21;

// The form's fields in their declared order (also the order of the
// sequence form).
const std::array<base::Field<Aria2Intent>, kFieldCount>& fields() {
  static const std::array<base::Field<Aria2Intent>, kFieldCount> table{{
      {"uri", base::field(&Aria2Intent::uri, read_text)},
      {"torrentFile", base::field(&Aria2Intent::torrent_file, read_text)},
      {"outputDirectory", base::field(&Aria2Intent::output_directory, read_text)},
      {"allProxy", base::field(&Aria2Intent::all_proxy, read_text)},
      {"maxOverallDownloadLimit", base::field(&Aria2Intent::max_overall_download_limit, read_text)},
      {"maxDownloadLimit", base::field(&Aria2Intent::max_download_limit, read_text)},
      {"maxOverallUploadLimit", base::field(&Aria2Intent::max_overall_upload_limit, read_text)},
      {"userAgent", base::field(&Aria2Intent::user_agent, read_text)},
      {"referer", base::field(&Aria2Intent::referer, read_text)},
      {"header", base::field(&Aria2Intent::header, read_text)},
      {"cookiesFile", base::field(&Aria2Intent::cookies_file, read_text)},
      {"split", base::field(&Aria2Intent::split, read_u32)},
      {"maxConnectionPerServer", base::field(&Aria2Intent::max_connection_per_server, read_u32)},
      {"injectTrackers", base::field(&Aria2Intent::inject_trackers, read_bool)},
      {"dht", base::field(&Aria2Intent::dht, read_bool)},
      {"peerExchange", base::field(&Aria2Intent::peer_exchange, read_bool)},
      {"lpd", base::field(&Aria2Intent::lpd, read_bool)},
      {"btMaxPeers", base::field(&Aria2Intent::bt_max_peers, read_u32)},
      {"seedAfterDownload", base::field(&Aria2Intent::seed_after_download, read_bool)},
      {"seedRatio", base::field(&Aria2Intent::seed_ratio, read_f64)},
      {"seedTimeMinutes", base::field(&Aria2Intent::seed_time_minutes, read_u32)},
  }};
  return table;
}

}  // namespace

base::Result<Aria2Intent> read_aria2_intent(const base::Json& value) {
  return base::read_record(value, base::form_rules("struct Aria2Intent"), fields());
}

std::span<const base::Field<Aria2Intent>> aria2_intent_fields() { return fields(); }

}  // namespace features::aria2
