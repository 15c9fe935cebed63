#pragma once
// Whole files, read and written by tests.

#include <sys/stat.h>

#include <cstddef>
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

// What may stand in the place of a file the application reads whole: a
// FIFO that no one writes to, links to the endless devices, a folder.
enum class StandIn { Fifo, ZeroDevice, RandomDevice, Folder };

struct StandInCase {
  const char* what;
  StandIn kind;
};
inline constexpr StandInCase kStandIns[] = {
    {"a FIFO without a writer", StandIn::Fifo},
    {"a link to /dev/zero", StandIn::ZeroDevice},
    {"a link to /dev/urandom", StandIn::RandomDevice},
    {"a folder", StandIn::Folder},
};

// Puts the stand-in at `p` in place of whatever was there (missing folders
// made first); false when it could not be made.
inline bool place_stand_in(const std::filesystem::path& p, StandIn kind) {
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::filesystem::remove_all(p, ec);
  switch (kind) {
    case StandIn::Fifo: return ::mkfifo(p.c_str(), 0600) == 0;
    case StandIn::ZeroDevice: std::filesystem::create_symlink("/dev/zero", p, ec); return !ec;
    case StandIn::RandomDevice: std::filesystem::create_symlink("/dev/urandom", p, ec); return !ec;
    case StandIn::Folder: return std::filesystem::create_directory(p, ec);
  }
  return false;
}

// A JSON object's text grown to `size` bytes or more by a key no reader
// knows, so that nothing but its size can make a reader refuse it.
inline std::string padded_json(std::string_view object, std::size_t size) {
  std::string out = "{\"padding\":\"";
  out.append(size > object.size() ? size - object.size() : 0, ' ');
  out += "\"";
  std::string_view rest = object.substr(object.find('{') + 1);
  if (rest.find_first_not_of(" \t\r\n") != rest.find('}')) out += ',';
  out += rest;
  return out;
}

}  // namespace kelvaro_test
