#pragma once
// The application's one HTTP client (libcurl). Each caller states its
// policy: user agent, total time limit, proxy or none, how many redirects to
// follow, how large a body read into memory may be, whether compressed
// answers are asked for. Whatever the policy, only http and https are
// spoken (also after a redirect), TLS peers and host names are always
// verified, and every request ends within its time limit.
//
// The blocking calls run the transfer on the calling thread. The awaitable
// ones run it on a thread of its own, so a slow or silent server holds no
// thread any other work waits for.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace core::net {

// 1 MiB: the default cap of a body read into memory.
inline constexpr std::uint64_t kDefaultMaxBody = 1u << 20;

// The floor of a transfer's speed: less than `bytes_per_second` on average
// over a whole `window` ends it with the library's text.
struct LowSpeed {
  std::uint64_t bytes_per_second = 1024;
  std::chrono::seconds window{30};
};

// Package downloads (tools, updates): a server that sends less than 1 KiB
// a second for 30 seconds holds an installation no longer.
inline constexpr LowSpeed kPackageLowSpeed{1024, std::chrono::seconds(30)};

// 512 MiB: the most a package download (a tool, an update) writes. A package
// is some tens of MiB; a server that sends without end fills no disk,
// whatever length a manifest gave it.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{512} << 20;

// What a package download may take: at most `max_bytes`, and no slower than
// `low_speed` for longer than its window.
struct PackageLimits {
  std::uint64_t max_bytes = kMaxPackageBytes;
  LowSpeed low_speed = kPackageLowSpeed;
};

struct Policy {
  std::string user_agent;
  // The whole request, from connecting until the last byte of the body.
  // Never unlimited: a zero or negative value is taken as one second.
  std::chrono::seconds time_limit{30};
  // Used for every address and scheme. None: the environment's proxy
  // variables apply, as libcurl reads them.
  std::optional<std::string> proxy;
  // Redirects followed at most; 0 hands a redirect answer back as it is.
  // One more than allowed fails the request.
  long max_redirects = 0;
  // The largest body `get` holds; a larger one fails before it is held.
  // Also the cap of the answer's header lines together.
  std::uint64_t max_body = kDefaultMaxBody;
  // Ask for every content encoding the library can decode.
  bool decode_content = false;
  // The largest body `download` writes: a larger one fails with
  // too_large_text, by its announced length before anything is written,
  // else as soon as it goes past the cap, with no more than the cap
  // written. None: no cap.
  std::optional<std::uint64_t> max_download;
  // None: only the time limit bounds a slow transfer.
  std::optional<LowSpeed> low_speed;
};

struct Request {
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines
};

// The final answer's head.
struct Head {
  long status = 0;
  std::optional<std::uint64_t> length;  // the announced length, when announced
  std::string content_type;             // empty when none
  std::vector<std::string> set_cookies;  // values of its Set-Cookie headers, trimmed
};

struct Response {
  Head head;
  std::string body;
};

// Called once the final answer's head is in, before the first piece of the
// body (also for an empty body); an error ends the transfer with it.
using HeadFn = std::function<base::Status(const Head& head)>;
// Called for each piece of the body, in order; an error ends the transfer.
using ChunkFn = std::function<base::Status(std::string_view piece)>;
// The bytes written so far and the announced length: once with 0 before
// the first piece, then after each piece.
using ProgressFn = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// The application/x-www-form-urlencoded serialization of the pairs, in
// order: every byte but ASCII letters, digits and "*-._" percent-encoded,
// the space as "+".
std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

// The text of a body over its cap.
std::string too_large_text(std::uint64_t cap);

// Nothing, or libcurl's text for a proxy it cannot use: a URL (http when no
// scheme is given) of http, https, socks4, socks4a, socks5 or socks5h.
base::Status check_proxy(std::string_view text);

// GET with callbacks. Errors: a callback's error unchanged, else the
// transfer's own text (connection, TLS, time limit, redirects).
base::Status stream(const Policy& policy, const Request& request, const HeadFn& on_head, const ChunkFn& on_chunk);

// GET into memory, whatever the status; a body over policy.max_body (by its
// announced length, or as it arrives) fails with too_large_text.
base::Result<Response> get(const Policy& policy, const Request& request);

struct Saved {
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex of the bytes written
};

// GET of a 2xx answer streamed into `dest` (created or truncated, mode 0644
// before the umask), its SHA-256 taken on the way. Another status fails with
// "the server answered HTTP status <n>" and writes nothing. The body is
// never held whole, and never written past policy.max_download.
base::Result<Saved> download(const Policy& policy, const Request& request, const std::filesystem::path& dest,
                             const ProgressFn& progress = {});

// The same on a thread of their own; callbacks run on that thread.
boost::asio::awaitable<base::Status> stream_async(Policy policy, Request request, HeadFn on_head, ChunkFn on_chunk);
boost::asio::awaitable<base::Result<Response>> get_async(Policy policy, Request request);
boost::asio::awaitable<base::Result<Saved>> download_async(Policy policy, Request request,
                                                           std::filesystem::path dest, ProgressFn progress = {});

}  // namespace core::net
