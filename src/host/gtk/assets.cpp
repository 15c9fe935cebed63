/*
 * Finds and serves the embedded page's assets and works out the content security policy of its
 * HTML. find_asset picks an asset by path, and serve_asset turns it into a body, either the stored
 * bytes or a decompressed copy. build_app_config decompresses each HTML asset, scans its script
 * tags and hashes the scripts, so that policy_for is only a lookup afterwards.
 */
#include "host/gtk/assets.hpp"

#include <brotli/decode.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "base/base64.hpp"

namespace host::gtk {

namespace {

// Works byte by byte and keeps the length, so an offset found in the lowered copy is also valid in
// the original text. attribute() and script_tags() depend on this.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct ScriptTag {
  std::string src;  // empty when none
  bool has_src = false;
  std::string body;
};

// Attribute value of name inside a tag's attribute text (lower-cased copy
// used for matching, original for the value).
bool attribute(std::string_view attrs, std::string_view name, std::string& value) {
  std::string l = lower(attrs);
  std::size_t pos = 0;
  while ((pos = l.find(name, pos)) != std::string::npos) {
    bool start_ok = pos == 0 || std::isspace(static_cast<unsigned char>(l[pos - 1]));
    std::size_t after = pos + name.size();
    // The name must stand alone: "data-src" fails because a "-" comes before the match, "srcset"
    // because a letter follows it. The search then goes on behind the rejected match.
    if (!start_ok || (after < l.size() && (std::isalnum(static_cast<unsigned char>(l[after])) || l[after] == '-'))) {
      pos = after;
      continue;
    }
    std::size_t i = after;
    while (i < l.size() && std::isspace(static_cast<unsigned char>(l[i]))) ++i;
    // An attribute without "=" counts as present with an empty value, so a tag with a bare src is
    // not treated as an inline script.
    if (i >= l.size() || l[i] != '=') {
      value.clear();
      return true;
    }
    ++i;
    while (i < l.size() && std::isspace(static_cast<unsigned char>(l[i]))) ++i;
    if (i < l.size() && (l[i] == '"' || l[i] == '\'')) {
      char q = l[i];
      std::size_t end = l.find(q, i + 1);
      // Without a closing quote the value runs to the end of the attribute text.
      if (end == std::string::npos) end = l.size();
      value = std::string(attrs.substr(i + 1, end - i - 1));
    } else {
      std::size_t end = i;
      while (end < l.size() && !std::isspace(static_cast<unsigned char>(l[end])) && l[end] != '>') ++end;
      value = std::string(attrs.substr(i, end - i));
    }
    return true;
  }
  return false;
}

std::vector<ScriptTag> script_tags(std::string_view html) {
  std::vector<ScriptTag> tags;
  std::string l = lower(html);
  std::size_t pos = 0;
  while ((pos = l.find("<script", pos)) != std::string::npos) {
    std::size_t name_end = pos + 7;
    // Skips longer tag names that merely begin the same way, such as "<scripted".
    if (name_end < l.size() && !std::isspace(static_cast<unsigned char>(l[name_end])) && l[name_end] != '>') {
      pos = name_end;
      continue;
    }
    std::size_t gt = l.find('>', name_end);
    if (gt == std::string::npos) break;
    ScriptTag tag;
    std::string_view attrs = html.substr(name_end, gt - name_end);
    tag.has_src = attribute(attrs, "src", tag.src);
    std::size_t close = l.find("</script", gt + 1);
    if (close == std::string::npos) close = l.size();
    // Cut from the original text, not the lowered copy: the hash of an inline script depends on
    // its exact bytes. An unclosed script reaches to the end of the page.
    tag.body = std::string(html.substr(gt + 1, close - gt - 1));
    tags.push_back(std::move(tag));
    pos = close;
  }
  return tags;
}

}  // namespace

std::optional<std::string> asset_bytes(const Asset& asset) {
  if (!asset.brotli) return std::string(reinterpret_cast<const char*>(asset.data), asset.size);
  // One byte of room beyond the recorded size: a stream that holds more
  // than that is refused too, not cut.
  std::string out(asset.raw_size + 1, '\0');
  // Holds the buffer's capacity on entry and the number of bytes written on return. With a
  // raw_size of 1000 the capacity is 1001; a stream of 1001 bytes decodes, but then fails the size
  // comparison below.
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(asset.size, asset.data, &size, reinterpret_cast<std::uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset.raw_size) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

bool accepts_brotli(std::string_view accept_encoding) {
  std::string value = lower(accept_encoding);
  std::string_view rest(value);
  // Takes one comma-separated item per round, and the first "br" item decides. For "gzip,
  // br;q=0.5", "gzip" is passed over, then q is "0.5", whose 5 makes it non-zero, and the answer
  // is true.
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto trim = [](std::string_view v) {
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
      return v;
    };
    auto semi = item.find(';');
    std::string_view coding = trim(item.substr(0, semi));
    if (coding != "br") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = trim(item.substr(semi + 1));
    if (param.rfind("q=", 0) != 0) return true;
    std::string q(trim(param.substr(2)));
    // "0", "0.", "0.0", "0.00", "0.000" refuse; anything else admits.
    bool zero = !q.empty() && q[0] == '0' && q.find_first_not_of("0.", 0) == std::string::npos;
    return !zero;
  }
  return false;
}

std::optional<Served> serve_asset(const Asset& asset, std::string_view accept_encoding) {
  Served served;
  if (!asset.brotli || accepts_brotli(accept_encoding)) {
    // Borrows the asset's bytes without copying, so they must outlive the answer. The encoding is
    // set only for Brotli data; an asset stored plain goes out without one.
    served.stored = std::string_view(reinterpret_cast<const char*>(asset.data), asset.size);
    if (asset.brotli) served.encoding = "br";
    return served;
  }
  auto bytes = asset_bytes(asset);
  if (!bytes) return std::nullopt;
  served.decoded = true;
  served.decompressed = std::move(*bytes);
  return served;
}

bool same_page_origin(std::string_view url, std::string_view origin) {
  return url.size() > origin.size() && url.substr(0, origin.size()) == origin && url[origin.size()] == '/';
}

const Asset* find_asset(std::span<const Asset> table, std::string_view path) {
  auto q = path.find_first_of("?#");
  // The query and fragment do not take part in the lookup: "/a.js?v=2" is looked up as "/a.js".
  if (q != std::string_view::npos) path = path.substr(0, q);
  const Asset* index = nullptr;
  for (const auto& a : table) {
    if (path == a.path) return &a;
    // Only remembered here, since an exact match may still follow later in the table.
    if (std::string_view(a.path) == "/index.html") index = &a;
  }
  return index;
}

std::string sha256_source(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The single quotes belong to the policy syntax of a hash source.
  return "'sha256-" + base::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  for (auto& t : script_tags(html)) {
    if (!t.has_src) out.push_back(std::move(t.body));
  }
  return out;
}

std::vector<std::string> script_sources(std::string_view html) {
  std::vector<std::string> out;
  for (auto& t : script_tags(html)) {
    if (t.has_src) out.push_back(std::move(t.src));
  }
  return out;
}

bool is_html(const Asset& asset) { return std::string_view(asset.mime).rfind("text/html", 0) == 0; }

std::string content_security_policy(std::span<const Asset> table, const Asset& html) {
  // If the page cannot be decompressed, the text is empty and the policy ends up with no script
  // hashes.
  std::string text = asset_bytes(html).value_or(std::string());
  std::vector<std::string> hashes;
  for (const auto& src : script_sources(text)) {
    // Only sources that start with "/" can equal a table path; others get no hash.
    if (src.empty() || src[0] != '/') continue;
    for (const auto& a : table) {
      if (src != a.path) continue;
      // A digest stored with the asset saves decompressing and hashing it here.
      if (a.digest) {
        hashes.push_back(a.digest);
      } else if (auto bytes = asset_bytes(a)) {
        hashes.push_back(sha256_source(*bytes));
      }
    }
  }
  for (const auto& body : inline_scripts(text)) hashes.push_back(sha256_source(body));
  std::string policy = kBasePolicy;
  policy += "; script-src 'self'";
  for (const auto& h : hashes) {
    // Adds a repeated hash once. The enclosing quotes are part of each computed hash, so one
    // cannot match inside a longer one.
    if (policy.find(h) == std::string::npos) policy += " " + h;
  }
  return policy;
}

// Compares the path exactly, without find_asset's fallback to the entry page or its cutting of
// queries. The pointer leads into policies and holds only while that vector is unchanged.
const std::string* AppConfig::policy_for(std::string_view path) const {
  for (const auto& [p, policy] : policies) {
    if (p == path) return &policy;
  }
  return nullptr;
}

AppConfig build_app_config(std::span<const Asset> assets) {
  AppConfig config;
#ifdef KELVARO_DEV_SERVER_URL
  config.start_url = KELVARO_DEV_SERVER_URL;
  config.page_origin = std::string(config.start_url, 0, config.start_url.find('/', config.start_url.find("//") + 2));
#endif
  config.assets = assets;
  for (const auto& a : assets) {
    if (is_html(a)) config.policies.emplace_back(a.path, content_security_policy(assets, a));
  }
  return config;
}

}  // namespace host::gtk
