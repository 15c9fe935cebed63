#pragma once
// The public tracker list: downloaded over HTTP(S) from the list provider,
// kept in "aria2/trackers-tovmir.json" in the application data directory and
// answered from there while it is less than a day old.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app.hpp"
#include "core/deps/mirror_client.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "core/task/types.hpp"

namespace features::aria2::trackers {

inline constexpr std::string_view kListPath = "/trackers_best.txt";
inline constexpr std::string_view kCacheDir = "aria2";
inline constexpr std::string_view kCacheFile = "trackers-tovmir.json";
inline constexpr std::chrono::seconds kFreshFor{86400};
inline constexpr std::chrono::seconds kFetchTimeLimit{20};
inline constexpr std::size_t kMaxListBytes = std::size_t{1} << 20;

// The built-in origin of the list provider (HTTPS).
std::string_view default_origin();
// The origin in use: the built-in one unless set_origin was called.
std::string origin();
// Replaces the origin: "http" or "https", a host and an optional port,
// nothing else (a single trailing "/" is allowed). The error says why.
base::Status set_origin(std::string_view origin);
// origin() followed by kListPath.
std::string list_url();

struct CachedTrackers {
  std::string fetched_at;  // RFC 3339
  std::vector<std::string> trackers;
  bool operator==(const CachedTrackers&) const = default;
};

// {"trackers","fetchedAt","cached"}, the answer of aria2_tracker_list.
base::Json tracker_list_result(const CachedTrackers& list, bool cached);

// RFC 3339 in UTC with the offset "+00:00" and the fewest fraction digits
// (none, 3, 6 or 9) that show the instant exactly.
std::string format_fetched_at(core::task::Timestamp t);

// Fresh: fetched_at reads as RFC 3339 and lies less than kFreshFor before
// now (a time in the future is fresh too).
bool is_fresh(const CachedTrackers& list, core::task::Timestamp now);

// Whether an entry can be handed to aria2c as one tracker of "--bt-tracker":
// udp://, http:// or https:// (any case) with a valid host and port, and no
// control character, blank or "," anywhere (aria2c splits the option at
// commas, and a NUL would cut the argument and every tracker after it).
bool is_tracker_url(std::string_view entry);

// The tracker lines of a list: each line trimmed, blank and "#" lines
// dropped, and only lines that are tracker URLs kept, in order, duplicates
// kept.
std::vector<std::string> parse_trackers(std::string_view text);

// The cache file's exact bytes: indented JSON, no final line feed.
std::string cache_text(const CachedTrackers& list);
// Reads the cache file's bytes; nothing when they are no such record.
// Entries that are not tracker URLs are dropped.
std::optional<CachedTrackers> parse_cache(std::string_view bytes);

// <app data>/aria2/trackers-tovmir.json, or nothing without a data directory.
std::optional<std::filesystem::path> cache_path(const core::AppHandle& app);
std::optional<CachedTrackers> read_cache(const core::AppHandle& app);
// Best effort: a uniquely named temporary file beside the cache, renamed
// over it. Reports nothing.
void write_cache(const core::AppHandle& app, const CachedTrackers& list);
// The same for a given cache path (tests).
void write_cache_file(const std::filesystem::path& path, const CachedTrackers& list);

// A GET through a client of core::deps::mirror_client's kind; the body as
// UTF-8 text (the charset of the Content-Type, UTF-8 when none or unknown;
// invalid sequences replaced by U+FFFD). Errors: the client's description of
// a transport failure or time-out, "HTTP status <n> for url (<url>)" for a
// final status outside 200..299, "tracker list too large" for a body over
// max_body. Blocking.
base::Result<std::string> http_get_text(const core::net::Policy& client, const std::string& url,
                                        std::size_t max_body = kMaxListBytes);

// Downloads and parses the list (on the blocking pool) through the mirror's
// client with kFetchTimeLimit, stamped with the current time; the client's
// error when the proxy setting is refused, "empty list" when no tracker line
// is in the list. Writes no cache.
boost::asio::awaitable<base::Result<CachedTrackers>> fetch_fresh(core::AppHandle app);

}  // namespace features::aria2::trackers
