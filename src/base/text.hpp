#pragma once
// Text helpers shared by every layer: UTF-8 checks and repair, Unicode
// white-space trimming, ASCII letter case and classes, and splitting text
// into lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// True when bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// UTF-8 with each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, std::uint32_t code_point);

// Byte length of the Unicode White_Space character that starts at pos in
// UTF-8 text (U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000), or 0 when there is none.
std::size_t unicode_space_at(std::string_view text, std::size_t pos);

// text without leading and trailing Unicode White_Space.
std::string_view trim_unicode_space(std::string_view text);
std::string trim(std::string_view text);
// True when the text is empty or only Unicode White_Space.
bool is_blank(std::string_view text);

// ASCII only: every other byte, UTF-8 included, is no letter or digit and
// keeps its case.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
constexpr bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Text already read in full, split at LF; one CR before each LF is dropped.
// A final LF gives no empty last line; empty text gives no lines.
std::vector<std::string_view> text_lines(std::string_view text);

// The first max_chars characters of UTF-8 text (all of it when shorter),
// never cutting a character in two.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace base
