#include "core/scratch.hpp"
#include "base/errno_text.hpp"
#include "base/fd_io.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/settings.hpp"

namespace core::scratch {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotesDir = "scratch";

std::optional<fs::path> notes_dir(const core::AppHandle& app) {
  auto data = core::settings::app_data_dir(app);
  if (!data) return std::nullopt;
  return *data / kNotesDir;
}

}  // namespace

base::Result<fs::path> make_dir(const core::AppHandle& app, std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return base::err(ec.message());
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return base::err(base::errno_text(errno));
  fs::path made(tmpl);
  // Without its note the folder is only not removed after a crash.
  if (auto notes = notes_dir(app)) {
    fs::create_directories(*notes, ec);
    ::chmod(notes->c_str(), 0700);
    (void)core::atomic_file::replace(*notes / made.filename(), made.string(), 0600);
  }
  return made;
}

void remove_left_dirs(const core::AppHandle& app) {
  auto notes = notes_dir(app);
  if (!notes) return;
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(*notes, ec), end; !ec && it != end; it.increment(ec)) found.push_back(it->path());
  for (const auto& note : found) {
    fs::path dir(base::read_file(note).value_or(std::string()));
    // Only the folder the note was made for: an absolute path whose last
    // name is the note's own, and a real folder (a link is left alone).
    struct stat st {};
    if (dir.is_absolute() && dir.filename() == note.filename() && ::lstat(dir.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
      fs::remove_all(dir, ec);
    fs::remove(note, ec);
  }
}

}  // namespace core::scratch
