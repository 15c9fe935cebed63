#pragma once
// The diagnostics file of one task: a header (machine, application, task)
// followed by the task's redacted log, and its write beside the target.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "core/task/commands.hpp"
#include "core/task/types.hpp"

namespace core::task::diagnostics {

// Everything of the header that is not the task record.
struct HeaderInput {
  std::string created_at;  // export time, local RFC 3339 with offset
  std::string app_version;
  std::string os;    // "linux"
  std::string arch;  // "x86_64", ...
  commands::SystemInfo system;
  std::optional<std::string> home;  // none when HOME is unset or empty
};

// The whole file text: the translated header, then the log section.
std::string compose(const TaskEnvelope& task, const HeaderInput& input);

// The log section for a record's log path (or none).
std::string log_section(const std::optional<std::string>& log_path, const std::optional<std::string>& home);

// RFC 3339 with a numeric offset ("2025-05-04T09:08:07+00:00"); the fraction
// only when not zero, with 3, 6 or 9 digits. Local time when local is true.
std::string rfc3339_offset(Timestamp t, bool local);

// "16.0 GiB" for 17179869184.
std::string memory_text(std::uint64_t bytes);

// HOME when set and not empty.
std::optional<std::string> home_from_env();

// Writes text to a fresh temporary file beside target and renames it over
// the target in one step, so an existing file there is either kept or
// replaced whole, never lost. Errors are the translated messages.
base::Status write_beside(const std::filesystem::path& target, const std::string& text);

}  // namespace core::task::diagnostics
