/*
 * Signs BBDown in by QR code and looks after the cookie text it keeps in BBDown.data. The
 * background job fetches a login URL and key, emits the URL as a picture, and polls with the key
 * until cookies arrive, the code expires or the polls run out. Cookies are checked against the
 * account API before they replace the file, and the status check later sends the file's text
 * through the same API check. The service origins are process-wide state behind a mutex, copied
 * whenever a request is built. Failures travel as translated texts in Result or Status.
 */
#include "features/bilibili/login.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <mutex>
#include <qrcodegen.hpp>
#include <system_error>

#include "base/base64.hpp"
#include "base/errno_text.hpp"
#include "base/fd_io.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/atomic_file.hpp"
#include "core/language.hpp"
#include "core/net/http.hpp"
#include "core/process/decode.hpp"
#include "core/query.hpp"
#include "core/runtime.hpp"

// g++ 12 reports Asio's coroutine frames, which pair their own operator new
// and delete, as mismatched once the frame allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace features::bilibili {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using base::trim_unicode_space;

namespace {

// Each of these keys serves two failures of its step: a request that got no answer and an answer
// outside the 2xx range.
constexpr std::string_view kFetch = "backend.bilibili.login.fetch_login_url_failed";
constexpr std::string_view kPoll = "backend.bilibili.login.poll_failed";
constexpr std::string_view kCheck = "backend.bilibili.login.validate_cookie_failed";
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

// ---------------------------------------------------------------- origins

std::mutex& origins_mutex() {
  // A function-local static is built on first use, so the setters and readers don't depend on the
  // order in which static objects are initialized.
  static std::mutex m;
  return m;
}

// The reference may be used only while origins_mutex() is held; other code takes a copy through
// login_origins().
LoginOrigins& origins_value() {
  static LoginOrigins value;
  return value;
}

// The returned view points into text, so the caller's string must outlive it. The host is tested
// apart from the authority because an authority can be present and still be empty.
base::Result<boost::urls::url_view> parse_http_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return base::err(fmt::format("not an absolute URL: {}", text));
  auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
    return base::err(fmt::format("not an http or https URL: {}", text));
  if (!parsed->has_authority() || parsed->host().empty()) return base::err(fmt::format("no host in {}", text));
  if (parsed->has_userinfo()) return base::err(fmt::format("a user name is not allowed in {}", text));
  return *parsed;
}

// Request paths such as "/x/..." are appended to an origin directly, so an accepted trailing slash
// would produce "//x/...".
base::Status check_origin(std::string_view text) {
  auto url = parse_http_url(text);
  if (!url) return base::err(url.error());
  if (!url->encoded_path().empty() || url->has_query() || url->has_fragment())
    return base::err(fmt::format("an origin has no path, query or fragment (nor a trailing \"/\"): {}", text));
  return {};
}

// ---------------------------------------------------------------- HTTP

// A text from the server (or quoting it, as a parse error does) is shown
// at most this long.
constexpr std::size_t kMaxShownChars = 2000;

std::string shown(std::string_view text) { return base::utf8_prefix(text, kMaxShownChars); }

// Only the inserted error is shortened; the translated sentence around it stays whole.
std::string failed(std::string_view key, std::string_view error) {
  return core::translate_message(key, {{"error", shown(error)}});
}

// Callers pass named values: g++ 12 destroys temporaries inside a co_await
// expression twice.
asio::awaitable<base::Result<core::net::Response>> fetch(core::net::Policy client, std::string url,
                                                         std::vector<std::string> headers) {
  core::net::Request request{std::move(url), std::move(headers)};
  auto op = core::net::get_async(std::move(client), std::move(request));
  auto answer = co_await std::move(op);
  co_return answer;
}

// Reads the site address at the time of the call, so a changed setting applies to the next
// request.
std::string referer_header() { return "Referer: " + login_origins().site; }

std::vector<std::string> referer_only() { return {referer_header()}; }

std::vector<std::string> cookie_and_referer(const std::string& cookie) {
  return {"Cookie: " + cookie, referer_header()};
}

base::Json login_qr_payload(const std::string& job_id, const std::string& data_url) {
  return base::Json{{"jobId", job_id}, {"dataUrl", data_url}};
}

std::string failed_with_code(std::int64_t code) {
  return core::translate_message("backend.bilibili.login.login_failed_with_code", {{"code", std::to_string(code)}});
}

// login_policy allows no redirects, so a 3xx answer counts as a failure too.
bool success_status(long status) { return status >= 200 && status <= 299; }

// The JSON integer at a pointer: a signed 64-bit integer written without
// fraction or exponent.
std::optional<std::int64_t> integer_at(const base::Json& doc, const char* pointer) {
  base::Json::json_pointer ptr(pointer);
  if (!doc.contains(ptr)) return std::nullopt;
  const auto& v = doc.at(ptr);
  // The parser stores non-negative numbers as unsigned, so 86101 takes this branch and -101 the
  // next one. The range test comes before the cast: 9223372036854775808 is one above the signed
  // maximum and gives nothing instead of wrapping to a negative number. A value written as 0.0 is
  // a float and also gives nothing.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// The pointer refers into doc and is valid only while doc lives unchanged. A missing path and a
// value that isn't a string both give null; the contains test is needed because at() throws on a
// missing path.
const std::string* text_at(const base::Json& doc, const char* pointer) {
  base::Json::json_pointer ptr(pointer);
  if (!doc.contains(ptr)) return nullptr;
  const auto& v = doc.at(ptr);
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

// Treats an empty string as missing, so callers need only a null test.
const std::string* non_empty_text_at(const base::Json& doc, const char* pointer) {
  auto* s = text_at(doc, pointer);
  return s && !s->empty() ? s : nullptr;
}

base::Result<base::Json> parse_body(const std::string& body) {
  // Nesting is checked on the raw text, before any document is built from it. Parser exceptions
  // become an error text, so callers see a single kind of failure.
  if (base::json_too_deep(body)) return base::err("JSON nested too deeply");
  try {
    return base::Json::parse(body);
  } catch (const std::exception& e) {
    return base::err(e.what());
  }
}

// Name and value of one Set-Cookie header; nothing when it does not parse.
std::optional<std::pair<std::string, std::string>> parse_set_cookie(std::string_view header) {
  // Cuts off the attributes after the first ';' and splits at the first '=', so "SESSDATA=a=b;
  // Path=/" gives the name SESSDATA and the value "a=b". Without a ';' the whole header is the
  // pair.
  auto pair = header.substr(0, header.find(';'));
  auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto name = trim_unicode_space(pair.substr(0, eq));
  auto value = trim_unicode_space(pair.substr(eq + 1));
  if (name.empty()) return std::nullopt;
  // Removes one pair of surrounding quotes. The size test keeps a value that is a single quote
  // character from matching as both its front and its back.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::pair{std::string(name), std::string(value)};
}

// A value that could end a header line or add a pair to the cookie text.
bool unsafe_cookie_value(std::string_view value) {
  // The length 4 is given because the literal contains a NUL; without it the set would end after
  // "\r\n" and miss both the NUL and the ';'.
  return value.find_first_of(std::string_view("\r\n\0;", 4)) != std::string_view::npos;
}

std::string api_failed(const std::string* message) {
  // A null message, when the answer had no text there, is replaced by the translated unknown-error
  // text.
  std::string text = message ? shown(*message) : core::translate_message("backend.bilibili.login.unknown_error");
  return core::translate_message("backend.bilibili.login.login_url_api_failed", {{"message", text}});
}

// Unlike unsafe_cookie_value this lets ';' through, because it is applied to a whole saved cookie
// list, where ';' separates the pairs.
bool breaks_header_line(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void emit_job_state(const core::AppHandle& app, const std::string& job_id, core::query::JobStatus status,
                    std::optional<std::int32_t> exit_code, std::string message) {
  core::query::publish_job_state(app, {.job_id = job_id,
                                       .tool = core::deps::ToolName::Bbdown,
                                       .state = status,
                                       .exit_code = exit_code,
                                       .message = std::move(message)});
}

}  // namespace

// ---------------------------------------------------------------- origins

LoginOrigins login_origins() {
  // Returns a copy made under the lock, so callers can build their requests without holding it.
  std::lock_guard lock(origins_mutex());
  return origins_value();
}

base::Status set_login_origin(std::string origin) {
  // The check runs before the lock is taken, and a refused origin leaves the previous one in
  // place.
  if (auto st = check_origin(origin); !st) return st;
  std::lock_guard lock(origins_mutex());
  origins_value().login = std::move(origin);
  return {};
}

base::Status set_api_origin(std::string origin) {
  if (auto st = check_origin(origin); !st) return st;
  std::lock_guard lock(origins_mutex());
  origins_value().api = std::move(origin);
  return {};
}

base::Status set_site_url(std::string url) {
  // Only the general URL rules apply here, so unlike the two origins the site address may have a
  // path; it is sent whole as the Referer.
  if (auto u = parse_http_url(url); !u) return base::err(u.error());
  std::lock_guard lock(origins_mutex());
  origins_value().site = std::move(url);
  return {};
}

// ---------------------------------------------------------------- login data

base::Result<fs::path> bbdown_directory(const fs::path& executable) {
  // "/opt/bbdown/BBDown" gives "/opt/bbdown". A bare "BBDown" has no parent and "/" has no
  // relative part, so both are refused rather than falling back to the current directory or the
  // root.
  auto parent = executable.parent_path();
  if (parent.empty() || !executable.has_relative_path())
    return base::err(core::translate_message("backend.bilibili.login.bbdown_dir_unavailable"));
  return parent;
}

std::string cookie_header(const CookieMap& cookies) {
  std::string out;
  // Walks the fixed name list, not the map, so the order is stable and cookies with other names
  // are left out. A name without a cookie is skipped.
  for (auto name : BBDOWN_COOKIE_NAMES) {
    auto it = cookies.find(std::string(name));
    if (it == cookies.end()) continue;
    if (!out.empty()) out += ';';
    out += name;
    out += '=';
    for (char c : it->second) {
      // Commas are written as %2C, so "a,b" becomes "a%2Cb". Values taken from a login URL reach
      // this point percent-decoded, and this restores the encoding of their commas; other
      // characters are copied as they are.
      if (c == ',') {
        out += "%2C";
      } else {
        out += c;
      }
    }
  }
  return out;
}

void merge_cookie_fields(CookieMap& target, CookieMap source) {
  for (auto name : BBDOWN_COOKIE_NAMES) {
    auto it = source.find(std::string(name));
    // Empty values are skipped so that they can't wipe out one already in target. A non-empty
    // value replaces what is there, so of several merges the last one wins.
    if (it == source.end() || it->second.empty()) continue;
    target[std::string(name)] = std::move(it->second);
  }
}

void merge_cookie_url(CookieMap& target, std::string_view url) {
  // A URL that doesn't parse leaves target unchanged. The query is percent-decoded with '+' read
  // as a space, and of a repeated key the last value counts.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return;
  CookieMap from_query;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  for (const auto& param : parsed->params(opts)) from_query[param.key] = param.value;
  merge_cookie_fields(target, std::move(from_query));
}

bool has_required_bbdown_cookie(const CookieMap& cookies) {
  // These three must be present and non-empty. The same test runs before a save and after a read,
  // so an incomplete login is neither written nor reported as present.
  for (auto name : {"SESSDATA", "bili_jct", "DedeUserID"}) {
    auto it = cookies.find(name);
    if (it == cookies.end() || it->second.empty()) return false;
  }
  return true;
}

std::optional<std::string> saved_bbdown_cookie(const fs::path& data_path) {
  // An unreadable file, text that isn't UTF-8 and a list lacking a required cookie all give
  // nothing, with no distinction between them.
  auto read = base::read_file(data_path);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  if (!base::is_valid_utf8(text)) return std::nullopt;

  CookieMap cookies;
  std::string_view rest = text;
  while (true) {
    // For the last piece semi is npos, so substr takes all that remains and the loop ends after
    // it. In "a=1; b=2" the second piece is " b=2", whose name is trimmed to "b". Pieces without
    // '=' are skipped.
    auto semi = rest.find(';');
    auto piece = rest.substr(0, semi);
    if (auto eq = piece.find('='); eq != std::string_view::npos)
      cookies[std::string(trim_unicode_space(piece.substr(0, eq)))] = std::string(trim_unicode_space(piece.substr(eq + 1)));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  if (!has_required_bbdown_cookie(cookies)) return std::nullopt;
  // The map served only for the check. The text itself is returned, so cookies outside the known
  // names and the encoding used in the file are kept.
  return std::string(trim_unicode_space(text));
}

base::Status save_bbdown_data(const fs::path& data_path, std::string_view text) {
  using core::atomic_file::Step;
  // Mode 0600 keeps the sign-in cookies readable by the owner alone. Unlike a Status, the result
  // is set on failure: it names the step that broke, and an empty one means success.
  auto broken = core::atomic_file::replace(data_path, text, 0600);
  if (!broken) return {};
  // This key covers the steps not singled out below.
  std::string_view key = "backend.bilibili.login.write_failed";
  if (broken->step == Step::Mode) key = "backend.bilibili.login.set_permissions_failed";
  if (broken->step == Step::Rename || broken->step == Step::SyncFolder) key = "backend.bilibili.login.save_data_failed";
  return base::err(failed(key, base::errno_text(broken->error)));
}

base::Status bbdown_logout(const fs::path& directory) {
  auto path = directory / "BBDown.data";
  // A file that is already gone counts as signed out, so repeating the call succeeds.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::err(failed("backend.bilibili.login.logout_failed", base::errno_text(errno)));
}

// ---------------------------------------------------------------- HTTP

core::net::Policy login_policy(std::chrono::seconds time_limit) {
  core::net::Policy policy;
  policy.user_agent = std::string(kUserAgent);
  policy.time_limit = time_limit;
  // With no redirect followed, the Cookie header of the account check isn't carried on to another
  // address. The body limit bounds how much of an answer is held in memory.
  policy.max_redirects = 0;
  policy.max_body = kMaxLoginAnswer;
  policy.decode_content = true;
  return policy;
}

std::string http_status_text(long status) {
  namespace http = boost::beast::http;
  // Codes the library doesn't know map to status::unknown: 404 gives "HTTP 404 Not Found", while
  // 799 gives "HTTP 799 <unknown status code>".
  auto known = http::int_to_status(static_cast<unsigned>(status));
  std::string_view reason = known == http::status::unknown ? std::string_view("<unknown status code>")
                                                           : std::string_view(http::obsolete_reason(known));
  return fmt::format("HTTP {} {}", status, reason);
}

// ---------------------------------------------------------------- QR login

base::Result<std::string> bbdown_qr_data_url(std::string_view text) {
  try {
    // Level M exactly: the generator would otherwise raise the level when
    // the text fits a stronger one in the same size.
    auto segments = qrcodegen::QrSegment::makeSegments(std::string(text).c_str());
    // The mask argument -1 lets the generator choose the mask. Text too long for the largest
    // version at this level throws, and the catch below turns that into an error.
    auto qr = qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::MEDIUM, qrcodegen::QrCode::MIN_VERSION,
                                                qrcodegen::QrCode::MAX_VERSION, -1, false);
    const int n = qr.getSize();
    const int border = 4;
    const int total = n + 2 * border;
    // Rounds up, so the picture is at least 320 wide while each module stays a whole number of
    // units. The smallest code has 21 modules: total is 29, unit is 348 / 29 = 12 and side is 348.
    // The largest has 177: total is 185, unit is 2 and side is 370. The border of 4 modules is the
    // quiet zone scanners need.
    const int unit = std::max(1, (320 + total - 1) / total);
    const int side = total * unit;
    std::string svg = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
        "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">\n"
        "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n<path fill=\"#000\" d=\"",
        side);
    // Each dark module adds one closed square to a single path; light ones are left to the white
    // background. With a unit of 12 the top left module becomes "M48,48h12v12h-12z", the 48 being
    // the border of 4 modules.
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        if (qr.getModule(x, y))
          svg += fmt::format("M{},{}h{}v{}h-{}z", (x + border) * unit, (y + border) * unit, unit, unit, unit);
    svg += "\"/>\n</svg>\n";
    return "data:image/svg+xml;base64," + base::base64_encode(svg);
  } catch (const std::exception& e) {
    return base::err(e.what());
  }
}

asio::awaitable<base::Result<LoginQrCode>> generate_bbdown_qr(core::net::Policy client) {
  // The source parameter has the same value here as in the poll request.
  auto url = login_origins().login + "/x/passport-login/web/qrcode/generate?source=main-fe-header";
  auto headers = referer_only();
  auto answer = co_await fetch(client, url, headers);
  if (!answer) co_return base::err(failed(kFetch, answer.error()));
  if (!success_status(answer->head.status)) co_return base::err(failed(kFetch, http_status_text(answer->head.status)));
  auto doc = parse_body(answer->body);
  if (!doc) co_return base::err(failed("backend.bilibili.login.parse_login_url_failed", doc.error()));
  // A 2xx answer can still report a failure in its body, so the code is checked before the data. A
  // missing or non-integer code is treated like a non-zero one, with the server's message if there
  // is one.
  auto code = integer_at(*doc, "/code");
  if (!code || *code != 0) {
    const std::string* message = text_at(*doc, "/message");
    co_return base::err(api_failed(message));
  }
  const std::string* login_url = non_empty_text_at(*doc, "/data/url");
  if (!login_url) co_return base::err(core::translate_message("backend.bilibili.login.missing_qr_url"));
  const std::string* key = non_empty_text_at(*doc, "/data/qrcode_key");
  if (!key) co_return base::err(core::translate_message("backend.bilibili.login.missing_qr_key"));
  // Both pointers refer into doc, so the strings are copied into the result before doc goes away.
  co_return LoginQrCode{*login_url, *key};
}

asio::awaitable<base::Result<PollAnswer>> poll_bbdown_qr(core::net::Policy client, std::string key) {
  auto base = login_origins().login + "/x/passport-login/web/qrcode/poll";
  // The parsed view points into base, which therefore has to stay alive until the url object below
  // has made its own copy.
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) co_return base::err(failed("backend.bilibili.login.parse_poll_url_failed", parsed.error().message()));
  boost::urls::url url(*parsed);
  // set_encoded_query expects text that is already escaped; form_urlencoded does that, so a key
  // containing '&' or '=' stays one parameter.
  url.set_encoded_query(core::net::form_urlencoded({{"qrcode_key", key}, {"source", "main-fe-header"}}));

  auto headers = referer_only();
  std::string target(url.buffer());
  auto answer = co_await fetch(client, target, headers);
  if (!answer) co_return base::err(failed(kPoll, answer.error()));
  if (!success_status(answer->head.status)) co_return base::err(failed(kPoll, http_status_text(answer->head.status)));

  CookieMap from_headers;
  // Headers that don't parse are skipped, and a name set twice keeps its last value.
  for (const auto& header : answer->head.set_cookies)
    if (auto cookie = parse_set_cookie(header)) from_headers[cookie->first] = cookie->second;

  auto doc = parse_body(answer->body);
  if (!doc) co_return base::err(failed("backend.bilibili.login.parse_poll_failed", doc.error()));
  // This is the code inside data, which tells how the sign-in stands; it is passed on unjudged for
  // run_bbdown_login to act on. Without it the poll fails.
  auto code = integer_at(*doc, "/data/code");
  if (!code) co_return base::err(core::translate_message("backend.bilibili.login.missing_poll_code"));

  PollAnswer out;
  out.code = *code;
  // Header cookies go in first and the login URL's parameters second, so where both carry a
  // non-empty value the URL's is used.
  merge_cookie_fields(out.cookies, std::move(from_headers));
  if (const std::string* login_url = non_empty_text_at(*doc, "/data/url")) {
    merge_cookie_url(out.cookies, *login_url);
    out.url = *login_url;
  }
  co_return out;
}

asio::awaitable<base::Status> validate_bbdown_cookie(core::net::Policy client, std::string cookie_header) {
  auto url = login_origins().api + "/x/web-interface/nav";
  // The cookie text goes into the header unchanged, so callers must already have ruled out line
  // breaks and NULs. Both do: one tests each value, the other the whole saved text.
  auto headers = cookie_and_referer(cookie_header);
  auto answer = co_await fetch(client, url, headers);
  if (!answer) co_return base::err(failed(kCheck, answer.error()));
  if (!success_status(answer->head.status)) co_return base::err(failed(kCheck, http_status_text(answer->head.status)));
  auto doc = parse_body(answer->body);
  if (!doc) co_return base::err(failed("backend.bilibili.login.parse_validate_result_failed", doc.error()));
  base::Json::json_pointer ptr("/data/isLogin");
  // Only the JSON boolean true passes; a missing field, the number 1 or the string "true" is
  // refused.
  if (!doc->contains(ptr) || doc->at(ptr) != base::Json(true))
    co_return base::err(core::translate_message("backend.bilibili.login.cookie_incomplete"));
  co_return base::Status{};
}

asio::awaitable<base::Status> validate_and_save_bbdown_data(core::net::Policy client, fs::path data_path,
                                                            CookieMap cookies) {
  if (!has_required_bbdown_cookie(cookies))
    co_return base::err(core::translate_message("backend.bilibili.login.poll_cookie_incomplete"));
  // Values come from the server: none may break the header line or the
  // pairs of the saved text.
  for (auto name : BBDOWN_COOKIE_NAMES) {
    auto it = cookies.find(std::string(name));
    if (it != cookies.end() && unsafe_cookie_value(it->second))
      co_return base::err(core::translate_message("backend.bilibili.login.cookie_incomplete"));
  }
  // One string is both sent for checking and written to the file, so what was confirmed is exactly
  // what is stored. When the check fails, the function returns before the save and an earlier
  // login stays untouched.
  auto header = cookie_header(cookies);
  if (auto st = co_await validate_bbdown_cookie(client, header); !st) co_return st;
  co_return save_bbdown_data(data_path, header);
}

asio::awaitable<base::Status> run_bbdown_login(core::AppHandle app, std::string job_id, fs::path data_path,
                                               LoginPacing pacing) {
  auto client = login_policy(pacing.request_limit);

  auto qr = co_await generate_bbdown_qr(client);
  if (!qr) co_return base::err(qr.error());
  auto picture = bbdown_qr_data_url(qr->url);
  if (!picture) co_return base::err(failed("backend.bilibili.login.qr_generate_failed", picture.error()));
  // A failure to emit the picture is ignored and polling goes on.
  try {
    app.emit("bbdown-login-qr", login_qr_payload(job_id, *picture));
  } catch (...) {
  }

  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Each round waits first, so with 3 polls at 2 seconds the service is asked after about 2, 4 and
  // 6 seconds plus the time the requests take, and the timeout is reported right after the third
  // answer. With zero polls the timeout comes at once.
  for (unsigned poll = 0; poll < pacing.polls; ++poll) {
    timer.expires_after(pacing.interval);
    co_await timer.async_wait(asio::use_awaitable);
    auto answer = co_await poll_bbdown_qr(client, qr->key);
    // A failed request or unreadable answer ends the sign-in; it isn't retried in the next round.
    if (!answer) co_return base::err(answer.error());
    switch (answer->code) {
      case 0:
        co_return co_await validate_and_save_bbdown_data(client, data_path, std::move(answer->cookies));
      case 86090:
      case 86101:
        // Inside the switch this continues the for loop, so both codes lead to another wait and
        // poll. Any code without a case of its own ends the job with its number in the error.
        continue;
      case 86038:
        co_return base::err(core::translate_message("backend.bilibili.login.qr_expired"));
      default:
        co_return base::err(failed_with_code(answer->code));
    }
  }
  co_return base::err(core::translate_message("backend.bilibili.login.qr_timeout"));
}

// Returns without waiting for the sign-in. The job owns copies of all it needs, and its result
// leaves it only as the final job state and the saved file.
void spawn_bbdown_login_job(core::AppHandle app, std::string job_id, fs::path data_path, LoginPacing pacing) {
  core::runtime::spawn(
      [app, job_id, data_path = std::move(data_path), pacing]() -> asio::awaitable<void> {
        base::Status result = base::err("");
        // A std::exception, such as the system_error a cancelled timer wait throws, becomes the
        // failure text, so the page still gets a final state for the job.
        try {
          result = co_await run_bbdown_login(app, job_id, data_path, pacing);
        } catch (const std::exception& e) {
          result = base::err(e.what());
        }
        // Success carries exit code 0 and failure carries none, as no process was run whose code
        // could be given.
        if (result) {
          emit_job_state(app, job_id, core::query::JobStatus::Completed, 0,
                         core::translate_message("backend.bilibili.login.login_success"));
        } else {
          emit_job_state(app, job_id, core::query::JobStatus::Failed, std::nullopt,
                         core::translate_message("backend.bilibili.login.login_not_signed_in",
                                                 {{"error", result.error()}}));
        }
      },
      asio::detached);
}

// No saved login, an incomplete one and a failed check all answer false.
asio::awaitable<base::Result<bool>> bbdown_login_status(fs::path directory) {
  auto saved = saved_bbdown_cookie(directory / "BBDown.data");
  if (!saved) co_return false;
  // Text that would break the request's header line is no usable login.
  if (breaks_header_line(*saved)) co_return false;
  auto client = login_policy(kStatusRequestLimit);
  auto valid = co_await validate_bbdown_cookie(client, *saved);
  // Only the yes or no is kept. A request that failed or timed out therefore reads the same as a
  // login the service refused.
  co_return valid.ok();
}

}  // namespace features::bilibili
