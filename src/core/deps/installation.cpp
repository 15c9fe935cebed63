/*
 * Turns JSON text into checked package descriptions and writes installation records back as JSON.
 * A stored record and a mirror package share read_dependency for their common fields, but they
 * treat failure differently: a bad record simply yields nothing, while a bad manifest yields a
 * translated message. The manifest path goes further, checking the file name, hash and executables
 * of each package it returns. Its checks run from the outer shape inwards, and the first one to
 * fail decides the message.
 */
#include "core/deps/installation.hpp"

#include <array>
#include <filesystem>

#include "base/json_read.hpp"

#include "core/deps/catalogue.hpp"
#include "core/language.hpp"

namespace core::deps {

namespace {

using base::Json;

// A reader error, worded like the JSON reader's own.
struct ReadError {
  std::string text;
};

// Returns bare text where base::invalid_type gives a failed result, so that the manifest reader
// can wrap it in its own message.
ReadError invalid_type(const base::Json& v, std::string_view expected) {
  return {"invalid type: " + base::describe_json(v) + ", expected " + std::string(expected)};
}

// One unknown tool name or non-text path fails the whole map. An empty map passes here; for
// manifests valid_executables refuses it.
base::Result<ExecutableMap> read_executables(const base::Json& value) {
  if (!value.is_object()) return base::invalid_type(value, "a map");
  ExecutableMap out;
  for (const auto& [key, path] : value.items()) {
    auto tool = read_tool_name(base::Json(key));
    if (!tool) return base::err(tool.error());
    auto text = base::read_text(path);
    if (!text) return base::err(text.error());
    out[*tool] = std::move(*text);
  }
  return out;
}

// An installation record, and the same fields of a mirror package: an object
// whose every field is required, read in declared order.
base::Result<ManagedDependency> read_dependency(const base::Json& value) {
  using D = ManagedDependency;
  using base::Presence;
  static const std::array<base::Field<D>, 4> fields{{
      {"version", base::field(&D::version, base::read_text), Presence::required},
      {"fileName", base::field(&D::file_name, base::read_text), Presence::required},
      {"sha256", base::field(&D::sha256, base::read_text), Presence::required},
      {"executables", base::field(&D::executables, read_executables), Presence::required},
  }};
  // These rules must go on accepting unknown fields, because a mirror package comes through here
  // with its `size` member still in the object.
  static constexpr base::RecordRules kRules{"struct ManagedDependency", false, 0, base::FaultOrder::declared,
                                            base::FieldFaults::bare, base::LongArray::counted};
  return base::read_record(value, kRules, fields);
}

// Only plain names and "." components, no root.
bool plain_relative(const std::string& text) {
  // Any ".." component is refused, even in a/../b, which would stay inside. The comparison is by
  // component, so a name like a..b passes.
  if (text.empty()) return false;
  std::filesystem::path p(text);
  if (p.has_root_name() || p.has_root_directory()) return false;
  for (const auto& part : p) {
    auto s = part.native();
    if (s == "..") return false;
  }
  return true;
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Either letter case passes and the text is
// kept as given.
bool valid_sha256(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The ffmpeg package has to bring ffprobe too; any other package needs just its own tool. Further
// entries are allowed only when their tool shares the same package directory, so a package cannot
// supply an executable for a tool kept elsewhere.
bool valid_executables(ToolName tool, const ExecutableMap& exes) {
  auto dir = package_directory(tool);
  if (!dir) return false;
  std::vector<ToolName> required;
  if (*dir == "ffmpeg") {
    required = {ToolName::Ffmpeg, ToolName::Ffprobe};
  } else {
    required = {tool};
  }
  if (exes.empty()) return false;
  for (auto r : required) {
    if (!exes.count(r)) return false;
  }
  for (const auto& [t, rel] : exes) {
    if (package_directory(t) != dir) return false;
    if (!plain_relative(rel)) return false;
  }
  return true;
}

std::string manifest_failed(const std::string& error) {
  return core::translate_message("backend.deps.manifestFailed", {{"error", error}});
}

}  // namespace

bool valid_package_file_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c == '/' || c == ':' || c == '\\') return false;
  }
  if (name == "." || name == "..") return false;
  // Must come before the substr below: for a three-character name, size() - 4 would wrap round to
  // a huge offset and substr would throw.
  if (name.size() < 4) return false;
  // Only this copy is lowered, so "Tool.ZIP" passes and keeps its spelling.
  std::string tail(name.substr(name.size() - 4));
  for (auto& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".zip";
}

std::optional<ManagedDependency> parse_managed_dependency(std::string_view text) {
  auto parsed = base::parse_json_strict(text);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  // A parsed object holds one value per key, so a repeated field can only be learnt from the parse
  // result. It is refused rather than letting one of the values win.
  for (const char* key : {"version", "fileName", "sha256", "executables"}) {
    if (parsed->repeats({}, key)) return std::nullopt;
  }
  auto record = read_dependency(parsed->value);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::string write_managed_dependency(const ManagedDependency& record) {
  base::Json j = base::Json::object();
  j["version"] = record.version;
  j["fileName"] = record.file_name;
  j["sha256"] = record.sha256;
  base::Json exes = base::Json::object();
  for (const auto& [tool, rel] : record.executables) exes[std::string(tool_name_text(tool))] = rel;
  j["executables"] = std::move(exes);
  // With `replace`, invalid UTF-8 in a version or path is written as U+FFFD; the default handler
  // would throw.
  return j.dump(2, ' ', false, base::Json::error_handler_t::replace);
}

base::Result<MirrorPackages> parse_mirror_manifest(std::string_view bytes, std::string_view platform) {
  auto parsed = base::parse_json_strict(bytes);
  if (!parsed) return base::err(manifest_failed(parsed.error()));
  const base::Json& doc = parsed->value;
  if (!doc.is_object()) return base::err(manifest_failed(invalid_type(doc, "struct MirrorManifest").text));
  for (const char* key : {"schemaVersion", "platforms"}) {
    if (parsed->repeats({}, key)) return base::err(manifest_failed(std::string("duplicate field `") + key + "`"));
  }
  auto sv = doc.find("schemaVersion");
  if (sv == doc.end()) return base::err(manifest_failed("missing field `schemaVersion`"));
  // Negative numbers, fractions and strings fail as a type error, and so does 4294967296, one
  // above the u32 range. A 2 passes here and is turned down further on as an unsupported schema.
  if (!sv->is_number_unsigned() || sv->get<std::uint64_t>() > 0xffffffffull) {
    return base::err(manifest_failed(invalid_type(*sv, "u32").text));
  }

  // Points into `parsed`, which must therefore stay alive and unchanged until the packages have
  // been read.
  const base::Json* platform_obj = nullptr;
  auto platforms = doc.find("platforms");
  // A manifest without "platforms" is no shape error; it ends in the mirrorUnsupported message,
  // like one that lacks this platform.
  if (platforms != doc.end()) {
    if (!platforms->is_object()) return base::err(manifest_failed(invalid_type(*platforms, "a map").text));
    for (const auto& [key, value] : platforms->items()) {
      // Every platform's value is checked, not just the wanted one, so a malformed entry for
      // another system fails the manifest too.
      if (!value.is_object()) return base::err(manifest_failed(invalid_type(value, "a map").text));
      if (key == platform) platform_obj = &value;
    }
  }
  // Comes after the shape checks, so a manifest with version 2 and a list for "platforms" reports
  // the wrong type, not the version.
  if (sv->get<std::uint64_t>() != 1) {
    return base::err(core::translate_message("backend.deps.manifestSchemaUnsupported"));
  }
  if (!platform_obj) return base::err(core::translate_message("backend.deps.mirrorUnsupported"));

  MirrorPackages packages;
  // The order decides which package's fault is reported first. Keys outside this list are ignored,
  // and ffprobe is absent because it travels in the ffmpeg package. Only aria2 may be missing, in
  // which case the result has no entry for it.
  for (ToolName tool : {ToolName::Deno, ToolName::Mediainfo, ToolName::Ffmpeg, ToolName::Bbdown, ToolName::YtDlp,
                        ToolName::Aria2}) {
    auto it = platform_obj->find(std::string(tool_name_text(tool)));
    if (it == platform_obj->end()) {
      if (tool == ToolName::Aria2) continue;
      return base::err(core::translate_message("backend.deps.manifestPackageMissing",
                                               {{"tool", label(tool)}}));
    }
    if (!it->is_object()) return base::err(manifest_failed(invalid_type(*it, "struct MirrorPackage").text));
    MirrorPackage pkg;
    // Read before `size`, so a package lacking both "version" and "size" is reported for its
    // version.
    auto dependency = read_dependency(*it);
    if (!dependency) return base::err(manifest_failed(dependency.error()));
    pkg.dependency = std::move(*dependency);
    auto size = it->find("size");
    if (size == it->end()) return base::err(manifest_failed("missing field `size`"));
    if (!size->is_number_unsigned()) return base::err(manifest_failed(invalid_type(*size, "u64").text));
    pkg.size = size->get<std::uint64_t>();

    // From here the fields have the right types and their contents are judged. One bad package
    // fails the whole manifest; no partial list is returned.
    if (!valid_package_file_name(pkg.dependency.file_name)) {
      return base::err(core::translate_message("backend.deps.invalidPackageFile"));
    }
    if (!valid_sha256(pkg.dependency.sha256)) {
      return base::err(core::translate_message("backend.deps.invalidPackageHash"));
    }
    if (!valid_executables(tool, pkg.dependency.executables)) {
      return base::err(core::translate_message("backend.deps.invalidPackageExecutables"));
    }
    packages.emplace(tool, std::move(pkg));
  }
  return packages;
}

}  // namespace core::deps
