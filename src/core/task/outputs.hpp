#pragma once
// The files a task's tool writes under the names it was given: what such a
// name stands for (seen through its folder, no link followed), which files
// the tool's process group holds open, and the removal of a name that still
// stands for the very file the tool wrote.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/process/groups.hpp"
#include "core/task/types.hpp"

namespace core::task {

// The regular file the name stands for in its folder, the folder opened
// without following a link and the name not followed either; none when
// nothing, something else (a folder, a link) or nothing that can be told is
// there.
std::optional<OutputFile> regular_file_at(const std::filesystem::path& path);

// Removes the name when, seen the same way, it still stands for that very
// file; true when it was removed.
bool remove_if_same(const std::filesystem::path& path, const FileIdentity& identity);

// The regular files that the live processes of the group hold open for
// writing; none when no process of it is alive.
std::optional<std::vector<FileIdentity>> held_files(std::int64_t pgid);
// The same for a recorded group while it is still that group
// (core::process::is_same_group); none otherwise.
std::optional<std::vector<FileIdentity>> held_files(const core::process::GroupIdentity& group);

}  // namespace core::task
