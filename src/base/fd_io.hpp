#pragma once
// Whole reads and writes: a file descriptor written to the last byte, a file
// read to its end.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

// Writes all of bytes, again after EINTR and short writes. Gives 0, or the
// errno of the write that failed; `written` is then how many of the bytes
// went out before it.
int write_all(int fd, std::string_view bytes, std::size_t& written);
int write_all(int fd, std::string_view bytes);

// 16 MiB: the most read_file holds unless its caller says otherwise. The
// files read whole are the application's own records, notes and caches, a
// few KiB each; a larger one is none of them.
inline constexpr std::size_t kReadFileLimit = std::size_t{16} << 20;

// The text of a file read_file refuses for its kind.
inline constexpr std::string_view kNotRegularFileText = "Not a regular file";

// The whole content of a regular file (a symbolic link to one is followed),
// again after EINTR and short reads; or the system's text of what stopped
// it ("No such file or directory", "Permission denied", "Is a directory" for
// a directory in its place). Whatever stands in the file's place, the call
// returns at once and holds no more than `limit` bytes: a FIFO, a device or
// a socket is refused with kNotRegularFileText without a byte read, and a
// file larger than `limit` (also one still growing past it while it is
// read) with "File too large".
base::Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit = kReadFileLimit);

}  // namespace base
