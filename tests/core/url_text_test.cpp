// URL texts read and written as browsers do.

#include "core/url_text.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace core::url_text;

TEST(UrlText, PercentDecodingAndFormEncoding) {
  struct Case {
    std::string in;
    bool plus_as_space;
    std::string decoded;
  } decode_cases[] = {
      {"a%20b+c", true, "a b c"},
      {"a%20b+c", false, "a b+c"},
      {"%e4%BD%a0", false, "\xe4\xbd\xa0"},
      {"100%", false, "100%"},
      {"%zz%4", false, "%zz%4"},
      {"%00x", false, std::string("\0x", 2)},
  };
  for (const auto& c : decode_cases) EXPECT_EQ(percent_decode(c.in, c.plus_as_space), c.decoded) << c.in;

  const std::pair<std::string, std::string> encode_cases[] = {
      {"aZ09*-._", "aZ09*-._"},
      {"a b", "a+b"},
      {"x=y&z/~", "x%3Dy%26z%2F%7E"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& [in, out] : encode_cases) {
    std::string written = "?";
    form_encode(written, in);
    EXPECT_EQ(written, "?" + out) << in;
  }

  struct FormCase {
    std::string query;
    std::vector<std::pair<std::string, std::string>> pairs;
  } form_cases[] = {
      {"a=1&b=x+y", {{"a", "1"}, {"b", "x y"}}},
      {"&&a&=v&", {{"a", ""}, {"", "v"}}},
      {"k%3D=%3D%26", {{"k=", "=&"}}},
      {"n=%ff", {{"n", "\xef\xbf\xbd"}}},
  };
  for (const auto& c : form_cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& p : parse_form(c.query)) got.emplace_back(p.name, p.value);
    EXPECT_EQ(got, c.pairs) << c.query;
  }
}

TEST(UrlText, LenientEncodingLetsBrowserUrlsParse) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/a b", "http://h/a%20b"},
      {"http://h/\xc3\xa9?q={x}|y", "http://h/%C3%A9?q=%7Bx%7D%7Cy"},
      {"http://h/100%", "http://h/100%25"},
      {"http://h/#a#b", "http://h/#a%23b"},
      {"http://a@b@h/", "http://a%40b@h/"},
      {"http://[::1]/[x]", "http://[::1]/%5Bx%5D"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(lenient_encode(in), out) << in;
    EXPECT_TRUE(boost::urls::parse_uri(out)) << out;
  }
  EXPECT_TRUE(several_at_signs_in_authority("http://a@b@h/"));
  EXPECT_FALSE(several_at_signs_in_authority("http://a@h/x@y"));
  for (const char* s : {"http", "https", "ftp", "ws", "wss", "file"}) EXPECT_TRUE(is_special(s)) << s;
  for (const char* s : {"udp", "sftp", "magnet", "HTTP"}) EXPECT_FALSE(is_special(s)) << s;
}

// A parsed URL written back: scheme, host, port, path, query and fragment as
// a browser writes them; userinfo only as the text given, a new query in
// place of the text's own.
TEST(UrlText, SerialisesAsBrowsersWrite) {
  struct Case {
    const char* what;
    std::string in;
    std::optional<std::string_view> userinfo;
    std::optional<std::string> query;
    std::string out;
  } cases[] = {
      {"scheme and host lower-cased, default port dropped", "HTTPS://Ex.COM:443", std::nullopt, std::nullopt,
       "https://ex.com/"},
      {"other port kept", "http://h:8080/a", std::nullopt, std::nullopt, "http://h:8080/a"},
      {"empty port left out", "http://h:/a", std::nullopt, std::nullopt, "http://h/a"},
      {"dot segments resolved", "http://h/a/./b/../c/%2e%2E/d", std::nullopt, std::nullopt, "http://h/a/d"},
      {"userinfo as given", "ftp://u:p@h/x", "***", std::nullopt, "ftp://***@h/x"},
      {"userinfo dropped", "ftp://u:p@h/x", std::nullopt, std::nullopt, "ftp://h/x"},
      {"query replaced, fragment encoded", "http://h/p?a=1#f g", std::nullopt, std::string("b=2"),
       "http://h/p?b=2#f%20g"},
      {"own query encoded", "http://h/?a='b'", std::nullopt, std::nullopt, "http://h/?a=%27b%27"},
      {"opaque scheme keeps its host's case and port", "UDP://Tracker:80", std::nullopt, std::nullopt,
       "udp://Tracker:80"},
      {"IPv4 number forms", "http://0x7f.1/", std::nullopt, std::nullopt, "http://127.0.0.1/"},
      {"a longer dotted name stays a name", "http://1.2.3.4.5/", std::nullopt, std::nullopt, "http://1.2.3.4.5/"},
      {"IDNA host", "http://B%C3%BCcher.de/", std::nullopt, std::nullopt, "http://xn--bcher-kva.de/"},
      {"IPv6 compressed", "http://[2001:DB8:0:0:0:0:0:1]:80/", std::nullopt, std::nullopt, "http://[2001:db8::1]/"},
      {"IPv6 longest run", "http://[1:0:0:2:0:0:0:3]/", std::nullopt, std::nullopt, "http://[1:0:0:2::3]/"},
      {"IPv6 trailing run", "udp://[ABCD:0:0:0:0:0:0:0]:6969", std::nullopt, std::nullopt, "udp://[abcd::]:6969"},
      {"IPv6 loopback", "http://[0:0:0:0:0:0:0:1]/", std::nullopt, std::nullopt, "http://[::1]/"},
      {"IPv6 with IPv4 tail", "http://[::ffff:127.0.0.1]/", std::nullopt, std::nullopt, "http://[::ffff:7f00:1]/"},
  };
  for (const auto& c : cases) {
    // Parsed as the masking parses: again with the lenient encoding where
    // RFC 3986 refuses the text; written back from the text as given.
    const std::string prepared = lenient_encode(c.in);
    auto parsed = boost::urls::parse_uri(c.in);
    if (!parsed) parsed = boost::urls::parse_uri(prepared);
    ASSERT_TRUE(parsed) << c.what;
    EXPECT_EQ(serialise(*parsed, c.in, c.userinfo, c.query), c.out) << c.what;
  }
}

}  // namespace
