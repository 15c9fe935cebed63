// Decoding the raw bytes of output lines: UTF-8, byte-order marks, GBK and
// the lossy fallback.

#include "base/text.hpp"
#include "core/process/decode.hpp"

#include <gtest/gtest.h>

namespace {

using core::process::decode_line;

struct Case {
  const char* what;
  // A std::string, so that cases with zero bytes can give their length; a bare literal would end
  // at the first zero.
  std::string bytes;
  std::string text;
};

TEST(DecodeLine, ChoosesTheEncodingAndFallsBackToLossyUtf8) {
  // Literals are split after some escapes because \x takes every hex digit that follows:
  // "\xFF\xFE" "A" in one piece would read the A as part of the escape. In the little-endian
  // surrogate case the bytes 3D D8 00 DE are read as D83D DE00, which is U+1F600.
  const Case cases[] = {
      {"empty", "", ""},
      {"plain UTF-8", "caf\xC3\xA9 \xE4\xBD\xA0", "café 你"},
      {"UTF-8 mark stays when valid", "\xEF\xBB\xBF" "A", "\uFEFF" "A"},
      {"GBK", "\xC4\xE3\xBA\xC3", "你好"},
      {"GBK mixed with ASCII", "[download] \xCF\xC2\xD4\xD8 50%", "[download] 下载 50%"},
      {"GB18030 four-byte form", "\x81\x30\x81\x30", "\u0080"},
      {"GB18030 four-byte supplementary", "\x90\x30\x81\x30", "\U00010000"},
      {"single 0x80 is the euro sign", "\x80", "€"},
      {"0x80 inside GBK text", "\xC4\xE3\x80", "你€"},
      {"single FF", "\xFF", "\uFFFD"},
      {"UTF-16LE with mark", std::string("\xFF\xFE" "A\0", 4), "A"},
      {"UTF-16LE Chinese and a surrogate pair", std::string("\xFF\xFE\x60\x4F\x3D\xD8\x00\xDE", 8), "你\U0001F600"},
      {"UTF-16BE with mark", std::string("\xFE\xFF\x00" "A\x59\x7D", 6), "A好"},
      {"UTF-16 odd length is lossy", "\xFF\xFE" "A", "\uFFFD\uFFFD" "A"},
      {"UTF-16 unpaired surrogate is lossy", std::string("\xFF\xFE\x00\xD8" "A\0", 6),
       std::string("\uFFFD\uFFFD\0\uFFFD" "A\0", 12)},
      {"UTF-16BE mark alone", "\xFE\xFF", ""},
      {"UTF-8 mark then invalid bytes", "\xEF\xBB\xBF\xFF" "A", "\uFEFF\uFFFD" "A"},
      {"truncated GBK is lossy", "A\xC4", "A\uFFFD"},
      {"invalid GBK trail is lossy", "\xC4\x7F", "\uFFFD\x7F"},
      // (the trailing FF makes GBK fail too)
      {"lossy keeps maximal subparts", "\xE4\xBD" "x\xF0\x9F\x98" "y\xED\xA0\x80\xFF",
       "\uFFFD" "x\uFFFD" "y\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_line(c.bytes), c.text) << c.what;
}

// C0 AF and E0 80 AF are overlong forms of a slash, ED A0 80 is the surrogate U+D800, and F4 90 80
// 80 is U+110000, one past the last code point.
TEST(DecodeLine, RejectsOverlongAndOutOfRangeUtf8) {
  // Each is invalid UTF-8, so it is not passed through unchanged.
  for (std::string bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80"}) {
    EXPECT_FALSE(base::is_valid_utf8(bad));
    // Only a difference is asked for, as some of these bytes also form GBK text, C0 AF for
    // example.
    EXPECT_NE(decode_line(bad), bad);
  }
  // U+10FFFF, the highest code point, is still valid.
  EXPECT_TRUE(base::is_valid_utf8("\xF4\x8F\xBF\xBF"));
}

// The space between x and y stays, as only the ends are trimmed.
TEST(TrimUnicodeSpace, TrimsTheWhiteSpaceSetOnly) {
  using base::trim_unicode_space;
  EXPECT_EQ(trim_unicode_space(" \t\r\n\v\f x y \u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000"),
            "x y");
  EXPECT_EQ(trim_unicode_space("\u200b x \u200b"), "\u200b x \u200b");  // zero width space is not white space
  EXPECT_EQ(trim_unicode_space("\u3000"), "");
}

}  // namespace
