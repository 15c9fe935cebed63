#pragma once
// The download mirror's request policy (also used for the public tracker
// list) and the mirror's manifest: its address, its download and the
// validated packages of this platform.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app.hpp"
#include "core/deps/installation.hpp"
#include "core/net/http.hpp"
#include "base/result.hpp"

namespace core::deps {

// The manifest's platform key of this build.
#if defined(__aarch64__)
inline constexpr std::string_view kMirrorPlatform = "linux-aarch64";
#else
inline constexpr std::string_view kMirrorPlatform = "linux-x86_64";
#endif

// The largest manifest read; a larger one fails with manifestFailed.
inline constexpr std::uint64_t kMaxManifestBytes = 1u << 20;

// The policy of the mirror's requests (also the tracker list's): the user
// agent "Kelvaro/<version>", the given total time limit, at most 10
// redirects, and the settings' proxy (surrounding white space dropped; a
// blank one counts as none) for every address; or the HTTP client's own
// error text for a proxy it cannot use.
base::Result<core::net::Policy> mirror_client(const core::AppHandle& app, std::chrono::seconds time_limit);

// "<origin>/sd/kelvaro_dependencies/version.json".
std::string mirror_manifest_url();

// The address of a package file beside the manifest, or the translated
// invalidPackageFile message when the name breaks the file-name rule.
base::Result<std::string> mirror_download_url(std::string_view file_name);

// The manifest's bytes (20 s client), or the translated manifestFailed text,
// also for a status of 400 or more and a body over kMaxManifestBytes.
boost::asio::awaitable<base::Result<std::string>> fetch_manifest_bytes(core::net::Policy client);

// The validated packages of kMirrorPlatform, or an error text.
boost::asio::awaitable<base::Result<MirrorPackages>> fetch_mirror_packages(core::AppHandle app);

}  // namespace core::deps
