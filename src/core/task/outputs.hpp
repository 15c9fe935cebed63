#pragma once
// The files a task's tool writes under the names it was given: the folder
// such a name stands in (resolved once, when the task starts), what the name
// stands for in that very folder (no link followed), which files the tool's
// process group holds open, and the removal of a name that still stands for
// the very file the tool wrote.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/process/groups.hpp"
#include "core/task/types.hpp"

namespace core::task {

// The folder the output's name stands in, as it is now. With `follow`, the
// folder named is reached with every link followed (what a task's start
// resolves); without, only a folder that is no link itself is taken (for a
// record that kept no folder). None when there is no folder there.
std::optional<OutputFolder> resolve_folder(const std::filesystem::path& output, bool follow = true);

// In the functions below, the output's name is the last part of `output`,
// looked at in `folder`: the folder is opened by its path without following
// a link and must still be that very folder (its device and inode), and the
// name is not followed either.

// Whether anything (a file, a folder, a link, even a dangling one) is at
// the name; true as well when that cannot be told.
bool name_taken(const OutputFolder& folder, const std::filesystem::path& output);

// The regular file the name stands for; none when nothing, something else
// (a folder, a link) or nothing that can be told is there.
std::optional<OutputFile> regular_file_at(const OutputFolder& folder, const std::filesystem::path& output);

// Removes the name when it still stands for that very file (with
// `same_state`, of that size and change time as well); true when it was
// removed.
bool remove_if_same(const OutputFolder& folder, const std::filesystem::path& output, const OutputFile& file,
                    bool same_state);

// The regular files that the live processes of the group hold open for
// writing; none when no process of it is alive.
std::optional<std::vector<FileIdentity>> held_files(pid_t pgid);
// The same for a recorded group while it is still that group
// (core::process::is_same_group); none otherwise.
std::optional<std::vector<FileIdentity>> held_files(const core::process::GroupIdentity& group);

}  // namespace core::task
