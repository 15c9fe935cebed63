#pragma once
// JSON as the core writes it: compact, keys in record order, "/" and text
// outside ASCII unescaped, floats in shortest round-trip form, non-finite
// numbers as null.

#include <nlohmann/json.hpp>
#include <string>

namespace core {

using Json = nlohmann::ordered_json;

// Compact text of a value. Invalid UTF-8 inside strings is replaced, never thrown.
std::string dump_json(const Json& value);

// Parses text; nothing on malformed input.
bool parse_json(std::string_view text, Json& out);

}  // namespace core
