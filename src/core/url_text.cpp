#include "core/url_text.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <idn2.h>

#include "base/text.hpp"

namespace core::url_text {

using base::ascii_lower;
using base::is_ascii_alpha;
using base::is_ascii_digit;
using base::is_ascii_hex;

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

std::vector<FormPair> parse_form(std::string_view q) {
  std::vector<FormPair> pairs;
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

// ------------------------------------------------------------ URL parsing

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

namespace {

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

// ------------------------------------------------------------ hosts

// One part of a dotted IPv4 host as browsers read it: decimal, "0x" hex or
// "0" octal; an empty part after "0x" is zero.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t n = 0;
  for (char c : part) {
    unsigned d;
    if (is_ascii_digit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && is_ascii_hex(c)) {
      d = static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= radix) return std::nullopt;
    n = n * radix + d;
    if (n > 0xFFFFFFFFull) n = 0x100000000ull;  // too large either way; keeps from overflowing
  }
  return n;
}

// The labels of an ASCII host, without the one empty label a final "."
// leaves.
std::vector<std::string_view> host_labels(std::string_view host) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = host.find('.');
    parts.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A host whose last label is a number is an IPv4 address in one of the
// forms browsers take ("0x7f.1", "2130706433", "0177.0.0.1"): written as
// four decimal bytes. None when it is no such host or no valid address.
std::optional<std::string> ipv4_host(std::string_view host) {
  auto parts = host_labels(host);
  std::string_view last = parts.back();
  const bool digits = !last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); });
  if (!digits && !ipv4_number(last)) return std::nullopt;
  if (parts.size() > 4) return std::nullopt;
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = ipv4_number(parts[i]);
    if (!n) return std::nullopt;
    if (i + 1 < parts.size()) {
      if (*n > 255) return std::nullopt;
      address |= *n << (8 * (3 - i));
    } else {
      if (*n >= (1ull << (8 * (5 - parts.size())))) return std::nullopt;
      address += *n;
    }
  }
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255,
                     address & 255);
}

// UTS 46 mapping of a host with letters outside ASCII to its ASCII form
// (punycode), as browsers do; none when the mapping refuses it.
std::optional<std::string> to_ascii_domain(const std::string& domain) {
  char* out = nullptr;
  if (idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK) {
    // A label the stricter rules of the library refuse (an underscore, say)
    // does not keep the others from being mapped.
    std::string joined;
    std::string_view rest = domain;
    while (true) {
      auto dot = rest.find('.');
      std::string label(rest.substr(0, dot));
      if (std::any_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        char* one = nullptr;
        if (idn2_to_ascii_8z(label.c_str(), &one, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK)
          return std::nullopt;
        label = one;
        idn2_free(one);
      } else {
        label = ascii_lower(label);
      }
      joined += label;
      if (dot == std::string_view::npos) break;
      joined += '.';
      rest.remove_prefix(dot + 1);
    }
    return joined;
  }
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}

// The host of a special URL as browsers write it: percent-decoded, letters
// outside ASCII mapped to punycode, ASCII letters lower-cased and an IPv4
// address in any of its number forms written as four decimal bytes. A host
// the rules refuse keeps its text, lower-cased.
std::string domain_host(std::string_view encoded) {
  const std::string decoded = percent_decode(encoded, false);
  std::string ascii;
  if (std::all_of(decoded.begin(), decoded.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    ascii = ascii_lower(decoded);
  } else if (auto mapped = to_ascii_domain(decoded)) {
    ascii = std::move(*mapped);
  } else {
    return ascii_lower(encoded);
  }
  if (auto ipv4 = ipv4_host(ascii)) return *ipv4;
  // Characters no host may hold leave the host as it was written.
  if (ascii.empty() || ascii.find_first_of(std::string_view(" #%/:<>?@[\\]^|\x7f")) != std::string::npos ||
      std::any_of(ascii.begin(), ascii.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return ascii_lower(encoded);
  return ascii;
}

// The host of a URL text as written: its authority without userinfo and
// port.
std::string host_text(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (!auth.empty() && auth.front() == '[') return std::string(auth.substr(0, auth.find(']') + 1));
  if (auto colon = auth.rfind(':'); colon != std::string_view::npos) auth = auth.substr(0, colon);
  return std::string(auth);
}

// An IPv6 address as browsers write it: each of its eight pieces in lower-case
// hexadecimal without leading zeros, the first longest run of two or more
// zero pieces written as "::", an embedded IPv4 address as two pieces.
std::string ipv6_text(const boost::urls::ipv6_address& address) {
  const auto bytes = address.to_bytes();
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  std::size_t run_start = 8, run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > run_length) run_start = i, run_length = j - i;
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == run_start) {
      out += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i + 1 < 8) out += ':';
  }
  out += ']';
  return out;
}

}  // namespace

std::string serialise(const boost::urls::url_view& u, std::string_view text,
                      const std::optional<std::string_view>& userinfo, const std::optional<std::string>& query) {
  const std::string scheme = ascii_lower(u.scheme());
  const bool special = is_special(scheme);
  std::string out = scheme;
  out += ':';
  if (u.has_authority()) {
    out += "//";
    if (userinfo) {
      out += *userinfo;
      out += '@';
    }
    std::string host(u.encoded_host());
    auto type = u.host_type();
    // The parser takes a dotted address at the start of a longer name
    // ("1.2.3.4.5") as the address alone: the host is the text's own.
    if (type == boost::urls::host_type::ipv4) {
      if (auto written = host_text(text); written != host) {
        host = std::move(written);
        type = boost::urls::host_type::name;
      }
    }
    // Hosts of special schemes are domains; others are opaque.
    if (special && type == boost::urls::host_type::name) host = domain_host(host);
    if (type == boost::urls::host_type::ipv6) host = ipv6_text(u.host_ipv6_address());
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

}  // namespace core::url_text
