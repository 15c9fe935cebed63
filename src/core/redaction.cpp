#include "core/redaction.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/process/decode.hpp"

namespace core::redaction {

namespace {

using base::unicode_space_at;

struct Key {
  std::string_view name;  // lower case
  bool to_end;            // an unquoted value runs to the end of the text
};

constexpr std::array<Key, 14> kKeys = {{
    {"sessdata", false},
    {"bili_jct", false},
    {"access_token", false},
    {"refresh_token", false},
    {"authorization", true},
    {"proxy-authorization", true},
    {"password", false},
    {"passwd", false},
    {"passkey", false},
    {"api_key", false},
    {"api-key", false},
    {"cookies", true},
    {"cookie", true},
    {"token", false},
}};

// Signed links (a CDN's "sig" or "signature") grant access as a token does.
constexpr std::array<std::string_view, 16> kSensitiveQueryNames = {
    "password", "passwd",   "passkey",       "token",   "access_token", "refresh_token",
    "api_key",  "apikey",   "secret",        "cookie",  "sessdata",     "authorization",
    "authkey",  "bili_jct", "sig",           "signature"};

using base::ascii_lower;
using base::is_ascii_alpha;
using base::is_ascii_digit;
using base::is_ascii_hex;

std::string strip_ansi(std::string_view in) {
  if (in.find('\x1b') == std::string_view::npos) return std::string(in);
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    if (in[i] == '\x1b' && i + 1 < in.size() && in[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < in.size() && !is_ascii_alpha(in[j])) ++j;
      i = j < in.size() ? j + 1 : in.size();
      continue;
    }
    out += in[i++];
  }
  return out;
}

bool is_true_false(std::string_view f) { return f == "TRUE" || f == "FALSE"; }

bool all_digits(std::string_view f) {
  return !f.empty() && std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A line of a cookies.txt file (seven fields separated by tabs: domain,
// TRUE/FALSE, path, TRUE/FALSE, expiry in digits, name, value) with its
// value masked; other lines unchanged.
void mask_cookie_file_line(std::string& text) {
  std::array<std::size_t, 6> tabs{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\t') continue;
    if (n == tabs.size()) return;  // more than seven fields
    tabs[n++] = i;
  }
  if (n != tabs.size()) return;
  std::string_view t = text;
  auto field = [&](std::size_t k) {  // 0-based field k of 0..5
    std::size_t b = k == 0 ? 0 : tabs[k - 1] + 1;
    return t.substr(b, tabs[k] - b);
  };
  if (!is_true_false(field(1)) || !is_true_false(field(3)) || !all_digits(field(4))) return;
  text.replace(tabs[5] + 1, std::string::npos, kMask);
}

bool is_value_stop(std::string_view t, std::size_t i) {
  char c = t[i];
  return c == '&' || c == ';' || c == '#' || unicode_space_at(t, i) > 0;
}

// Where a URL that starts at `from` ends (the ending character excluded).
std::size_t url_end(std::string_view t, std::size_t from) {
  std::size_t i = from;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"' || c == '\'' || c == ',' || c == '<' || c == '>' || unicode_space_at(t, i) > 0) break;
    ++i;
  }
  return i;
}

// ------------------------------------------------------------ form encoding

std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus_as_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
      auto hex = [](char h) { return is_ascii_digit(h) ? h - '0' : (ascii_lower(h) - 'a' + 10); };
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void form_encode(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) || c == '*' || c == '-' || c == '.' ||
        c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

struct Pair {
  std::string name, value;
};

std::vector<Pair> parse_form(std::string_view q) {
  std::vector<Pair> pairs;
  while (true) {
    auto amp = q.find('&');
    std::string_view seq = q.substr(0, amp);
    if (!seq.empty()) {
      auto eq = seq.find('=');
      std::string_view n = seq.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view{} : seq.substr(eq + 1);
      pairs.push_back({base::utf8_lossy(percent_decode(n, true)),
                       base::utf8_lossy(percent_decode(v, true))});
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return pairs;
}

std::string normalise_name(std::string_view name) {
  std::string n = ascii_lower(name);
  for (char& c : n)
    if (c == '-') c = '_';
  return n;
}

bool is_sensitive_name(std::string_view normalised) {
  for (auto n : kSensitiveQueryNames)
    if (n == normalised) return true;
  return false;
}

// ------------------------------------------------------------ URL parsing

// Boost.URL parses by RFC 3986, which refuses characters that browsers take
// in a URL (and percent-encode when they write it back). Encode those first
// so that such URLs are still looked into.
std::string lenient_encode(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size() + 16);
  auto enc = [&](unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  // Authority: after "scheme://" up to the first "/", "?" or "#".
  std::size_t auth_begin = std::string_view::npos, auth_end = std::string_view::npos, last_at = std::string_view::npos;
  auto colon = url.find(':');
  if (colon != std::string_view::npos && url.substr(colon + 1, 2) == "//") {
    auth_begin = colon + 3;
    auth_end = url.find_first_of("/?#", auth_begin);
    if (auth_end == std::string_view::npos) auth_end = url.size();
    auto at = url.substr(auth_begin, auth_end - auth_begin).rfind('@');
    if (at != std::string_view::npos) last_at = auth_begin + at;
  }
  bool seen_hash = false;
  for (std::size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    bool in_auth = auth_begin != std::string_view::npos && i >= auth_begin && i < auth_end;
    if (c >= 0x80 || c <= 0x20 || c == 0x7F || std::strchr("\"<>\\^`{|}", c)) {
      enc(c);
    } else if (c == '%' && !(i + 2 < url.size() && is_ascii_hex(url[i + 1]) && is_ascii_hex(url[i + 2]))) {
      enc(c);
    } else if (c == '#') {
      if (seen_hash) enc(c); else out += '#';
      seen_hash = true;
    } else if ((c == '[' || c == ']') && !(in_auth && (last_at == std::string_view::npos || i > last_at))) {
      enc(c);
    } else if (c == '@' && in_auth && i != last_at) {
      enc(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool several_at_signs_in_authority(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  auto auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  auto first = auth.find('@');
  return first != std::string_view::npos && auth.find('@', first + 1) != std::string_view::npos;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "ws" || scheme == "wss" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// What follows the authority in a URL text: its path, query and fragment,
// split at the first "?" and the first "#".
struct UrlTail {
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

UrlTail split_tail(std::string_view url) {
  std::string_view rest = url.substr(url.find(':') + 1);
  if (rest.substr(0, 2) == "//") {
    auto end = rest.find_first_of("/?#", 2);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  UrlTail t;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    t.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    t.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  t.path = rest;
  return t;
}

// Percent-encodes the C0 controls, DEL, every byte outside ASCII and the
// given characters; everything else (an unpaired "%" included) stays.
void encode_with(std::string& out, std::string_view s, std::string_view extra) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F || extra.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

bool is_dot_segment(std::string_view seg, int dots) {
  std::string low = ascii_lower(seg);
  if (dots == 1) return low == "." || low == "%2e";
  return low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e";
}

// A hierarchical path as browsers write it: "." and ".." segments resolved,
// the path characters browsers encode percent-encoded; a special URL's
// empty path is "/".
std::string serialise_path(std::string_view raw, bool special) {
  if (raw.empty()) return special ? "/" : "";
  std::vector<std::string> segments;
  std::string_view rest = raw.substr(1);
  while (true) {
    auto slash = rest.find('/');
    const bool last = slash == std::string_view::npos;
    std::string_view seg = rest.substr(0, slash);
    if (is_dot_segment(seg, 2)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_dot_segment(seg, 1)) {
      if (last) segments.emplace_back();
    } else {
      std::string enc;
      encode_with(enc, seg, " \"<>`{}?#");
      segments.push_back(std::move(enc));
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

// The URL written back the way a browser writes it: the scheme in lower
// case; for http, https, ftp, ws and wss the host in lower case, the default
// port dropped and an empty path written as "/"; an empty port left out;
// userinfo only as the mask; path, query and fragment from the text itself
// (text is the URL as given, with a special URL's backslashes turned into
// slashes), dot segments resolved and the characters browsers encode
// percent-encoded.
std::string serialise(const boost::urls::url_view& u, std::string_view text, bool masked_userinfo,
                      const std::optional<std::string>& query) {
  const std::string scheme = ascii_lower(u.scheme());
  const bool special = is_special(scheme);
  std::string out = scheme;
  out += ':';
  if (u.has_authority()) {
    out += "//";
    if (masked_userinfo) {
      out += kMask;
      out += '@';
    }
    std::string host(u.encoded_host());
    // Hosts of special schemes are domains (case-folded); others are opaque.
    if (special && u.host_type() == boost::urls::host_type::name) host = ascii_lower(host);
    out += host;
    if (u.has_port() && !u.port().empty()) {
      auto dp = default_port(scheme);
      bool drop = special && dp && u.port_number() == *dp;
      if (!drop) {
        out += ':';
        out += u.port();
      }
    }
  }
  const UrlTail tail = split_tail(text);
  if (u.has_authority() || (!tail.path.empty() && tail.path.front() == '/'))
    out += serialise_path(tail.path, special && u.has_authority());
  else
    encode_with(out, tail.path, "");
  if (query) {
    out += '?';
    out += *query;
  } else if (tail.query) {
    out += '?';
    encode_with(out, *tail.query, special ? " \"#<>'" : " \"#<>");
  }
  if (tail.fragment) {
    out += '#';
    encode_with(out, *tail.fragment, " \"<>`");
  }
  return out;
}

// "scheme://userinfo@" masked in the URL that starts at text[from] (no
// parsing). Returns false when it holds no userinfo to mask.
bool mask_userinfo_at(std::string& text, std::size_t sep) {
  // sep: position of "://"
  std::size_t s = sep;
  while (s > 0) {
    char c = text[s - 1];
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') --s;
    else break;
  }
  while (s < sep && !is_ascii_alpha(text[s])) ++s;  // a scheme starts with a letter
  if (s == sep) return false;
  std::size_t a = sep + 3, e = a;
  while (e < text.size()) {
    char c = text[e];
    if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' ||
        unicode_space_at(text, e) > 0)
      break;
    ++e;
  }
  auto at = std::string_view(text).substr(a, e - a).rfind('@');
  if (at == std::string_view::npos || at == 0) return false;
  if (std::string_view(text).substr(a, at) == kMask) return false;
  text.replace(a, at, kMask);
  return true;
}

// Length of the Unicode white-space character that ends at `end`, or 0.
std::size_t space_before(std::string_view t, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (unicode_space_at(t, end - len) == len) return len;
  return 0;
}

// Whether t[0, end) ends with the lower-case word, ASCII case folded.
bool ends_with_folded(std::string_view t, std::size_t end, std::string_view word) {
  if (end < word.size()) return false;
  const std::size_t b = end - word.size();
  for (std::size_t i = 0; i < word.size(); ++i)
    if (ascii_lower(t[b + i]) != word[i]) return false;
  return true;
}

// A key is masked only where white space and quotes alone stand between it
// and a "=" or ":". Looking back from every separator tells cheaply whether
// any key can be masked at all (masks never create new matches), so most
// lines skip the fourteen scans.
bool may_hold_keyed_value(std::string_view t) {
  for (char sep : {'=', ':'}) {
    for (std::size_t c = t.find(sep); c != std::string_view::npos; c = t.find(sep, c + 1)) {
      std::size_t e = c;
      while (e > 0) {
        if (t[e - 1] == '"' || t[e - 1] == '\'') {
          --e;
        } else if (std::size_t w = space_before(t, e)) {
          e -= w;
        } else {
          break;
        }
      }
      for (const Key& key : kKeys)
        if (ends_with_folded(t, e, key.name)) return true;
    }
  }
  return false;
}

// The earliest URL beginning ("http://", "https://", "ftp://", "sftp://",
// "udp://", "magnet:") at or after pos, case-insensitive, or npos. Every
// beginning holds a ":", so only the text before each ":" is compared; the
// longer scheme is tried first ("sftp" starts before "ftp").
std::size_t find_url_begin(std::string_view t, std::size_t pos) {
  static constexpr std::string_view kSchemes[] = {"magnet", "https", "http", "sftp", "ftp", "udp"};
  for (std::size_t c = t.find(':', pos); c != std::string_view::npos; c = t.find(':', c + 1)) {
    const bool slashes = t.substr(c + 1, 2) == "//";
    for (auto scheme : kSchemes) {
      if (scheme != "magnet" && !slashes) continue;
      if (c >= pos + scheme.size() && ends_with_folded(t, c, scheme)) return c - scheme.size();
    }
  }
  return std::string_view::npos;
}

// mask_url_userinfo in place.
void userinfo_pass(std::string& text) {
  std::size_t pos = 0;
  while (true) {
    std::size_t sep = text.find("://", pos);
    if (sep == std::string::npos) break;
    mask_userinfo_at(text, sep);
    pos = sep + 3;
  }
}

}  // namespace


std::string redact_output_line(std::string_view input) {
  std::string text = strip_ansi(input);
  mask_cookie_file_line(text);
  if (!may_hold_keyed_value(text)) return text;
  std::string low = ascii_lower(text);
  for (const Key& key : kKeys) {
    std::size_t pos = 0;
    while (true) {
      std::size_t f = low.find(key.name, pos);
      if (f == std::string::npos) break;
      const std::size_t n = text.size();
      std::size_t k_end = f + key.name.size();
      std::size_t i = k_end;
      while (i < n) {
        if (text[i] == '"' || text[i] == '\'') {
          ++i;
        } else if (std::size_t w = unicode_space_at(text, i)) {
          i += w;
        } else {
          break;
        }
      }
      if (i >= n || (text[i] != '=' && text[i] != ':')) {
        pos = k_end;
        continue;
      }
      ++i;
      while (i < n) {
        std::size_t w = unicode_space_at(text, i);
        if (!w) break;
        i += w;
      }
      std::size_t start, end;
      if (i < n && (text[i] == '"' || text[i] == '\'')) {
        start = i + 1;
        end = text.find(text[i], start);
        if (end == std::string::npos) end = n;
      } else {
        start = i;
        if (key.to_end) {
          end = n;
        } else {
          end = start;
          while (end < n && !is_value_stop(text, end)) ++end;
        }
      }
      text.replace(start, end - start, kMask);
      low.replace(start, end - start, kMask);
      pos = start + kMask.size();
    }
  }
  return text;
}

std::string redact_uri_credentials(std::string_view url, bool in_magnet_tracker) {
  // Parse as given; a URL that RFC 3986 refuses, or whose authority holds
  // more than one "@" (browsers split at the last), is parsed again with the
  // characters browsers accept percent-encoded.
  // Browsers read a backslash before the query of a special URL as a slash.
  std::string slashed;
  std::string_view text = url;
  if (auto colon = url.find(':'); colon != std::string_view::npos && is_special(ascii_lower(url.substr(0, colon)))) {
    const std::size_t end = std::min(url.find_first_of("?#"), url.size());
    if (url.substr(0, end).find('\\') != std::string_view::npos) {
      slashed.assign(url);
      std::replace(slashed.begin(), slashed.begin() + static_cast<std::ptrdiff_t>(end), '\\', '/');
      text = slashed;
    }
  }
  std::string prepared;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || several_at_signs_in_authority(text)) {
    prepared = lenient_encode(text);
    parsed = boost::urls::parse_uri(prepared);
  }
  auto textual = [&] {
    std::string t(url);
    auto sep = t.find("://");
    if (sep != std::string::npos) mask_userinfo_at(t, sep);
    return t;
  };
  if (!parsed) return textual();
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = ascii_lower(u.scheme());
  if (is_special(scheme) && scheme != "file" && (!u.has_authority() || u.encoded_host().empty())) return textual();

  // A user name or a password that is not empty; "http://:@h" holds neither.
  const bool mask_userinfo = (u.has_password() && !u.encoded_password().empty()) ||
                             (u.has_userinfo() && !u.encoded_user().empty());
  const bool magnet = scheme == "magnet";
  std::optional<std::string> new_query;
  if (u.has_query()) {
    auto pairs = parse_form(u.encoded_query());
    bool any = false;
    for (auto& p : pairs) {
      std::string name = normalise_name(p.name);
      std::string nv;
      if (name == "tr" && magnet && !in_magnet_tracker) {
        nv = redact_uri_credentials(p.value, true);
      } else if (is_sensitive_name(name)) {
        nv = std::string(kMask);
      } else {
        continue;
      }
      if (nv != p.value) {
        p.value = std::move(nv);
        any = true;
      }
    }
    if (any) {
      std::string q;
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i) q += '&';
        form_encode(q, pairs[i].name);
        q += '=';
        form_encode(q, pairs[i].value);
      }
      new_query = std::move(q);
    }
  }
  if (!mask_userinfo && !new_query) return std::string(url);
  return serialise(u, text, mask_userinfo, new_query);
}

namespace {

// redact_sensitive_urls without a copy when the text holds no URL.
std::string urls_pass(std::string&& text) {
  std::size_t first = find_url_begin(text, 0);
  if (first == std::string::npos) return std::move(text);
  std::string_view t = text;
  std::string out;
  out.reserve(t.size());
  std::size_t pos = 0, begin = first;
  while (begin != std::string::npos) {
    out.append(t.substr(pos, begin - pos));
    std::size_t end = url_end(t, begin);
    out += redact_uri_credentials(t.substr(begin, end - begin), false);
    pos = end;
    begin = find_url_begin(t, pos);
  }
  out.append(t.substr(pos));
  return out;
}

}  // namespace

std::string redact_sensitive_urls(std::string_view text) { return urls_pass(std::string(text)); }

std::string mask_url_userinfo(std::string_view input) {
  std::string text(input);
  userinfo_pass(text);
  return text;
}

std::string mask_url_credentials(std::string_view text) {
  std::string out = urls_pass(std::string(text));
  userinfo_pass(out);
  return out;
}

void mask_url_credentials(base::Json& value) {
  // Iterative: the value may be as deep as the JSON limit allows.
  std::vector<base::Json*> todo{&value};
  while (!todo.empty()) {
    base::Json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      const auto& s = v->get_ref<const std::string&>();
      if (s.find(':') == std::string::npos) continue;  // no URL without a scheme
      std::string masked = mask_url_credentials(s);
      if (masked != s) *v = std::move(masked);
    } else if (v->is_array() || v->is_object()) {
      for (auto& item : *v) todo.push_back(&item);
    }
  }
}

std::vector<std::string> mask_url_credentials(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(mask_url_credentials(s));
  return out;
}

std::string redact_task_line(std::string_view line) {
  std::string text = urls_pass(redact_output_line(line));
  userinfo_pass(text);
  return text;
}

std::string sanitize_diagnostic_text(std::string_view text, const std::optional<std::string>& home) {
  std::string t = redact_task_line(text);
  if (!home || home->empty()) return t;
  std::string out;
  out.reserve(t.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t f = t.find(*home, pos);
    if (f == std::string::npos) {
      out.append(t, pos, std::string::npos);
      break;
    }
    out.append(t, pos, f - pos);
    out += "$HOME";
    pos = f + home->size();
  }
  return out;
}

}  // namespace core::redaction
