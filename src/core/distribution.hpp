#pragma once
// The distribution server: one origin (scheme, host, optional port) that
// serves the dependency mirror and the update manifest. A library setting
// with a real default; kelvaro-headless may point it elsewhere.

#include <string>

namespace core::distribution {

// The origin without a trailing "/", e.g. "https://dl.ostrel.org".
std::string origin();

// Replaces the origin (taken as given; callers validate it).
void set_origin(std::string origin);

}  // namespace core::distribution
