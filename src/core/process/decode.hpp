#pragma once
// Turns the raw bytes of one output line into UTF-8 text.

#include <cstddef>
#include <string>
#include <string_view>

namespace core::process {

// Valid UTF-8 is returned unchanged (a leading byte-order mark included).
// Otherwise the first bytes choose the encoding: EF BB BF UTF-8, FF FE
// UTF-16LE, FE FF UTF-16BE (the mark skipped), anything else GBK (with the
// four-byte GB18030 forms and 0x80 read as U+20AC). When that decoding meets
// a malformed sequence, the whole input is converted as UTF-8 with each
// invalid sequence replaced by U+FFFD. Never fails.
std::string decode_line(std::string_view bytes);

// True when bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// UTF-8 with each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Byte length of the Unicode White_Space character that starts at pos in
// UTF-8 text (U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000), or 0 when there is none.
std::size_t unicode_space_at(std::string_view text, std::size_t pos);

// text without leading and trailing Unicode White_Space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace core::process
