#pragma once
// The command-line options of kelvaro-headless: the servers the product
// talks to and the resource folder, so black-box tests can point them at
// 127.0.0.1. The window host takes none of them.

#include <string>
#include <vector>

#include "base/result.hpp"

namespace app {

// Applies "--name VALUE" and "--name=VALUE" options in order. An unknown
// option, a missing value or a value its setting refuses gives the error
// text; what was applied before it stays applied.
base::Status apply_headless_options(const std::vector<std::string>& args);

// Whether "--help" (or "-h") stands among the options, where an option name
// is expected.
bool headless_help_asked(const std::vector<std::string>& args);
// The usage: one line per option, then "--help".
std::string headless_usage();

}  // namespace app
