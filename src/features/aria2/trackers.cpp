/*
 * Downloads a text list of BitTorrent trackers, keeps the entries that can serve as option values,
 * and converts the result to and from a JSON cache file. fetch_fresh takes the address from the
 * current origin, runs the blocking http_get_text on a separate thread, and passes the decoded
 * body through parse_trackers. Reading the cache applies the same is_tracker_url test, so both
 * routes yield entries of one kind. fetch_fresh does not touch the cache: checking is_fresh and
 * calling write_cache are left to the caller. The one piece of shared mutable state is the origin
 * string, which is read and replaced under a mutex.
 */
#include "features/aria2/trackers.hpp"
#include "base/fd_io.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/process/decode.hpp"
#include "core/process/lines.hpp"
#include "core/offload.hpp"
#include "core/settings.hpp"
#include "features/aria2/adapter.hpp"

namespace features::aria2::trackers {

namespace {

constexpr std::string_view kDefaultOrigin = "https://trackers.tovmir.org";
constexpr std::string_view kTooLarge = "tracker list too large";

// Guards g_origin. Readers take a copy under the lock, so no reference to the string outlives it.
std::mutex g_origin_mu;
std::string g_origin(kDefaultOrigin);

using base::ascii_lower;

// ---------------------------------------------------------------- HTTP

// The charset parameter of a Content-Type value, lower case; empty if none.
std::string charset_of(std::string_view content_type) {
  std::string low = ascii_lower(content_type);
  // The parameter name is matched in the lowered copy, so "Charset=GBK" is found too; 8 is the
  // length of "charset=".
  auto at = low.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view v = std::string_view(low).substr(at + 8);
  if (!v.empty() && v.front() == '"') {
    v.remove_prefix(1);
    // Without a closing quote find gives npos, and substr then keeps the whole rest.
    v = v.substr(0, v.find('"'));
  } else {
    v = v.substr(0, v.find_first_of("; \t"));
  }
  // A copy is needed because v points into the local string low.
  return std::string(v);
}

// Bytes in a named charset as UTF-8, each invalid sequence as U+FFFD;
// nothing when iconv does not know the name.
std::optional<std::string> convert_charset(std::string_view bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  // iconv's signature wants a non-const input pointer, but it only reads through it and advances
  // it.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buf[4096];
  while (in_left > 0) {
    char* outp = buf;
    std::size_t out_left = sizeof buf;
    std::size_t r = iconv(cd, &in, &in_left, &outp, &out_left);
    // Output is taken before the result is examined, because iconv may have converted a good
    // stretch before it stopped at an error.
    out.append(buf, static_cast<std::size_t>(outp - buf));
    if (r == static_cast<std::size_t>(-1)) {
      // A full buffer is no fault: in and in_left already stand after the converted part, so the
      // next round goes on from there with an empty buffer.
      if (errno == E2BIG) continue;
      // An invalid or cut-off sequence: one replacement, one byte skipped.
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
      // Puts the converter back in its initial shift state, so a broken sequence does not affect
      // how the following bytes are read.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

// The comparisons expect a lower-case name, as charset_of gives it. UTF-8 and ASCII need no iconv,
// and a name iconv does not know is read as UTF-8 rather than failing the download.
std::string body_text(std::string_view bytes, const std::string& charset) {
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii")
    return base::utf8_lossy(bytes);
  if (auto converted = convert_charset(bytes, charset)) return *std::move(converted);
  return base::utf8_lossy(bytes);
}

}  // namespace

std::string_view default_origin() { return kDefaultOrigin; }

std::string origin() {
  std::lock_guard lock(g_origin_mu);
  return g_origin;
}

// Every check runs before the lock is taken, so a refused text leaves the previous origin in use.
// The lowered copy serves only to recognise the scheme; the stored text keeps its letter case.
base::Status set_origin(std::string_view text) {
  std::string_view v = text;
  std::string low = ascii_lower(v);
  std::size_t scheme_len = 0;
  if (low.starts_with("https://"))
    scheme_len = 8;
  else if (low.starts_with("http://"))
    scheme_len = 7;
  else
    return base::err("the tracker-list origin must start with http:// or https://");
  if (v.size() > scheme_len && v.ends_with('/')) v.remove_suffix(1);
  std::string_view authority = v.substr(scheme_len);
  if (authority.empty()) return base::err("the tracker-list origin has no host");
  for (char c : authority) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return base::err("the tracker-list origin may hold only a scheme, a host and a port");
  }
  // A colon counts as the port separator only when no "]" follows it. In "[::1]" the last colon
  // lies inside the brackets, so there is no port; in "[::1]:8080" the port is "8080".
  if (auto colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    auto port = authority.substr(colon + 1);
    // The length and digit tests come before std::stoul, which therefore sees at most 99999 and
    // cannot throw.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535)
      return base::err("the tracker-list origin has an invalid port");
    if (colon == 0) return base::err("the tracker-list origin has no host");
  }
  std::lock_guard lock(g_origin_mu);
  g_origin = std::string(v);
  return {};
}

// The stored origin has no trailing slash and kListPath begins with one, so the two join with
// exactly one slash.
std::string list_url() { return origin() + std::string(kListPath); }

base::Json tracker_list_result(const CachedTrackers& list, bool cached) {
  base::Json j = base::Json::object();
  j["trackers"] = list.trackers;
  j["fetchedAt"] = list.fetched_at;
  j["cached"] = cached;
  return j;
}

// Only the final "Z" is exchanged; a text that ends otherwise is returned unchanged.
std::string format_fetched_at(core::task::Timestamp t) {
  std::string text = core::task::format_time(t);
  if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

// A timestamp that cannot be parsed counts as stale. The limit itself is excluded: an age of 86399
// seconds is fresh, 86400 is not.
bool is_fresh(const CachedTrackers& list, core::task::Timestamp now) {
  auto at = core::task::parse_time(list.fetched_at);
  if (!at) return false;
  return now - *at < kFreshFor;
}

bool is_tracker_url(std::string_view entry) {
  for (std::size_t i = 0; i < entry.size(); ++i) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and fail
    // the test below as if they were control characters.
    auto c = static_cast<unsigned char>(entry[i]);
    if (c <= 0x20 || c == 0x7F || c == ',') return false;
    // U+0080..U+009F, the C1 controls, are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < entry.size()) {
      auto next = static_cast<unsigned char>(entry[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  std::string low = ascii_lower(entry.substr(0, 8));
  std::size_t prefix = 0;
  if (low.starts_with("udp://"))
    prefix = 6;
  else if (low.starts_with("http://"))
    prefix = 7;
  else if (low.starts_with("https://"))
    prefix = 8;
  else
    return false;
  auto authority = entry.substr(prefix);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty() || authority.front() == ':') return false;
  // The host and port rules of the link check.
  return adapter::url_scheme(entry).has_value();
}

std::vector<std::string> parse_trackers(std::string_view text) {
  std::vector<std::string> out;
  for (auto raw : base::text_lines(text)) {
    auto line = base::trim_unicode_space(raw);
    // The "#" test follows the trimming, so an indented comment line is dropped as well.
    if (line.empty() || line.front() == '#') continue;
    if (is_tracker_url(line)) out.emplace_back(line);
  }
  return out;
}

std::string cache_text(const CachedTrackers& list) {
  base::Json j = base::Json::object();
  j["fetchedAt"] = list.fetched_at;
  j["trackers"] = list.trackers;
  // The replace handler turns invalid UTF-8 into U+FFFD; with the default handler dump would
  // throw.
  return j.dump(2, ' ', false, base::Json::error_handler_t::replace);
}

// The shape is checked strictly and the entries leniently: one element that is no string rejects
// the whole record, while a string that is no tracker URL is merely left out. The text of
// fetchedAt is not checked here; is_fresh deals with an unreadable one.
std::optional<CachedTrackers> parse_cache(std::string_view bytes) {
  base::Json j;
  if (!base::parse_json(bytes, j) || !j.is_object()) return std::nullopt;
  auto at = j.find("fetchedAt");
  auto list = j.find("trackers");
  if (at == j.end() || !at->is_string() || list == j.end() || !list->is_array()) return std::nullopt;
  CachedTrackers out;
  out.fetched_at = at->get<std::string>();
  for (const auto& t : *list) {
    if (!t.is_string()) return std::nullopt;
    // A cache written before entries were checked, or edited by hand, may
    // hold entries no tracker option can carry.
    if (is_tracker_url(t.get_ref<const std::string&>())) out.trackers.push_back(t.get<std::string>());
  }
  return out;
}

std::optional<std::filesystem::path> cache_path(const core::AppHandle& app) {
  auto dir = core::settings::app_data_dir(app);
  if (!dir) return std::nullopt;
  return *dir / kCacheDir / kCacheFile;
}

// No data directory, an unreadable file and a malformed record all give the same empty result, so
// a caller cannot tell them apart.
std::optional<CachedTrackers> read_cache(const core::AppHandle& app) {
  auto path = cache_path(app);
  if (!path) return std::nullopt;
  auto text = base::read_file(*path);
  if (!text) return std::nullopt;
  return parse_cache(*text);
}

void write_cache_file(const std::filesystem::path& path, const CachedTrackers& list) {
  std::error_code ec;
  // The error_code overload avoids an exception. The error is not looked at, since a failed write
  // is not reported either.
  std::filesystem::create_directories(path.parent_path(), ec);
  // Two writers at once never share a temporary file; the last rename wins.
  (void)core::atomic_file::replace(path, cache_text(list), 0644);
}

void write_cache(const core::AppHandle& app, const CachedTrackers& list) {
  auto path = cache_path(app);
  if (!path) return;
  write_cache_file(*path, list);
}

// The body is gathered as raw bytes through two callbacks and decoded only once complete. A
// callback stops the transfer by returning an error, and the refused flag tells such an error from
// a transport failure.
base::Result<std::string> http_get_text(const core::net::Policy& client, const std::string& url,
                                        std::size_t max_body) {
  // Every status outside 200..299 is refused here, with the status named.
  std::string bytes;
  std::string charset;
  bool refused = false;  // by a callback below, whose text is given as it is
  core::net::HeadFn on_head = [&](const core::net::Head& head) -> base::Status {
    // Set before the checks and cleared after the last one, so each early return below counts as a
    // refusal.
    refused = true;
    if (head.status < 200 || head.status > 299)
      return base::err(fmt::format("HTTP status {} for url ({})", head.status, url));
    // A declared length over the limit ends the request before any body is collected. The count in
    // on_chunk is still needed, because the length may be absent.
    if (head.length && *head.length > max_body) return base::err(std::string(kTooLarge));
    charset = charset_of(head.content_type);
    refused = false;
    return {};
  };
  core::net::ChunkFn on_chunk = [&](std::string_view chunk) -> base::Status {
    // bytes never grows beyond max_body, so the subtraction cannot wrap, whereas adding the sizes
    // could overflow. With a limit of 1048576 and 1048000 bytes held, a chunk of 576 fits and one
    // of 577 is refused.
    if (chunk.size() > max_body - bytes.size()) {
      refused = true;
      return base::err(std::string(kTooLarge));
    }
    bytes.append(chunk);
    return {};
  };
  if (auto s = core::net::stream(client, {url, {}}, on_head, on_chunk); !s) {
    // A transport failure names the address, as the mirror's requests do.
    if (refused) return base::err(s.error());
    return base::err(s.error() + " (" + url + ")");
  }
  // Decoding the whole body at once keeps a character that was split between two chunks intact.
  // The size limit applies to the bytes before conversion, so the text may be longer.
  return body_text(bytes, charset);
}

// The handle is taken by value, so the coroutine frame holds its own copy across the suspension.
boost::asio::awaitable<base::Result<CachedTrackers>> fetch_fresh(core::AppHandle app) {
  auto client = core::deps::mirror_client(app, kFetchTimeLimit);
  if (!client) co_return base::err(client.error());
  // The transfer blocks, so it runs on a thread of its own: never on the
  // runtime's threads, and holding no pool thread other work waits for.
  std::function<base::Result<std::string>()> job = [client = std::move(*client), url = list_url()] {
    return http_get_text(client, url);
  };
  auto op = core::offload::on_own_thread<base::Result<std::string>>(std::move(job));
  base::Result<std::string> body = co_await std::move(op);
  if (!body) co_return base::err(body.error());
  auto list = parse_trackers(*body);
  // A successful answer without one usable line is an error, so the caller never gets an empty
  // list to store over a good one.
  if (list.empty()) co_return base::err("empty list");
  // The stamp is taken after the transfer and the parsing, so the age counts from when the list
  // was ready.
  co_return CachedTrackers{format_fetched_at(core::task::now_utc()), std::move(list)};
}

}  // namespace features::aria2::trackers
