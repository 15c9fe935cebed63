#pragma once
// Checking and unpacking a tool package (a ZIP archive) into a staging
// directory that nothing outside of it can be reached from: names that
// climb out, links whose targets climb out or pass through other links,
// entries below a link, repeated names and oversized archives are refused
// before anything is written; directories and files are created without
// following links, links are made last.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace core::deps {

enum class EntryKind { Directory, File, Link };

// One archive entry as the checks see it.
struct ArchiveEntry {
  std::string name;                   // as stored, NUL bytes included
  EntryKind kind = EntryKind::File;
  std::optional<std::uint32_t> mode;  // Unix mode, when the archive records one
  std::uint64_t size = 0;             // declared unpacked size
  std::string link_target;            // links only
};

// An entry that passed the checks: its place below the staging directory.
struct PlannedEntry {
  std::size_t index = 0;
  EntryKind kind = EntryKind::File;
  std::vector<std::string> parts;  // plain names, never empty for files and links
  std::optional<std::uint32_t> mode;
  std::uint64_t size = 0;
  std::string link_target;
};

struct PackageLimits {
  std::uint64_t max_entries = 50'000;
  std::uint64_t max_bytes = std::uint64_t{4} << 30;
};

// The components of a relative name after "." and ".." are applied, or
// nothing when it has a NUL, begins at a root or climbs above its top.
std::optional<std::vector<std::string>> walk_relative(std::string_view name,
                                                      const std::vector<std::string>& base = {});

// The checks, in archive order; the refusals are the translated
// unsafePackagePath and packageTooLarge messages. Top-level directory
// entries ("./") are left out of the plan.
base::Result<std::vector<PlannedEntry>> plan_extraction(const std::vector<ArchiveEntry>& entries,
                                                        const PackageLimits& limits = {});

// Opens the archive, checks it and writes it below `staging` (created with
// its ancestors). Unix modes are applied, as mode & 0777, to regular files
// only. Stops with packageTooLarge when an entry unpacks to more than it
// declares. Error texts: the checks', the ZIP reader's or the file system's.
base::Status extract_package(const std::filesystem::path& archive, const std::filesystem::path& staging,
                             const PackageLimits& limits = {});

}  // namespace core::deps
