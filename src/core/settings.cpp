/*
 * Reads, checks and writes the settings record as JSON. Loading takes the file's bytes through a
 * strict parse, a repeated-key check and the field readers, and a failure at one of these steps
 * gives a default record. The saving functions load the record afresh, alter their own fields and
 * replace the whole file, so the fields they do not touch survive. Nothing is locked between that
 * load and the write, so two changes must not overlap.
 */
#include "core/settings.hpp"
#include "base/errno_text.hpp"
#include "base/fd_io.hpp"
#include "base/json_read.hpp"
#include "base/names.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/process/decode.hpp"
#include "platform/paths.hpp"

namespace core::settings {

namespace fs = std::filesystem;

namespace {

// One table serves both directions, name() for writing and read_or() for reading, so the two
// cannot drift apart.
constexpr base::Names<DependencyPreference, 2> kPreferences{"enum DependencyPreference", {{
    {DependencyPreference::System, "system"}, {DependencyPreference::Managed, "managed"},
}}};

constexpr const char* kOldSettingsTemp = "settings.json.tmp";
// The order is part of the format: app_settings_from_json takes its field names from here by
// index, and has_repeated_known_key expects cookieFiles at position 4 of a record in array form.
constexpr const char* kRecordKeys[] = {"defaultOutputDirectory", "dependencyPreference", "proxy",
                                       "language", "cookieFiles"};


// The settings' records: an object by key or an array by position; a
// field's fault named by its key ("proxy: invalid type: …").
constexpr base::RecordRules settings_rules(std::string_view expected, std::size_t min_elements,
                                           base::FaultOrder order = base::FaultOrder::declared) {
  return base::RecordRules{expected, true, min_elements, order, base::FieldFaults::keyed, base::LongArray::counted};
}

base::Result<std::vector<CookieFile>> cookie_files_from_json(const base::Json& value) {
  return base::read_list(value, cookie_file_from_json);
}

using base::trim;

// Absent, empty and blank values all become nothing: " /data " is kept as "/data", while "  "
// clears the field.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string out = trim(*value);
  if (out.empty()) return std::nullopt;
  return out;
}

// The places where a repeated key makes the file invalid: the record's own
// keys and the keys of a cookie row.
bool has_repeated_known_key(const base::Json& record, const base::StrictJson& repeats) {
  std::vector<std::string> rows_path;
  if (record.is_object()) {
    for (const char* key : kRecordKeys) {
      // The empty path stands for the record itself. A record in array form has no keys of its
      // own, so only its cookie rows are checked.
      if (repeats.repeats({}, key)) return true;
    }
    rows_path = {"cookieFiles"};
  } else if (record.is_array()) {
    rows_path = {"4"};
  }
  // This runs before the field readers, so the value may have any shape and each level is tested
  // before it is entered. The contains() test is needed because operator[] on a const object must
  // not be given a missing key.
  const base::Json* rows = nullptr;
  if (record.is_object() && record.contains("cookieFiles")) rows = &record["cookieFiles"];
  // Element 4 exists only from five elements on; a shorter array simply has no cookie rows to
  // check.
  if (record.is_array() && record.size() >= 5) rows = &record[4];
  if (rows && rows->is_array()) {
    for (std::size_t i = 0; i < rows->size(); ++i) {
      auto path = rows_path;
      // The second row has the path {"cookieFiles", "1"} in an object record and {"4", "1"} in an
      // array record.
      path.push_back(std::to_string(i));
      if (repeats.repeats(path, "alias") || repeats.repeats(path, "path")) return true;
    }
  }
  return false;
}

}  // namespace

base::Json to_json(const CookieFile& row) {
  base::Json out = base::Json::object();
  out["alias"] = row.alias;
  out["path"] = row.path;
  return out;
}

// Values that are not set are written as null instead of being left out, so the output has all
// five keys whatever the settings hold.
base::Json to_json(const AppSettings& settings) {
  base::Json out = base::Json::object();
  out["defaultOutputDirectory"] = settings.default_output_directory
                                      ? base::Json(*settings.default_output_directory)
                                      : base::Json(nullptr);
  out["dependencyPreference"] = std::string(dependency_preference_text(settings.dependency_preference));
  out["proxy"] = settings.proxy ? base::Json(*settings.proxy) : base::Json(nullptr);
  out["language"] = std::string(core::language::language_choice_text(settings.language));
  base::Json rows = base::Json::array();
  for (const auto& row : settings.cookie_files) rows.push_back(to_json(row));
  out["cookieFiles"] = std::move(rows);
  return out;
}

std::string_view dependency_preference_text(DependencyPreference preference) {
  return kPreferences.name(preference);
}

// Every text but "system" reads as managed.
base::Result<DependencyPreference> dependency_preference_from_json(const base::Json& value) {
  return kPreferences.read_or(value, DependencyPreference::Managed);
}

base::Result<CookieFile> cookie_file_from_json(const base::Json& value) {
  using base::Presence;
  static const std::array<base::Field<CookieFile>, 2> fields{{
      {"alias", base::field(&CookieFile::alias, base::read_text), Presence::required},
      {"path", base::field(&CookieFile::path, base::read_text), Presence::required},
  }};
  return base::read_record(value, settings_rules("struct CookieFileSetting", 2), fields);
}

base::Result<GeneralSettingsDraft> general_settings_draft_from_json(const base::Json& value) {
  using D = GeneralSettingsDraft;
  // Only cookieFiles is marked required. save_app_settings replaces the stored rows with this
  // list, so a missing list has to be an error and not pass for an empty one.
  static const std::array<base::Field<D>, 3> fields{{
      {"defaultOutputDirectory", base::field(&D::default_output_directory, base::read_optional(base::read_text))},
      {"proxy", base::field(&D::proxy, base::read_optional(base::read_text))},
      {"cookieFiles", base::field(&D::cookie_files, cookie_files_from_json), base::Presence::required},
  }};
  return base::read_record(value, settings_rules("struct GeneralSettingsDraft", 3, base::FaultOrder::required_first),
                           fields);
}

base::Result<AppSettings> app_settings_from_json(const base::Json& value) {
  using S = AppSettings;
  static const std::array<base::Field<S>, 5> fields{{
      {kRecordKeys[0], base::field(&S::default_output_directory, base::read_optional(base::read_text))},
      {kRecordKeys[1], base::field(&S::dependency_preference, dependency_preference_from_json)},
      {kRecordKeys[2], base::field(&S::proxy, base::read_optional(base::read_text))},
      {kRecordKeys[3], base::field(&S::language, core::language::language_choice_from_json)},
      {kRecordKeys[4], base::field(&S::cookie_files, cookie_files_from_json)},
  }};
  return base::read_record(value, settings_rules("struct AppSettings", 1), fields);
}

// The two-argument forms are the ones nlohmann finds by argument-dependent lookup when it converts
// these types; the work is done by the one-argument forms.
void to_json(base::Json& out, const CookieFile& row) { out = to_json(row); }
void to_json(base::Json& out, const AppSettings& settings) { out = to_json(settings); }
void to_json(base::Json& out, DependencyPreference preference) {
  out = std::string(dependency_preference_text(preference));
}

namespace {
// A from_json hook returns nothing, so a reader's error can leave it only as an exception. The
// hooks assign after this returns, so a failed read leaves the target as it was.
template <typename T>
T value_or_throw(base::Result<T> read) {
  if (!read) throw std::invalid_argument(read.error());
  return std::move(*read);
}
}  // namespace

void from_json(const base::Json& in, CookieFile& row) { row = value_or_throw(cookie_file_from_json(in)); }
void from_json(const base::Json& in, GeneralSettingsDraft& draft) {
  draft = value_or_throw(general_settings_draft_from_json(in));
}
void from_json(const base::Json& in, DependencyPreference& preference) {
  preference = value_or_throw(dependency_preference_from_json(in));
}
void from_json(const base::Json& in, AppSettings& settings) {
  settings = value_or_throw(app_settings_from_json(in));
}

// The folder is made or narrowed on each call, so a caller that gets a path can use it without
// creating it first. The handle plays no part in the choice.
base::Result<fs::path> app_data_dir(const core::AppHandle& /*app*/) {
  auto dir = platform::paths::app_data_dir();
  if (!dir) return base::err(dir.error());
  // Titles, links and command lines live here: owner-only, an older folder
  // narrowed.
  if (auto made = platform::paths::ensure_private_dir(*dir); !made) return base::err(made.error());
  return *dir;
}

AppSettings parse_settings_file(std::string_view bytes) {
  // JSON allows no byte-order mark; the parser would skip one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return {};
  auto parsed = base::parse_json_strict(bytes);
  if (!parsed) return {};
  // The parsed value keeps one entry per key, so a repeat shows only in what the strict parser
  // recorded. A repeated unknown key does not fail this check.
  if (has_repeated_known_key(parsed->value, *parsed)) return {};
  auto read = app_settings_from_json(parsed->value);
  if (!read) return {};
  return std::move(*read);
}

// Callers cannot tell a missing file from an invalid one. In both cases the next saved change
// starts from the defaults and replaces whatever was there.
AppSettings load_app_settings(const core::AppHandle& app) {
  auto dir = app_data_dir(app);
  if (!dir) return {};
  auto bytes = base::read_file(*dir / kSettingsFile);
  if (!bytes) return {};
  return parse_settings_file(*bytes);
}

std::string settings_file_text(const AppSettings& settings) {
  // Text that is not valid UTF-8, such as a path with odd bytes, is written with replacement
  // characters; the default error handler would throw here. Other non-ASCII text is written
  // unescaped.
  return to_json(settings).dump(2, ' ', false, base::Json::error_handler_t::replace);
}

// The result of atomic_file::replace is set on failure, the reverse of the Result and Status
// checks around it. The old temporary file is removed only once the new settings are in place, and
// failing to remove it is not an error.
base::Status persist_app_settings(const core::AppHandle& app, const AppSettings& settings) {
  auto dir = app_data_dir(app);
  if (!dir) return base::err(dir.error());
  // The file may hold a proxy password: owner-only from its first byte, and
  // it replaces the old file in one step.
  if (auto failed = core::atomic_file::replace(*dir / kSettingsFile, settings_file_text(settings), 0600))
    return base::err(base::errno_text(failed->error));
  // The fixed-name temporary file of earlier versions is left over at most.
  ::unlink((*dir / kOldSettingsTemp).c_str());
  return {};
}

std::optional<std::string> unified_output_directory() {
  auto downloads = platform::paths::downloads_dir();
  if (!downloads) return std::nullopt;
  fs::path dir = *downloads / "Kelvaro";
  std::error_code ec;
  // An existing folder is no error here, so repeated calls give the same answer.
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  return base::utf8_lossy(dir.native());
}

OutputDirectoryInForce output_directory_in_force(const core::AppHandle& app) {
  // A chosen folder that has gone since it was saved (an unmounted disk, a
  // deleted folder) is not made again: the Downloads folder takes over.
  OutputDirectoryInForce out;
  if (auto chosen = load_app_settings(app).default_output_directory) {
    // Saved values are trimmed already, but the file may hold text that did not come through
    // save_app_settings.
    auto dir = base::trim_unicode_space(*chosen);
    std::error_code ec;
    // With the error_code overload, a folder that cannot be examined counts as gone instead of
    // throwing.
    if (!dir.empty() && fs::is_directory(fs::path(std::string(dir)), ec)) {
      out.directory = std::string(dir);
      return out;
    }
    // If "/mnt/disk/out" is saved but no longer there, it is reported here while directory becomes
    // the Downloads one. A blank saved value counts as none and is not reported.
    if (!dir.empty()) out.missing_default = std::string(dir);
  }
  out.directory = unified_output_directory();
  return out;
}

std::optional<std::string> default_output_directory(const core::AppHandle& app) {
  return output_directory_in_force(app).directory;
}

AppSettings app_settings(const core::AppHandle& app) { return load_app_settings(app); }

base::Result<AppSettings> save_app_settings(const core::AppHandle& app,
                                            const GeneralSettingsDraft& settings) {
  // The draft carries neither the dependency preference nor the language, so both are kept from
  // the stored record.
  AppSettings next = load_app_settings(app);
  next.default_output_directory = trimmed_or_none(settings.default_output_directory);
  next.proxy = trimmed_or_none(settings.proxy);
  // The draft's rows replace the stored ones whole and in their order. They are trimmed, but blank
  // rows are not dropped and repeated aliases are not merged.
  next.cookie_files.clear();
  next.cookie_files.reserve(settings.cookie_files.size());
  for (const auto& row : settings.cookie_files) {
    next.cookie_files.push_back({trim(row.alias), trim(row.path)});
  }
  // Checked before the write, so a refused folder leaves the file unchanged. The folder is not
  // created here, and a cleared field needs no check.
  if (next.default_output_directory) {
    std::error_code ec;
    bool is_dir = fs::is_directory(fs::path(*next.default_output_directory), ec);
    if (ec || !is_dir) {
      return base::err(core::translate_message("backend.settings.invalid_output_directory"));
    }
  }
  if (auto written = persist_app_settings(app, next); !written) return base::err(written.error());
  return next;
}

base::Result<AppSettings> set_dependency_preference(const core::AppHandle& app,
                                                    DependencyPreference preference) {
  // The stored output folder is not checked again, so one that has since gone does not block this
  // change.
  AppSettings next = load_app_settings(app);
  next.dependency_preference = preference;
  if (auto written = persist_app_settings(app, next); !written) return base::err(written.error());
  return next;
}

base::Result<AppSettings> set_language(const core::AppHandle& app, LanguageChoice language) {
  AppSettings next = load_app_settings(app);
  next.language = language;
  if (auto written = persist_app_settings(app, next); !written) return base::err(written.error());
  // Applied only after the write has succeeded, so a failed save leaves the language in use as it
  // was.
  core::language::apply_language(language);
  return next;
}

}  // namespace core::settings
