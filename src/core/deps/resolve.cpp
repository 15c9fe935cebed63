/*
 * Locates a tool in two places, the application's package directory and the command search path,
 * and picks one copy by the user's setting. The managed copy is found through the package's
 * installation record; its path then goes into the system search, so that one file is not taken
 * for two copies. execution_path repeats this for several tools and puts their directories ahead
 * of command_path. The functions keep no state between calls.
 */
#include "core/deps/resolve.hpp"
#include "base/fd_io.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/deps/catalogue.hpp"
#include "core/settings.hpp"
#include "platform/search_dirs.hpp"

namespace core::deps {

namespace fs = std::filesystem;

namespace {

// Empty entries are kept, so joining the parts restores the text: "a::b" gives "a", "" and "b",
// and an empty text gives one empty entry.
std::vector<std::string> split_colon(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = text.find(':', start);
    if (pos == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// Joins with ":"; nothing when an entry itself holds a ":".
std::optional<std::string> join_colon(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A search path has no way to escape ":", so such an entry would be read back as two
    // directories.
    if (parts[i].find(':') != std::string::npos) return std::nullopt;
    if (i) out += ':';
    out += parts[i];
  }
  return out;
}

// The components that make a path what it is: empty ones (doubled or
// trailing separators) and "." after the first component do not count.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const auto& s = part.native();
    if (s.empty()) continue;
    // A leading "." stays, so "./x" and "x" differ. ".." is kept as well, since dropping it with
    // its predecessor could change the target when that one is a link.
    if (s == "." && !out.empty()) continue;
    out.push_back(s);
  }
  return out;
}

// The error_code overload doesn't throw on a file system error; a path that can't be examined
// counts as absent. Links are followed, so a link to a regular file passes.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::optional<fs::path> managed_directory(const core::AppHandle& app, ToolName tool) {
  auto dir = package_directory(tool);
  if (!dir) return std::nullopt;
  auto data = core::settings::app_data_dir(app);
  if (!data) return std::nullopt;
  return *data / "dependencies" / std::string(*dir);
}

std::optional<ManagedDependency> installed_dependency(const fs::path& package_dir) {
  auto text = base::read_file(package_dir / "installation.json");
  if (!text) return std::nullopt;
  return parse_managed_dependency(*text);
}

std::optional<fs::path> installed_binary(const fs::path& package_dir, ToolName tool) {
  auto record = installed_dependency(package_dir);
  if (!record) return std::nullopt;
  auto it = record->executables.find(tool);
  if (it == record->executables.end()) return std::nullopt;
  fs::path rel(it->second);
  // Appending an absolute path replaces the left side: package_dir / "/usr/bin/x" is just
  // "/usr/bin/x", outside the package.
  if (rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
  for (const auto& part : rel) {
    // Any ".." is refused, even in "bin/../x", which would stay inside.
    if (part.native() == "..") return std::nullopt;
  }
  fs::path candidate = package_dir / rel;
  if (!is_regular(candidate)) return std::nullopt;
  return candidate;
}

std::string command_path() {
  const char* inherited = std::getenv("PATH");
  std::vector<std::string> dirs;
  // The value is added unsplit as one directory. If it holds a ":", the join below fails.
  if (const char* pipx = std::getenv("PIPX_BIN_DIR")) dirs.emplace_back(pipx);
  for (auto& d : platform::fixed_search_dirs()) dirs.push_back(std::move(d));
  if (const char* home = std::getenv("HOME")) {
    dirs.push_back((fs::path(home) / ".local" / "bin").string());
    dirs.push_back((fs::path(home) / ".dotnet" / "tools").string());
  }
  if (inherited) {
    for (auto& d : split_colon(inherited)) dirs.push_back(std::move(d));
  }
  // The inherited entries were split at ":", so only an added directory can make the join fail.
  // Then all additions are dropped and the inherited PATH is used alone, or an empty text if it is
  // unset.
  if (auto joined = join_colon(dirs)) return *joined;
  return inherited ? std::string(inherited) : std::string();
}

std::optional<fs::path> find_distinct_system_binary(const std::string& name, const std::optional<fs::path>& managed) {
  for (const auto& dir : split_colon(command_path())) {
    fs::path candidate = fs::path(dir) / name;
    if (!is_regular(candidate)) continue;
    if (!managed) return candidate;
    // The textual comparison settles the plain case without touching the disk; the canonical paths
    // below also expose links to the managed copy. Either way the search goes on, as a later
    // directory may hold a separate copy.
    if (same_path(candidate, *managed)) continue;
    std::error_code ec1, ec2;
    auto a = fs::canonical(candidate, ec1);
    auto b = fs::canonical(*managed, ec2);
    // If either path can't be resolved, sameness can't be shown, and the candidate counts as a
    // separate copy.
    if (ec1 || ec2) return candidate;
    if (a == b) continue;
    return candidate;
  }
  return std::nullopt;
}

std::optional<ResolvedTool> resolve_tool(const core::AppHandle& app, ToolName tool) {
  std::optional<fs::path> managed;
  if (auto dir = managed_directory(app, tool)) managed = installed_binary(*dir, tool);
  // Both copies are looked up before the setting is read, because the preference only sets the
  // order: if the preferred copy is absent, the other one is used.
  auto system = find_distinct_system_binary(std::string(executable_name(tool)), managed);
  auto settings = core::settings::load_app_settings(app);
  bool prefer_system = settings.dependency_preference == core::settings::DependencyPreference::System;
  if (prefer_system) {
    if (system) return ResolvedTool{*system, false};
    if (managed) return ResolvedTool{*managed, true};
  } else {
    if (managed) return ResolvedTool{*managed, true};
    if (system) return ResolvedTool{*system, false};
  }
  return std::nullopt;
}

std::string execution_path(const core::AppHandle& app) {
  std::vector<fs::path> tool_dirs;
  for (ToolName tool : kPathTools) {
    auto resolved = resolve_tool(app, tool);
    if (!resolved) continue;
    fs::path parent = resolved->path.parent_path();
    // An empty entry in a search path commonly means the current directory, so a tool found
    // without a directory adds none.
    if (parent.empty()) continue;
    // Tools that share a directory add it once, at the place of the first of them in kPathTools.
    bool known = false;
    for (const auto& d : tool_dirs) {
      if (same_path(d, parent)) known = true;
    }
    if (!known) tool_dirs.push_back(parent);
  }
  std::string commands = command_path();
  std::vector<std::string> parts;
  for (const auto& d : tool_dirs) parts.push_back(d.string());
  for (auto& d : split_colon(commands)) parts.push_back(std::move(d));
  // The parts of command_path are already split, so only a tool directory holding ":" can fail the
  // join; the result is then command_path without any tool directories.
  if (auto joined = join_colon(parts)) return *joined;
  return commands;
}

}  // namespace core::deps
