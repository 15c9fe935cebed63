/*
 * Builds the HTTP policy for talking to the download mirror and turns the mirror's origin into
 * manifest and package addresses. fetch_mirror_packages chains the steps: it makes a client with a
 * 20 second limit, downloads the manifest text with it and parses the entry for this platform. An
 * error at one step is returned at once and the later steps don't run. Nothing is cached, so a new
 * call reads the settings and downloads the manifest again.
 */
#include "core/deps/mirror_client.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.hpp"
#include "core/distribution.hpp"
#include "core/language.hpp"
#include "core/settings.hpp"

// g++ 12 reports Asio's coroutine frames, which pair their own operator new
// and delete, as mismatched once the frame allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace core::deps {

base::Result<core::net::Policy> mirror_client(const core::AppHandle& app, std::chrono::seconds time_limit) {
  core::net::Policy client;
  client.user_agent = "Kelvaro/" + app.version;
  client.time_limit = time_limit;
  client.max_redirects = 10;
  auto settings = core::settings::load_app_settings(app);
  if (settings.proxy) {
    std::string proxy(base::trim_unicode_space(*settings.proxy));
    if (proxy.empty()) return client;
    if (auto s = core::net::check_proxy(proxy); !s) return base::err(s.error());
    client.proxy = std::move(proxy);
  }
  return client;
}

std::string mirror_manifest_url() { return core::distribution::origin() + "/sd/kelvaro_dependencies/version.json"; }

base::Result<std::string> mirror_download_url(std::string_view file_name) {
  auto invalid = [] { return base::err(core::translate_message("backend.deps.invalidPackageFile")); };
  if (!valid_package_file_name(file_name)) return invalid();
  const std::string base = core::distribution::origin() + "/sd/kelvaro_dependencies/";
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) return invalid();
  boost::urls::url url(*parsed);
  auto segments = url.segments();
  // The trailing slash of the base parses as an empty last segment: "sd", "kelvaro_dependencies",
  // "". Without removing it, the name would land after a double slash.
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  segments.push_back(file_name);
  return std::string(url.buffer());
}

boost::asio::awaitable<base::Result<std::string>> fetch_manifest_bytes(core::net::Policy client) {
  // Overrides whatever body cap the caller's policy carried.
  client.max_body = kMaxManifestBytes;
  core::net::Request request{mirror_manifest_url(), {"Cache-Control: no-cache"}};
  auto failed = [](const std::string& error) {
    return base::err(core::translate_message("backend.deps.manifestFailed", {{"error", error}}));
  };
  // Copied before the request is moved away, since both error texts below quote the address.
  const std::string url = request.url;
  auto op = core::net::get_async(std::move(client), std::move(request));
  base::Result<core::net::Response> answer = co_await std::move(op);
  if (!answer) co_return failed(answer.error() + " (" + url + ")");
  // A completed transfer may still carry an HTTP error: a 404 arrives here as a successful answer,
  // and its body must not reach the manifest parser.
  if (answer->head.status >= 400) {
    co_return failed(fmt::format("The requested URL returned error: {} ({})", answer->head.status, url));
  }
  co_return std::move(answer->body);
}

boost::asio::awaitable<base::Result<MirrorPackages>> fetch_mirror_packages(core::AppHandle app) {
  auto client = mirror_client(app, std::chrono::seconds(20));
  if (!client) co_return base::err(client.error());
  auto op = fetch_manifest_bytes(std::move(*client));
  base::Result<std::string> bytes = co_await std::move(op);
  if (!bytes) co_return base::err(bytes.error());
  co_return parse_mirror_manifest(*bytes, kMirrorPlatform);
}

}  // namespace core::deps
