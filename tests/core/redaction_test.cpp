// Credential masking in output lines, URLs and diagnostics text.

#include "core/redaction.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.hpp"

namespace {

using namespace core::redaction;

struct Case {
  const char* what;
  std::string in;
  std::string out;
};

TEST(RedactOutputLine, AnsiSequencesAndKeyedValues) {
  const Case cases[] = {
      {"colour around a word", "\x1b[31mred\x1b[0m", "red"},
      {"sequence ending in ~ runs to the next letter", "a\x1b[3~bc", "ac"},
      {"ESC without [ stays", "a\x1b" "b", "a\x1b" "b"},
      {"ESC at the very end stays", "a\x1b", "a\x1b"},
      {"unterminated sequence drops the rest", "ab\x1b[12;3", "ab"},
      {"token before a plain word is left", "token value", "token value"},
      {"a longer name before the separator is left", "tokens: 5", "tokens: 5"},
      {"a name ending in the key is masked", "my_token: abc def", "my_token: *** def"},
      {"key = at the end of the line", "password=", "password=***"},
      {"key : and blanks at the end", "token:   ", "token:   ***"},
      {"JSON member keeps its quotes", R"({"access_token":"abc.def","x":1})", R"({"access_token":"***","x":1})"},
      {"single quotes", "password = 'p w d' rest", "password = '***' rest"},
      {"unclosed quote runs to the end", "password=\"abc def", "password=\"***"},
      {"query: only the password value", "a=1&password=hunter2&b=2", "a=1&password=***&b=2"},
      {"stop characters", "passwd=a;b passkey=c#d api_key=e&f", "passwd=***;b passkey=***#d api_key=***&f"},
      {"api-key and refresh_token", "api-key: k1 refresh_token=r1", "api-key: *** refresh_token=***"},
      {"cookie header masked to the end", "Set-Cookie: SESSDATA=abc; bili_jct=def; path=/",
       "Set-Cookie: ***"},
      {"cookies key", "--cookies /tmp/c.txt", "--cookies /tmp/c.txt"},
      {"cookies with separator", "cookies: a=b c=d", "cookies: ***"},
      {"authorization header whole", "Authorization: Bearer abc.def", "Authorization: ***"},
      {"proxy-authorization", "Proxy-Authorization: Basic dXNlcjpwYXNz", "Proxy-Authorization: ***"},
      {"quoted authorization ends at its quote", "authorization=\"Basic x\" tail", "authorization=\"***\" tail"},
      {"case-insensitive keys", "SessData=1 BILI_JCT=2 Token=3", "SessData=*** BILI_JCT=*** Token=***"},
      {"unicode blank ends a value", "token=abc\u3000next", "token=***\u3000next"},
      {"unicode blank before separator", "password\u00a0= x", "password\u00a0= ***"},
      {"several occurrences", "token=a token=b", "token=*** token=***"},
      {"nothing sensitive", "[download]  42.0% of 10.00MiB", "[download]  42.0% of 10.00MiB"},
      {"chinese text kept", "下载 password=密码 完成", "下载 password=*** 完成"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_output_line(c.in), c.out) << c.what;
}

TEST(RedactUriCredentials, UserInfoAndSensitiveParameters) {
  const Case cases[] = {
      {"user and password", "https://user:pass@example.com/file", "https://***@example.com/file"},
      {"user only", "ftp://anon@Example.COM/x", "ftp://***@example.com/x"},
      {"password only", "http://:secret@host/", "http://***@host/"},
      {"empty userinfo is no change", "http://@host/a", "http://@host/a"},
      {"clean URL comes back byte for byte", "HTTP://Example.COM:80?a=b c", "HTTP://Example.COM:80?a=b c"},
      {"not a URL", "http://", "http://"},
      {"sensitive parameter, others re-encoded", "https://h/p?a=1%202&token=xyz&b=c+d",
       "https://h/p?a=1+2&token=***&b=c+d"},
      {"parameter names normalised", "https://h/?Api-Key=1&API_KEY=2&apikey=3&Secret=4&authKey=5",
       "https://h/?Api-Key=***&API_KEY=***&apikey=***&Secret=***&authKey=***"},
      {"already masked is no change", "https://H/?token=***", "https://H/?token=***"},
      {"normalises when changed", "HTTPS://User:P@Example.COM:443?token=1#frag",
       "https://***@example.com/?token=***#frag"},
      {"IPv6 host and port kept", "http://u:p@[::1]:8080/x", "http://***@[::1]:8080/x"},
      {"IPv6 host compressed and lower-cased", "http://u:p@[2001:DB8:0:0:0:0:0:1]/x", "http://***@[2001:db8::1]/x"},
      {"IPv6: the first of two longest zero runs is compressed", "https://[1:0:0:2:0:0:3:4]:443/?token=1",
       "https://[1::2:0:0:3:4]/?token=***"},
      {"IPv6: leading zeros of a piece dropped, the longer run compressed",
       "http://u:p@[0001:0:0:00ab:0:0:0:0]:81/", "http://***@[1:0:0:ab::]:81/"},
      {"IPv6: one zero piece stays a zero", "ftp://u:p@[1:0:2:3:4:5:6:7]/", "ftp://***@[1:0:2:3:4:5:6:7]/"},
      {"IPv6: all zeros", "http://u:p@[0:0:0:0:0:0:0:0]/", "http://***@[::]/"},
      {"IPv6: an embedded IPv4 address as hex pieces", "https://u:p@[::FFFF:192.168.0.1]/",
       "https://***@[::ffff:c0a8:1]/"},
      {"IPv6 of an opaque scheme compressed too", "udp://u:p@[FE80:0:0:0:0:0:0:A]:6969/announce",
       "udp://***@[fe80::a]:6969/announce"},
      {"IPv6 in a link without credentials left as typed", "http://[2001:DB8:0:0:0:0:0:1]/x",
       "http://[2001:DB8:0:0:0:0:0:1]/x"},
      {"password containing @", "http://u:p@ss@host/", "http://***@host/"},
      {"non-special scheme keeps port, empty path and host case", "UDP://u:p@Tracker:80", "udp://***@Tracker:80"},
      {"empty port left out", "http://u:p@h:/x", "http://***@h/x"},
      {"magnet tracker cleaned and percent-encoded",
       "magnet:?xt=urn:btih:abc&dn=a b&tr=udp%3A%2F%2Fu%3Ap%40t.example%3A80%2Fannounce",
       "magnet:?xt=urn%3Abtih%3Aabc&dn=a+b&tr=udp%3A%2F%2F***%40t.example%3A80%2Fannounce"},
      {"magnet without credentials unchanged", "magnet:?xt=urn:btih:abc&tr=udp%3A%2F%2Ft%3A80",
       "magnet:?xt=urn:btih:abc&tr=udp%3A%2F%2Ft%3A80"},
      {"a URL inside a tracker's own query is not looked into",
       "magnet:?tr=http%3A%2F%2Fh%2F%3Ftr%3Dhttp%253A%252F%252Fu%253Ap%2540x",
       "magnet:?tr=http%3A%2F%2Fh%2F%3Ftr%3Dhttp%253A%252F%252Fu%253Ap%2540x"},
      {"tr outside a magnet is an ordinary parameter", "https://h/?tr=http%3A%2F%2Fu%3Ap%40x",
       "https://h/?tr=http%3A%2F%2Fu%3Ap%40x"},
      {"browser-accepted characters still parse", "https://u:p@h/a|b?token=x{y}",
       "https://***@h/a|b?token=***"},
      {"empty user and empty password is no change", "http://:@host/a", "http://:@host/a"},
      {"user with an empty password", "http://user:@host/a", "http://***@host/a"},
      {"dot segments are resolved", "http://u:p@h/a/./b/../c/%2e%2E/d", "http://***@h/a/d"},
      {"a last dot segment leaves an empty one", "udp://u:p@t:80/a/..", "udp://***@t:80/"},
      {"backslashes before the query of a special URL are slashes", "http://u:p@h\\x\\y?q=\\#f\\",
       "http://***@h/x/y?q=\\#f\\"},
      {"path, query and fragment encoded as browsers do", "http://u:p@h/a^[b]/%zz/\u00e9?x=`{}|#f`{|}#g",
       "http://***@h/a^[b]/%zz/%C3%A9?x=`{}|#f%60{|}#g"},
      {"unparsable URL: userinfo masked textually", "http://user:pass@[bad/x", "http://***@[bad/x"},
      {"unparsable URL without userinfo unchanged", "http://[bad/x", "http://[bad/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_uri_credentials(c.in), c.out) << c.what;
    // A cleaned URL is clean: a second pass changes nothing.
    EXPECT_EQ(redact_uri_credentials(c.out), c.out) << c.what;
  }
}

// Every name the query masking knows, as sites spell it; each is masked in a
// link wherever it stands, and in a link without its scheme in a tool's
// output line and in a stored text.
TEST(SensitiveQueryNames, EachIsMaskedInLinksAndOutputLines) {
  const char* names[] = {
      "password", "passwd", "passkey", "token", "access_token", "refresh_token", "api_key", "apikey",
      "secret", "cookie", "SESSDATA", "authorization", "authkey", "bili_jct", "sig", "Signature",
      "access_key", "X-Amz-Signature", "X-Amz-Credential", "X-Amz-Security-Token", "X-Goog-Signature",
      "X-Goog-Credential", "id_token", "client_secret", "auth", "auth_key", "auth-token", "jwt", "session",
      "sessionid", "session_id", "sid", "ticket", "pwd", "Policy", "Key-Pair-Id", "otp", "private_token",
      "key", "Code", "hash",
  };
  auto upper = [](std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  };
  for (std::string name : names) {
    for (std::string spelled : {name, base::ascii_lower(name), upper(name)}) {
      const std::string link = "https://cdn.example.com/a.mp4?e=1&" + spelled + "=s3cr3tvalue&x=2";
      const std::string masked = "https://cdn.example.com/a.mp4?e=1&" + spelled + "=***&x=2";
      EXPECT_EQ(redact_uri_credentials(link), masked) << spelled;
      EXPECT_EQ(mask_url_credentials("title " + link), "title " + masked) << spelled;
      // (In an output line, a cookie or authorization value runs to the
      // end of the line: the rule of those keys.)
      const std::string n = base::ascii_lower(name);
      if (n != "cookie" && n != "authorization") {
        EXPECT_EQ(redact_task_line("[info] GET " + link + " 200"), "[info] GET " + masked + " 200") << spelled;
        EXPECT_EQ(redact_task_line("fetching cdn.example.com/a?" + spelled + "=s3cr3tvalue&x=1 retry"),
                  "fetching cdn.example.com/a?" + spelled + "=***&x=1 retry")
            << spelled;
      }
      EXPECT_EQ(mask_url_credentials("cdn.example.com/a?x=1&" + spelled + "=s3cr3tvalue#t"),
                "cdn.example.com/a?x=1&" + spelled + "=***#t")
          << spelled;
    }
  }
  // Names that only contain or resemble a sensitive one stay.
  const Case kept[] = {
      {"a longer name", "https://h/?sidebar=1&tokenizer=2&author=3", "https://h/?sidebar=1&tokenizer=2&author=3"},
      {"names that hold key, code or hash", "https://h/?keyword=1&barcode=2&hashes=3&monkey=4",
       "https://h/?keyword=1&barcode=2&hashes=3&monkey=4"},
      {"schemeless, longer names", "h/a?sidebar=1&policy_url=2", "h/a?sidebar=1&policy_url=2"},
      {"a question in running text", "Continue? sid=1 remains", "Continue? sid=1 remains"},
      {"an empty value", "h/a?sid=&x=1", "h/a?sid=&x=1"},
      {"already masked", "h/a?sid=***", "h/a?sid=***"},
  };
  for (const auto& c : kept) {
    EXPECT_EQ(redact_task_line(c.in), c.out) << c.what;
    EXPECT_EQ(mask_url_credentials(c.in), c.out) << c.what;
  }
}

// A masked link's host is written as browsers write it: mapped to
// punycode, and an IPv4 address in any number form as four decimal bytes.
TEST(RedactUriCredentials, WritesTheHostAsBrowsersDo) {
  const Case cases[] = {
      {"letters outside ASCII to punycode", "https://u:p@B\u00fccher.DE/x", "https://***@xn--bcher-kva.de/x"},
      {"Japanese domain", "http://u:p@\u4f8b\u3048.jp/?token=1", "http://***@xn--r8jz45g.jp/?token=***"},
      {"percent-encoded letters", "https://u:p@%E4%BE%8B.com/", "https://***@xn--fsq.com/"},
      {"full-width letters and ideographic full stop", "http://u:p@\uff25\uff38\u3002com/", "http://***@ex.com/"},
      {"sharp s kept (non-transitional)", "http://u:p@fa\u00df.de/", "http://***@xn--fa-hia.de/"},
      {"percent-encoded ASCII decoded", "http://u:p@ex%61mple.com/", "http://***@example.com/"},
      {"hex and short forms", "http://u:p@0x7f.1/a", "http://***@127.0.0.1/a"},
      {"one number", "http://u:p@2130706433:8080/", "http://***@127.0.0.1:8080/"},
      {"octal parts", "https://u:p@0177.0.00.01/", "https://***@127.0.0.1/"},
      {"three parts", "http://u:p@192.168.257/", "http://***@192.168.1.1/"},
      {"a final dot", "http://u:p@1.2.3.4./", "http://***@1.2.3.4/"},
      {"upper-case hex prefix", "ftp://u:p@0XC0.0xA8.0.1/f", "ftp://***@192.168.0.1/f"},
      {"a part over 255 is no address", "http://u:p@256.1.1.1/", "http://***@256.1.1.1/"},
      {"too many parts", "http://u:p@1.2.3.4.5/", "http://***@1.2.3.4.5/"},
      {"digits in a name are no address", "http://u:p@a1.example.com/", "http://***@a1.example.com/"},
      {"non-special schemes keep an opaque host", "udp://u:p@0x7f.1:80", "udp://***@0x7f.1:80"},
      {"an unchanged link keeps its host as given", "http://0x7f.1/B\u00fccher", "http://0x7f.1/B\u00fccher"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_uri_credentials(c.in), c.out) << c.what;
    EXPECT_EQ(redact_uri_credentials(c.out), c.out) << c.what;
  }
}

TEST(SensitiveValues, WhatAnArgumentListHoldsToKeepSecret) {
  struct Row {
    const char* what;
    std::vector<std::string> argv, redacted, values;
  };
  const Row rows[] = {
      {"a whole argument masked", {"--access-token", "abcdefgh12"}, {"--access-token", "***"}, {"abcdefgh12"}},
      {"the value after an equals sign", {"--password=hunter2-long"}, {"--password=***"}, {"hunter2-long"}},
      {"a header value", {"--add-header", "Cookie: SESSDATA=x1y2z3w4"}, {"--add-header", "Cookie: ***"},
       {"SESSDATA=x1y2z3w4"}},
      {"short values are no secret to look for", {"-p", "short"}, {"-p", "***"}, {}},
      {"userinfo and password, encoded and decoded", {"--proxy=socks5://carol:pa%40ss-word@h:1"},
       {"--proxy=socks5://***@h:1"}, {"carol:pa%40ss-word", "carol:pa@ss-word", "pa%40ss-word", "pa@ss-word"}},
      {"sensitive query values of a link", {"https://h/v?e=1&X-Amz-Credential=AKIA%2F2024&sig=abcdefghij"},
       {"https://h/v?e=1&X-Amz-Credential=***&sig=***"}, {"AKIA%2F2024", "abcdefghij", "AKIA/2024"}},
      {"the same link unmasked by the feature still gives its values", {"http://user:longpassword@h/"},
       {"http://user:longpassword@h/"}, {"user:longpassword", "longpassword"}},
      {"nothing sensitive", {"-f", "best", "https://h/v?x=12345678"}, {"-f", "best", "https://h/v?x=12345678"}, {}},
      {"lists of different lengths: URLs alone", {"--password", "hunter2-long", "ftp://u:ftp-secret@h/"},
       {"--password", "***"}, {"u:ftp-secret", "ftp-secret"}},
  };
  for (const auto& r : rows) {
    auto values = sensitive_values(r.argv, r.redacted);
    auto expected = r.values;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::vector<std::string> sorted_got = values, sorted_want = expected;
    std::sort(sorted_got.begin(), sorted_got.end());
    std::sort(sorted_want.begin(), sorted_want.end());
    EXPECT_EQ(sorted_got, sorted_want) << r.what;
    for (std::size_t i = 1; i < values.size(); ++i)
      EXPECT_GE(values[i - 1].size(), values[i].size()) << r.what << ": longest first";
  }
  const std::vector<std::string> values = {"carol:pass-word", "pass-word"};
  EXPECT_EQ(mask_values("at carol:pass-word@h and pass-word, pass-wor", values), "at ***@h and ***, pass-wor");
  EXPECT_EQ(mask_values("pass-wordpass-word", values), "******");
  EXPECT_EQ(mask_values("nothing", {}), "nothing");
  EXPECT_EQ(mask_values("abc abc", {"abc"}), "abc abc") << "a value under eight bytes is never masked";
}

TEST(RedactProxyAddress, MasksTheUserOfAnAddressWithOrWithoutScheme) {
  const Case cases[] = {
      {"with a scheme", "http://alice:pw@proxy.local:3128", "http://***@proxy.local:3128/"},
      {"without a scheme", "alice:pw@proxy.local:3128", "***@proxy.local:3128"},
      {"an at sign in the password", "alice:p@w@Proxy:80", "***@Proxy:80"},
      {"no user", "proxy.local:3128", "proxy.local:3128"},
      {"already masked", "***@proxy:1", "***@proxy:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_proxy_address(c.in), c.out) << c.what;
}

TEST(RedactSensitiveUrls, FindsUrlsInRunningText) {
  const Case cases[] = {
      {"empty", "", ""},
      {"no URL", "plain words", "plain words"},
      {"comma ends a URL", "see http://u:p@h/a, then", "see http://***@h/a, then"},
      {"angle brackets", "<https://u:p@h/>", "<https://***@h/>"},
      {"quotes", "'ftp://u:p@h/' \"sftp://u:p@h/\"", "'ftp://***@h/' \"sftp://***@h/\""},
      {"case-insensitive beginnings", "HTTPS://u:p@h/x", "https://***@h/x"},
      {"several URLs, text kept", "a http://h/?passkey=1 b magnet:?xt=x&tr=udp%3A%2F%2Fu%3Ap%40t c",
       "a http://h/?passkey=*** b magnet:?xt=x&tr=udp%3A%2F%2F***%40t c"},
      {"unicode white space ends a URL", "http://u:p@h/\u3000rest", "http://***@h/\u3000rest"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_sensitive_urls(c.in), c.out) << c.what;
}

TEST(RedactTaskLine, MasksUrlCredentialsOfEveryKindOfLine) {
  const Case cases[] = {
      {"keyed value and URL", "[debug] url=https://u:p@h/v?secret=s password=x",
       "[debug] url=https://***@h/v?secret=*** password=***"},
      {"other schemes are masked textually", "[debug] Proxy map: {'all': 'socks5://user:pw@127.0.0.1:9'}",
       "[debug] Proxy map: {'all': 'socks5://***@127.0.0.1:9'}"},
      {"rtmp in running text", "open rtmp://name:key@live.example/app now", "open rtmp://***@live.example/app now"},
      {"at sign in a path is no userinfo", "https://example.com/@channel/video", "https://example.com/@channel/video"},
      {"already masked stays", "socks5://***@h", "socks5://***@h"},
      {"ordinary progress line", "[download]  12.5% of ~ 3.00MiB at 1.00MiB/s ETA 00:02",
       "[download]  12.5% of ~ 3.00MiB at 1.00MiB/s ETA 00:02"},
      {"a link after a time of day", "00:12 https://u:p@h/v?x=1&token=t", "00:12 https://***@h/v?x=1&token=***"},
      {"a link glued to a word and a colon", "at:http://u:p@h/", "at:http://***@h/"},
      {"colours around a keyed value", "\x1b[33mpassword=\x1b[0mhunter2 ok", "password=*** ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_task_line(c.in), c.out) << c.what;
    // A line handed over works in its own buffer, to the same text.
    EXPECT_EQ(redact_task_line(std::string(c.in)), c.out) << c.what << " (handed over)";
  }
}


TEST(MaskUrlCredentials, OneRoutineForEveryShownOrStoredText) {
  const Case cases[] = {
      {"user and password", "https://alice:pw@example.com/v", "https://***@example.com/v"},
      {"user alone", "ftp://alice@example.com/f", "ftp://***@example.com/f"},
      {"sensitive query values", "https://h/v?token=t&api_key=k&x=1", "https://h/v?token=***&api_key=***&x=1"},
      {"signed links", "https://cdn.h/a.mp4?e=1&sig=abc&Signature=def", "https://cdn.h/a.mp4?e=1&sig=***&Signature=***"},
      {"only the query list, not the output keys", "https://h/v?cookies=c&proxy_authorization=p",
       "https://h/v?cookies=c&proxy_authorization=p"},
      {"any scheme's userinfo", "--proxy=socks5h://u:p@127.0.0.1:1080", "--proxy=socks5h://***@127.0.0.1:1080"},
      {"a title around a link", "Video https://u:p@h/v", "Video https://***@h/v"},
      {"keyed text outside URLs stays", "password=hunter2 token: x", "password=hunter2 token: x"},
      {"nothing to mask comes back as it was", "https://H/a b", "https://H/a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_credentials(c.in), c.out) << c.what;

  base::Json form = base::Json::parse(
      R"({"url":"https://u:p@h/v?sig=s","list":["http://h/?token=t",1,2.0],"nested":{"k":"plain"}})");
  mask_url_credentials(form);
  EXPECT_EQ(base::dump_json(form),
            R"({"url":"https://***@h/v?sig=***","list":["http://h/?token=***",1,2.0],"nested":{"k":"plain"}})");
}

TEST(RedactOutputLine, MasksTheValueOfACookiesTxtLine) {
  const Case cases[] = {
      {"a cookie line", ".example.com\tTRUE\t/\tFALSE\t1767225600\tsid\tv4lue", ".example.com\tTRUE\t/\tFALSE\t1767225600\tsid\t***"},
      {"HttpOnly prefix", "#HttpOnly_.h\tFALSE\t/\tTRUE\t0\tn\tv", "#HttpOnly_.h\tFALSE\t/\tTRUE\t0\tn\t***"},
      {"an empty value", ".h\tTRUE\t/\tTRUE\t1\tn\t", ".h\tTRUE\t/\tTRUE\t1\tn\t***"},
      {"not TRUE/FALSE", ".h\tyes\t/\tFALSE\t1\tn\tv", ".h\tyes\t/\tFALSE\t1\tn\tv"},
      {"expiry not digits", ".h\tTRUE\t/\tFALSE\t-1\tn\tv", ".h\tTRUE\t/\tFALSE\t-1\tn\tv"},
      {"six fields", ".h\tTRUE\t/\tFALSE\t1\tn", ".h\tTRUE\t/\tFALSE\t1\tn"},
      {"eight fields", ".h\tTRUE\t/\tFALSE\t1\tn\tv\tw", ".h\tTRUE\t/\tFALSE\t1\tn\tv\tw"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_output_line(c.in), c.out) << c.what;
}

TEST(SanitizeDiagnosticText, RedactsAndHidesTheHomeDirectory) {
  EXPECT_EQ(sanitize_diagnostic_text("/home/ann/a and /home/ann/b token=1", std::string("/home/ann")),
            "$HOME/a and $HOME/b token=***");
  EXPECT_EQ(sanitize_diagnostic_text("/home/ann/a", std::string("")), "/home/ann/a");
  EXPECT_EQ(sanitize_diagnostic_text("/home/ann/a", std::nullopt), "/home/ann/a");
  EXPECT_EQ(sanitize_diagnostic_text("\x1b[1mhttp://u:p@h/x\x1b[0m", std::nullopt), "http://***@h/x");
}

}  // namespace
