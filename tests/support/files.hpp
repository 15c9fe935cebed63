#pragma once
// Whole files, read and written by tests.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace kelvaro_test {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the bytes in place of what the file held, making missing folders
// first (a failure there shows as the write's own).
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An executable script (mode 0755).
inline std::filesystem::path write_script(const std::filesystem::path& p, std::string_view text) {
  write_file(p, text);
  ::chmod(p.c_str(), 0755);
  return p;
}

}  // namespace kelvaro_test
