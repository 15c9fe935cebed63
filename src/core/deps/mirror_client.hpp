#pragma once
// The HTTP client of the download mirror (also used for the public tracker
// list) and the mirror's manifest: its address, its download and the
// validated packages of this platform.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app.hpp"
#include "core/deps/installation.hpp"
#include "base/result.hpp"

namespace core::deps {

// The manifest's platform key of this build.
#if defined(__aarch64__)
inline constexpr std::string_view kMirrorPlatform = "linux-aarch64";
#else
inline constexpr std::string_view kMirrorPlatform = "linux-x86_64";
#endif

// What every request of one client carries. Built afresh for each use.
struct HttpClient {
  std::string user_agent;            // "Kelvaro/<version>"
  std::chrono::seconds time_limit{};  // whole request, until the body is read
  std::optional<std::string> proxy;  // every scheme; none: the environment's proxy variables
  // A status of 400 to 599 fails with the library's text before the head
  // callback. Off: every final answer reaches the head callback, which
  // judges its status.
  bool fail_on_error_status = true;
};

// The client for the settings' proxy (surrounding white space dropped; a
// blank one counts as none), or the HTTP library's own error text for a
// proxy it cannot use.
base::Result<HttpClient> mirror_client(const core::AppHandle& app, std::chrono::seconds time_limit);

// What the final answer's headers say.
struct HttpHead {
  long status = 0;
  std::optional<std::uint64_t> length;  // the announced length, when there is one
  std::string content_type;             // empty when none
};

// Called once the answer's headers are in, before the first chunk (also for
// an empty body).
using HttpHeadFn = std::function<base::Status(const HttpHead& head)>;
// Called for each chunk of the body; an error ends the transfer with it.
using HttpChunkFn = std::function<base::Status(std::string_view chunk)>;

// GET, following at most 10 redirects over http and https only, TLS
// verified. A transport failure or (unless the client says otherwise) a
// status of 400 to 599 gives the library's text; a callback's error is
// given unchanged. Blocks; the
// callbacks run on the calling thread.
base::Status http_get_blocking(const HttpClient& client, const std::string& url,
                               const std::vector<std::string>& headers, const HttpHeadFn& on_head,
                               const HttpChunkFn& on_chunk);

// The same on a thread of its own; the callbacks run on that thread.
boost::asio::awaitable<base::Status> http_get(HttpClient client, std::string url, std::vector<std::string> headers,
                                              HttpHeadFn on_head, HttpChunkFn on_chunk);

// The whole body of a GET, or the library's text.
boost::asio::awaitable<base::Result<std::string>> http_get_body(HttpClient client, std::string url,
                                                                std::vector<std::string> headers = {});

// "<origin>/sd/kelvaro_dependencies/version.json".
std::string mirror_manifest_url();

// The address of a package file beside the manifest, or the translated
// invalidPackageFile message when the name breaks the file-name rule.
base::Result<std::string> mirror_download_url(std::string_view file_name);

// The manifest's bytes (20 s client), or the translated manifestFailed text.
boost::asio::awaitable<base::Result<std::string>> fetch_manifest_bytes(HttpClient client);

// The validated packages of kMirrorPlatform, or an error text.
boost::asio::awaitable<base::Result<MirrorPackages>> fetch_mirror_packages(core::AppHandle app);

}  // namespace core::deps
