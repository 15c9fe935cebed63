/*
 * Runs two blocking libcurl GETs, one collecting the body in a string and one streaming it to a
 * file, over the same handle setup and write callback. http_get and http_download each keep a
 * Transfer on their stack, and make_easy points the handle at it, so it must outlive the perform
 * call. on_data picks the sink from that Transfer and records there why it stopped a download,
 * because libcurl itself reports just a general write error. http_download reads that record
 * before it falls back on libcurl's text.
 */
#include "core/update/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace core::update {

namespace {

void global_init() {
  // Concurrent first callers wait here until the one initialisation is done, so no handle is made
  // before it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// State of one request, shared with on_data. Exactly one of body and file is set; on_data tests
// body first.
struct Transfer {
  CURL* curl = nullptr;
  // GET into memory
  std::string* body = nullptr;
  // download into a file
  std::FILE* file = nullptr;
  const ChunkFn* on_chunk = nullptr;
  long refused_status = 0;
  bool write_failed = false;
};

// Returning fewer bytes than were offered makes libcurl abort the transfer, which is how both
// failures below stop a download.
size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->body) {
    t->body->append(data, n);
    return n;
  }
  // Checked before the write, so an error page does not end up in the file.
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    t->refused_status = status;
    return 0;
  }
  if (n > 0 && std::fwrite(data, 1, n, t->file) != n) {
    t->write_failed = true;
    return 0;
  }
  if (t->on_chunk && *t->on_chunk && n > 0) {
    // libcurl gives -1 when the server announced no length; the total then stays empty instead of
    // turning into a huge unsigned number.
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> total;
    if (length >= 0) total = static_cast<std::uint64_t>(length);
    (*t->on_chunk)(n, total);
  }
  return n;
}

// libcurl copies the strings set here but not the header list, the error buffer or the Transfer,
// so those three belong to the caller.
std::unique_ptr<CURL, EasyDeleter> make_easy(const HttpRequest& r, Transfer& t, char* errbuf,
                                             std::unique_ptr<curl_slist, ListDeleter>& headers) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return curl;
  CURL* c = curl.get();
  t.curl = c;
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps timeouts from using signals, which would be unsafe in a program with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Limits the whole transfer, not a pause in it; a count of 0 would mean no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(r.timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, r.user_agent.c_str());
  if (r.proxy) curl_easy_setopt(c, CURLOPT_PROXY, r.proxy->c_str());
  if (!r.accept.empty()) {
    std::string accept = "Accept: " + r.accept;
    headers.reset(curl_slist_append(nullptr, accept.c_str()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  return curl;
}

std::string transfer_error(CURLcode code, const char* errbuf) {
  if (errbuf[0] != '\0') return fmt::format("{}: {}", curl_easy_strerror(code), errbuf);
  return curl_easy_strerror(code);
}

}  // namespace

base::Result<HttpResponse> http_get(const HttpRequest& request) {
  HttpResponse response;
  Transfer t;
  t.body = &response.body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Declared before the handle so that it is destroyed after it.
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto curl = make_easy(request, t, errbuf, headers);
  if (!curl) return base::err("the HTTP client could not be created");
  CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) return base::err(transfer_error(code, errbuf));
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// Opening truncates dest, and a later error leaves it there, empty or partial.
base::Status http_download(const HttpRequest& request, const std::filesystem::path& dest, const ChunkFn& on_chunk) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(dest.c_str(), "wb"));
  if (!file) return base::err(fmt::format("cannot create {}", dest.string()));
  Transfer t;
  t.file = file.get();
  t.on_chunk = &on_chunk;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto curl = make_easy(request, t, errbuf, headers);
  if (!curl) return base::err("the HTTP client could not be created");
  CURLcode code = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // Comes first because a refusal also ends in a libcurl write error. A 404 with a body sets
  // refused_status; a 404 without one ends in CURLE_OK and is caught by the second test.
  if (t.refused_status != 0 || (code == CURLE_OK && (status < 200 || status > 299))) {
    return base::err(fmt::format("the server answered HTTP status {}", t.refused_status ? t.refused_status : status));
  }
  if (t.write_failed) return base::err(fmt::format("cannot write {}", dest.string()));
  if (code != CURLE_OK) return base::err(transfer_error(code, errbuf));
  // The last buffered bytes may reach the disk only now, and FileCloser ignores the result of
  // fclose.
  if (std::fflush(file.get()) != 0) return base::err(fmt::format("cannot write {}", dest.string()));
  return {};
}

}  // namespace core::update
