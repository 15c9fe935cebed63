#pragma once
// Starting this program again in place of the running one, after an
// update: the same executable path (now the new file) and the same
// arguments, by execv. Tool processes the old image started in their own
// process groups are ended once the old image is gone, so none is left
// behind and nothing of the old image records their end.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace platform::relaunch {

// Keeps argv for exec_again and reads the executable's path. Called first
// thing in main().
void remember_arguments(int argc, char** argv);

// The absolute path of the running executable, read once from
// /proc/self/exe (a file renamed over it later does not change it).
std::filesystem::path executable();

// Process ids of this process's children that lead their own process
// group (every tool started in a new group), read from /proc.
std::vector<pid_t> child_group_leaders();

// Ends the groups of child_group_leaders() as soon as this image is
// replaced, then execv(executable(), remembered arguments). Returns only
// when that fails, with the system's text.
std::string exec_again();

}  // namespace platform::relaunch
