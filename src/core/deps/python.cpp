/*
 * Finds Python interpreters for musicdl, either by reading the launcher script's text or by
 * probing candidates along the search path. The text parser yields a name as written; from it,
 * musicdl_python works out an existing file, while musicdl_pipx_environment climbs to the
 * environment directory and confirms it with the pipx metadata. Neither of these starts a process.
 * compatible_python does: it gathers its candidates first, then probes them one by one until one
 * reports a usable base executable. Nothing is kept between calls.
 */
#include "core/deps/python.hpp"

#include "base/fd_io.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "core/deps/resolve.hpp"
#include "base/json.hpp"
#include "core/language.hpp"
#include "core/process/decode.hpp"
#include "core/process/lines.hpp"
#include "core/process/probe.hpp"

namespace core::deps {

namespace fs = std::filesystem;

namespace {

// A failed import of venv or a failed assert ends the script with a non-zero exit status, which
// the probe takes as unfit. Inside a virtual environment sys.executable lies in that environment,
// so the base executable is printed where Python knows it. JSON keeps unusual characters in the
// path intact.
constexpr std::string_view kProbeScript =
    "import sys, json, venv; assert sys.version_info >= (3, 10); "
    "print(json.dumps(getattr(sys, '_base_executable', sys.executable)))";

// The order is the preference within one directory only; an earlier directory on the search path
// beats a better name in a later one.
constexpr std::string_view kCandidateNames[] = {"python",     "python3",    "python3.13",
                                                "python3.12", "python3.11", "python3.10"};

base::Result<std::string> read_utf8(const fs::path& file) {
  auto data = base::read_file(file);
  if (!data) return data;
  if (!base::is_valid_utf8(*data)) return base::err("stream did not contain valid UTF-8");
  return data;
}

// The last component of a path written as text, ignoring trailing
// separators; nothing for a root, "." or "..".
std::optional<std::string> last_component(std::string_view text) {
  std::string s(text);
  while (!s.empty() && s.back() == '/') s.pop_back();
  // Removing one "/." can expose another, so "bin/python/././" shrinks step by step to
  // "bin/python".
  while (s.size() >= 2 && s.compare(s.size() - 2, 2, "/.") == 0) {
    s.resize(s.size() - 2);
    while (!s.empty() && s.back() == '/') s.pop_back();
  }
  if (s.empty()) return std::nullopt;
  auto slash = s.rfind('/');
  std::string last = slash == std::string::npos ? s : s.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

// Only the start of the last component counts: "/usr/bin/python3.11" passes,
// "/opt/python3/bin/ruby" does not.
bool names_python(std::string_view text) {
  auto last = last_component(text);
  return last && last->rfind("python", 0) == 0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The words are views into `text`, which must outlive them.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// The probe of one candidate: its base executable, or nothing.
boost::asio::awaitable<std::optional<fs::path>> probe_candidate(const fs::path& candidate) {
  core::process::ProbeOptions options;
  options.args = {"-c", std::string(kProbeScript)};
  options.env = {{"PYTHONIOENCODING", "utf-8"}};
  options.time_limit = std::chrono::seconds(3);
  auto run = co_await core::process::run_probe(candidate, std::move(options));
  if (!run || !run->success()) co_return std::nullopt;
  base::Json value;
  // A Python that doesn't know its own executable can print null, which is valid JSON but no
  // string.
  if (!base::parse_json(run->out, value) || !value.is_string()) co_return std::nullopt;
  fs::path reported(value.get<std::string>());
  std::error_code ec;
  // The reported path may differ from the candidate that was run, so it needs its own check; it is
  // also the one returned.
  if (!fs::is_regular_file(reported, ec)) co_return std::nullopt;
  co_return reported;
}

}  // namespace

// Quoted strings in the first 12 lines are tried before the "#!" line, because a launcher may
// start as a shell script and name its Python in a quoted exec command. There the "#!" line would
// only lead to the shell.
std::optional<fs::path> musicdl_launcher_python(std::string_view text) {
  auto lines = base::text_lines(text);
  for (std::size_t i = 0; i < lines.size() && i < 12; ++i) {
    std::vector<std::string_view> pieces;
    std::string_view line = lines[i];
    std::size_t start = 0;
    for (;;) {
      auto q = line.find('"', start);
      if (q == std::string_view::npos) {
        pieces.push_back(line.substr(start));
        break;
      }
      pieces.push_back(line.substr(start, q - start));
      start = q + 1;
    }
    // Splitting at quotes puts quoted text at the odd indexes: `"exec" "/x/bin/python" "$0"` gives
    // an empty piece, exec, a space, /x/bin/python and so on, so k = 3 matches. Text after an
    // unclosed quote counts as quoted too.
    for (std::size_t k = 1; k < pieces.size(); k += 2) {
      if (names_python(pieces[k])) return fs::path(std::string(pieces[k]));
    }
  }

  if (lines.empty()) return std::nullopt;
  std::string_view first = lines.front();
  if (first.size() < 2 || first.substr(0, 2) != "#!") return std::nullopt;
  auto words = words_of(first.substr(2));
  if (words.empty()) return std::nullopt;
  // With env the interpreter is the second word, usually a bare name such as python3 that
  // musicdl_python must still look up. An option in that place, as in "env -S python3", yields
  // nothing.
  if (words[0] == "/usr/bin/env") {
    if (words.size() >= 2 && words[1].rfind("python", 0) == 0) return fs::path(std::string(words[1]));
    return std::nullopt;
  }
  if (names_python(words[0])) return fs::path(std::string(words[0]));
  return std::nullopt;
}

base::Result<fs::path> musicdl_python(const fs::path& launcher) {
  auto text = read_utf8(launcher);
  if (!text) {
    return base::err(core::translate_message("backend.deps.musicdlScriptReadFailed", {{"error", text.error()}}));
  }
  auto named = musicdl_launcher_python(*text);
  if (!named) return base::err(core::translate_message("backend.deps.musicdlPythonUnrecognized"));
  fs::path candidate;
  if (named->is_absolute()) {
    candidate = *named;
  } else {
    // No managed copy is passed, so nothing is excluded and the first match on the search path
    // wins. A relative name with directories is appended to each search directory, not resolved
    // against the launcher's own.
    auto found = find_distinct_system_binary(named->string(), std::nullopt);
    if (!found) return base::err(core::translate_message("backend.deps.musicdlInterpreterNotFound"));
    candidate = *found;
  }
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) {
    return base::err(core::translate_message("backend.deps.musicdlInterpreterMissing"));
  }
  return candidate;
}

// For an interpreter /p/venvs/musicdl/bin/python, bin is /p/venvs/musicdl/bin, env is
// /p/venvs/musicdl and venvs is /p/venvs. The steps work on the path as written: a Python in a
// virtual environment is often a link, and following it would lead out of the environment.
std::optional<fs::path> musicdl_pipx_environment(const fs::path& launcher) {
  auto text = read_utf8(launcher);
  if (!text) return std::nullopt;
  auto interpreter = musicdl_launcher_python(*text);
  if (!interpreter) return std::nullopt;
  fs::path bin = interpreter->parent_path();
  // A bare name such as python3 has an empty parent, and the parent of a root is the root itself;
  // neither can lie in an environment.
  if (bin.empty() || bin == *interpreter) return std::nullopt;
  fs::path env = bin.parent_path();
  if (env.empty() || env == bin) return std::nullopt;

  auto metadata = base::read_file(env / "pipx_metadata.json");
  if (!metadata) return std::nullopt;
  base::Json doc;
  if (!base::parse_json(*metadata, doc)) return std::nullopt;

  fs::path venvs = env.parent_path();
  if (venvs.empty() || venvs == env || venvs.filename() != "venvs") return std::nullopt;

  if (!doc.is_object()) return std::nullopt;
  auto main_pkg = doc.find("main_package");
  if (main_pkg == doc.end() || !main_pkg->is_object()) return std::nullopt;
  auto package = main_pkg->find("package");
  // The main package must be musicdl itself; an environment created for another package is not
  // accepted, even when the launcher runs from it.
  if (package == main_pkg->end() || !package->is_string() || package->get<std::string>() != "musicdl") {
    return std::nullopt;
  }
  return env;
}

boost::asio::awaitable<std::optional<fs::path>> compatible_python(std::optional<fs::path> preferred) {
  std::vector<fs::path> candidates;
  if (preferred) candidates.push_back(*preferred);
  std::string search = command_path();
  std::size_t start = 0;
  for (;;) {
    auto colon = search.find(':', start);
    std::string dir = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    fs::path d(dir);
    auto last = last_component(dir);
    // On Windows this folder holds app aliases, where python may be a mere stub that opens the
    // store. Comparing the last component also catches an entry with a trailing slash.
    if (!(last && *last == "WindowsApps")) {
      for (auto name : kCandidateNames) {
        fs::path candidate = d / std::string(name);
        std::error_code ec;
        if (!fs::is_regular_file(candidate, ec)) continue;
        // The preferred interpreter may turn up again on the search path and should not be probed
        // twice. The comparison is textual, so a link and its target both stay listed.
        bool listed = false;
        for (const auto& c : candidates) {
          if (same_path(c, candidate)) listed = true;
        }
        if (!listed) candidates.push_back(candidate);
      }
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }

  // Probing in sequence lets list order decide, not speed, and starts no further process after the
  // first success.
  for (const auto& candidate : candidates) {
    if (auto base = co_await probe_candidate(candidate)) co_return base;
  }
  co_return std::nullopt;
}

}  // namespace core::deps
