/*
 * Checks how a release manifest in JSON is turned into a version, a package URL and a signature
 * for one machine. parse_manifest gets the text and a list of platform keys in order of
 * preference, which platform_keys supplies for the running machine. Most cases pass a fixed list
 * instead, so they give the same result on any architecture.
 */
#include "core/update/manifest.hpp"

#include <gtest/gtest.h>

namespace core::update {
namespace {

// The order matters: the first key found in "platforms" wins, and the plain key is the fallback.
const std::vector<std::string> kKeys = {"linux-x86_64-app", "linux-x86_64"};

TEST(ReleaseManifest, PlatformKeysNameThisMachine) {
  auto keys = platform_keys();
  ASSERT_EQ(keys.size(), 2u);
#if defined(__x86_64__)
  EXPECT_EQ(keys, kKeys);
#else
  EXPECT_EQ(keys[0], "linux-aarch64-app");
  EXPECT_EQ(keys[1], "linux-aarch64");
#endif
}

TEST(ReleaseManifest, TakesTheAppEntryFirst) {
  // The plain entry comes first in the JSON, so picking the app entry shows that the key list
  // decides, not the document's order. The "v" of "v3.3.0" is dropped.
  auto r = parse_manifest(R"({"version":"v3.3.0","notes":"n","pub_date":"2025-01-01T00:00:00Z","platforms":{
      "linux-x86_64":{"url":"https://x/plain.tar.gz","signature":"P"},
      "linux-x86_64-app":{"url":"https://x/app.tar.gz","signature":"A"},
      "darwin-aarch64":{"url":"https://x/mac","signature":"M"}}})",
                          kKeys);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->version_text, "3.3.0");
  EXPECT_EQ(r->url, "https://x/app.tar.gz");
  EXPECT_EQ(r->signature, "A");
}

TEST(ReleaseManifest, AcceptedForms) {
  struct Case {
    const char* body;
    const char* version;
    const char* url;
  };
  // "name" stands in for a missing "version", and every leading "v" goes, so "vv4.0.0-rc.1" gives
  // "4.0.0-rc.1". Pre-release and build parts are kept. Without "platforms", the URL and signature
  // are read from the top level.
  const Case cases[] = {
      {R"({"version":"3.3.0","platforms":{"linux-x86_64":{"url":"u1","signature":"s"}}})", "3.3.0", "u1"},
      {R"({"name":"vv4.0.0-rc.1","platforms":{"linux-x86_64":{"url":"u2","signature":"s"}}})", "4.0.0-rc.1", "u2"},
      {R"({"version":"3.3.0+7","url":"u3","signature":"s"})", "3.3.0+7", "u3"},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest(c.body, kKeys);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error();
    EXPECT_EQ(r->version_text, c.version);
    EXPECT_EQ(r->url, c.url);
  }
}

TEST(ReleaseManifest, RefusedForms) {
  struct Case {
    const char* body;
    const char* says;
  };
  // A version of the wrong type, the number 3, is reported like a missing one, while "3.3" is
  // found but lacks its third part. A missing signature and a URL that is not a string are both
  // reported by field name.
  const Case cases[] = {
      {"not json", "not valid JSON"},
      {"[1]", "not a JSON object"},
      {R"({"platforms":{}})", "no \"version\""},
      {R"({"version":3,"url":"u","signature":"s"})", "no \"version\""},
      {R"({"version":"3.3","url":"u","signature":"s"})", "not a semantic version"},
      {R"({"version":"3.3.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})", "no package for this platform"},
      {R"({"version":"3.3.0"})", "no package for this platform"},
      {R"({"version":"3.3.0","platforms":{"linux-x86_64":{"url":"u"}}})", "\"signature\""},
      {R"({"version":"3.3.0","platforms":{"linux-x86_64":{"url":1,"signature":"s"}}})", "\"url\""},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest(c.body, kKeys);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_NE(r.error().find(c.says), std::string::npos) << c.body << ": " << r.error();
  }
}

}  // namespace
}  // namespace core::update
