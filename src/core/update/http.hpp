#pragma once
// The updater's HTTP client (libcurl): one GET at a time, with a total time
// limit, an optional proxy (else libcurl follows the environment's proxy
// variables), an Accept header and the application's user agent. Blocking:
// callers run it off the runtime's threads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace core::update {

struct HttpRequest {
  std::string url;
  std::optional<std::string> proxy;
  std::chrono::seconds timeout{30};
  std::string accept;
  std::string user_agent;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// The whole response, whatever its status. The error is the transfer's.
base::Result<HttpResponse> http_get(const HttpRequest& request);

// Called once per received piece, in order: its length, and the length the
// server announced when it announced one.
using ChunkFn = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

// Streams a successful (2xx) response's body into `dest`. A status outside
// 2xx is an error naming it, and nothing of its body reaches on_chunk.
base::Status http_download(const HttpRequest& request, const std::filesystem::path& dest, const ChunkFn& on_chunk);

}  // namespace core::update
