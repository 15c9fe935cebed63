#pragma once
// Readers of command arguments: each takes a JSON value and gives the typed
// value or a reason in the usual reader form ("invalid type: integer `1`,
// expected a string").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace app::args {

// How a JSON value is named in a reason: null, boolean `true`, integer `1`,
// floating point `1.5`, string "x", sequence, map.
std::string unexpected(const core::Json& value);
std::string invalid_type(const core::Json& value, const std::string& expected);

core::Result<std::string> read_text(const core::Json& value);
core::Result<bool> read_bool(const core::Json& value);
core::Result<std::uint64_t> read_unsigned(const core::Json& value);
core::Result<std::vector<std::string>> read_text_list(const core::Json& value);
core::Result<std::vector<std::uint64_t>> read_unsigned_list(const core::Json& value);

}  // namespace app::args
