#pragma once
// Update packages: a gzip tar of the installation tree (bin/, share/, ...).
// Only regular files, directories and symbolic links are taken, under safe
// names: relative, no ".." component, no NUL; a link may not point outside
// the tree, and no entry may lie below a link.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace core::update {

enum class EntryKind { file, directory, link };

struct PackageEntry {
  std::string path;  // normalised relative path ("bin/kelvaro")
  EntryKind kind = EntryKind::file;
};

// The normalised form of an entry name ("./bin//x" -> "bin/x"), or the
// reason it is refused. A name that is only "." pieces gives "" (the root).
base::Result<std::string> safe_entry_name(std::string_view name);

// True when a link at `entry` (normalised) with `target` stays inside the
// tree: relative, and never climbing above the root.
bool link_stays_inside(std::string_view entry, std::string_view target);

// Extracts the archive into the empty directory `into`; gives the entries
// in archive order (the root itself left out). Any refused entry ends it
// with an error naming the entry.
base::Result<std::vector<PackageEntry>> extract_package(const std::filesystem::path& archive,
                                                        const std::filesystem::path& into);

}  // namespace core::update
