#pragma once
// JSON as the core writes it: compact, keys in record order, "/" and text
// outside ASCII unescaped, floats in shortest round-trip form, non-finite
// numbers as null.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace base {

using Json = nlohmann::ordered_json;

// Compact text of a value. Invalid UTF-8 inside strings is replaced, never thrown.
std::string dump_json(const Json& value);

// The one nesting limit of every JSON text the system reads: requests of
// both hosts, the settings file, stored intents and manifests. A deeper text
// is refused before any parser or reader walks it.
inline constexpr std::size_t kJsonDepthLimit = 512;

// "JSON nested deeper than 512 levels".
std::string json_depth_error();

// Whether the text opens more than `limit` arrays and objects inside one
// another (brackets inside strings do not count). One linear pass without
// recursion, whatever the text holds.
bool json_too_deep(std::string_view text, std::size_t limit = kJsonDepthLimit);

// Parses text; nothing on malformed input or on a text nested deeper than
// kJsonDepthLimit.
bool parse_json(std::string_view text, Json& out);

// A key that one object of a parsed text names more than once (the parsed
// value keeps only its last value, in the place of the first): the object's
// place as the members and positions ("0", "1", ...) that lead to it from
// the outermost value, and the key.
struct RepeatedKey {
  std::vector<std::string> path;
  std::string key;
};

// A parsed text together with every key it repeats, in the order met.
struct StrictJson {
  Json value;
  std::vector<RepeatedKey> repeated;

  // Whether the object at path names key more than once.
  bool repeats(const std::vector<std::string>& path, std::string_view key) const;
};

// Parses text as parse_json does and notes each repeated key. The error is
// the parser's own text, or json_depth_error() for a text nested too deep.
base::Result<StrictJson> parse_json_strict(std::string_view text);

// The kind of a value as readers name it in their error texts: "null",
// "boolean", "integer", "floating point", "string", "sequence", "map".
std::string json_kind(const Json& value);

// The kind together with the value, e.g. "integer `3`", "string \"x\"";
// arrays and objects by their kind alone.
std::string describe_json(const Json& value);

}  // namespace base
