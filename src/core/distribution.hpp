#pragma once
// The product's distribution server: one origin (scheme, host and optional
// port) under which the tool mirror and the release manifest live. A library
// setting with the real default; the headless host can point it elsewhere.

#include <string>

#include "base/result.hpp"

namespace core::distribution {

inline constexpr const char* kDefaultOrigin = "https://dl.ostrel.org";

// The origin in use, without a trailing "/".
std::string origin();

// Takes an http or https origin: scheme, host, optional port, nothing else
// (one trailing "/" is ignored). Anything else is refused and changes nothing.
base::Status set_origin(const std::string& value);

}  // namespace core::distribution
