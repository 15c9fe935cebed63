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

}  // namespace core::process
