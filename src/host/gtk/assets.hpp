#pragma once
// The built page, embedded at build time, and how it is served: lookup by
// request path and the content security policy of HTML answers.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host::gtk {

struct Asset {
  const char* path;  // "/index.html", "/assets/index-….js"
  const unsigned char* data;  // as stored: Brotli-compressed when `brotli`
  std::size_t size;
  const char* mime;  // with "; charset=utf-8" for text
  bool brotli = false;
  std::size_t raw_size = 0;      // the original size, when compressed
  const char* digest = nullptr;  // "'sha256-<base64>'" of the original bytes, when stored
};

// The generated table.
std::span<const Asset> embedded_assets();

// The original bytes of an asset (decompressed when stored compressed);
// nothing when the stored bytes are not valid Brotli of the recorded size.
std::optional<std::string> asset_bytes(const Asset& asset);

// Whether an Accept-Encoding header value admits "br" (a q-value of 0
// refuses it).
bool accepts_brotli(std::string_view accept_encoding);

// The body of one answer: the stored compressed bytes with Content-Encoding
// "br" when the request accepts it, else the original bytes.
struct Served {
  bool decoded = false;
  std::string decompressed;     // the body, when decoded
  std::string_view stored;      // the body (the asset's own bytes), when not
  const char* encoding = nullptr;  // "br" or null

  std::string_view body() const { return decoded ? std::string_view(decompressed) : stored; }
};
std::optional<Served> serve_asset(const Asset& asset, std::string_view accept_encoding);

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
  // Where the window's page comes from: the embedded page, or in a
  // development build the development server.
  std::string start_url = kStartUrl;
  std::string page_origin = kOrigin;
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

// Whether a URL is a page of the given origin ("scheme://host[:port]"
// followed by a path).
bool same_page_origin(std::string_view url, std::string_view origin);

}  // namespace host::gtk
