#pragma once
// The torrent and link form as the core reads it from a form intent's data.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/result.hpp"
#include "core/form.hpp"

namespace features::aria2 {

// One aria2c download as the form describes it. Texts are kept exactly as
// sent; they are trimmed where they are used.
struct Aria2Intent {
  std::string uri;
  std::string torrent_file;
  std::string output_directory;
  std::string all_proxy;
  std::string max_overall_download_limit;
  std::string max_download_limit;
  std::string max_overall_upload_limit;
  std::string user_agent;
  std::string referer;
  std::string header;
  std::string cookies_file;
  std::uint32_t split = 16;
  std::uint32_t max_connection_per_server = 16;
  bool inject_trackers = true;
  bool dht = true;
  bool peer_exchange = true;
  bool lpd = false;
  std::uint32_t bt_max_peers = 200;
  bool seed_after_download = false;
  double seed_ratio = 1.0;
  std::uint32_t seed_time_minutes = 0;
};

// The torrent and link form: one column per Aria2Intent field, in declared
// order. Its credential columns are masked by option in the stored copy.
const core::form::Form<Aria2Intent>& aria2_form();

// aria2c's password options: the planner never writes them, but their
// values are masked should they appear in an argument list.
inline constexpr std::array<std::string_view, 9> kExtraSensitiveFlags{
    "--http-passwd",        "--https-passwd",       "--ftp-passwd",
    "--all-proxy-passwd",   "--http-proxy-passwd",  "--https-proxy-passwd",
    "--ftp-proxy-passwd",   "--rpc-secret",         "--rpc-passwd",
};

// The options whose values are masked: the options of the form's
// credential columns in column order, then kExtraSensitiveFlags.
std::vector<std::string_view> sensitive_flags();

// Reads the form: an object by key (unknown keys ignored, missing keys take
// their defaults, null or a wrong JSON type is an error) or an array by
// position (at most one element per field). The error describes the fault.
base::Result<Aria2Intent> read_aria2_intent(const base::Json& value);

}  // namespace features::aria2
