/*
 * Runs HTTP GET requests through libcurl and hands the answer to callbacks, into memory or into a
 * file with its hash. The function stream does every transfer: it turns the policy into handle
 * options and blocks in curl_easy_perform, while on_header and on_body share one Transfer through
 * libcurl's user pointer. The head callback has to accept the final answer before the first piece
 * of body is passed on. Both get and download only supply callbacks that enforce their caps and
 * collect the result. The awaitable forms run these same blocking calls on a separate thread.
 */
#include "core/net/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/errno_text.hpp"
#include "base/fd.hpp"
#include "base/fd_io.hpp"
#include "base/text.hpp"
#include "core/offload.hpp"

// g++ 12 reports Asio's coroutine frames, which pair their own operator new
// and delete, as mismatched once the frame allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace core::net {

namespace {

// Transfers may start on several threads at once, so call_once makes the first one initialise
// libcurl while the others wait. The result is kept: after a failure every later call returns the
// same error without another try.
base::Status global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return base::err(curl_easy_strerror(rc));
  return {};
}

// Compares without regard to case, but lowers only the line, so lower_name must already be
// lower-case. Asking for the colon right after the name keeps "Location-Hint: x" from matching
// "location".
bool header_named(std::string_view line, std::string_view lower_name) {
  if (line.size() <= lower_name.size() || line[lower_name.size()] != ':') return false;
  for (std::size_t i = 0; i < lower_name.size(); ++i) {
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) != lower_name[i]) return false;
  }
  return true;
}

// The state of one call of stream, living on its stack. The pointers are borrowed from that call's
// arguments and handle, so they hold only while it runs.
struct Transfer {
  CURL* curl = nullptr;
  const Policy* policy = nullptr;
  const HeadFn* on_head = nullptr;
  const ChunkFn* on_chunk = nullptr;
  Head head;
  bool head_done = false;
  // Adds up over the whole transfer: redirects and interim answers do not reset it, so a long
  // chain of answers shares one allowance.
  std::uint64_t header_bytes = 0;
  bool location = false;  // the answer being read names a Location
  std::optional<std::string> error;  // a callback's, or the header cap

  // Fills the head from libcurl and shows it to the caller once. It is reached from the blank line
  // after the headers, from the first body data and from the end of stream; head_done turns the
  // later calls into no-ops.
  base::Status finish_head() {
    if (head_done) return {};
    head_done = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
    // libcurl reports -1 when no length was announced; the head's length then stays empty, which
    // differs from an announced 0.
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      head.length = static_cast<std::uint64_t>(length);
    }
    char* type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) head.content_type = type;
    if (*on_head) return (*on_head)(head);
    return {};
  }
};

// libcurl calls this once per header line, without a terminating null. Returning anything but n
// aborts the transfer, so 0 is the failure value and t->error carries the reason.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->header_bytes += n;
  if (t->header_bytes > t->policy->max_body) {
    t->error = "the answer's header lines are larger than " + std::to_string(t->policy->max_body) + " bytes";
    return 0;
  }
  std::string_view line(data, n);
  // Each answer (a redirect or a "100 Continue" included) starts afresh:
  // the cookies are those of the final answer alone.
  if (line.starts_with("HTTP/")) {
    t->head.set_cookies.clear();
    t->location = false;
  }
  if (header_named(line, "location")) t->location = true;
  if (line == "\r\n" || line == "\n") {
    // The end of a head: unless it is an interim answer or a redirect that
    // is followed, the final answer's head is judged now, before any of
    // its body is read.
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return n;
    // With redirects allowed, a 302 that names a Location is skipped here and the next answer is
    // awaited. With max_redirects at 0, or without a Location, the same 302 is the final answer
    // and goes to the caller.
    if (t->policy->max_redirects > 0 && status >= 300 && status < 400 && status != 304 && t->location) return n;
    if (auto s = t->finish_head(); !s) {
      t->error = s.error();
      return 0;
    }
    return n;
  }
  if (header_named(line, "set-cookie")) {
    // The name and its colon are known to be there, so the cut is in range: "Set-Cookie: a=1" and
    // its line end give "a=1".
    auto value = line.substr(std::string_view("set-cookie:").size());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    t->head.set_cookies.emplace_back(base::trim_unicode_space(value));
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (auto s = t->finish_head(); !s) {
    t->error = s.error();
    return CURL_WRITEFUNC_ERROR;
  }
  // An empty piece is no error, as 0 equals n here. The head was still delivered above, but the
  // chunk callback never sees an empty piece.
  if (n == 0) return 0;
  if (auto s = (*t->on_chunk)(std::string_view(data, n)); !s) {
    t->error = s.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// A running SHA-256 over the pieces given to update. Call hex once, at the end, because it
// finalises the context; the two-digit format keeps leading zeros, so byte 10 gives "0a".
class Sha256 {
 public:
  Sha256() { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

std::string path_error_text(const std::filesystem::path& path, int e) {
  return fmt::format("{}: {}", path.string(), base::errno_text(e));
}

}  // namespace

std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode = [](std::string& out, std::string_view text) {
    static const char* digits = "0123456789ABCDEF";
    for (char ch : text) {
      // The bytes must be unsigned for the digit lookup: 0xC3 gives indexes 12 and 3, hence "%C3",
      // where a negative char would index before the table. The pair "a b" and "1&2" becomes
      // "a+b=1%262".
      auto c = static_cast<unsigned char>(ch);
      if (base::is_ascii_alpha(ch) || base::is_ascii_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
        out += ch;
      } else if (ch == ' ') {
        out += '+';
      } else {
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    encode(out, key);
    out += '=';
    encode(out, value);
  }
  return out;
}

std::string too_large_text(std::uint64_t cap) { return fmt::format("the answer is larger than {} bytes", cap); }

base::Status check_proxy(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return base::err("out of memory");
  std::string owned(text);
  // The proxy schemes are no URL schemes libcurl speaks itself: let any
  // scheme through the parser, then judge it below.
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::err(std::string("builder error: ") + curl_url_strerror(rc));
  char* scheme = nullptr;
  rc = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
  if (rc != CURLUE_OK) return base::err(std::string("builder error: ") + curl_url_strerror(rc));
  std::string s(scheme);
  // The string from curl_url_get belongs to the caller; it is copied first so that it can be
  // released before the loop's early return.
  curl_free(scheme);
  for (const char* known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (s == known) return {};
  }
  return base::err("builder error: unknown proxy scheme " + s);
}

base::Status stream(const Policy& policy, const Request& request, const HeadFn& on_head, const ChunkFn& on_chunk) {
  if (auto s = global_init(); !s) return s;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::err("failed to create the HTTP client");
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) list = curl_slist_append(list, h.c_str());
  // Takes over the finished list, which libcurl only borrows: it must stay alive until the
  // transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

  Transfer t;
  t.curl = curl.get();
  t.policy = &policy;
  t.on_head = &on_head;
  t.on_chunk = &on_chunk;
  char error[CURL_ERROR_SIZE] = {0};
  // libcurl reads a timeout of 0 as no limit, so 0 and -5 both become 1 here, while 30 stays 30.
  long limit = std::max<long>(1, static_cast<long>(policy.time_limit.count()));

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for its timeouts, which would not suit transfers running on
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_USERAGENT, policy.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, limit);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // This condition has to agree with the one in on_header, which skips a redirect's head only
  // because libcurl goes on to the next answer.
  if (policy.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, policy.max_redirects);
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (policy.proxy) {
    // The proxy holds for every address: the environment's exceptions do not apply.
    curl_easy_setopt(c, CURLOPT_PROXY, policy.proxy->c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  }
  // The proxy's own answer to CONNECT is no answer of the server's.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // With decoding on, the announced length counts encoded bytes but on_body receives decoded ones.
  // A small announced length can therefore grow past a cap, which is why the callbacks also count
  // what arrives.
  if (policy.decode_content) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (policy.low_speed) {
    // Zero in either setting would switch the speed check off, so both are raised to at least 1.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(std::max<std::uint64_t>(1, policy.low_speed->bytes_per_second)));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>(policy.low_speed->window.count())));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  // Looked at before rc, since for a transfer that a callback stopped libcurl reports only a
  // general write failure.
  if (t.error) return base::err(*t.error);
  if (rc != CURLE_OK) {
    // The kind of failure, then libcurl's account of it.
    if (error[0] != '\0') return base::err(fmt::format("{}: {}", curl_easy_strerror(rc), error));
    return base::err(curl_easy_strerror(rc));
  }
  // Delivers the head if no callback has done so yet; otherwise it does nothing. An error from the
  // head callback becomes the result here too.
  return t.finish_head();
}

base::Result<Response> get(const Policy& policy, const Request& request) {
  Response response;
  const std::uint64_t cap = policy.max_body;
  HeadFn on_head = [&](const Head& head) -> base::Status {
    if (head.length && *head.length > cap) return base::err(too_large_text(cap));
    response.head = head;
    return {};
  };
  ChunkFn on_chunk = [&](std::string_view piece) -> base::Status {
    // The body never exceeds cap, so the subtraction cannot wrap. With a cap of 10 and 8 bytes
    // held, a piece of 3 is more than the 2 left and fails before it is appended.
    if (piece.size() > cap - response.body.size()) return base::err(too_large_text(cap));
    response.body.append(piece);
    return {};
  };
  if (auto s = stream(policy, request, on_head, on_chunk); !s) return base::err(s.error());
  return response;
}

base::Result<Saved> download(const Policy& policy, const Request& request, const std::filesystem::path& dest,
                             const ProgressFn& progress) {
  base::Fd file;
  Sha256 digest;
  Saved saved;
  std::optional<std::uint64_t> total;
  HeadFn on_head = [&](const Head& head) -> base::Status {
    // The status and the announced length are judged before the file is opened, because opening
    // truncates: a 404 leaves an existing file as it was. A redirect that is not followed also
    // fails here.
    if (head.status < 200 || head.status > 299) {
      return base::err(fmt::format("the server answered HTTP status {}", head.status));
    }
    if (policy.max_download && head.length && *head.length > *policy.max_download)
      return base::err(too_large_text(*policy.max_download));
    file.reset(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file) return base::err(path_error_text(dest, errno));
    total = head.length;
    if (progress) progress(0, total);
    return {};
  };
  ChunkFn on_chunk = [&](std::string_view piece) -> base::Status {
    if (policy.max_download && piece.size() > *policy.max_download - saved.size)
      return base::err(too_large_text(*policy.max_download));
    if (int e = base::write_all(file.get(), piece); e != 0) return base::err(path_error_text(dest, e));
    // Hashed and counted only after the write succeeded, so digest and size describe the bytes in
    // the file. A failure later in the transfer leaves those bytes in dest, so the file's presence
    // alone does not mean success.
    digest.update(piece);
    saved.size += piece.size();
    if (progress) progress(saved.size, total);
    return {};
  };
  if (auto s = stream(policy, request, on_head, on_chunk); !s) return base::err(s.error());
  // Closing can still report a delayed write error, so the size and hash are returned only once it
  // has succeeded.
  if (file.close() != 0) return base::err(path_error_text(dest, errno));
  saved.sha256 = digest.hex();
  return saved;
}

// Written without lambdas or temporaries inside co_await expressions: g++ 12
// destroys some of those twice.
boost::asio::awaitable<base::Status> stream_async(Policy policy, Request request, HeadFn on_head, ChunkFn on_chunk) {
  // The job owns its arguments, so nothing in it refers to the caller's variables while the
  // coroutine is suspended. What the callbacks themselves capture by reference must live until the
  // transfer ends.
  std::function<base::Status()> job = [policy = std::move(policy), request = std::move(request),
                                       on_head = std::move(on_head), on_chunk = std::move(on_chunk)] {
    return stream(policy, request, on_head, on_chunk);
  };
  auto op = core::offload::on_own_thread<base::Status>(std::move(job));
  base::Status s = co_await std::move(op);
  co_return s;
}

boost::asio::awaitable<base::Result<Response>> get_async(Policy policy, Request request) {
  std::function<base::Result<Response>()> job = [policy = std::move(policy), request = std::move(request)] {
    return get(policy, request);
  };
  auto op = core::offload::on_own_thread<base::Result<Response>>(std::move(job));
  base::Result<Response> r = co_await std::move(op);
  co_return r;
}

// Progress is reported from the transfer's thread, not the awaiting one, so a callback that
// touches shared state has to synchronise or hand the values over.
boost::asio::awaitable<base::Result<Saved>> download_async(Policy policy, Request request,
                                                           std::filesystem::path dest, ProgressFn progress) {
  std::function<base::Result<Saved>()> job = [policy = std::move(policy), request = std::move(request),
                                              dest = std::move(dest), progress = std::move(progress)] {
    return download(policy, request, dest, progress);
  };
  auto op = core::offload::on_own_thread<base::Result<Saved>>(std::move(job));
  base::Result<Saved> r = co_await std::move(op);
  co_return r;
}

}  // namespace core::net
