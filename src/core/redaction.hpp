#pragma once
// Masks credentials in text before it is shown, stored or exported. Every
// mask is "***". All functions are pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace core::redaction {

inline constexpr std::string_view kMask = "***";

// Removes ANSI control sequences (ESC '[' ... first ASCII letter) and masks
// the values after known credential keys (SESSDATA, access_token, password,
// authorization, cookie, token, ...).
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

// What every output line of every task passes before it is logged or
// published: redact_output_line, then redact_sensitive_urls, then
// mask_url_userinfo.
std::string redact_task_line(std::string_view line);

// Diagnostics text: redact_output_line, redact_sensitive_urls,
// mask_url_userinfo, then every occurrence of a non-empty home directory
// becomes "$HOME".
std::string sanitize_diagnostic_text(std::string_view text, const std::optional<std::string>& home);

}  // namespace core::redaction
