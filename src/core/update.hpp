#pragma once
// Self-update: check_for_update asks the distribution server's release
// manifest whether a newer release exists; install_update downloads the
// release's package with progress events, verifies its minisign signature
// against the build's public key, installs it over the running
// installation and asks the host to restart.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "core/app.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "core/net/http.hpp"
#include "core/update/manifest.hpp"
#include "core/update/version.hpp"

namespace core::update {

// Paths on the distribution server (core::distribution::origin()).
inline constexpr const char* kManifestPath = "/sd/kelvaro/latest.json";
// The product's release pages; a version text completes the address.
inline constexpr const char* kReleasePagePrefix = "https://github.com/ostrel-studio/kelvaro/releases/tag/v";

inline constexpr std::chrono::seconds kCheckTimeout{30};
inline constexpr std::chrono::seconds kDownloadTimeout{3600};
// The largest release manifest read; a larger one fails the check.
inline constexpr std::uint64_t kMaxManifestBytes = 1u << 20;
inline constexpr std::chrono::milliseconds kProgressInterval{500};

// What a package download may take: the limits of every package download
// (a release is some tens of MiB; a server that sends without end fills no
// disk).
using DownloadLimits = core::net::PackageLimits;
inline constexpr const char* kProgressEvent = "update-download-progress";

// The key update packages must be signed with: the base64 of the whole
// minisign .pub file. The build's own key unless replaced (tests).
std::string public_key();
void set_public_key(std::string key);

// The answer of check_for_update.
struct UpdateCheck {
  std::string current_version;
  std::string latest_version;
  bool update_available = false;
  std::string release_url;
};
base::Json to_json(const UpdateCheck& check);

// The manifest address: origin + kManifestPath; backend.update.manifestInvalidUrl
// when it does not parse.
base::Result<boost::urls::url> manifest_endpoint();

// The address of the package on the distribution server: origin +
// "/sd/kelvaro/" + the manifest address's file name (decoded, then
// encoded once). backend.update.manifestInvalidUrl when the address has no
// file name or the server root does not parse.
base::Result<boost::urls::url> installer_download_url(boost::urls::url_view url);

// The progress of one download, reported as kProgressEvent: at most once
// per kProgressInterval while chunks arrive (never within the first
// interval), and once at the end with the total.
class DownloadProgress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit DownloadProgress(core::AppHandle app, Clock clock = {});

  void on_chunk(std::uint64_t length, std::optional<std::uint64_t> total);
  void on_finish();

 private:
  core::AppHandle app_;
  Clock clock_;
  std::atomic<std::uint64_t> received_{0};
  std::mutex total_mu_;
  std::optional<std::uint64_t> total_;
  std::mutex last_mu_;
  std::chrono::steady_clock::time_point last_;
};

// The blocking forms of the two commands (run off the runtime's threads).
// `executable` is the running program, whose installation is replaced.
base::Result<UpdateCheck> check_for_update_blocking(const core::AppHandle& app);
base::Result<std::string> install_update_blocking(const core::AppHandle& app,
                                                  const std::filesystem::path& executable,
                                                  const DownloadLimits& limits = {});

// The commands: each runs its blocking form on the blocking pool.
boost::asio::awaitable<base::Result<UpdateCheck>> check_for_update(core::AppHandle app);
boost::asio::awaitable<base::Result<std::string>> install_update(core::AppHandle app);

}  // namespace core::update
