#pragma once
// Strict readers of JSON values (command arguments, stored records): each
// takes a value and gives the typed value or a reason in the usual reader
// form ("invalid type: integer `1`, expected a string").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

namespace base {

// "invalid type: <describe_json(value)>, expected <expected>".
base::Error invalid_type(const base::Json& value, std::string_view expected);

base::Result<std::string> read_text(const base::Json& value);
base::Result<bool> read_bool(const base::Json& value);
base::Result<std::uint64_t> read_unsigned(const base::Json& value);
base::Result<std::vector<std::string>> read_text_list(const base::Json& value);
base::Result<std::vector<std::uint64_t>> read_unsigned_list(const base::Json& value);


// An enumeration given by its name: the text "name", or a one-key object
// {"name": null}. `what` names the type in errors ("enum ToolName"); names
// lists every value's text in order, and the value's index is returned.
base::Result<std::size_t> read_enum(const base::Json& value, std::string_view what,
                                    std::span<const std::string_view> names);
inline base::Result<std::size_t> read_enum(const base::Json& value, std::string_view what,
                                           std::initializer_list<std::string_view> names) {
  return read_enum(value, what, std::span<const std::string_view>(names.begin(), names.size()));
}

// "unknown variant `x`, expected one of `a`, `b`" (or "expected `a` or `b"
// for two names, "expected `a`" for one).
std::string unknown_variant(std::string_view found, std::span<const std::string_view> names);
inline std::string unknown_variant(std::string_view found, std::initializer_list<std::string_view> names) {
  return unknown_variant(found, std::span<const std::string_view>(names.begin(), names.size()));
}

}  // namespace base
