#pragma once
// Whole writes to a file descriptor.

#include <string_view>

namespace base {

// Writes all of bytes, again after EINTR and short writes. Gives 0, or the
// errno of the write that failed.
int write_all(int fd, std::string_view bytes);

}  // namespace base
