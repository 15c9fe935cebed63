#pragma once
// BBDown's Bilibili login: where BBDown.data lives and how its cookie text
// is built, read, written and removed; the QR-code sign-in against
// Bilibili's web login service and the account check that judges a saved
// login. The three Bilibili origins are settings of this library.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app.hpp"
#include "core/net/http.hpp"
#include "base/result.hpp"

namespace features::bilibili {

// ---------------------------------------------------------------- origins

// Where the login requests go. login and api are origins (scheme, host and
// port, no trailing "/"); site is the Referer of every request, as given.
struct LoginOrigins {
  std::string login = "https://passport.bilibili.com";
  std::string api = "https://api.bilibili.com";
  std::string site = "https://www.bilibili.com/";
};

LoginOrigins login_origins();
// Each setter checks its value first: an http(s) origin without path, query,
// fragment or user part, or (site) an absolute http(s) URL. The error says
// what is wrong; the setting then stays as it was.
base::Status set_login_origin(std::string origin);
base::Status set_api_origin(std::string origin);
base::Status set_site_url(std::string url);

// ---------------------------------------------------------------- login data

// The cookies BBDown's login consists of, in header order. The first three
// are required.
inline constexpr std::array<std::string_view, 7> BBDOWN_COOKIE_NAMES{
    "SESSDATA", "bili_jct", "DedeUserID", "DedeUserID__ckMd5", "sid", "buvid3", "buvid4"};

using CookieMap = std::map<std::string, std::string>;

// The directory holding the BBDown executable; an error text when the path
// has no parent.
base::Result<std::filesystem::path> bbdown_directory(const std::filesystem::path& executable);

// "name=value" pairs of the known names present, in list order, joined by
// ";"; "," in a value is written "%2C".
std::string cookie_header(const CookieMap& cookies);

// Copies the source's non-empty values of the known names into target.
void merge_cookie_fields(CookieMap& target, CookieMap source);

// Merges the known names of an absolute URL's form-encoded query into
// target; anything that is not an absolute URL changes nothing.
void merge_cookie_url(CookieMap& target, std::string_view url);

// SESSDATA, bili_jct and DedeUserID all present and non-empty.
bool has_required_bbdown_cookie(const CookieMap& cookies);

// The saved cookie text (trimmed) when the file holds a complete login;
// nothing when it is missing, unreadable, not UTF-8 or incomplete.
std::optional<std::string> saved_bbdown_cookie(const std::filesystem::path& data_path);

// Writes the text through a new owner-only temporary file beside the data
// file and renames it over the old one; an earlier file stays whole when any
// step fails, and no temporary file is left behind.
base::Status save_bbdown_data(const std::filesystem::path& data_path, std::string_view text);

// Removes BBDown.data from the directory; a missing file is success.
base::Status bbdown_logout(const std::filesystem::path& directory);

// ---------------------------------------------------------------- HTTP

// Every login request (login URL, each poll, the account check) ends
// within this time; the status command's account check within its own.
inline constexpr std::chrono::seconds kLoginRequestLimit{20};
inline constexpr std::chrono::seconds kStatusRequestLimit{5};
// The largest answer of the login service read.
inline constexpr std::uint64_t kMaxLoginAnswer = 1u << 20;

// The requests of one login: the browser user agent, the given total time
// limit per request, no redirect followed, compressed answers accepted,
// answers capped at kMaxLoginAnswer, no cookie store, no proxy of the
// application's settings.
core::net::Policy login_policy(std::chrono::seconds time_limit);

// "HTTP 412 Precondition Failed"; "<unknown status code>" for a code without
// a standard reason phrase.
std::string http_status_text(long status);

// ---------------------------------------------------------------- QR login

// "data:image/svg+xml;base64,…" of the text's QR code (level M, quiet zone 4,
// at least 320 units wide), or the generator's error text.
base::Result<std::string> bbdown_qr_data_url(std::string_view text);

struct LoginQrCode {
  std::string url;
  std::string key;
};
boost::asio::awaitable<base::Result<LoginQrCode>> generate_bbdown_qr(core::net::Policy client);

struct PollAnswer {
  std::int64_t code = 0;
  CookieMap cookies;
  std::optional<std::string> url;
};
boost::asio::awaitable<base::Result<PollAnswer>> poll_bbdown_qr(core::net::Policy client, std::string key);

// Nothing when the account check accepts the cookie header text.
boost::asio::awaitable<base::Status> validate_bbdown_cookie(core::net::Policy client, std::string cookie_header);

boost::asio::awaitable<base::Status> validate_and_save_bbdown_data(core::net::Policy client,
                                                                   std::filesystem::path data_path,
                                                                   CookieMap cookies);

// How often and how many times the sign-in polls, and how long each of
// its requests may take.
struct LoginPacing {
  std::chrono::milliseconds interval{1000};
  unsigned polls = 180;
  std::chrono::seconds request_limit = kLoginRequestLimit;
};

// The whole sign-in: code, "bbdown-login-qr" event, polling, check, save.
boost::asio::awaitable<base::Status> run_bbdown_login(core::AppHandle app, std::string job_id,
                                                      std::filesystem::path data_path, LoginPacing pacing = {});

// Starts the sign-in job on the runtime and keeps no handle to it; its end
// is published as "job-state" ("completed" or "failed").
void spawn_bbdown_login_job(core::AppHandle app, std::string job_id, std::filesystem::path data_path,
                            LoginPacing pacing = {});

// True when BBDown.data in the directory holds a complete login that the
// account check accepts (kStatusRequestLimit); false without a request
// when nothing usable is saved. A check that cannot be made (no answer in
// time, an unreachable service) also gives false.
boost::asio::awaitable<base::Result<bool>> bbdown_login_status(std::filesystem::path directory);

}  // namespace features::bilibili
