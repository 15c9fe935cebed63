/*
 * Works out per-user locations and languages from environment variables with fallbacks, and
 * creates folders and files with exact owner-only modes. Variables are read through env, which
 * treats an empty one as unset. The home folder is the fallback base for application data and a
 * precondition for the Downloads lookup. The resource folder override is shared between threads
 * under a mutex. The two creating functions look at the mode after the system call, because an
 * entry that already exists keeps its old one.
 */
#include "platform/paths.hpp"

#include "base/errno_text.hpp"
#include "base/fd.hpp"
#include "base/fd_io.hpp"

#include <mutex>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <cstdlib>
#include <string_view>

namespace platform::paths {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// An XDG base directory variable: used only when set to an absolute path.
std::optional<fs::path> xdg_dir(const char* name) {
  auto value = env(name);
  // env returns no empty string, so the first character can be read without a length check.
  if (!value || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

// The value of one "XDG_DOWNLOAD_DIR=..." line of user-dirs.dirs: a quoted
// "$HOME/..." or absolute path, backslash escapes allowed.
std::optional<fs::path> parse_user_dir_value(std::string_view rest, const fs::path& home) {
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest.remove_prefix(1);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  bool quoted = !rest.empty() && rest.front() == '"';
  if (quoted) rest.remove_prefix(1);
  bool relative_to_home = false;
  if (rest.starts_with("$HOME")) {
    std::string_view after = rest.substr(5);
    // $HOME counts only as a whole word: "$HOME/dl" matches, while "$HOMEX/dl" stays unexpanded
    // and is turned down below because it does not start with a slash.
    if (after.empty() || after.front() == '/' || after.front() == '"') {
      relative_to_home = true;
      rest = after;
    }
  }
  if (!relative_to_home && (rest.empty() || rest.front() != '/')) return std::nullopt;
  std::string value;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (quoted && c == '"') break;
    if (!quoted && (c == ' ' || c == '\t' || c == '#')) break;
    // A backslash takes the next character as it is, so an escaped quote or blank does not end the
    // value; a backslash at the very end is kept.
    if (c == '\\' && i + 1 < rest.size()) c = rest[++i];
    value.push_back(c);
  }
  if (!relative_to_home) return fs::path(value);
  while (!value.empty() && value.front() == '/') value.erase(0, 1);
  while (!value.empty() && value.back() == '/') value.pop_back();
  // The leading slashes had to go first, since joining an absolute path would replace home.
  // "$HOME/" leaves nothing and means home itself.
  return value.empty() ? home : home / value;
}

// "zh_CN.UTF-8@euro" -> "zh_CN"; "C" and "POSIX" stand for no language.
std::optional<std::string> language_tag(std::string_view posix_locale) {
  // Cutting comes before the comparison, so "C.UTF-8" becomes "C" and also counts as no language.
  // With neither mark, cut is npos and the whole text is kept.
  auto cut = posix_locale.find_first_of(".@");
  std::string_view tag = posix_locale.substr(0, cut);
  if (tag.empty() || tag == "C" || tag == "POSIX") return std::nullopt;
  return std::string(tag);
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto home = env("HOME")) return fs::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found still null when the user has no entry, so both are checked.
  // pw_dir points into buffer, and the path copies it before buffer goes away.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

base::Result<fs::path> app_data_dir() {
  // An absolute XDG_DATA_HOME is enough by itself; a home folder is needed only without it.
  if (auto data = xdg_dir("XDG_DATA_HOME")) return *data / kAppIdentifier;
  auto home = home_dir();
  if (!home) return base::err("unknown path: no home directory for the application data directory");
  return *home / ".local" / "share" / kAppIdentifier;
}

std::optional<fs::path> downloads_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  fs::path config = xdg_dir("XDG_CONFIG_HOME").value_or(*home / ".config");
  // A failed read counts as empty text, so the loop finds nothing and the default below applies.
  const std::string text = base::read_file(config / "user-dirs.dirs").value_or(std::string());
  std::optional<fs::path> found;
  for (std::string_view lines = text; !lines.empty();) {
    const auto lf = lines.find('\n');
    std::string_view rest = lines.substr(0, lf);
    lines = lf == std::string_view::npos ? std::string_view{} : lines.substr(lf + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with("XDG_DOWNLOAD_DIR")) continue;
    // The name is 16 characters long, so the value parser starts right after it and turns down a
    // longer name such as XDG_DOWNLOAD_DIRS. A later valid line replaces an earlier one; an
    // invalid line leaves the earlier result in place.
    if (auto dir = parse_user_dir_value(rest.substr(16), *home)) found = dir;
  }
  if (found) return found;
  return *home / "Downloads";
}

std::vector<std::string> preferred_languages() {
  std::optional<std::string> locale = env("LC_ALL");
  if (!locale) locale = env("LC_MESSAGES");
  if (!locale) locale = env("LANG");
  std::optional<std::string> tag;
  if (locale) tag = language_tag(*locale);
  std::vector<std::string> out;
  if (!tag) return out;
  if (auto list = env("LANGUAGE")) {
    std::string_view rest(*list);
    while (!rest.empty()) {
      auto colon = rest.find(':');
      if (auto entry = language_tag(rest.substr(0, colon))) out.push_back(*entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // The locale's own tag comes last: LANGUAGE "de::fr" with the locale "en_US.UTF-8" gives de, fr,
  // en_US. Empty entries drop out, duplicates stay.
  out.push_back(*tag);
  return out;
}

namespace {

std::mutex resource_mu;
std::optional<std::filesystem::path> resource_override;

}  // namespace

std::filesystem::path resource_dir() {
  {
    // The lock covers only the override and is released before the file system is touched.
    std::lock_guard lock(resource_mu);
    if (resource_override) return *resource_override;
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.parent_path().filename() == "bin") {
    // An executable /opt/k/bin/app leads to /opt/k/share/kelvaro.
    auto installed = exe.parent_path().parent_path() / "share" / "kelvaro";
    if (std::filesystem::is_directory(installed, ec)) return installed;
  }
  return std::filesystem::path(KELVARO_BUILD_RESOURCE_DIR);
}

void set_resource_dir(std::filesystem::path dir) {
  std::lock_guard lock(resource_mu);
  resource_override = std::move(dir);
}

base::Status ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  // The root folder is its own parent, hence the comparison with dir.
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) fs::create_directories(parent, ec);
  if (ec) return base::err(ec.message());
  // The last level is made here and not by create_directories, so a new folder is never wider than
  // 0700. EEXIST goes on to the checks below.
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST)
    return base::err(base::errno_text(errno));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::err(base::errno_text(errno));
  // EEXIST also comes back for something that is not a folder, which must not be given a folder's
  // mode.
  if (!S_ISDIR(st.st_mode)) return base::err(base::errno_text(ENOTDIR));
  // mkdir's mode passes the umask; chmod makes it exact.
  if ((st.st_mode & 07777) != kPrivateDirMode && ::chmod(dir.c_str(), kPrivateDirMode) != 0)
    return base::err(base::errno_text(errno));
  return {};
}

// The Fd closes the descriptor on an early return; release at the end hands it to the caller, who
// must close it.
int open_private_file(const fs::path& path, int flags) {
  base::Fd fd(::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, kPrivateFileMode));
  if (!fd) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 07777) != kPrivateFileMode &&
      ::fchmod(fd.get(), kPrivateFileMode) != 0) {
    // Closing the descriptor may change errno, so the fchmod error is kept across it for the
    // caller.
    int e = errno;
    fd.reset();
    errno = e;
    return -1;
  }
  return fd.release();
}

}  // namespace platform::paths
