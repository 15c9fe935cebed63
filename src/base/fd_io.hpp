#pragma once
// Whole reads and writes: a file descriptor written to the last byte, a file
// read to its end.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

// Writes all of bytes, again after EINTR and short writes. Gives 0, or the
// errno of the write that failed.
int write_all(int fd, std::string_view bytes);

// The whole content of a file, again after EINTR and short reads; or the
// system's text of the errno that stopped it ("No such file or directory",
// "Permission denied", "Is a directory" for a directory in its place).
base::Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace base
