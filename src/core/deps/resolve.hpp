#pragma once
// Finding the external tools: the application's managed copy under the
// "dependencies" directory of the application data directory, and the copy
// installed on the system, found along the tool search path. Nothing is
// cached: every call reads the settings, the installation records and the
// file system afresh. No operation fails; a failure means "absent".

#include <filesystem>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/deps/installation.hpp"
#include "core/deps/tool_name.hpp"

namespace core::deps {

struct ResolvedTool {
  std::filesystem::path path;  // as found, not canonicalised
  bool managed = false;        // the application's managed copy
};

// Paths compared component by component (doubled or trailing separators and
// inner "." components make no difference).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// <app data>/dependencies/<package directory>, or nothing (no package
// directory for the tool, or no application data directory). Existence is
// not checked.
std::optional<std::filesystem::path> managed_directory(const core::AppHandle& app, ToolName tool);

// The installation record of a package directory, or nothing.
std::optional<ManagedDependency> installed_dependency(const std::filesystem::path& package_dir);

// The tool's executable inside a package directory, as its installation
// record names it, when it is a regular file and its recorded path stays
// inside the package.
std::optional<std::filesystem::path> installed_binary(const std::filesystem::path& package_dir,
                                                      ToolName tool);

// The search path for tools and probes: PIPX_BIN_DIR, the platform's fixed
// folders, ~/.local/bin, ~/.dotnet/tools, then the inherited PATH.
std::string command_path();

// The first regular file called `name` in a command_path directory that is
// not the managed copy (nor a link to it).
std::optional<std::filesystem::path> find_distinct_system_binary(
    const std::string& name, const std::optional<std::filesystem::path>& managed);

// The copy to run, by the dependencyPreference setting, or nothing.
std::optional<ResolvedTool> resolve_tool(const core::AppHandle& app, ToolName tool);

// PATH for child processes: the directories of the resolved tools first,
// then command_path.
std::string execution_path(const core::AppHandle& app);

}  // namespace core::deps
