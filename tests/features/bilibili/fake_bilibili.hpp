/*
 * Starts a Python HTTP server as a child process, learns its port from the first line it prints,
 * and stops it when the object is destroyed. The constructor returns only once that line has been
 * read, so `origin()` is usable from then on. A test first posts a scenario that decides the
 * answers, then runs the code under test against `origin()`, and finally reads back the recorded
 * requests. The control calls go through one blocking curl helper that throws when the transfer
 * fails.
 */
#pragma once
// Runs fake_bilibili.py (the stand-in for Bilibili's QR login service and
// account endpoint) on 127.0.0.1 for one test, and talks to its control
// routes.

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "base/json.hpp"
#include "support/source_paths.hpp"

// POSIX leaves this declaration to the program; it hands the test's own environment to the child.
extern char** environ;

namespace bilibili_test {

class FakeBilibili {
 public:
  FakeBilibili() {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in this order in the child: the write end must become standard output before
    // the original descriptors are closed.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, out[1]);
    std::string script = kelvaro_test::source_dir().string() + "/tests/features/bilibili/fake_bilibili.py";
    char python[] = "python3";
    char* argv[] = {python, script.data(), nullptr};
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's copy of the write end closed, a child that exits without printing gives
    // end of file below instead of a read that blocks forever.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[64] = {0};
    if (!f || !fgets(line, sizeof line, f) || std::sscanf(line, "PORT %d", &port_) != 1)
      throw std::runtime_error("fake Bilibili did not start");
    fclose(f);
  }
  ~FakeBilibili() {
    kill(pid_, SIGTERM);
    // Waiting collects the child, so no zombie process is left behind.
    waitpid(pid_, nullptr, 0);
  }
  FakeBilibili(const FakeBilibili&) = delete;
  FakeBilibili& operator=(const FakeBilibili&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set_scenario(const base::Json& scenario) { request("POST", "/_scenario", scenario.dump()); }

  // Requests seen so far, control routes left out.
  base::Json requests() { return base::Json::parse(request("GET", "/_requests", {})); }

  // Requests seen to one path.
  base::Json requests_to(const std::string& path) {
    base::Json out = base::Json::array();
    for (auto& r : requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }

 private:
  static size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    // Returning any other count would make curl abort the transfer.
    return size * count;
  }

  std::string request(const char* method, const std::string& path, const std::string& body) {
    CURL* c = curl_easy_init();
    std::string out;
    std::string url = origin() + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    if (std::string(method) == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    // Keeps proxy settings from the environment away from this loopback call.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    auto rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) throw std::runtime_error("fake Bilibili control request failed");
    return out;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace bilibili_test
