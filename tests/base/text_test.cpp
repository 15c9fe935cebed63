// ASCII case and classes: only the 26 letters change case, and no byte of
// a UTF-8 sequence counts as a letter or digit.

#include <gtest/gtest.h>

#include "base/text.hpp"

TEST(AsciiText, LowerChangesOnlyAsciiLetters) {
  EXPECT_EQ(base::ascii_lower("MAGNET:?XT=URN:BTIH:AbC"), "magnet:?xt=urn:btih:abc");
  EXPECT_EQ(base::ascii_lower("\xC3\x84Z@[`{"), "\xC3\x84z@[`{");  // "ÄZ" and the neighbours of the letters
  EXPECT_EQ(base::ascii_lower(""), "");
}

TEST(AsciiText, Classes) {
  struct Case {
    char c;
    bool alpha, digit, hex;
  };
  for (const Case& k : {Case{'a', true, false, true}, Case{'F', true, false, true}, Case{'g', true, false, false},
                        Case{'Z', true, false, false}, Case{'0', false, true, true}, Case{'9', false, true, true},
                        Case{'@', false, false, false}, Case{'/', false, false, false}, Case{':', false, false, false},
                        Case{'\xC3', false, false, false}, Case{'\xB9', false, false, false}}) {
    EXPECT_EQ(base::is_ascii_alpha(k.c), k.alpha) << int(k.c);
    EXPECT_EQ(base::is_ascii_digit(k.c), k.digit) << int(k.c);
    EXPECT_EQ(base::is_ascii_hex(k.c), k.hex) << int(k.c);
  }
}
