/*
 * Checks, repairs, trims and cuts UTF-8 text byte by byte, with no locale and no state kept
 * between calls. Validation and lossy repair both advance by one shared sequence test, so they
 * accept exactly the same bytes: one stops at the first bad byte, the other replaces it and goes
 * on. Trimming and the blank test rest on a single white-space matcher that is asked at either end
 * of the text. Results given as views point into the caller's text, which must outlive them.
 */
#include "base/text.hpp"

#include <cstdint>
#include <cstring>

namespace base {

namespace {

// Length of the well-formed UTF-8 sequence at p (end exclusive), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  // The lead byte fixes the length and, for four leads, a narrower range for the second byte. That
  // range is what rejects overlong forms (E0 80 80, as 80 is below A0), surrogates (ED A0 80, as
  // A0 is above 9F) and values beyond U+10FFFF (F4 90 80 80).
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length is tested before any later byte is read: E2 82 at the end of the text leaves 2
  // bytes where 3 are needed, so the answer is 0.
  if (static_cast<std::size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  // Each branch puts the top bits in the lead byte and six bits in each byte after it: U+20AC
  // gives E2, 82, AC. Surrogates and values above U+10FFFF are not tested for, so the caller has
  // to exclude them.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  auto end = p + bytes.size();
  while (p < end) {
    // Fast path over ASCII, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // A set top bit in any of the eight bytes means non-ASCII, whatever the byte order. The loop
      // below then steps singly over the ASCII bytes before it.
      if (w & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = utf8_sequence(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  auto end = p + bytes.size();
  while (p < end) {
    std::size_t n = utf8_sequence(p, end);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
      continue;
    }
    // A maximal subpart of a sequence (the lead byte and the continuation
    // bytes that were still valid) becomes one U+FFFD.
    unsigned char c = *p;
    // These ranges repeat those of utf8_sequence and must change together with it, or the two
    // would disagree about where a bad sequence ends.
    std::size_t want = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) want = 2;
    else if (c >= 0xE0 && c <= 0xEF) { want = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { want = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    // At least one byte is consumed, so the loop always advances. E2 82 41 uses 2 bytes for one
    // U+FFFD and keeps the "A"; E0 80 uses only 1, since 80 is below A0, and the 80 then gets a
    // U+FFFD of its own.
    std::size_t used = 1;
    if (want > 0) {
      if (p + 1 < end && p[1] >= lo && p[1] <= hi) {
        used = 2;
        while (used < want && p + used < end && (p[used] & 0xC0) == 0x80) ++used;
      }
    }
    out += "\xEF\xBF\xBD";
    p += used;
  }
  return out;
}

std::size_t unicode_space_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  // Reading past the end gives 0, which matches no white-space byte, so a sequence cut short at
  // the end of the text counts as no space.
  auto b = [&](std::size_t i) { return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0; };
  unsigned char c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2) return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
  if (c == 0xE1) return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
  if (c == 0xE2) {
    if (b(1) == 0x80) {
      unsigned char d = b(2);
      return ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) ? 3 : 0;
    }
    return (b(1) == 0x81 && b(2) == 0x9F) ? 3 : 0;
  }
  if (c == 0xE3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
  return 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  for (std::size_t n; !text.empty() && (n = unicode_space_at(text, 0)) > 0;) text.remove_prefix(n);
  // The start of the last character is unknown, so suffixes of 1, 2 and 3 bytes are tried, and one
  // is cut only when a space fills it exactly. For "a" followed by E3 80 80, lengths 1 and 2 start
  // at a continuation byte and fail, and length 3 matches. The outer loop repeats until nothing is
  // cut.
  for (bool cut = true; cut && !text.empty();) {
    cut = false;
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
      if (unicode_space_at(text, text.size() - len) == len) {
        text.remove_suffix(len);
        cut = true;
        break;
      }
    }
  }
  return text;
}

std::string trim(std::string_view text) { return std::string(trim_unicode_space(text)); }

bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    std::string_view line = lf == std::string_view::npos ? text.substr(start) : text.substr(start, lf - start);
    // Only a CR directly before an LF goes: "a\r\nb\r" gives "a" and "b\r".
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  // The cut falls at the lead byte of the first character too many. For "é1" and a maximum of 1,
  // byte 0 counts one, byte 1 is a continuation, and byte 2 finds the count already at 1, so two
  // bytes are returned. A maximum of 0 gives empty text.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == max_chars) {
      return std::string(text.substr(0, i));
    }
  }
  return std::string(text);
}

}  // namespace base
