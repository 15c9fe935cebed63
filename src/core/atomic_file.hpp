#pragma once
// Replacing a file whole: the bytes go to a temporary file of a unique name
// in the same folder (created exclusively, never through a symbolic link,
// with exactly the mode asked for), reach the disk, and then take the
// file's place in one rename, after which the folder is synced too. Until
// the rename the old file is untouched, so a crash at any point leaves the
// old file or the new one, never a mix or an empty file. The temporary file
// is removed on every failure.
//
// A file that only has to outlive this process, not the machine, may skip
// both syncs: a kill of the process still leaves the old file or the new
// one whole, while a power cut may leave neither.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace core::atomic_file {

// The steps, in the order they are taken (without the syncs under Sync::no).
enum class Step { Create, Mode, Write, Sync, Rename, SyncFolder };

// Whether the new content and the folder reach the disk before replace()
// returns.
enum class Sync { yes, no };

struct Failure {
  Step step;
  int error;  // errno
  // The system's text for the error.
  std::string text() const;
};

// Writes bytes as the whole new content of path with the given mode
// (umask does not narrow it). Nothing on success, else the step that failed
// (under Sync::no, a failed close counts as the write's).
std::optional<Failure> replace(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                               Sync sync = Sync::yes);

// The same, as a status whose error is the system's text.
base::Status replace_status(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Whether `name` is one of the names replace() gives its temporary file for
// a file called `file_name`: "." + file_name + "." + 16 lower-case
// hexadecimal digits + ".tmp".
bool is_temporary_name(std::string_view name, std::string_view file_name);

// The temporary files that replaces of path cut short (the process killed
// mid-save) left beside it, removed: regular files of exactly that name
// pattern, nothing else. For a start, before anything writes the file.
// Gives how many were removed.
std::size_t remove_left_temporaries(const std::filesystem::path& path);

// Swaps two paths (files or folders) in one step: each then names what the
// other named. The error is errno; EINVAL or ENOSYS where the file system
// or the kernel cannot do it.
int exchange(const std::filesystem::path& a, const std::filesystem::path& b);

// For tests that stop a writer between two steps: called after each step
// has been taken. None by default.
using StepHook = void (*)(Step);
void set_step_hook(StepHook hook);

}  // namespace core::atomic_file
