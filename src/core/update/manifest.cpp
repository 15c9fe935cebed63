/*
 * Turns the text of a release manifest into a Release. The version is read first, then one JSON
 * object is chosen as the package entry, either by platform key or the document itself, and the
 * address and signature are taken from it. The first failure ends the reading with an error, so a
 * caller gets a complete Release or none.
 */
#include "core/update/manifest.hpp"

#include <fmt/format.h>

#include "base/json.hpp"

namespace core::update {

namespace {

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
#error "unsupported processor architecture"
#endif

base::Result<std::string> text_field(const base::Json& object, const char* key, std::string_view where) {
  auto it = object.find(key);
  if (it == object.end()) return base::err(fmt::format("{} has no \"{}\"", where, key));
  if (!it->is_string()) return base::err(fmt::format("\"{}\" of {} is not a text", key, where));
  return it->get<std::string>();
}

}  // namespace

// The order matters to parse_manifest: it takes the first key the manifest has, and names the last
// one in its error when none matches.
std::vector<std::string> platform_keys() {
  return {fmt::format("linux-{}-app", kArch), fmt::format("linux-{}", kArch)};
}

base::Result<Release> parse_manifest(std::string_view body, const std::vector<std::string>& keys) {
  base::Json doc;
  if (!base::parse_json(body, doc)) return base::err("the release manifest is not valid JSON");
  if (!doc.is_object()) return base::err("the release manifest is not a JSON object");

  // "name" is read only when "version" is absent; a "version" of the wrong type is an error, not a
  // reason to fall back.
  const char* version_key = doc.contains("version") ? "version" : "name";
  auto version_raw = text_field(doc, version_key, "the release manifest");
  if (!version_raw) return base::err("the release manifest has no \"version\" text");
  std::string_view version_view = *version_raw;
  while (!version_view.empty() && version_view.front() == 'v') version_view.remove_prefix(1);
  auto version = parse_semver(version_view);
  if (!version) return base::err(fmt::format("the release manifest's version: {}", version.error()));

  Release release;
  release.version = *version;
  release.version_text = semver_text(*version);

  // Points into doc, so doc must stay alive and unchanged until both texts have been copied out.
  const base::Json* entry = nullptr;
  std::string where;
  // A "platforms" object rules out the top-level form: if none of the keys is in it, a top-level
  // "url" is ignored and the result is an error.
  if (auto platforms = doc.find("platforms"); platforms != doc.end() && platforms->is_object()) {
    for (const auto& key : keys) {
      if (auto it = platforms->find(key); it != platforms->end()) {
        if (!it->is_object()) return base::err(fmt::format("the platform entry \"{}\" is not an object", key));
        entry = &*it;
        where = fmt::format("the platform entry \"{}\"", key);
        break;
      }
    }
  } else if (doc.contains("url") || doc.contains("signature")) {
    entry = &doc;
    where = "the release manifest";
  }
  if (!entry) {
    return base::err(fmt::format("the release manifest has no package for this platform ({})",
                                 keys.empty() ? std::string() : keys.back()));
  }
  auto url = text_field(*entry, "url", where);
  if (!url) return base::err(url.error());
  auto signature = text_field(*entry, "signature", where);
  if (!signature) return base::err(signature.error());
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  return release;
}

}  // namespace core::update
