// The HTTP client against loopback servers: proxy, redirects, body caps,
// silent servers, refused certificates and schemes, headers and cookies,
// downloads to a file.

#include "core/net/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <functional>
#include <openssl/evp.h>
#include <string>
#include <thread>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/http_fixture.hpp"
#include "support/http_request.hpp"
#include "support/loopback_acceptor.hpp"
#include "support/run_on_runtime.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace net = core::net;
using tcp = boost::asio::ip::tcp;
using testing::HasSubstr;

// Zero redirects means that a 302 is itself the answer. Fields not set here, such as proxy and
// max_body, keep their defaults, which some tests rely on.
net::Policy policy(long redirects = 0) {
  net::Policy p;
  p.user_agent = "Kelvaro-test/1";
  p.time_limit = std::chrono::seconds(10);
  p.max_redirects = redirects;
  return p;
}

void send(tcp::socket& socket, const std::string& bytes) {
  // The error is dropped because a client may hang up on purpose, as with a body over its cap; the
  // overload without it would throw into the server.
  boost::system::error_code ec;
  boost::asio::write(socket, boost::asio::buffer(bytes), ec);
}

// A server of raw answers: each connection's request goes to `answer`,
// which writes whatever it likes.
class RawServer {
 public:
  using Answer = std::function<void(const kelvaro_test::HttpRequest&, tcp::socket&)>;
  explicit RawServer(Answer answer) : answer_(std::move(answer)) {}
  std::string url(const std::string& path) const { return server_.origin() + path; }
  std::uint16_t port() const { return server_.port(); }
  bool stopping() const { return server_.stopping(); }
  std::vector<kelvaro_test::HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Records the request before answering, so a client that has its answer finds that request in
  // requests(). The lock is released before answer_ runs, since an answer may stall for seconds or
  // write until the client hangs up.
  void serve(tcp::socket& socket) {
    auto req = kelvaro_test::read_request(socket);
    if (!req) return;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(*req);
    }
    answer_(*req, socket);
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  Answer answer_;
  mutable std::mutex mu_;
  std::vector<kelvaro_test::HttpRequest> requests_;
  // Declared last, so it is built after the members serve() uses and destroyed before them; placed
  // earlier, a connection could reach a mutex or list that does not exist yet.
  kelvaro_test::LoopbackAcceptor server_{[this](tcp::socket& s) { serve(s); }};
};

// extra_headers is either empty or whole lines each ending in \r\n, since Content-Length follows
// directly. The length is taken from the body: "arrived" gives 7.
std::string answer(const std::string& status, const std::string& extra_headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + extra_headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Works out the digest apart from the client, so the download test compares two separate results.
// Each byte gives two digits, high half first: 0xAF splits into 10 and 15, so "af"; 32 bytes make
// 64 characters.
std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

TEST(HttpClient, ProxyCarriesEveryRequestWhenSet) {
  // The fixture answers absolute-form targets, so it stands in for a proxy
  // in front of an origin that does not exist.
  kelvaro_test::HttpFixture proxy;
  proxy.add("/list.txt", {.body = "through the proxy", .content_type = "text/plain"});
  auto p = policy();
  p.proxy = proxy.url("");
  auto r = net::get(p, {"http://origin.invalid/list.txt", {}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->body, "through the proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_THAT(proxy.requests()[0], HasSubstr("GET http://origin.invalid/list.txt HTTP/1.1"));

  // Without the policy's proxy the origin is asked directly: it does not exist.
  auto direct = net::get(policy(), {"http://origin.invalid/list.txt", {}});
  EXPECT_FALSE(direct.ok());
  // Still one, so the failed request did not go through the proxy set in p.
  EXPECT_EQ(proxy.requests().size(), 1u);

  // A proxy text libcurl cannot use is named before anything is sent.
  EXPECT_TRUE(net::check_proxy("127.0.0.1:8080").ok());
  EXPECT_TRUE(net::check_proxy("socks5h://127.0.0.1:1080").ok());
  auto bad = net::check_proxy("gopher://127.0.0.1:70");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), HasSubstr("unknown proxy scheme gopher"));
}

TEST(HttpClient, RedirectsAreFollowedUpToTheLimitAndOnlyToHttp) {
  // /hop/N sends to /hop/N-1; /hop/0 answers; /to-file and /to-ftp leave http.
  RawServer server([](const kelvaro_test::HttpRequest& req, tcp::socket& s) {
    if (req.path.starts_with("/hop/")) {
      // Drops the five characters of "/hop/". From /hop/3 the client is sent to 2, 1 and 0, three
      // redirects in all, which fits a limit of 3; /hop/4 needs four.
      int n = std::stoi(req.path.substr(5));
      if (n == 0) return send(s, answer("200 OK", "", "arrived"));
      return send(s, answer("302 Found", "Location: /hop/" + std::to_string(n - 1) + "\r\n", ""));
    }
    if (req.path == "/to-file") return send(s, answer("302 Found", "Location: file:///etc/passwd\r\n", ""));
    if (req.path == "/to-ftp") return send(s, answer("302 Found", "Location: ftp://127.0.0.1:1/x\r\n", ""));
    send(s, answer("404 Not Found", "", ""));
  });
  struct Case {
    std::string path;
    long limit;
    bool ok;
    long status;
  };
  const Case cases[] = {
      {"/hop/3", 3, true, 200},   // exactly the limit
      {"/hop/4", 3, false, 0},    // one over
      {"/hop/1", 0, true, 302},   // none followed: the redirect is the answer
      {"/to-file", 5, false, 0},  // another scheme is never followed
      {"/to-ftp", 5, false, 0},
  };
  for (const auto& c : cases) {
    auto r = net::get(policy(c.limit), {server.url(c.path), {}});
    ASSERT_EQ(r.ok(), c.ok) << c.path << " limit " << c.limit << ": " << (r.ok() ? "" : r.error());
    if (c.ok) {
      EXPECT_EQ(r->head.status, c.status) << c.path;
    }
  }
  auto over = net::get(policy(3), {server.url("/hop/4"), {}});
  EXPECT_THAT(over.error(), HasSubstr("redirect"));

  // Only http and https are spoken at all.
  for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1:1/x", "gopher://127.0.0.1:1/"}) {
    EXPECT_FALSE(net::get(policy(5), {url, {}}).ok()) << url;
  }
}

TEST(HttpClient, ABodyOverItsCapIsRefusedBeforeItIsHeld) {
  // One answer announces a length over the cap, one sends without end and
  // without announcing anything, one is exactly at the cap.
  RawServer server([](const kelvaro_test::HttpRequest& req, tcp::socket& s) {
    if (req.path == "/announced") {
      // No body byte is sent, so the expected error can only come from the announced length.
      send(s, "HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\nConnection: close\r\n\r\n");
      return;
    }
    if (req.path == "/endless") {
      // With no Content-Length the client has to count what arrives to notice the cap.
      send(s, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      std::string piece(64 * 1024, 'x');
      boost::system::error_code ec;
      // Until the client hangs up.
      while (!ec) boost::asio::write(s, boost::asio::buffer(piece), ec);
      return;
    }
    if (req.path == "/endless-headers") {
      send(s, "HTTP/1.1 200 OK\r\n");
      // Each line is 1016 bytes, and the blank line that ends the headers is not sent, so no body
      // begins and a limit on the header lines has to stop the client.
      std::string line = "Set-Cookie: a=" + std::string(1000, 'c') + "\r\n";
      boost::system::error_code ec;
      while (!ec) boost::asio::write(s, boost::asio::buffer(line), ec);
      return;
    }
    send(s, answer("200 OK", "", std::string(1024, 'y')));
  });
  auto p = policy();
  p.max_body = 1024;
  for (std::string path : {"/announced", "/endless"}) {
    auto r = net::get(p, {server.url(path), {}});
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), net::too_large_text(1024)) << path;
  }
  auto headers = net::get(p, {server.url("/endless-headers"), {}});
  ASSERT_FALSE(headers.ok());
  EXPECT_THAT(headers.error(), HasSubstr("header lines are larger"));
  auto at_cap = net::get(p, {server.url("/at-cap"), {}});
  ASSERT_TRUE(at_cap.ok()) << at_cap.error();
  EXPECT_EQ(at_cap->body.size(), 1024u);

  // The default cap is 1 MiB: an endless body stops there too.
  auto endless = net::get(policy(), {server.url("/endless"), {}});
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error(), net::too_large_text(1u << 20));
}

TEST(HttpClient, ASilentServerEndsAtTheTimeLimit) {
  // One accepts and never answers, one sends its head and then stalls.
  std::atomic<bool> release{false};
  RawServer server([&](const kelvaro_test::HttpRequest& req, tcp::socket& s) {
    // Three of the ten promised bytes arrive, so the client already has a status and part of a
    // body when its time runs out.
    if (req.path == "/half") send(s, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    while (!release && !server.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  auto p = policy();
  p.time_limit = std::chrono::seconds(1);
  for (std::string path : {"/silent", "/half"}) {
    auto r = net::get(p, {server.url(path), {}});
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_THAT(r.error(), HasSubstr("timed out")) << path;
  }
  // The awaitable form ends the same way and frees its caller.
  auto async = kelvaro_test::run_on_runtime(net::get_async(p, {server.url("/silent"), {}}));
  ASSERT_FALSE(async.ok());
  EXPECT_THAT(async.error(), HasSubstr("timed out"));
  // A zero limit is no "unlimited".
  p.time_limit = std::chrono::seconds(0);
  EXPECT_FALSE(net::get(p, {server.url("/silent"), {}}).ok());
  release = true;
}

// `openssl s_server` with a certificate of its own making, on a port it
// picks; killed with its process group.
class SelfSignedServer {
 public:
  // Each early return leaves port_ at 0, which the test reads as a failed start.
  SelfSignedServer() {
    dir_ = kelvaro_test::fresh_dir("tls");
    // -nodes leaves the key without a passphrase, so s_server starts without a prompt. The
    // subjectAltName entry is what a client matches the address against, so the missing trust is
    // the one reason left to refuse.
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                      "subjectAltName=IP:127.0.0.1 -keyout '" + (dir_ / "key.pem").string() + "' -out '" +
                      (dir_ / "cert.pem").string() + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return;
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose id is its own pid, so the destructor
    // can signal -pid_ without reaching the test process.
    posix_spawnattr_setpgroup(&attr, 0);
    std::string cert = (dir_ / "cert.pem").string();
    std::string key = (dir_ / "key.pem").string();
    std::vector<std::string> args{"openssl", "s_server", "-cert", cert, "-key", key,
                                  "-accept", "127.0.0.1:0", "-www"};
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn;
    // the list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp returns an error number instead of setting errno, and pid_ has no dependable
    // value after a failure, so it is put back to -1.
    if (posix_spawnp(&pid_, "openssl", &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    std::string seen;
    char buf[256];
    // Waits for the line break after ACCEPT, since a read can end in the middle of the port and
    // 45123 would then parse as 45. Until ACCEPT is seen the inner find gives npos, so the outer
    // one finds nothing and reading goes on. The parent has closed its write end, so a server that
    // dies ends the loop with a read of 0.
    while (pid_ > 0 && seen.find('\n', seen.find("ACCEPT")) == std::string::npos) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    // Kept open until the destructor, because closing the read end now would make later output of
    // the server fail with SIGPIPE.
    out_ = out[0];
    if (auto at = seen.find("ACCEPT 127.0.0.1:"); at != std::string::npos) {
      port_ = std::stoi(seen.substr(at + std::string_view("ACCEPT 127.0.0.1:").size()));
    }
  }
  // Kills the whole group, then waits so that no zombie is left. The check on pid_ matters: with
  // pid_ at -1, -pid_ would be 1, another process.
  ~SelfSignedServer() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  int port() const { return port_; }
  fs::path cert() const { return dir_ / "cert.pem"; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

TEST(HttpClient, ACertificateNoAuthorityVouchesForIsRefused) {
  SelfSignedServer server;
  ASSERT_GT(server.port(), 0) << "openssl s_server did not start";
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto r = net::get(policy(), {url, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), testing::AnyOf(HasSubstr("certificate"), HasSubstr("SSL")));
  // The same server is reachable by TLS at all: with verification the only
  // thing missing, a client trusting that certificate gets its page.
  std::string check = "curl -s -o /dev/null -w '%{http_code}' --cacert '" + server.cert().string() + "' " + url;
  FILE* pipe = ::popen(check.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char code[8] = {0};
  std::size_t n = std::fread(code, 1, sizeof code - 1, pipe);
  ::pclose(pipe);
  EXPECT_EQ(std::string(code, n), "200");
}

TEST(HttpClient, HeadersUserAgentAndCookiesOfTheFinalAnswer) {
  RawServer server([](const kelvaro_test::HttpRequest& req, tcp::socket& s) {
    if (req.path == "/first") {
      return send(s, answer("302 Found", "Set-Cookie: early=1\r\nLocation: /second\r\n", ""));
    }
    // The second cookie line has a lower-case name and extra spaces, and is expected to be
    // recognised and trimmed all the same.
    send(s, answer("200 OK",
                   "Set-Cookie: SESSDATA=abc; Path=/; HttpOnly\r\nset-cookie:   bili_jct=def  \r\n"
                   "Content-Type: application/json; charset=utf-8\r\n",
                   "{}"));
  });
  auto r = net::get(policy(2), {server.url("/first"), {"Referer: https://site.test/", "Accept: application/json"}});
  ASSERT_TRUE(r.ok()) << r.error();
  // early=1 came with the redirect and is absent here: the cookies are those of the last answer.
  EXPECT_EQ(r->head.set_cookies, (std::vector<std::string>{"SESSDATA=abc; Path=/; HttpOnly", "bili_jct=def"}));
  EXPECT_EQ(r->head.content_type, "application/json; charset=utf-8");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& req : seen) {
    EXPECT_EQ(req.headers.at("user-agent"), "Kelvaro-test/1");
    EXPECT_EQ(req.headers.at("referer"), "https://site.test/");
    EXPECT_EQ(req.headers.at("accept"), "application/json");
  }
}

TEST(HttpClient, DownloadStreamsToTheFileWithItsDigestAndProgress) {
  std::string body;
  // Makes 48,890 bytes: 5000 times 6 for "line " and the line break, plus 18,890 digits. That is
  // well over the 4096 given as chunk below.
  for (int i = 0; i < 5000; ++i) body += "line " + std::to_string(i) + "\n";
  kelvaro_test::HttpFixture server;
  server.add("/pkg", {.body = body, .chunk = 4096});
  server.add("/gone", {.body = "not here", .status = "404 Not Found"});
  auto dir = kelvaro_test::fresh_dir("download");

  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
  auto saved = kelvaro_test::run_on_runtime(net::download_async(
      policy(), {server.url("/pkg"), {}}, dir / "pkg",
      [&seen](std::uint64_t received, std::optional<std::uint64_t> total) { seen.emplace_back(received, total); }));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->size, body.size());
  EXPECT_EQ(saved->sha256, sha256_hex(body));
  EXPECT_EQ(kelvaro_test::read_file(dir / "pkg"), body);
  // At least two calls, so the first and last are different ones: the first reports 0 bytes and
  // the known total, the last the full size.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), std::make_pair(std::uint64_t{0}, std::optional<std::uint64_t>(body.size())));
  EXPECT_EQ(seen.back().first, body.size());

  auto gone = net::download(policy(), {server.url("/gone"), {}}, dir / "gone");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "the server answered HTTP status 404");
  // A refused answer leaves no file, so its error text cannot be mistaken for the package.
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

}  // namespace

namespace {

// A space becomes +, so a real + has to become %2B, and ; = & are escaped so that they do not
// split pairs: a+b;c=d&e gives a%2Bb%3Bc%3Dd%26e. Of the marks tested only * - . _ stay as they
// are; ~ becomes %7E. Text beyond ASCII is escaped byte by byte, an empty value keeps its =, and
// an empty list gives an empty string.
TEST(HttpClient, FormEncodingKeepsEveryByteOfKeyAndValue) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string encoded;
  };
  const Case cases[] = {
      {{{"qrcode_key", "a+b;c=d&e"}, {"source", "main-fe-header"}}, "qrcode_key=a%2Bb%3Bc%3Dd%26e&source=main-fe-header"},
      {{{"k y", "v w"}}, "k+y=v+w"},
      {{{"x", "*-._~/?#%"}}, "x=*-._%7E%2F%3F%23%25"},
      {{{"z", "\xE4\xBA\x8C"}}, "z=%E4%BA%8C"},
      {{{"e", ""}}, "e="},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(net::form_urlencoded(c.pairs), c.encoded) << c.encoded;
}

}  // namespace
