#include "base/errno_text.hpp"

#include <cstring>

namespace base {

std::string errno_text(int e) {
  char buf[256];
  // GNU strerror_r: gives a pointer to the text, which need not be buf.
  const char* text = ::strerror_r(e, buf, sizeof buf);
  return text ? std::string(text) : "Unknown error " + std::to_string(e);
}

}  // namespace base
