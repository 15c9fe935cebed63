#pragma once
// Semantic versions (SemVer 2.0.0) and their total order: major, minor and
// patch as numbers, then pre-release precedence (a release is greater than
// its pre-releases), then build metadata as the last tie-break (none before
// some, then identifier by identifier like pre-release identifiers).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace core::update {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers

  bool operator==(const SemVer&) const = default;
};

// Strict SemVer 2.0.0 text: no leading zeros in numbers or numeric
// pre-release identifiers, identifiers of [0-9A-Za-z-], none empty.
base::Result<SemVer> parse_semver(std::string_view text);

// major.minor.patch[-pre][+build].
std::string semver_text(const SemVer& version);

// Negative, zero or positive as a is less than, equal to or greater than b.
int compare_semver(const SemVer& a, const SemVer& b);

inline bool semver_greater(const SemVer& a, const SemVer& b) { return compare_semver(a, b) > 0; }

}  // namespace core::update
