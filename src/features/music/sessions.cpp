/*
 * Keeps the running searches in a locked map and turns session ids into directories that are
 * owned, handed out or removed. An id goes through parse_uuid first, so the accepted spellings of
 * one UUID lead to one directory name. A search is registered, perhaps canceled, then finished.
 * Its directory belongs to a PreparedSessionDir until into_path gives it up; after that,
 * release_search_session or the startup cleanup removes it.
 */
#include "features/music/sessions.hpp"
#include "base/errno_text.hpp"
#include "base/text.hpp"

#include <sys/stat.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <system_error>

#include "core/language.hpp"
#include "core/process/decode.hpp"
#include "core/process/spawn.hpp"
#include "features/music/runtime.hpp"

namespace features::music {

// The map entry and the caller share the flag, so a waiter can still read it after finish() has
// erased the entry or a new registration has replaced it.
MusicSearchRegistry::Flag MusicSearchRegistry::register_search(const std::string& id,
                                                               std::optional<pid_t> pid) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  searches_[id] = SearchProcess{pid, flag};
  return flag;
}

bool MusicSearchRegistry::cancel(const std::string& id) {
  std::optional<pid_t> pid;
  {
    std::lock_guard lock(mu_);
    auto it = searches_.find(id);
    if (it == searches_.end()) return false;
    // Set before the kill, so a waiter that wakes because the adapter died finds the flag and
    // reports a canceled search, not a failed one.
    it->second.canceled->store(true, std::memory_order_release);
    pid = it->second.pid;
  }
  // The waiter reaps the adapter only after finish(), so while the entry
  // exists this group id cannot belong to anyone else.
  if (pid) core::process::kill_process_group(*pid);
  return true;
}

// Reads the flag and erases the entry under one lock: a cancel either comes first and is reported
// here, or finds no entry and returns false. A second finish() of the same id gives false.
bool MusicSearchRegistry::finish(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = searches_.find(id);
  if (it == searches_.end()) return false;
  bool canceled = it->second.canceled->load(std::memory_order_acquire);
  searches_.erase(it);
  return canceled;
}

bool MusicSearchRegistry::is_active(const std::string& id) const {
  std::lock_guard lock(mu_);
  return searches_.count(id) != 0;
}

}  // namespace features::music

namespace features::music::sessions {

namespace fs = std::filesystem;

namespace {

// The value of a hex digit in either case, as 'b' - 'a' + 10 = 11, or -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 32 digits of a hyphenated (8-4-4-4-12) or plain UUID, lower-cased.
std::optional<std::string> uuid_digits(std::string_view s) {
  std::string digits;
  if (s.size() == 32) {
    for (char c : s) {
      if (hex_value(c) < 0) return std::nullopt;
      digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return digits;
  }
  if (s.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // 32 digits and 4 hyphens make 36 characters, with the hyphens after 8, 12, 16 and 20 digits,
    // which are indexes 8, 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
    } else {
      if (hex_value(c) < 0) return std::nullopt;
      digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return digits;
}

// Braces and the URN prefix are accepted only around the 36-character form; 32 plain digits in
// braces are refused. Version and variant digits are not checked.
std::optional<std::string> parse_uuid(std::string_view id) {
  std::string_view body = id;
  if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
    if (body.size() != 36) return std::nullopt;
  } else if (body.rfind("urn:uuid:", 0) == 0) {
    body.remove_prefix(9);
    if (body.size() != 36) return std::nullopt;
  }
  auto digits = uuid_digits(body);
  if (!digits) return std::nullopt;
  const std::string& d = *digits;
  // Cuts the 32 digits at 8, 12, 16 and 20, whichever form came in; the last piece is the
  // remaining 12.
  return d.substr(0, 8) + "-" + d.substr(8, 4) + "-" + d.substr(12, 4) + "-" + d.substr(16, 4) + "-" + d.substr(20);
}

}  // namespace

// The result holds only hex digits and hyphens, so it stays a single path component when joined to
// the sessions directory.
base::Result<std::string> canonical_session_id(std::string_view id) {
  if (auto c = parse_uuid(id)) return *c;
  return base::err(core::translate_message("backend.music.invalidSession"));
}

std::string new_session_id() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

base::Status remove_owned_path(const fs::path& path) {
  struct stat st {};
  // lstat describes the link itself, so a link to a directory is not S_ISDIR and goes to the
  // single-entry removal, leaving its target alone.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::err(base::errno_text(errno));
  }
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  // An entry that vanished since the lstat counts as removed, like ENOENT above.
  if (ec && ec != std::errc::no_such_file_or_directory) return base::err(ec.message());
  return {};
}

PreparedSessionDir& PreparedSessionDir::operator=(PreparedSessionDir&& other) noexcept {
  if (this != &other) {
    // Takes over the directory held so far and removes it at the end of this block; plain
    // assignment to path_ would leave it on disk with no owner.
    PreparedSessionDir old(std::move(*this));
    path_ = std::exchange(other.path_, std::nullopt);
  }
  return *this;
}

PreparedSessionDir::~PreparedSessionDir() {
  if (path_) (void)remove_owned_path(*path_);
}

// A directory that already exists is adopted too, and is then removed with its contents if the
// owner is dropped.
base::Result<PreparedSessionDir> PreparedSessionDir::create(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return base::err(ec.message());
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return base::err(ec.message());
  PreparedSessionDir out;
  out.path_ = path;
  return out;
}

// The id is checked before sessions_dir, so a malformed one creates nothing on disk.
base::Result<PreparedSessionDir> PreparedSessionDir::search(const core::AppHandle& app, std::string_view id) {
  auto canonical = canonical_session_id(id);
  if (!canonical) return base::err(canonical.error());
  auto dir = runtime::sessions_dir(app);
  if (!dir) return base::err(dir.error());
  return create(*dir / *canonical);
}

base::Result<PreparedSessionDir> PreparedSessionDir::task(const core::AppHandle& app) {
  auto dir = runtime::sessions_dir(app);
  if (!dir) return base::err(dir.error());
  return create(*dir / ("task-" + new_session_id()));
}

// Requires a held path: a default-constructed, moved-from or already emptied object has none.
// Afterwards the destructor leaves the directory in place.
fs::path PreparedSessionDir::into_path() { return *std::exchange(path_, std::nullopt); }

base::Result<fs::path> search_session_path(const core::AppHandle& app, std::string_view id) {
  auto dir = runtime::sessions_dir(app);
  if (!dir) return base::err(dir.error());
  auto canonical = canonical_session_id(id);
  if (!canonical) return base::err(canonical.error());
  return *dir / *canonical;
}

// Does not ask MusicSearchRegistry whether the search still runs; the directory goes either way.
base::Status release_search_session(const core::AppHandle& app, std::string_view id) {
  auto path = search_session_path(app, id);
  if (!path) return base::err(path.error());
  return remove_owned_path(*path);
}

// Goes by names alone and would also delete sessions in use, so it belongs before the first search
// or task of a run.
base::Status cleanup_orphaned_sessions_in(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return base::err(ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return base::err(ec.message());
    std::string name = base::utf8_lossy(it->path().filename().native());
    bool orphan = parse_uuid(name).has_value() ||
                  (name.size() >= 5 && name.rfind("task-", 0) == 0 && parse_uuid(name.substr(5)).has_value());
    if (!orphan) continue;
    if (auto st = remove_owned_path(it->path()); !st) return st;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is reported here.
  if (ec) return base::err(ec.message());
  return {};
}

base::Status cleanup_orphaned_sessions(const core::AppHandle& app) {
  auto dir = runtime::sessions_dir(app);
  if (!dir) return base::err(dir.error());
  return cleanup_orphaned_sessions_in(*dir);
}

}  // namespace features::music::sessions
