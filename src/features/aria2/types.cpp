#include "features/aria2/types.hpp"

#include <array>
#include <fmt/format.h>
#include <functional>
#include <limits>

#include "base/json_read.hpp"

namespace features::aria2 {

namespace {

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

base::Result<double> read_f64(const base::Json& v) {
  if (!v.is_number()) return invalid_type(v, "f64");
  return v.get<double>();
}

using FieldReader = std::function<base::Status(Aria2Intent&, const base::Json&)>;

template <typename T, typename Read>
FieldReader field(T Aria2Intent::*member, Read read) {
  return [member, read](Aria2Intent& out, const base::Json& v) -> base::Status {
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

constexpr std::size_t kFieldCount = 21;

// The form's fields in their declared order (also the order of the
// sequence form).
const std::array<Field, kFieldCount>& fields() {
  static const std::array<Field, kFieldCount> table{{
      {"uri", field(&Aria2Intent::uri, read_text)},
      {"torrentFile", field(&Aria2Intent::torrent_file, read_text)},
      {"outputDirectory", field(&Aria2Intent::output_directory, read_text)},
      {"allProxy", field(&Aria2Intent::all_proxy, read_text)},
      {"maxOverallDownloadLimit", field(&Aria2Intent::max_overall_download_limit, read_text)},
      {"maxDownloadLimit", field(&Aria2Intent::max_download_limit, read_text)},
      {"maxOverallUploadLimit", field(&Aria2Intent::max_overall_upload_limit, read_text)},
      {"userAgent", field(&Aria2Intent::user_agent, read_text)},
      {"referer", field(&Aria2Intent::referer, read_text)},
      {"header", field(&Aria2Intent::header, read_text)},
      {"cookiesFile", field(&Aria2Intent::cookies_file, read_text)},
      {"split", field(&Aria2Intent::split, read_u32)},
      {"maxConnectionPerServer", field(&Aria2Intent::max_connection_per_server, read_u32)},
      {"injectTrackers", field(&Aria2Intent::inject_trackers, read_bool)},
      {"dht", field(&Aria2Intent::dht, read_bool)},
      {"peerExchange", field(&Aria2Intent::peer_exchange, read_bool)},
      {"lpd", field(&Aria2Intent::lpd, read_bool)},
      {"btMaxPeers", field(&Aria2Intent::bt_max_peers, read_u32)},
      {"seedAfterDownload", field(&Aria2Intent::seed_after_download, read_bool)},
      {"seedRatio", field(&Aria2Intent::seed_ratio, read_f64)},
      {"seedTimeMinutes", field(&Aria2Intent::seed_time_minutes, read_u32)},
  }};
  return table;
}

}  // namespace

base::Result<Aria2Intent> read_aria2_intent(const base::Json& value) {
  Aria2Intent out;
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
      return base::err(fmt::format("invalid length {}, expected struct Aria2Intent with 21 elements",
                                   value.size()));
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto st = table[i].read(out, value[i]); !st)
        return base::err(fmt::format("{} at element {} (`{}`)", st.error(), i + 1, table[i].key));
    }
    return out;
  }
  return invalid_type(value, "struct Aria2Intent");
}

}  // namespace features::aria2
