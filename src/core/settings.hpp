#pragma once
// "settings.json" in the application data directory: the core's whole
// configuration. Never cached: every reader loads it afresh; every write
// replaces it whole by a rename.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "base/json.hpp"
#include "core/language.hpp"
#include "base/result.hpp"

namespace core::settings {

using core::language::LanguageChoice;

struct CookieFile {
  std::string alias;
  std::string path;
  bool operator==(const CookieFile&) const = default;
};
using CookieFileSetting = CookieFile;

enum class DependencyPreference { System, Managed };

struct AppSettings {
  std::optional<std::string> default_output_directory;
  DependencyPreference dependency_preference = DependencyPreference::Managed;
  std::optional<std::string> proxy;
  LanguageChoice language = LanguageChoice::Auto;
  std::vector<CookieFile> cookie_files;
  bool operator==(const AppSettings&) const = default;
};

// The argument of save_app_settings.
struct GeneralSettingsDraft {
  std::optional<std::string> default_output_directory;
  std::optional<std::string> proxy;
  std::vector<CookieFile> cookie_files;
};

// JSON forms. The writers give the keys in record order; the readers are
// those of the command arguments (unknown keys ignored, a missing required
// key or a wrong type an error naming the expected type).
base::Json to_json(const CookieFile& row);
base::Json to_json(const AppSettings& settings);
std::string_view dependency_preference_text(DependencyPreference preference);
// Any text other than "system" reads as managed (also the one-key object form).
base::Result<DependencyPreference> dependency_preference_from_json(const base::Json& value);
base::Result<CookieFile> cookie_file_from_json(const base::Json& value);
base::Result<GeneralSettingsDraft> general_settings_draft_from_json(const base::Json& value);
// The strict reader of a whole settings record (the lenient file reader
// turns its error into the defaults).
base::Result<AppSettings> app_settings_from_json(const base::Json& value);

// nlohmann hooks; from_json throws std::invalid_argument with the reader's text.
void to_json(base::Json& out, const CookieFile& row);
void to_json(base::Json& out, const AppSettings& settings);
void to_json(base::Json& out, DependencyPreference preference);
void from_json(const base::Json& in, CookieFile& row);
void from_json(const base::Json& in, GeneralSettingsDraft& draft);
void from_json(const base::Json& in, DependencyPreference& preference);
void from_json(const base::Json& in, AppSettings& settings);

// The settings file's name in the application data directory.
inline constexpr const char* kSettingsFile = "settings.json";

// The application data directory, created with its parents on every call.
base::Result<std::filesystem::path> app_data_dir(const core::AppHandle& app);

// The settings from "settings.json"; the defaults when it is missing,
// unreadable or invalid in any way. Never fails.
AppSettings load_app_settings(const core::AppHandle& app);
// Lenient parse of a file's bytes (the defaults on any error).
AppSettings parse_settings_file(std::string_view bytes);

// The file's exact bytes for a record: pretty JSON, two-space indent, no
// final line feed.
std::string settings_file_text(const AppSettings& settings);
// Writes the record: owner-only temporary file, flushed, renamed over
// "settings.json". Errors are the system's text, untranslated.
base::Status persist_app_settings(const core::AppHandle& app, const AppSettings& settings);

// The user's Downloads folder joined with "Kelvaro", created; nothing when
// that fails.
std::optional<std::string> unified_output_directory();

// The folder a blank output folder sends a task to, and what the settings
// named instead when that folder is gone.
struct OutputDirectoryInForce {
  std::optional<std::string> directory;  // nothing when no folder can be had
  // The saved defaultOutputDirectory (trimmed) when it names no directory
  // any more; nothing when none is saved or it is the one in force.
  std::optional<std::string> missing_default;
  bool operator==(const OutputDirectoryInForce&) const = default;
};

// Where a task whose output folder was left blank writes: the settings'
// defaultOutputDirectory (read afresh) while it names an existing
// directory, else unified_output_directory(); nothing when neither gives a
// folder.
OutputDirectoryInForce output_directory_in_force(const core::AppHandle& app);
// Its directory alone.
std::optional<std::string> default_output_directory(const core::AppHandle& app);

// The four settings commands (synchronous, on the main thread). Each answers
// the record; to_json gives the command's answer.
AppSettings app_settings(const core::AppHandle& app);
base::Result<AppSettings> save_app_settings(const core::AppHandle& app,
                                            const GeneralSettingsDraft& settings);
base::Result<AppSettings> set_dependency_preference(const core::AppHandle& app,
                                                    DependencyPreference preference);
base::Result<AppSettings> set_language(const core::AppHandle& app, LanguageChoice language);

}  // namespace core::settings
