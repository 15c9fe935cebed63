#pragma once
// Where the music feature's files are: the adapter script among the
// application's resources and the "musicdl-sessions" directory in the
// application data directory.

#include <filesystem>
#include <optional>

#include "core/app.hpp"
#include "core/result.hpp"

namespace features::music::runtime {

inline constexpr const char* kAdapterFileName = "musicdl-adapter.py";
inline constexpr const char* kSessionsDirName = "musicdl-sessions";

// The application's resource directory, when one is known.
std::optional<std::filesystem::path> resource_dir();
// Replaces the resource directory (tests); nothing restores the default.
void set_resource_dir_override(std::optional<std::filesystem::path> dir);

// <resource dir>/musicdl-adapter.py when it is a regular file, else the
// translated backend.music.adapterNotFound.
core::Result<std::filesystem::path> adapter_path(const core::AppHandle& app);
core::Result<std::filesystem::path> adapter_path_in(const std::optional<std::filesystem::path>& resource_dir);

// <app data>/musicdl-sessions, created with its parents and set to 0700 at
// every call; a failure is the system's error text.
core::Result<std::filesystem::path> sessions_dir(const core::AppHandle& app);

}  // namespace features::music::runtime
