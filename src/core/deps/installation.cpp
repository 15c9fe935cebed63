#include "core/deps/installation.hpp"

#include <filesystem>
#include <set>

#include "core/deps/catalogue.hpp"
#include "core/language.hpp"

namespace core::deps {

namespace {

using base::Json;

// A reader error, worded like the JSON reader's own.
struct ReadError {
  std::string text;
};

ReadError invalid_type(const base::Json& v, std::string_view expected) {
  return {"invalid type: " + base::describe_json(v) + ", expected " + std::string(expected)};
}

// Parses one JSON document and reports a repeated key of the outermost
// object (the rest of the document keeps the last value of a repeated key).
bool parse_document(std::string_view text, base::Json& out, std::string& error, std::set<std::string>* repeated_top) {
  std::set<std::string> seen;
  auto cb = [&](int depth, base::Json::parse_event_t event, base::Json& parsed) {
    if (event == base::Json::parse_event_t::key && depth == 1 && repeated_top) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second) repeated_top->insert(key);
    }
    return true;
  };
  if (base::json_too_deep(text)) {
    error = base::json_depth_error();
    return false;
  }
  try {
    out = base::Json::parse(text.begin(), text.end(), cb);
    return true;
  } catch (const base::Json::exception& e) {
    error = e.what();
    return false;
  }
}

std::optional<ReadError> read_string(const base::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return ReadError{std::string("missing field `") + key + "`"};
  if (!it->is_string()) return invalid_type(*it, "a string");
  out = it->get<std::string>();
  return std::nullopt;
}

std::optional<ReadError> read_executables(const base::Json& obj, ExecutableMap& out) {
  auto it = obj.find("executables");
  if (it == obj.end()) return ReadError{"missing field `executables`"};
  if (!it->is_object()) return invalid_type(*it, "a map");
  for (const auto& [key, value] : it->items()) {
    auto tool = read_tool_name(base::Json(key));
    if (!tool) return ReadError{tool.error()};
    if (!value.is_string()) return invalid_type(value, "a string");
    out[*tool] = value.get<std::string>();
  }
  return std::nullopt;
}

std::optional<ReadError> read_dependency(const base::Json& obj, ManagedDependency& out) {
  if (auto e = read_string(obj, "version", out.version)) return e;
  if (auto e = read_string(obj, "fileName", out.file_name)) return e;
  if (auto e = read_string(obj, "sha256", out.sha256)) return e;
  if (auto e = read_executables(obj, out.executables)) return e;
  return std::nullopt;
}

// Only plain names and "." components, no root.
bool plain_relative(const std::string& text) {
  if (text.empty()) return false;
  std::filesystem::path p(text);
  if (p.has_root_name() || p.has_root_directory()) return false;
  for (const auto& part : p) {
    auto s = part.native();
    if (s == "..") return false;
  }
  return true;
}

bool valid_sha256(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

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
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (auto& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".zip";
}

std::optional<ManagedDependency> parse_managed_dependency(std::string_view text) {
  base::Json doc;
  std::string error;
  std::set<std::string> repeated;
  if (!parse_document(text, doc, error, &repeated)) return std::nullopt;
  if (!doc.is_object()) return std::nullopt;
  for (const char* key : {"version", "fileName", "sha256", "executables"}) {
    if (repeated.count(key)) return std::nullopt;
  }
  ManagedDependency out;
  if (read_dependency(doc, out)) return std::nullopt;
  return out;
}

std::string write_managed_dependency(const ManagedDependency& record) {
  base::Json j = base::Json::object();
  j["version"] = record.version;
  j["fileName"] = record.file_name;
  j["sha256"] = record.sha256;
  base::Json exes = base::Json::object();
  for (const auto& [tool, rel] : record.executables) exes[std::string(tool_name_text(tool))] = rel;
  j["executables"] = std::move(exes);
  return j.dump(2, ' ', false, base::Json::error_handler_t::replace);
}

base::Result<MirrorPackages> parse_mirror_manifest(std::string_view bytes, std::string_view platform) {
  base::Json doc;
  std::string error;
  std::set<std::string> repeated;
  if (!parse_document(bytes, doc, error, &repeated)) return base::err(manifest_failed(error));
  if (!doc.is_object()) return base::err(manifest_failed(invalid_type(doc, "struct MirrorManifest").text));
  for (const char* key : {"schemaVersion", "platforms"}) {
    if (repeated.count(key)) return base::err(manifest_failed(std::string("duplicate field `") + key + "`"));
  }
  auto sv = doc.find("schemaVersion");
  if (sv == doc.end()) return base::err(manifest_failed("missing field `schemaVersion`"));
  if (!sv->is_number_unsigned() || sv->get<std::uint64_t>() > 0xffffffffull) {
    return base::err(manifest_failed(invalid_type(*sv, "u32").text));
  }

  const base::Json* platform_obj = nullptr;
  auto platforms = doc.find("platforms");
  if (platforms != doc.end()) {
    if (!platforms->is_object()) return base::err(manifest_failed(invalid_type(*platforms, "a map").text));
    for (const auto& [key, value] : platforms->items()) {
      if (!value.is_object()) return base::err(manifest_failed(invalid_type(value, "a map").text));
      if (key == platform) platform_obj = &value;
    }
  }
  if (sv->get<std::uint64_t>() != 1) {
    return base::err(core::translate_message("backend.deps.manifestSchemaUnsupported"));
  }
  if (!platform_obj) return base::err(core::translate_message("backend.deps.mirrorUnsupported"));

  MirrorPackages packages;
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
    if (auto e = read_dependency(*it, pkg.dependency)) return base::err(manifest_failed(e->text));
    auto size = it->find("size");
    if (size == it->end()) return base::err(manifest_failed("missing field `size`"));
    if (!size->is_number_unsigned()) return base::err(manifest_failed(invalid_type(*size, "u64").text));
    pkg.size = size->get<std::uint64_t>();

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
