#pragma once
// The release manifest ("latest.json" on the distribution server):
//   {"version": "3.3.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64-app": {"url": "...", "signature": "..."}}}
// "name" may stand in for "version", leading "v" letters are dropped, and a
// manifest may carry "url" and "signature" at its top level instead.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/update/version.hpp"

namespace core::update {

struct Release {
  SemVer version;
  std::string version_text;  // semver_text(version)
  std::string url;           // the package address as the manifest gives it
  std::string signature;     // base64 of the whole .minisig file
};

// This build's platform keys, in the order they are tried:
// "linux-<arch>-app", then "linux-<arch>".
std::vector<std::string> platform_keys();

// Reads a manifest body. The error says what is wrong with it.
base::Result<Release> parse_manifest(std::string_view body, const std::vector<std::string>& keys);

}  // namespace core::update
