// Base64 both ways: the padded standard form is written and read back, and
// every other text is refused.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/base64.hpp"

using namespace std::string_literals;

TEST(Base64, EncodesAndReadsBack) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"\0"s, "AA=="},
      {"a\0b"s, "YQBi"},
      {"\xff\xfe\xfd", "//79"},
      {"\xfb\xef", "++8="},
      {"caf\xe9", "Y2Fm6Q=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::base64_encode(c.bytes), c.text) << c.text;
    EXPECT_EQ(base::base64_decode(c.text), std::optional<std::string>(c.bytes)) << c.text;
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(base::base64_decode(base::base64_encode(all)), std::optional<std::string>(all));
}

TEST(Base64, RefusesAllButPaddedStandardText) {
  for (const char* text : {
           "Zg",         // no padding
           "Zm8",        // no padding
           "Zg=",        // short padding
           "Zg===",      // too much padding
           "Zm9v=",      // padding after a whole group
           "Z===",       // a lone character
           "====",       // padding only
           "Zm=v",       // padding inside
           "Zg==Zm8=",   // text after the padding
           "Zm9*",       // outside the alphabet
           "Zm9-",       // the URL-safe alphabet
           "Zm9_",
           "Zm 9v",      // white space
           "Zm9v\n",
           "Zh==",       // bits left over in the last character
           "Zm9=",
       }) {
    EXPECT_EQ(base::base64_decode(text), std::nullopt) << text;
  }
  EXPECT_EQ(base::base64_decode("Zg\0="s), std::nullopt);
}
