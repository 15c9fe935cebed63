#pragma once
// The system's text of an error number.

#include <string>

namespace base {

// "No such file or directory", "Permission denied", ...: the text the C
// library gives for e ("Unknown error <e>" for a number it does not know).
// Safe to call from any thread.
std::string errno_text(int e);

}  // namespace base
