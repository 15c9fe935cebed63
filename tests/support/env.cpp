/*
 * Gives the test process a private directory tree and points its environment there.
 * isolate_environment() must come first, since the other functions work on the root it sets;
 * without it fresh_dir() would build a path relative to the current folder.
 */
#include "support/env.hpp"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace kelvaro_test {

namespace {
std::filesystem::path g_root;
int g_counter = 0;
}  // namespace

void isolate_environment() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvaro-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so tmpl then holds the final path too.
  char* made = mkdtemp(tmpl.data());
  if (!made) std::abort();
  g_root = made;
  auto sub = [](const char* name) {
    auto p = g_root / name;
    std::filesystem::create_directories(p);
    return p.string();
  };
  setenv("HOME", sub("home").c_str(), 1);
  setenv("XDG_DATA_HOME", sub("home/.local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", sub("home/.cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", sub("home/.config").c_str(), 1);
  setenv("TMPDIR", sub("tmp").c_str(), 1);
  unsetenv("LANGUAGE");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", "C", 1);
}

void cleanup_environment() {
  if (std::getenv("KELVARO_KEEP_TEST_DIRS")) return;
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

const std::filesystem::path& test_root() { return g_root; }

std::filesystem::path fresh_dir(const std::string& name) {
  // The counter is shared by all names: "a" then "b" give a-1 and b-2.
  auto p = g_root / "work" / (name + "-" + std::to_string(++g_counter));
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace kelvaro_test
