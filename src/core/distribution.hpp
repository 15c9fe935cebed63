#pragma once
// The distribution server: the origin that serves the tool mirror and the
// application's own releases. A library setting with its real default;
// kelvaro-headless may point it elsewhere for tests.

#include <string>

namespace core::distribution {

inline constexpr const char* kDefaultOrigin = "https://dl.ostrel.org";

// Scheme, host and optional port, without a trailing "/".
std::string origin();
void set_origin(std::string origin);

}  // namespace core::distribution
