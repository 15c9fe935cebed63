#pragma once
// Where the music feature's files are: the adapter script among the
// application's resources and the "musicdl-sessions" directory in the
// application data directory.

#include <filesystem>
#include <optional>

#include "core/app.hpp"
#include "base/result.hpp"

namespace features::music::runtime {

inline constexpr const char* kAdapterFileName = "musicdl-adapter.py";
inline constexpr const char* kSessionsDirName = "musicdl-sessions";

// <resource dir>/musicdl-adapter.py when it is a regular file, else the
// translated backend.music.adapterNotFound.
base::Result<std::filesystem::path> adapter_path(const core::AppHandle& app);
base::Result<std::filesystem::path> adapter_path_in(const std::optional<std::filesystem::path>& resource_dir);

// <app data>/musicdl-sessions, created with its parents and set to 0700 at
// every call; a failure is the system's error text.
base::Result<std::filesystem::path> sessions_dir(const core::AppHandle& app);

}  // namespace features::music::runtime
