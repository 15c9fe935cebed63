#pragma once
// The fixed folders where this platform's package managers put their
// programs, searched for tools before the user's own folders and the
// inherited PATH. Linuxbrew's prefix stands where macOS has /opt/homebrew.

#include <optional>
#include <string>
#include <vector>

namespace platform {

// "/home/linuxbrew/.linuxbrew/bin", "/home/linuxbrew/.linuxbrew/sbin",
// "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin", in this order,
// unless an override is in place.
std::vector<std::string> fixed_search_dirs();

// Replaces the list for this process (nothing restores the built-in list).
// Tests use it so that the machine's own /usr/bin or /usr/local/bin do not
// decide what they find. Thread-safe.
void set_fixed_search_dirs_override(std::optional<std::vector<std::string>> dirs);

}  // namespace platform
