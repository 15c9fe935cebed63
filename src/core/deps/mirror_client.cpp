#include "core/deps/mirror_client.hpp"

#include <curl/curl.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <mutex>

#include "base/text.hpp"
#include "core/deps/offload.hpp"
#include "core/distribution.hpp"
#include "core/language.hpp"
#include "core/settings.hpp"

// g++ 12 reports Asio's coroutine frames, which pair their own operator new
// and delete, as mismatched once the frame allocation is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace core::deps {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A proxy text the library can use: a URL (scheme http when none is given)
// of one of the schemes it speaks to proxies.
base::Status check_proxy(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return base::err("out of memory");
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_DEFAULT_SCHEME);
  if (rc != CURLUE_OK) return base::err(std::string("builder error: ") + curl_url_strerror(rc));
  char* scheme = nullptr;
  rc = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
  if (rc != CURLUE_OK) return base::err(std::string("builder error: ") + curl_url_strerror(rc));
  std::string s(scheme);
  curl_free(scheme);
  for (const char* known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (s == known) return {};
  }
  return base::err("builder error: unknown proxy scheme " + s);
}

struct Transfer {
  CURL* curl = nullptr;
  const HttpHeadFn* on_head = nullptr;
  const HttpChunkFn* on_chunk = nullptr;
  bool head_done = false;
  std::optional<std::string> callback_error;

  base::Status head() {
    if (head_done) return {};
    head_done = true;
    HttpHead answer;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      answer.length = static_cast<std::uint64_t>(length);
    }
    char* content_type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type) {
      answer.content_type = content_type;
    }
    return (*on_head)(answer);
  }
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (auto s = t->head(); !s) {
    t->callback_error = s.error();
    return CURL_WRITEFUNC_ERROR;
  }
  if (n == 0) return 0;
  if (auto s = (*t->on_chunk)(std::string_view(data, n)); !s) {
    t->callback_error = s.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

}  // namespace

base::Result<HttpClient> mirror_client(const core::AppHandle& app, std::chrono::seconds time_limit) {
  HttpClient client;
  client.user_agent = "Kelvaro/" + app.version;
  client.time_limit = time_limit;
  auto settings = core::settings::load_app_settings(app);
  if (settings.proxy) {
    std::string proxy(base::trim_unicode_space(*settings.proxy));
    if (proxy.empty()) return client;
    if (auto s = check_proxy(proxy); !s) return base::err(s.error());
    client.proxy = std::move(proxy);
  }
  return client;
}

base::Status http_get_blocking(const HttpClient& client, const std::string& url,
                               const std::vector<std::string>& headers, const HttpHeadFn& on_head,
                               const HttpChunkFn& on_chunk) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::err("failed to create the HTTP client");
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, curl_slist_free_all);

  Transfer t;
  t.curl = curl.get();
  t.on_head = &on_head;
  t.on_chunk = &on_chunk;
  char error[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_USERAGENT, client.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(client.time_limit.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (client.fail_on_error_status) curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  if (client.proxy) {
    // The setting holds for every address: the environment's exceptions do not apply.
    curl_easy_setopt(c, CURLOPT_PROXY, client.proxy->c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  }
  if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  if (t.callback_error) return base::err(*t.callback_error);
  if (rc != CURLE_OK) {
    std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    return base::err(text + " (" + url + ")");
  }
  if (auto s = t.head(); !s) return s;
  return {};
}

// Written without lambdas or temporaries inside co_await expressions: g++ 12
// destroys some of those twice.
boost::asio::awaitable<base::Status> http_get(HttpClient client, std::string url, std::vector<std::string> headers,
                                              HttpHeadFn on_head, HttpChunkFn on_chunk) {
  std::function<base::Status()> job = [client = std::move(client), url = std::move(url),
                                       headers = std::move(headers), on_head = std::move(on_head),
                                       on_chunk = std::move(on_chunk)] {
    return http_get_blocking(client, url, headers, on_head, on_chunk);
  };
  auto op = offload::on_thread<base::Status>(std::move(job));
  base::Status s = co_await std::move(op);
  co_return s;
}

boost::asio::awaitable<base::Result<std::string>> http_get_body(HttpClient client, std::string url,
                                                                std::vector<std::string> headers) {
  auto body = std::make_shared<std::string>();
  HttpHeadFn on_head = [](const HttpHead&) -> base::Status { return {}; };
  HttpChunkFn on_chunk = [body](std::string_view chunk) -> base::Status {
    body->append(chunk);
    return {};
  };
  auto op = http_get(std::move(client), std::move(url), std::move(headers), std::move(on_head), std::move(on_chunk));
  base::Status s = co_await std::move(op);
  if (!s) co_return base::err(s.error());
  co_return std::move(*body);
}

std::string mirror_manifest_url() { return core::distribution::origin() + "/sd/kelvaro_dependencies/version.json"; }

base::Result<std::string> mirror_download_url(std::string_view file_name) {
  auto invalid = [] { return base::err(core::translate_message("backend.deps.invalidPackageFile")); };
  if (!valid_package_file_name(file_name)) return invalid();
  const std::string base = core::distribution::origin() + "/sd/kelvaro_dependencies/";
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) return invalid();
  boost::urls::url url(*parsed);
  auto segments = url.segments();
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  segments.push_back(file_name);
  return std::string(url.buffer());
}

boost::asio::awaitable<base::Result<std::string>> fetch_manifest_bytes(HttpClient client) {
  std::vector<std::string> headers;
  headers.emplace_back("Cache-Control: no-cache");
  std::string url = mirror_manifest_url();
  auto op = http_get_body(std::move(client), std::move(url), std::move(headers));
  base::Result<std::string> body = co_await std::move(op);
  if (!body) co_return base::err(core::translate_message("backend.deps.manifestFailed", {{"error", body.error()}}));
  co_return body;
}

boost::asio::awaitable<base::Result<MirrorPackages>> fetch_mirror_packages(core::AppHandle app) {
  auto client = mirror_client(app, std::chrono::seconds(20));
  if (!client) co_return base::err(client.error());
  auto op = fetch_manifest_bytes(std::move(*client));
  base::Result<std::string> bytes = co_await std::move(op);
  if (!bytes) co_return base::err(bytes.error());
  co_return parse_mirror_manifest(*bytes, kMirrorPlatform);
}

}  // namespace core::deps
