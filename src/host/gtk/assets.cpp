#include "host/gtk/assets.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace host::gtk {

namespace {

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
    if (!start_ok || (after < l.size() && (std::isalnum(static_cast<unsigned char>(l[after])) || l[after] == '-'))) {
      pos = after;
      continue;
    }
    std::size_t i = after;
    while (i < l.size() && std::isspace(static_cast<unsigned char>(l[i]))) ++i;
    if (i >= l.size() || l[i] != '=') {
      value.clear();
      return true;
    }
    ++i;
    while (i < l.size() && std::isspace(static_cast<unsigned char>(l[i]))) ++i;
    if (i < l.size() && (l[i] == '"' || l[i] == '\'')) {
      char q = l[i];
      std::size_t end = l.find(q, i + 1);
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
    tag.body = std::string(html.substr(gt + 1, close - gt - 1));
    tags.push_back(std::move(tag));
    pos = close;
  }
  return tags;
}

}  // namespace

const Asset* find_asset(std::span<const Asset> table, std::string_view path) {
  auto q = path.find_first_of("?#");
  if (q != std::string_view::npos) path = path.substr(0, q);
  const Asset* index = nullptr;
  for (const auto& a : table) {
    if (path == a.path) return &a;
    if (std::string_view(a.path) == "/index.html") index = &a;
  }
  return index;
}

std::string sha256_source(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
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
  std::string_view text(reinterpret_cast<const char*>(html.data), html.size);
  std::vector<std::string> hashes;
  for (const auto& src : script_sources(text)) {
    if (src.empty() || src[0] != '/') continue;
    for (const auto& a : table) {
      if (src == a.path) hashes.push_back(sha256_source({reinterpret_cast<const char*>(a.data), a.size}));
    }
  }
  for (const auto& body : inline_scripts(text)) hashes.push_back(sha256_source(body));
  std::string policy = kBasePolicy;
  policy += "; script-src 'self'";
  for (const auto& h : hashes) {
    if (policy.find(h) == std::string::npos) policy += " " + h;
  }
  return policy;
}

const std::string* AppConfig::policy_for(std::string_view path) const {
  for (const auto& [p, policy] : policies) {
    if (p == path) return &policy;
  }
  return nullptr;
}

AppConfig build_app_config(std::span<const Asset> assets) {
  AppConfig config;
  config.assets = assets;
  for (const auto& a : assets) {
    if (is_html(a)) config.policies.emplace_back(a.path, content_security_policy(assets, a));
  }
  return config;
}

}  // namespace host::gtk
