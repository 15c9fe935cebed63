#pragma once
// Where this system keeps things for the user: the application data
// directory, the Downloads folder and the user's preferred languages; and
// the owner-only folders and files in which the core keeps private data.
// Apart from ensure_private_dir nothing here creates a directory.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace platform::paths {

// The application identifier, also the data directory's folder name.
inline constexpr const char* kAppIdentifier = "org.ostrel.kelvaro";

// The user's home folder: $HOME, else the password database's entry.
std::optional<std::filesystem::path> home_dir();

// $XDG_DATA_HOME/org.ostrel.kelvaro, else ~/.local/share/org.ostrel.kelvaro
// (a relative XDG_DATA_HOME is ignored, as the XDG rules say). An error
// when no home folder is known.
base::Result<std::filesystem::path> app_data_dir();

// The user's Downloads folder: XDG_DOWNLOAD_DIR of
// $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config/user-dirs.dirs), else
// ~/Downloads; nothing when no home folder is known.
std::optional<std::filesystem::path> downloads_dir();

// The system's preferred languages, most preferred first, as language tags
// such as "zh_CN" or "en" (codeset and modifier removed). Follows gettext:
// the message locale is the first of LC_ALL, LC_MESSAGES and LANG that is
// set and not empty; LANGUAGE (a colon-separated list) comes before it
// unless that locale is "C" or "POSIX", which stand for no language.
std::vector<std::string> preferred_languages();

// The application's resource folder: P/share/kelvaro when the running
// executable is P/bin/<name> and that folder exists, else the resource
// folder of the source tree the program was built from. A folder set with
// set_resource_dir (the headless host's --resource-dir) comes first.
std::filesystem::path resource_dir();
void set_resource_dir(std::filesystem::path dir);

// Private data (the data folder, the task database, logs, sessions, caches,
// diagnostics) is owner-only by explicit modes, never by the process umask,
// which stays as the user set it for output folders and media files.
inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Creates dir (its missing parents with the default mode) as 0700, or
// narrows an existing one to 0700. The system's error text on failure.
base::Status ensure_private_dir(const std::filesystem::path& dir);

// open(2) of path with O_CREAT added and mode 0600; an existing file is
// narrowed to 0600 as well. A descriptor, or -1 with errno set.
int open_private_file(const std::filesystem::path& path, int flags);

}  // namespace platform::paths
