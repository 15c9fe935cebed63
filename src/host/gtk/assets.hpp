#pragma once
// The built page, embedded at build time, and how it is served: lookup by
// request path and the content security policy of HTML answers.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host::gtk {

struct Asset {
  const char* path;  // "/index.html", "/assets/index-….js"
  const unsigned char* data;
  std::size_t size;
  const char* mime;  // with "; charset=utf-8" for text
};

// The generated table.
std::span<const Asset> embedded_assets();

inline constexpr const char* kScheme = "kelvaro";
inline constexpr const char* kOrigin = "kelvaro://app";
inline constexpr const char* kStartUrl = "kelvaro://app/index.html";

// The asset for a request path ("/" and every unknown path give the entry
// page); null only when the table has no entry page.
const Asset* find_asset(std::span<const Asset> table, std::string_view path);

// The policy without script hashes.
inline constexpr const char* kBasePolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: data:; connect-src ipc:";

// "'sha256-<base64>'" of a text.
std::string sha256_source(std::string_view text);

// The texts of the inline scripts (no src attribute) of an HTML page,
// exactly as they stand between the tags.
std::vector<std::string> inline_scripts(std::string_view html);
// The src values of the page's script tags.
std::vector<std::string> script_sources(std::string_view html);

// The policy sent with an HTML asset: the base policy plus a script-src of
// the own origin, the hashes of its inline scripts and of the scripts it
// loads from the table.
std::string content_security_policy(std::span<const Asset> table, const Asset& html);

bool is_html(const Asset& asset);

// The built-in configuration of the window and its page, made once at
// start-up: identity, window geometry, and the policy of every HTML asset.
struct AppConfig {
  std::string product_name = "Kelvaro";
  std::string identifier = "org.ostrel.kelvaro";
  std::string title = "Kelvaro";
  int width = 1280;
  int height = 800;
  int min_width = 1200;
  int min_height = 680;
  std::span<const Asset> assets;
  std::vector<std::pair<std::string, std::string>> policies;  // HTML path -> policy

  const std::string* policy_for(std::string_view path) const;
};

AppConfig build_app_config(std::span<const Asset> assets);

}  // namespace host::gtk
