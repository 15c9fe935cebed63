/*
 * Parses, prints and orders semantic versions. parse_semver cuts the text into core, pre-release
 * and build parts, then has each part checked by read_number or read_identifiers. compare_semver
 * works through the fields from major to build and stops at the first difference. It gives 0 only
 * for versions that are also equal under operator==, so sorting and equality agree.
 */
#include "core/update/version.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace core::update {

namespace {

bool is_digits(std::string_view s) {
  // The test for emptiness is needed because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

base::Result<std::uint64_t> read_number(std::string_view part, std::string_view what) {
  if (!is_digits(part)) return base::err(fmt::format("the {} version is not a number", what));
  // "0" itself is allowed, "01" is not.
  if (part.size() > 1 && part[0] == '0') return base::err(fmt::format("the {} version has a leading zero", what));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The digits were checked above, so what can still fail is the range: 18446744073709551615 fits,
  // one more does not.
  if (ec != std::errc() || end != part.data() + part.size()) {
    return base::err(fmt::format("the {} version is too large", what));
  }
  return value;
}

// Splits at dots and checks each identifier. numeric_rules is on for pre-releases, where "01" is
// refused, and off for build metadata, where it is kept as text. Letters make an identifier
// non-numeric, so "01a" passes in both.
base::Result<std::vector<std::string>> read_identifiers(std::string_view text, bool numeric_rules,
                                                        std::string_view what) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches empty text as well as "a..b" and a trailing dot, because the loop runs at least once
    // and once more after each dot.
    if (id.empty()) return base::err(fmt::format("an empty {} identifier", what));
    if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
      return base::err(fmt::format("an invalid character in the {} identifier \"{}\"", what, id));
    }
    if (numeric_rules && is_digits(id) && id.size() > 1 && id[0] == '0') {
      return base::err(fmt::format("the {} identifier \"{}\" has a leading zero", what, id));
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Identifier order of pre-releases: numeric ones by value and before
// alphanumeric ones, which compare as ASCII text.
int compare_identifier(const std::string& a, const std::string& b) {
  // Numbers are compared as digit strings, so their length has no limit and nothing can overflow:
  // "9" comes before "10" because it is shorter, and "10" before "12" by text.
  bool na = is_digits(a);
  bool nb = is_digits(b);
  if (na && nb) {
    // Without leading zeros the longer number is the greater; build
    // metadata may have them, so strip them first.
    auto strip = [](const std::string& s) {
      // A string of zeros strips to nothing, so "0" and "00" have equal values and are ordered by
      // the length test below.
      std::size_t i = s.find_first_not_of('0');
      return i == std::string::npos ? std::string_view() : std::string_view(s).substr(i);
    };
    std::string_view sa = strip(a);
    std::string_view sb = strip(b);
    if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
    if (int c = sa.compare(sb); c != 0) return c < 0 ? -1 : 1;
    // Equal values: the shorter text (fewer zeros) first, so the order stays total.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
  }
  // Exactly one of them is numeric, and that one is the lesser: "99" comes before "a".
  if (na != nb) return na ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // All shared identifiers are equal, so the list with more of them is the greater: alpha comes
  // before alpha.1.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

base::Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core_part = text;
  std::string_view pre;
  std::string_view build;
  bool has_pre = false;
  bool has_build = false;
  // The '+' must be looked for before the '-', since build metadata may contain hyphens:
  // "1.0.0+a-b" has the build "a-b" and no pre-release. A pre-release may contain them too, so
  // only the first '-' splits: "1.0.0-x-y" gives "x-y".
  if (auto plus = core_part.find('+'); plus != std::string_view::npos) {
    build = core_part.substr(plus + 1);
    core_part = core_part.substr(0, plus);
    has_build = true;
  }
  if (auto dash = core_part.find('-'); dash != std::string_view::npos) {
    pre = core_part.substr(dash + 1);
    core_part = core_part.substr(0, dash);
    // Remembers that the separator was there: in "1.0.0-" the part is empty, and without the flag
    // it would pass as a plain release instead of being refused.
    has_pre = true;
  }
  std::string_view parts[3];
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core_part.find('.', start);
    if (i < 2 && dot == std::string_view::npos) {
      return base::err(fmt::format("\"{}\" is not a semantic version: expected major.minor.patch", text));
    }
    parts[i] = core_part.substr(start, i < 2 ? dot - start : std::string_view::npos);
    start = dot + 1;
  }
  if (parts[2].find('.') != std::string_view::npos) {
    return base::err(fmt::format("\"{}\" is not a semantic version: expected major.minor.patch", text));
  }
  static constexpr std::string_view names[3] = {"major", "minor", "patch"};
  std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = read_number(parts[i], names[i]);
    if (!n) return base::err(fmt::format("\"{}\" is not a semantic version: {}", text, n.error()));
    *fields[i] = *n;
  }
  if (has_pre) {
    auto ids = read_identifiers(pre, true, "pre-release");
    if (!ids) return base::err(fmt::format("\"{}\" is not a semantic version: {}", text, ids.error()));
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = read_identifiers(build, false, "build metadata");
    if (!ids) return base::err(fmt::format("\"{}\" is not a semantic version: {}", text, ids.error()));
    v.build = std::move(*ids);
  }
  return v;
}

// For a parsed version this gives back the parsed text exactly, since numbers with leading zeros
// were refused and identifiers are kept as text.
std::string semver_text(const SemVer& v) {
  std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  auto join = [&](char lead, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    out.push_back(lead);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) out.push_back('.');
      out += ids[i];
    }
  };
  join('-', v.pre);
  join('+', v.build);
  return out;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  // Compares instead of subtracting, because an unsigned difference would wrap around: 1 - 2 is a
  // huge number, not -1.
  auto num = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = num(a.major, b.major)) return c;
  if (int c = num(a.minor, b.minor)) return c;
  if (int c = num(a.patch, b.patch)) return c;
  // A release is greater than its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  // Here both lists are empty or neither is; two empty ones compare equal and leave the decision
  // to the build metadata.
  if (int c = compare_identifiers(a.pre, b.pre)) return c;
  // Build metadata: none before some.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build);
}

}  // namespace core::update
