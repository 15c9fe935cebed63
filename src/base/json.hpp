#pragma once
// JSON as the core writes it: compact, keys in record order, "/" and text
// outside ASCII unescaped, floats in shortest round-trip form, non-finite
// numbers as null.

#include <nlohmann/json.hpp>
#include <string>

namespace base {

using Json = nlohmann::ordered_json;

// Compact text of a value. Invalid UTF-8 inside strings is replaced, never thrown.
std::string dump_json(const Json& value);

// Parses text; nothing on malformed input.
bool parse_json(std::string_view text, Json& out);

// The kind of a value as readers name it in their error texts: "null",
// "boolean", "integer", "floating point", "string", "sequence", "map".
std::string json_kind(const Json& value);

// The kind together with the value, e.g. "integer `3`", "string \"x\"";
// arrays and objects by their kind alone.
std::string describe_json(const Json& value);

}  // namespace base
