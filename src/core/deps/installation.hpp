#pragma once
// The installation record of a managed package ("installation.json") and the
// mirror manifest that lists the packages on offer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/deps/tool_name.hpp"
#include "base/result.hpp"

namespace core::deps {

// Tool to the executable's path relative to the package directory, kept and
// written in tool order.
using ExecutableMap = std::map<ToolName, std::string>;

struct ManagedDependency {
  std::string version;
  std::string file_name;
  std::string sha256;
  ExecutableMap executables;
};

struct MirrorPackage {
  ManagedDependency dependency;
  std::uint64_t size = 0;
};

using MirrorPackages = std::map<ToolName, MirrorPackage>;

// Reads an installation record; nothing when the text is not a valid one.
std::optional<ManagedDependency> parse_managed_dependency(std::string_view text);

// The record as "installation.json" holds it: pretty JSON, two-space indent,
// keys in record order, no line break at the end.
std::string write_managed_dependency(const ManagedDependency& record);

// The validated packages of one platform of the mirror manifest, or a
// translated error text.
base::Result<MirrorPackages> parse_mirror_manifest(std::string_view bytes, std::string_view platform);

// The package file-name rule: one plain path component without "/", ":" or
// "\" that ends with ".zip" in any letter case.
bool valid_package_file_name(std::string_view name);

}  // namespace core::deps
