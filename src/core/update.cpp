/*
 * Answers two requests: whether a newer release exists, and to install it. Both build an Updater
 * with updater_setup and fetch the manifest with run_check; the rule passed to the set-up decides
 * whether a release comes back. The installation then downloads the package from this
 * distribution's own address into a staging directory, verifies its signature, unpacks it and only
 * then replaces the installed tree. The blocking functions do the work, and the coroutines at the
 * end run them on a thread of their own. The public key and the flag for a running installation
 * are shared by the whole process.
 */
#include "core/update.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include <unistd.h>

#include <variant>

#include "base/fd.hpp"
#include "core/distribution.hpp"
#include "core/language.hpp"
#include "core/net/http.hpp"
#include "core/offload.hpp"
#include "core/settings.hpp"
#include "core/update/installation.hpp"
#include "core/update/minisign.hpp"
#include "core/update/package.hpp"
#include "platform/relaunch.hpp"

#ifndef KELVARO_UPDATE_PUBLIC_KEY
#error "KELVARO_UPDATE_PUBLIC_KEY must be set by the build"
#endif

namespace core::update {

namespace fs = std::filesystem;
namespace urls = boost::urls;

namespace {

std::mutex& key_mutex() {
  static std::mutex mu;
  return mu;
}
// Hands out a reference to the shared string, so callers hold key_mutex() for as long as they use
// it.
std::string& key_value() {
  static std::string key = KELVARO_UPDATE_PUBLIC_KEY;
  return key;
}

std::string msg(std::string_view key) { return core::translate_message(key); }
std::string msg_error(std::string_view key, const std::string& error) {
  return core::translate_message(key, {{"error", error}});
}

// Decides whether the updater offers a release (running version, release).
using VersionRule = std::function<bool(const SemVer&, const Release&)>;

// The updater as set up for one call.
struct Updater {
  std::string manifest_url;
  SemVer current;
  MinisignKey key;
  // Is asked only after a manifest has been fetched and parsed; false turns the release into
  // NoRelease.
  VersionRule rule;
  std::chrono::seconds timeout{30};
  std::optional<std::string> proxy;
  std::string user_agent;
};

// The updater set-up both commands share; its errors are the answer.
base::Result<Updater> updater_setup(const core::AppHandle& app, VersionRule rule) {
  auto endpoint = manifest_endpoint();
  if (!endpoint) return base::err(endpoint.error());
  Updater u;
  u.manifest_url = std::string(endpoint->buffer());
  // An empty rule means the ordinary one: a release equal to the running version is not offered,
  // nor is an older one.
  u.rule = rule ? std::move(rule) : [](const SemVer& current, const Release& r) {
    return semver_greater(r.version, current);
  };
  u.timeout = kCheckTimeout;
  auto settings = core::settings::load_app_settings(app);
  if (settings.proxy) {
    // Blanks and control bytes at both ends are dropped first. A setting of blanks alone becomes
    // empty text, which is no absolute URI, so it ends in the invalid-proxy error rather than in a
    // direct connection.
    std::string_view text = *settings.proxy;
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    auto parsed = urls::parse_absolute_uri(text);
    if (!parsed) return base::err(msg("backend.update.invalidProxy"));
    // A URL the HTTP client cannot use as a proxy is just as invalid; its
    // own text would repeat the address, password included.
    if (!core::net::check_proxy(parsed->buffer())) return base::err(msg("backend.update.invalidProxy"));
    u.proxy = std::string(parsed->buffer());
  }
  // Building the updater: the running version and the key.
  auto current = parse_semver(app.version);
  // A running version that cannot be parsed stops the set-up before any request is sent, since
  // there would be nothing to compare a release with. The key below is handled the same way.
  if (!current) return base::err(msg_error("backend.update.manifestFailed", current.error()));
  u.current = *current;
  auto key = parse_public_key(public_key());
  if (!key) return base::err(msg_error("backend.update.manifestFailed", key.error()));
  u.key = *key;
  u.user_agent = "Kelvaro/" + app.version;
  return u;
}

// Stands for both ways of having nothing to offer: the server answered 204, or the rule turned the
// release down.
struct NoRelease {};
using CheckOutcome = std::variant<NoRelease, Release>;

// What every request of the updater carries.
core::net::Policy http_policy(const Updater& u, std::chrono::seconds time_limit) {
  core::net::Policy policy;
  policy.user_agent = u.user_agent;
  policy.time_limit = time_limit;
  policy.proxy = u.proxy;
  policy.max_redirects = 5;
  // Bounds a body read into memory. The package goes to a file instead, and the installation sets
  // max_download for that.
  policy.max_body = kMaxManifestBytes;
  return policy;
}

// Fetches the manifest and applies the version rule. The error is the
// updater's own text.
base::Result<CheckOutcome> run_check(const Updater& u) {
  auto response = core::net::get(http_policy(u, u.timeout), {u.manifest_url, {"Accept: application/json"}});
  if (!response) return base::err(response.error());
  // Must come before the range test: 204 lies within 200 to 299 but has no manifest to parse.
  if (response->head.status == 204) return CheckOutcome{NoRelease{}};
  if (response->head.status < 200 || response->head.status > 299) {
    // Plain text without translation: both callers put it into their own manifestFailed message.
    return base::err(fmt::format("the server answered HTTP status {}", response->head.status));
  }
  auto release = parse_manifest(response->body, platform_keys());
  if (!release) return base::err(release.error());
  if (!u.rule(u.current, *release)) return CheckOutcome{NoRelease{}};
  return CheckOutcome{std::move(*release)};
}

// The path percent-encode set, with "/", "%" and "\" added.
bool needs_escape(unsigned char c) {
  // Covers blanks, control bytes, DEL and every byte of a multi-byte UTF-8 character, so "é" (C3
  // A9) is written as "%C3%A9".
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}':
    case '/': case '%': case '\\':
      return true;
    default:
      return false;
  }
}

// Gives -1 for a character that is no hex digit; callers test for that before they use the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes decoded; a "%" that starts no escape is kept as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie within the text: in "a%2" the "%" has one character after it, so it is
    // copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Escapes "%" too, so the input has to be decoded text; a name still holding "%20" would come out
// with "%2520".
std::string percent_encode_segment(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (needs_escape(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// A manifest's package address as a browser would take it: blanks, bytes
// outside ASCII and other characters a URI may not hold are escaped, and a
// "%" that starts no escape becomes "%25"; escapes already there stay.
std::string lenient_address(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    bool escape = c <= 0x20 || c >= 0x7F || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) !=
                                                 std::string_view::npos;
    // For "%" this replaces the answer above, which is false as "%" is not in the list. "a b%2"
    // becomes "a%20b%252", while "a%20b" stays unchanged.
    if (c == '%') escape = !(i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0);
    if (escape) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Clears the flag when the installation ends.
class InstallGuard {
 public:
  // exchange() sets the flag and returns its former value in one step, so of two calls arriving
  // together just one finds false and holds the guard.
  InstallGuard() : held_(!busy().exchange(true)) {}
  ~InstallGuard() {
    // A guard that was refused leaves the flag alone; clearing it would let a third call in while
    // the first is still installing.
    if (held_) busy().store(false);
  }
  bool held() const { return held_; }

 private:
  static std::atomic<bool>& busy() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  bool held_;
};

// Removes the staging directory whatever happens, then gives up its lock.
struct StagingCleanup {
  // Empty means there is nothing to remove.
  fs::path dir;
  // Members are destroyed after the destructor's body has run, so the lock is still held while the
  // directory is being removed.
  base::Fd lock;
  ~StagingCleanup() {
    if (!dir.empty()) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }
};

}  // namespace

// Returns a copy made under the lock, so no reference to the shared string gets out.
std::string public_key() {
  std::lock_guard lock(key_mutex());
  return key_value();
}

// Affects set-ups that start afterwards; an Updater already built keeps the key it parsed.
void set_public_key(std::string key) {
  std::lock_guard lock(key_mutex());
  key_value() = std::move(key);
}

base::Json to_json(const UpdateCheck& check) {
  base::Json out = base::Json::object();
  out["currentVersion"] = check.current_version;
  out["latestVersion"] = check.latest_version;
  out["updateAvailable"] = check.update_available;
  out["releaseUrl"] = check.release_url;
  return out;
}

base::Result<urls::url> manifest_endpoint() {
  const std::string text = core::distribution::origin() + kManifestPath;
  auto parsed = urls::parse_absolute_uri(text);
  if (!parsed || !parsed->has_authority()) return base::err(msg("backend.update.manifestInvalidUrl"));
  // The parsed value is only a view into the local text, so an owning copy is returned.
  return urls::url(*parsed);
}

// Keeps nothing of the given address but its last path segment; host, folders, query and fragment
// are dropped. With the path "/any/where/app%20one.tar.gz" the result is the distribution's origin
// followed by "/sd/kelvaro/app%20one.tar.gz". A path that does not start with "/" or that ends in
// one gives the invalid-address error.
base::Result<urls::url> installer_download_url(urls::url_view url) {
  std::string_view path = url.encoded_path();
  if (path.empty() || path.front() != '/') return base::err(msg("backend.update.manifestInvalidUrl"));
  // rfind() finds a slash here because the path was just seen to start with one.
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.empty()) return base::err(msg("backend.update.manifestInvalidUrl"));
  const std::string root_text = core::distribution::origin() + "/";
  auto root = urls::parse_absolute_uri(root_text);
  if (!root || !root->has_authority()) return base::err(msg("backend.update.manifestInvalidUrl"));
  urls::url out(*root);
  out.remove_query();
  out.remove_fragment();
  // The name is taken as the file's own name: escapes decoded, then
  // encoded once, so "%20" stays "%20".
  out.set_encoded_path("/sd/kelvaro/" + percent_encode_segment(percent_decode(name)));
  return out;
}

DownloadProgress::DownloadProgress(core::AppHandle app, Clock clock)
    : app_(std::move(app)), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  // Counting the interval from construction means that no chunk event goes out before the first
  // kProgressInterval has passed.
  last_ = clock_();
}

void DownloadProgress::on_chunk(std::uint64_t length, std::optional<std::uint64_t> total) {
  // Counts before the interval test, so bytes of chunks that send no event still show up in the
  // next one.
  received_.fetch_add(length, std::memory_order_relaxed);
  if (total) {
    std::lock_guard lock(total_mu_);
    total_ = total;
  }
  // Held until the event is emitted, so events of concurrent chunks go out one after another.
  // total_mu_ is taken inside it; taking the two in the opposite order elsewhere could deadlock.
  std::lock_guard last_lock(last_mu_);
  auto now = clock_();
  if (now - last_ < kProgressInterval) return;
  last_ = now;
  std::uint64_t received = received_.load(std::memory_order_relaxed);
  std::lock_guard lock(total_mu_);
  base::Json payload = base::Json::object();
  payload["received"] = received;
  payload["total"] = total_ ? base::Json(*total_) : base::Json(nullptr);
  // An event that cannot be delivered is dropped; an exception from here must not end the
  // download.
  try {
    app_.emit(kProgressEvent, payload);
  } catch (...) {
  }
}

// Skips the interval test, so the final count is reported even right after a chunk event. If the
// size was never announced, the received count serves as the total and the two figures match.
void DownloadProgress::on_finish() {
  std::uint64_t received = received_.load(std::memory_order_relaxed);
  std::lock_guard lock(total_mu_);
  base::Json payload = base::Json::object();
  payload["received"] = received;
  payload["total"] = total_ ? *total_ : received;
  try {
    app_.emit(kProgressEvent, payload);
  } catch (...) {
  }
}

base::Result<UpdateCheck> check_for_update_blocking(const core::AppHandle& app) {
  UpdateCheck check;
  check.current_version = app.version;
  std::atomic<bool> newer{false};
  // Accepts every release and notes on the side whether it is newer. With the default rule an
  // up-to-date program would get NoRelease and have no latest version to show. The flag is
  // declared before the updater because the rule refers to it.
  auto updater = updater_setup(app, [&newer](const SemVer& current, const Release& release) {
    newer.store(semver_greater(release.version, current), std::memory_order_relaxed);
    return true;
  });
  if (!updater) return base::err(updater.error());
  check.current_version = semver_text(updater->current);
  auto outcome = run_check(*updater);
  if (!outcome) return base::err(msg_error("backend.update.manifestFailed", outcome.error()));
  const auto* release = std::get_if<Release>(&*outcome);
  // As the rule accepts everything, this is reached only when the server answered 204.
  if (!release) return base::err(msg("backend.update.releaseParseFailed"));
  check.latest_version = release->version_text;
  check.update_available = newer.load(std::memory_order_relaxed);
  check.release_url = std::string(kReleasePagePrefix) + release->version_text;
  return check;
}

base::Result<std::string> install_update_blocking(const core::AppHandle& app, const fs::path& executable,
                                                  const DownloadLimits& limits) {
  // Lives until the function returns, so each early return below frees the flag again.
  InstallGuard guard;
  if (!guard.held()) return base::err(msg("backend.update.installInProgress"));

  // The empty rule selects the default one, so NoRelease here also means that the manifest's
  // version is not newer.
  auto updater = updater_setup(app, {});
  if (!updater) return base::err(updater.error());
  auto outcome = run_check(*updater);
  if (!outcome) return base::err(msg_error("backend.update.manifestFailed", outcome.error()));
  auto* release = std::get_if<Release>(&*outcome);
  if (!release) return base::err(msg("backend.update.alreadyUpToDate"));

  const std::string address_text = lenient_address(release->url);
  auto package_address = urls::parse_uri_reference(address_text);
  if (!package_address) return base::err(msg("backend.update.manifestInvalidUrl"));
  auto download_url = installer_download_url(*package_address);
  if (!download_url) return base::err(download_url.error());

  auto failed = [](const std::string& why) { return base::err(msg_error("backend.update.downloadFailed", why)); };

  // Where the package goes: only a writable installation is replaced.
  auto installation = locate_installation(executable);
  if (!installation) return failed(installation.error());
  auto staging = make_staging_dir(installation->prefix);
  if (!staging) return failed(staging.error());
  // Set up before the lock is tried, so the directory is removed even when locking fails.
  StagingCleanup cleanup{*staging, {}};
  int lock_fd = -1;
  if (auto locked = lock_staging_dir(*staging, lock_fd); !locked) return failed(locked.error());
  // From here on the cleanup owns the descriptor.
  cleanup.lock.reset(lock_fd);

  DownloadProgress progress(app);
  fs::path package = *staging / "package.tar.gz";
  core::net::Request request{std::string(download_url->buffer()), {"Accept: application/octet-stream"}};
  // The download reports running totals while on_chunk wants increments: after reports of 1000 and
  // 1500 it is given 1000 and then 500. A repeated total is skipped.
  std::uint64_t reported = 0;
  core::net::Policy policy = http_policy(*updater, kDownloadTimeout);
  policy.max_download = limits.max_bytes;
  policy.low_speed = limits.low_speed;
  auto downloaded = core::net::download(policy, request, package,
                                        [&](std::uint64_t received, std::optional<std::uint64_t> total) {
                                          if (received == reported) return;
                                          progress.on_chunk(received - reported, total);
                                          reported = received;
                                        });
  if (!downloaded) return failed(downloaded.error());
  progress.on_finish();

  auto signature = parse_signature(release->signature);
  if (!signature) return failed(signature.error());
  // Has to stay ahead of extract_package: the archive is not unpacked until its signature matches
  // the key.
  if (auto verified = verify_file(updater->key, *signature, package); !verified) return failed(verified.error());

  fs::path tree = *staging / "tree";
  std::error_code ec;
  fs::create_directory(tree, ec);
  if (ec) return failed(fmt::format("cannot create {}: {}", tree.string(), ec.message()));
  auto entries = extract_package(package, tree);
  if (!entries) return failed(entries.error());
  std::string own = "bin/" + installation->executable_name;
  // The package must hold a regular file named like the running executable under bin/. Without
  // this test, a package for something else could replace the tree and leave no program to
  // restart.
  bool has_own = false;
  for (const auto& e : *entries) has_own = has_own || (e.path == own && e.kind == EntryKind::file);
  if (!has_own) return failed(fmt::format("the package has no {}; nothing was changed", own));
  if (auto installed = install_tree(tree, *entries, installation->prefix, *staging); !installed) {
    return failed(installed.error());
  }
  // Without a host nothing is restarted, and the caller still gets the installed version. The
  // staging directory and the busy flag are given up only when this function returns.
  if (app.host) app.host->restart();
  return release->version_text;
}

// Each runs on a thread of its own: its requests may wait on a slow server
// for as long as their time limits allow, and nothing else waits for that
// thread. The work is a named local, not a temporary of the co_await
// expression: g++ 12 relocates such temporaries bytewise, which breaks the
// strings they hold.
boost::asio::awaitable<base::Result<UpdateCheck>> check_for_update(core::AppHandle app) {
  // Captures the handle by value, so the work on the other thread does not depend on the
  // coroutine's parameter.
  std::function<base::Result<UpdateCheck>()> work = [app] { return check_for_update_blocking(app); };
  auto op = core::offload::on_own_thread<base::Result<UpdateCheck>>(std::move(work));
  auto result = co_await std::move(op);
  co_return result;
}

boost::asio::awaitable<base::Result<std::string>> install_update(core::AppHandle app) {
  std::function<base::Result<std::string>()> work = [app] {
    return install_update_blocking(app, platform::relaunch::executable());
  };
  auto op = core::offload::on_own_thread<base::Result<std::string>>(std::move(work));
  auto result = co_await std::move(op);
  co_return result;
}

}  // namespace core::update
