#include "core/redaction.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/process/decode.hpp"
#include "core/url_text.hpp"

namespace core::redaction {

namespace {

using base::unicode_space_at;
using url_text::is_special;
using url_text::lenient_encode;
using url_text::percent_decode;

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

// Compared after ASCII lower-casing and "-" turned into "_". Besides the
// passwords, tokens and keys ("key" carries API keys), signed links (a
// CDN's "sig" or "signature", a "hash", the S3, Cloud Storage and
// CloudFront signing parameters), one-time authorisation codes ("code") and
// session or ticket identifiers grant access as a token does.
constexpr std::array<std::string_view, 41> kSensitiveQueryNames = {
    "password",        "passwd",           "passkey",          "token",
    "access_token",    "refresh_token",    "api_key",          "apikey",
    "secret",          "cookie",           "sessdata",         "authorization",
    "authkey",         "bili_jct",         "sig",              "signature",
    "access_key",      "x_amz_signature",  "x_amz_credential", "x_amz_security_token",
    "x_goog_signature", "x_goog_credential", "id_token",       "client_secret",
    "auth",            "auth_key",         "auth_token",       "jwt",
    "session",         "sessionid",        "session_id",       "sid",
    "ticket",          "pwd",              "policy",           "key_pair_id",
    "otp",             "private_token",    "key",              "code",
    "hash"};

using base::ascii_lower;
using base::is_ascii_alpha;
using base::is_ascii_digit;
using base::is_ascii_hex;

// Removes every "ESC [ ... letter" sequence, in place.
void strip_ansi(std::string& text) {
  std::size_t i = text.find('\x1b');
  if (i == std::string::npos) return;
  std::size_t kept = i;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && !is_ascii_alpha(text[j])) ++j;
      i = j < text.size() ? j + 1 : text.size();
      continue;
    }
    text[kept++] = text[i++];
  }
  text.resize(kept);
}

bool is_true_false(std::string_view f) { return f == "TRUE" || f == "FALSE"; }

bool all_digits(std::string_view f) {
  return !f.empty() && std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A line of a cookies.txt file (seven fields separated by tabs: domain,
// TRUE/FALSE, path, TRUE/FALSE, expiry in digits, name, value) with its
// value masked; other lines unchanged.
void mask_cookie_file_line(std::string& text) {
  if (text.find('\t') == std::string::npos) return;  // most lines: one memchr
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
  if (end == 0) return 0;
  // An ASCII byte ends no character longer than itself.
  if (const auto last = static_cast<unsigned char>(t[end - 1]); last < 0x80)
    return (last >= 0x09 && last <= 0x0D) || last == 0x20 ? 1 : 0;
  for (std::size_t len = 2; len <= 3 && len <= end; ++len)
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

// The last letters of the keys: a separator after anything else holds none.
constexpr std::array<bool, 256> kKeyEnds = [] {
  std::array<bool, 256> ends{};
  for (const Key& key : kKeys) ends[static_cast<unsigned char>(key.name.back())] = true;
  return ends;
}();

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
      if (e == 0 || !kKeyEnds[static_cast<unsigned char>(ascii_lower(t[e - 1]))]) continue;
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
    if (c == pos || !is_ascii_alpha(t[c - 1])) continue;  // every scheme ends with a letter
    const bool slashes = t.substr(c + 1, 2) == "//";
    for (auto scheme : kSchemes) {
      if (scheme != "magnet" && !slashes) continue;
      if (c >= pos + scheme.size() && ends_with_folded(t, c, scheme)) return c - scheme.size();
    }
  }
  return std::string_view::npos;
}

// The first "?" or "&" at or after pos, or npos. Each byte is compared with
// both: find_first_of would look every byte up in the set with a call of its
// own, which on a tool's output costs more than the rest of its masking.
std::size_t find_query_mark(std::string_view t, std::size_t pos) {
  for (; pos < t.size(); ++pos)
    if (t[pos] == '?' || t[pos] == '&') return pos;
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

// "?name=value" and "&name=value" with a sensitive name, outside any URL the
// parser looked into (a link without its scheme, a scheme the URL pass does
// not know): the value up to "&", "#", white space, a quote, a comma or an
// angle bracket becomes the mask. An empty or already masked value stays.
void query_pairs_pass(std::string& text) {
  // Most lines hold neither: two memchr tell it.
  if (text.find('?') == std::string::npos && text.find('&') == std::string::npos) return;
  std::size_t pos = find_query_mark(text, 0);
  while (pos != std::string::npos) {
    std::size_t name_begin = pos + 1, eq = name_begin;
    while (eq < text.size() && text[eq] != '=' && text[eq] != '&' && text[eq] != '?' && text[eq] != '#' &&
           text[eq] != '"' && text[eq] != '\'' && unicode_space_at(text, eq) == 0)
      ++eq;
    if (eq < text.size() && text[eq] == '=' && eq > name_begin) {
      std::string_view t = text;
      const std::string name = normalise_name(base::utf8_lossy(percent_decode(t.substr(name_begin, eq - name_begin), true)));
      std::size_t end = eq + 1;
      while (end < text.size() && text[end] != '&' && text[end] != '#' && text[end] != '"' && text[end] != '\'' &&
             text[end] != ',' && text[end] != '<' && text[end] != '>' && unicode_space_at(text, end) == 0)
        ++end;
      const std::string_view value = t.substr(eq + 1, end - eq - 1);
      if (is_sensitive_name(name) && !value.empty() && value != kMask) {
        text.replace(eq + 1, value.size(), kMask);
        end = eq + 1 + kMask.size();
      }
      pos = find_query_mark(text, end);
    } else {
      pos = find_query_mark(text, eq);
    }
  }
}

// redact_output_line in place.
void redact_output_line_in(std::string& text) {
  strip_ansi(text);
  mask_cookie_file_line(text);
  if (!may_hold_keyed_value(text)) return;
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
}

}  // namespace

std::string redact_output_line(std::string_view input) {
  std::string text(input);
  redact_output_line_in(text);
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
  if (!parsed || url_text::several_at_signs_in_authority(text)) {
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
    auto pairs = url_text::parse_form(u.encoded_query());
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
        url_text::form_encode(q, pairs[i].name);
        q += '=';
        url_text::form_encode(q, pairs[i].value);
      }
      new_query = std::move(q);
    }
  }
  if (!mask_userinfo && !new_query) return std::string(url);
  return url_text::serialise(u, text, mask_userinfo ? std::optional<std::string_view>(kMask) : std::nullopt,
                             new_query);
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

std::string redact_proxy_address(std::string_view address) {
  const auto at = address.rfind('@');
  if (address.find("://") != std::string_view::npos || at == std::string_view::npos)
    return redact_sensitive_urls(address);
  if (at == 0 || address.substr(0, at) == kMask) return std::string(address);
  return std::string(kMask) + std::string(address.substr(at));
}

std::string mask_url_userinfo(std::string_view input) {
  std::string text(input);
  userinfo_pass(text);
  return text;
}

std::string mask_url_credentials(std::string_view text) {
  std::string out = urls_pass(std::string(text));
  userinfo_pass(out);
  query_pairs_pass(out);
  return out;
}

namespace {

// Calls fn with every string inside a JSON value (object keys aside).
// Iterative: the value may be as deep as the JSON limit allows.
template <typename JsonT, typename Fn>
void each_string(JsonT& value, Fn fn) {
  std::vector<JsonT*> todo{&value};
  while (!todo.empty()) {
    JsonT* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      fn(*v);
    } else if (v->is_array() || v->is_object()) {
      for (auto& item : *v) todo.push_back(&item);
    }
  }
}

}  // namespace

void mask_url_credentials(base::Json& value) {
  each_string(value, [](base::Json& v) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.find_first_of(":=") == std::string::npos) return;  // neither a URL nor a query
    std::string masked = mask_url_credentials(s);
    if (masked != s) v = std::move(masked);
  });
}

std::vector<std::string> mask_url_credentials(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(mask_url_credentials(s));
  return out;
}

std::string redact_task_line(std::string_view line) { return redact_owned_task_line(std::string(line)); }

std::string redact_owned_task_line(std::string line) {
  redact_output_line_in(line);
  std::string text = urls_pass(std::move(line));
  userinfo_pass(text);
  query_pairs_pass(text);
  return text;
}

namespace {

void add_value(std::vector<std::string>& out, std::string value) {
  if (value.size() < kMinSensitiveValue || value == kMask) return;
  if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
}

// The credentials of the URL that begins in arg (after an option's "=", say).
void add_url_values(std::vector<std::string>& out, std::string_view arg) {
  const auto sep = arg.find("://");
  if (sep == std::string_view::npos) return;
  std::size_t begin = sep;
  while (begin > 0 && (is_ascii_alpha(arg[begin - 1]) || is_ascii_digit(arg[begin - 1]) || arg[begin - 1] == '+' ||
                       arg[begin - 1] == '-' || arg[begin - 1] == '.'))
    --begin;
  std::string_view text = arg.substr(begin, url_end(arg, begin) - begin);
  std::string prepared;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    prepared = lenient_encode(text);
    parsed = boost::urls::parse_uri(prepared);
  }
  if (!parsed) return;
  const boost::urls::url_view& u = *parsed;
  if (u.has_userinfo()) {
    add_value(out, std::string(u.encoded_userinfo()));
    add_value(out, percent_decode(u.encoded_userinfo(), false));
  }
  if (u.has_password()) {
    add_value(out, std::string(u.encoded_password()));
    add_value(out, percent_decode(u.encoded_password(), false));
  }
  if (u.has_query()) {
    for (std::string_view q = u.encoded_query();;) {
      auto amp = q.find('&');
      std::string_view pair = q.substr(0, amp);
      auto eq = pair.find('=');
      if (eq != std::string_view::npos &&
          is_sensitive_name(normalise_name(percent_decode(pair.substr(0, eq), true)))) {
        add_value(out, std::string(pair.substr(eq + 1)));
        add_value(out, percent_decode(pair.substr(eq + 1), true));
      }
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  }
}

}  // namespace

std::vector<std::string> sensitive_values(const std::vector<std::string>& argv,
                                          const std::vector<std::string>& redacted) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // An argument with a URL is looked into as a URL: the URL's own
    // redaction rewrites more of it than its secrets.
    if (argv.size() == redacted.size() && a != redacted[i] && a.find("://") == std::string::npos) {
      const std::string& r = redacted[i];
      std::size_t prefix = 0;
      while (prefix < a.size() && prefix < r.size() && a[prefix] == r[prefix]) ++prefix;
      std::size_t suffix = 0;
      while (suffix < a.size() - prefix && suffix < r.size() - prefix &&
             a[a.size() - 1 - suffix] == r[r.size() - 1 - suffix])
        ++suffix;
      add_value(out, a.substr(prefix, a.size() - prefix - suffix));
    }
    add_url_values(out, a);
  }
  std::vector<std::string> sorted;
  add_values(sorted, std::move(out));
  return sorted;
}

std::vector<std::string> sensitive_values(const base::Json& value) {
  std::vector<std::string> texts;
  each_string(value, [&texts](const base::Json& v) { texts.push_back(v.get<std::string>()); });
  return sensitive_values(texts, {});
}

void add_proxy_values(std::vector<std::string>& values, const std::optional<std::string>& proxy) {
  if (!proxy || proxy->empty()) return;
  std::vector<std::string> more = sensitive_values({*proxy}, {redact_proxy_address(*proxy)});
  if (proxy->find("://") == std::string::npos) {
    // "user:password@host:port" without a scheme.
    if (auto at = proxy->rfind('@'); at != std::string::npos) {
      const std::string userinfo = proxy->substr(0, at);
      add_value(more, userinfo);
      if (auto colon = userinfo.find(':'); colon != std::string::npos) add_value(more, userinfo.substr(colon + 1));
    }
  }
  add_values(values, std::move(more));
}

void add_values(std::vector<std::string>& values, std::vector<std::string> more) {
  for (auto& v : more)
    if (std::find(values.begin(), values.end(), v) == values.end()) values.push_back(std::move(v));
  std::stable_sort(values.begin(), values.end(),
                   [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
}

std::string mask_values(std::string_view input, const std::vector<std::string>& values) {
  std::string text(input);
  for (const auto& v : values) {
    if (v.size() < kMinSensitiveValue) continue;
    for (std::size_t f = text.find(v); f != std::string::npos; f = text.find(v, f + kMask.size()))
      text.replace(f, v.size(), kMask);
  }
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
