#include "core/update/version.hpp"

#include <gtest/gtest.h>

namespace core::update {
namespace {

SemVer v(const char* text) {
  auto r = parse_semver(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r ? "" : r.error());
  return r ? *r : SemVer{};
}

TEST(SemVer, ParsesAndWritesBack) {
  for (const char* text : {"3.2.0", "0.0.1", "10.20.30", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x-y-z.--",
                           "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+001"}) {
    EXPECT_EQ(semver_text(v(text)), text);
  }
}

TEST(SemVer, RefusesWhatIsNotSemVer) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01",
                           "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", "v1.2.3", " 1.2.3", "1.2.3 ",
                           "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(text).ok()) << text;
  }
}

TEST(SemVer, TotalOrder) {
  // Each row is strictly greater than the one before it.
  const char* ascending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",          "1.0.0+2",    "1.0.0+10",     "1.0.0+a",
      "1.0.1",       "1.1.0",         "2.0.0",            "3.2.0-rc.1", "3.2.0",        "3.2.0+build.1",
      "3.10.0"};
  for (std::size_t i = 1; i < std::size(ascending); ++i) {
    EXPECT_GT(compare_semver(v(ascending[i]), v(ascending[i - 1])), 0) << ascending[i] << " > " << ascending[i - 1];
    EXPECT_LT(compare_semver(v(ascending[i - 1]), v(ascending[i])), 0) << ascending[i - 1] << " < " << ascending[i];
  }
  EXPECT_EQ(compare_semver(v("3.2.0"), v("3.2.0")), 0);
  EXPECT_EQ(compare_semver(v("3.2.0+x"), v("3.2.0+x")), 0);
  // Build metadata is the last tie-break: it never outweighs the pre-release.
  EXPECT_LT(compare_semver(v("3.2.0-rc.1+zzz"), v("3.2.0")), 0);
}

}  // namespace
}  // namespace core::update
