// ASCII case and classes: only the 26 letters change case, and no byte of
// a UTF-8 sequence counts as a letter or digit. UTF-8 prefixes by characters.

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

TEST(Utf8Text, PrefixCountsCharactersAndNeverSplitsOne) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string prefix;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"", 0, ""},
      {"abc", 0, ""},
      {"\xE4\xBA\x8C\xE7\xBB\xB4\xE7\xA0\x81", 2, "\xE4\xBA\x8C\xE7\xBB\xB4"},  // three CJK characters
      {"a\xF0\x9F\x98\x80" "b", 2, "a\xF0\x9F\x98\x80"},                      // a four-byte character
  };
  for (const auto& c : cases) EXPECT_EQ(base::utf8_prefix(c.text, c.max), c.prefix) << c.text << " " << c.max;
}
