#pragma once
// Masks credentials in text before it is shown, stored or exported. Every
// mask is "***". All functions are pure and thread-safe.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace core::redaction {

inline constexpr std::string_view kMask = "***";

// Removes ANSI control sequences (ESC '[' ... first ASCII letter), masks the
// value of a cookies.txt line (seven tab-separated fields, the second and
// fourth TRUE or FALSE, the fifth digits) and the values after known
// credential keys (SESSDATA, access_token, password, authorization, cookie,
// token, ...).
std::string redact_output_line(std::string_view text);

// Replaces every URL (http://, https://, ftp://, sftp://, udp://, magnet:)
// in running text by redact_uri_credentials of it.
std::string redact_sensitive_urls(std::string_view text);

// One URL: user name and password become "***" (password removed), values of
// sensitive query parameters become "***", trackers inside a magnet link are
// cleaned once (in_magnet_tracker is set for that inner call). Returns the
// input byte for byte when nothing in it is sensitive. A URL that does not
// parse still has a textual "scheme://userinfo@" masked.
std::string redact_uri_credentials(std::string_view url, bool in_magnet_tracker = false);

// Masks the userinfo of every "scheme://userinfo@host" in running text, for
// any scheme, textually (no parsing): "socks5://u:p@h" -> "socks5://***@h".
std::string mask_url_userinfo(std::string_view text);

// A proxy address as a tool takes it: a URL (redact_sensitive_urls), or
// "user:password@host:port" without a scheme, whose user name and password
// become "***" ("***@host:port").
std::string redact_proxy_address(std::string_view address);

// The one routine for URL credentials in anything shown or stored (preview
// display and argvRedacted, a task's title, argv_redacted and intent, and so
// its events, snapshot and the log's "$ ..." line): every URL in the text
// gets redact_uri_credentials (user name and password, sensitive query
// values including signing parameters and session ids), then
// mask_url_userinfo covers the userinfo of any other scheme, and a
// "?name=value" or "&name=value" with a sensitive name outside such a URL
// (a link without its scheme) has its value masked. Other text is left as
// it is.
std::string mask_url_credentials(std::string_view text);
// The same for each text of a list, and for every string inside a JSON value
// (object keys stay), in place.
std::vector<std::string> mask_url_credentials(const std::vector<std::string>& list);
void mask_url_credentials(base::Json& value);

// What every output line of every task passes before it is logged or
// published: redact_output_line, then what mask_url_credentials does.
std::string redact_task_line(std::string_view line);
// The same over a string the caller gives up (a line just masked, say): the
// masking works in its buffer instead of a copy. Only a std::string rvalue
// comes here; any other text takes the overload above.
std::string redact_owned_task_line(std::string line);
template <class S>
  requires std::same_as<S, std::string>
std::string redact_task_line(S&& line) {
  return redact_owned_task_line(std::move(line));
}

// Values that a task's own output must never show, however the tool writes
// them: a value is at least this long, so that a short word of ordinary
// output is never taken for one.
inline constexpr std::size_t kMinSensitiveValue = 8;

// The sensitive values an argument list carries: where an argument without
// a URL differs from its redacted twin (same position), the part that
// differs (the value after "--password=", a whole argument shown as "***");
// in every argument that holds a URL, its user name and password and the
// values of its sensitive query parameters, decoded and as written. Only values of
// kMinSensitiveValue bytes or more, longest first, each once. Lists of
// different lengths are compared by their URLs alone.
std::vector<std::string> sensitive_values(const std::vector<std::string>& argv,
                                          const std::vector<std::string>& redacted);

// The same for the URLs among the texts of a JSON value (a request file
// that a tool reads), and for a proxy address (added to values, which is
// kept longest first).
std::vector<std::string> sensitive_values(const base::Json& value);
void add_proxy_values(std::vector<std::string>& values, const std::optional<std::string>& proxy);
// Adds the values not in the list yet, keeping it longest first.
void add_values(std::vector<std::string>& values, std::vector<std::string> more);

// Every occurrence of each value (as sensitive_values gives them, longest
// first) replaced by "***".
std::string mask_values(std::string_view text, const std::vector<std::string>& values);

// Diagnostics text: redact_task_line, then every occurrence of a non-empty
// home directory becomes "$HOME".
std::string sanitize_diagnostic_text(std::string_view text, const std::optional<std::string>& home);

}  // namespace core::redaction
