#pragma once
// The Python behind musicdl: the interpreter its launcher script runs, the
// pipx environment it was installed into, and a Python 3.10 or newer that can
// host a new pipx environment.

#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace core::deps {

// The interpreter named in a launcher's text, exactly as written (possibly
// relative or a bare name), or nothing.
std::optional<std::filesystem::path> musicdl_launcher_python(std::string_view text);

// The interpreter that the launcher at `launcher` runs, or a translated error
// text. Reads the launcher; starts nothing.
base::Result<std::filesystem::path> musicdl_python(const std::filesystem::path& launcher);

// The pipx environment directory (<pipx home>/venvs/<name>) whose main
// package is musicdl and whose interpreter the launcher names, or nothing.
std::optional<std::filesystem::path> musicdl_pipx_environment(const std::filesystem::path& launcher);

// The base executable of the first candidate (`preferred` first, then the
// python names along command_path) that passes the compatibility probe.
boost::asio::awaitable<std::optional<std::filesystem::path>> compatible_python(
    std::optional<std::filesystem::path> preferred);

}  // namespace core::deps
