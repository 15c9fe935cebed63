// The installation record "installation.json" and the mirror manifest.

#include "core/deps/installation.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/language.hpp"

namespace {

using core::deps::ManagedDependency;
using core::deps::parse_managed_dependency;
using core::deps::parse_mirror_manifest;
using core::deps::ToolName;

// A record is read whole or not at all. Keys the reader does not know are skipped and blanks may
// follow the object, but a lacking, repeated or wrongly typed known key refuses the record, as
// does any other text after it. Tool keys must match in letter case: "deno" is known, "Deno" is
// not.
TEST(InstallationRecord, ReaderAcceptsOnlyWholeValidRecords) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"complete", R"({"version":"1","fileName":"f.zip","sha256":"ab","executables":{"deno":"deno"}})", true},
      {"extra key and trailing blanks",
       R"({"version":"1","fileName":"f.zip","sha256":"ab","executables":{},"size":3,"x":[1]}  )" "\n", true},
      {"missing sha256", R"({"version":"1","fileName":"f.zip","executables":{}})", false},
      {"repeated version", R"({"version":"1","version":"2","fileName":"f","sha256":"a","executables":{}})", false},
      {"text after the object", R"({"version":"1","fileName":"f","sha256":"a","executables":{}} x)", false},
      {"unknown tool key", R"({"version":"1","fileName":"f","sha256":"a","executables":{"Deno":"deno"}})", false},
      {"version not text", R"({"version":1,"fileName":"f","sha256":"a","executables":{}})", false},
      {"not an object", R"(["version"])", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_managed_dependency(c.text).has_value(), c.valid) << c.name;
  }
  auto r = parse_managed_dependency(
      R"({"version":"7.1","fileName":"ffmpeg.zip","sha256":"ab","executables":{"ffprobe":"bin/ffprobe","ffmpeg":"bin/ffmpeg"}})");
  // The values are read through the optional below, so the test has to stop here if the record was
  // refused.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, "7.1");
  EXPECT_EQ(r->file_name, "ffmpeg.zip");
  // The text lists ffprobe before ffmpeg; lookups go by tool, so the order in the file does not
  // matter.
  EXPECT_EQ(r->executables.at(ToolName::Ffprobe), "bin/ffprobe");

  // Repeats are judged by level: a second "version" refuses the whole record, as shown above,
  // while a second tool key inside "executables" is accepted.
  auto repeated = parse_managed_dependency(
      R"({"version":"1","fileName":"f","sha256":"a","executables":{"deno":"old","deno":"new"}})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->executables.at(ToolName::Deno), "new") << "a repeated tool key keeps its last value";
}

TEST(InstallationRecord, WriterGivesPrettyJsonInToolOrder) {
  // Deno is given first on purpose. The map is keyed by ToolName, so bbdown is written first
  // whatever the order in which the entries were given.
  ManagedDependency rec{"1.46", "deno.zip", "abc", {{ToolName::Deno, "deno"}, {ToolName::Bbdown, "BBDown"}}};
  // The comparison is byte for byte: two blanks per level, the four keys in this order and no line
  // break after the last brace.
  EXPECT_EQ(core::deps::write_managed_dependency(rec),
            "{\n"
            "  \"version\": \"1.46\",\n"
            "  \"fileName\": \"deno.zip\",\n"
            "  \"sha256\": \"abc\",\n"
            "  \"executables\": {\n"
            "    \"bbdown\": \"BBDown\",\n"
            "    \"deno\": \"deno\"\n"
            "  }\n"
            "}");
  // What the writer gives must be acceptable to the strict reader, or an installation would not
  // recognise its own record.
  auto back = parse_managed_dependency(core::deps::write_managed_dependency(rec));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->executables, rec.executables);
}

// A manifest for the platform "p" with the five required packages (and
// aria2 when asked), each replaceable by raw JSON.
std::string package(const std::string& tool, const std::string& file, const std::string& exes) {
  // Gives a whole member, key included, so that the caller only has to join members with commas.
  // The file name is escaped as JSON, which a name such as a\b.zip needs, while `exes` goes in as
  // it is, so that a test can pass any text. The digest is well formed and the size is 10.
  return "\"" + tool + "\":{\"version\":\"1\",\"fileName\":" + base::Json(file).dump() + ",\"sha256\":\"" +
         std::string(64, 'a') + "\",\"executables\":" + exes + ",\"size\":10}";
}

// `replace` is applied last: an empty value removes the package, any other value takes its place
// and has to hold the whole member with its key. {"deno", ""} drops Deno; {"aria2", ...} adds
// aria2 even without the flag.
std::string manifest(std::map<std::string, std::string> replace = {}, bool aria2 = false) {
  // The map sorts by name, so the text lists bbdown, deno, ffmpeg, mediainfo, yt-dlp. That differs
  // from the order of ToolName, which lets the test of a valid manifest show that the reader sorts
  // by tool.
  std::map<std::string, std::string> pkgs = {
      {"deno", package("deno", "deno.zip", R"({"deno":"deno"})")},
      {"mediainfo", package("mediainfo", "mi.zip", R"({"mediainfo":"mediainfo"})")},
      {"ffmpeg", package("ffmpeg", "ff.zip", R"({"ffmpeg":"bin/ffmpeg","ffprobe":"./bin/ffprobe"})")},
      {"bbdown", package("bbdown", "BBDown.ZIP", R"({"bbdown":"BBDown"})")},
      {"yt-dlp", package("yt-dlp", "yt.zip", R"({"yt-dlp":"yt-dlp"})")},
  };
  // Kept out by default, since a manifest without aria2 is still valid.
  if (aria2) pkgs["aria2"] = package("aria2", "aria2.zip", R"({"aria2":"aria2c"})");
  for (auto& [k, v] : replace) {
    if (v.empty()) {
      pkgs.erase(k);
    } else {
      pkgs[k] = v;
    }
  }
  std::string body;
  // A comma goes before each member but the first. Only the value is used, because it already
  // contains its key.
  for (auto& [k, v] : pkgs) body += (body.empty() ? "" : ",") + v;
  // Around the packages stand two things a valid manifest may contain: another platform whose
  // content is not looked at, and an unknown package key, "ffprobe", whose value is not even an
  // object. The comma after the body needs at least one package before it.
  return R"({"schemaVersion":1,"platforms":{"other":{"x":1},"p":{)" + body + R"(,"ffprobe":7}}})";
}

std::string msg(const char* key) { return core::translate_message(key); }

TEST(MirrorManifest, ValidManifestGivesItsPackagesInToolOrder) {
  // Also shows that a leading "./" in an executable's path and an extension in capitals, as in
  // BBDown.ZIP, are accepted.
  auto five = parse_mirror_manifest(manifest(), "p");
  ASSERT_TRUE(five.ok()) << five.error();
  std::vector<ToolName> tools;
  for (auto& [t, _] : *five) tools.push_back(t);
  EXPECT_EQ(tools, (std::vector<ToolName>{ToolName::Bbdown, ToolName::YtDlp, ToolName::Ffmpeg, ToolName::Mediainfo,
                                          ToolName::Deno}));
  // The 10 is the size that package() writes for each entry.
  EXPECT_EQ(five->at(ToolName::Ffmpeg).size, 10u);
  EXPECT_EQ(five->at(ToolName::Ffmpeg).dependency.executables.size(), 2u);

  // The optional sixth package is counted only when the manifest holds it.
  auto six = parse_mirror_manifest(manifest({}, true), "p");
  ASSERT_TRUE(six.ok()) << six.error();
  EXPECT_EQ(six->size(), 6u);
}

// Several documents hold more than one fault, and the message tells which check comes first.
// Schema 2 is reported although the platform is empty as well, and with both Deno and BBDown gone
// the message names Deno, so required packages are not checked in the order of ToolName.
TEST(MirrorManifest, FaultsGiveTheFirstMessageMet) {
  // A digest of the right length and alphabet, so that in the two size cases only the size is at
  // fault.
  const std::string hash64(64, 'A');
  struct Case {
    const char* name;
    std::string doc;
    std::string expect;  // the whole message, or a prefix ending in ':'
  } cases[] = {
      {"schema 2", R"({"schemaVersion":2,"platforms":{"p":{}}})", msg("backend.deps.manifestSchemaUnsupported")},
      {"schema as text", R"({"schemaVersion":"1"})", "manifestFailed"},
      {"schema 1.5", R"({"schemaVersion":1.5})", "manifestFailed"},
      {"schema missing", R"({"platforms":{}})", "manifestFailed"},
      {"schema twice", R"({"schemaVersion":1,"schemaVersion":1,"platforms":{"p":{}}})", "manifestFailed"},
      {"no platforms", R"({"schemaVersion":1})", msg("backend.deps.mirrorUnsupported")},
      {"platform missing", R"({"schemaVersion":1,"platforms":{"P":{}}})", msg("backend.deps.mirrorUnsupported")},
      {"other platform not an object", R"({"schemaVersion":1,"platforms":{"p":{},"q":3}})", "manifestFailed"},
      {"not json", "{", "manifestFailed"},
      {"trailing text", manifest() + "x", "manifestFailed"},
      {"deno and bbdown missing", manifest({{"deno", ""}, {"bbdown", ""}}),
       core::translate_message("backend.deps.manifestPackageMissing", {{"tool", "Deno"}})},
      {"mediainfo missing", manifest({{"mediainfo", ""}}),
       core::translate_message("backend.deps.manifestPackageMissing", {{"tool", "MediaInfo CLI"}})},
      {"package not an object", manifest({{"deno", R"("deno":"x")"}}), "manifestFailed"},
      {"negative size", manifest({{"deno", R"("deno":{"version":"1","fileName":"d.zip","sha256":")" + hash64 +
                                               R"(","executables":{"deno":"deno"},"size":-1})"}}),
       "manifestFailed"},
      {"fractional size", manifest({{"deno", R"("deno":{"version":"1","fileName":"d.zip","sha256":")" + hash64 +
                                                 R"(","executables":{"deno":"deno"},"size":12.5})"}}),
       "manifestFailed"},
      {"unknown executable key", manifest({{"deno", package("deno", "d.zip", R"({"Deno":"deno"})")}}),
       "manifestFailed"},
      {"bbdown inside ffmpeg", manifest({{"ffmpeg", package("ffmpeg", "f.zip",
                                                           R"({"ffmpeg":"a","ffprobe":"b","bbdown":"c"})")}}),
       msg("backend.deps.invalidPackageExecutables")},
      {"ffmpeg without ffprobe", manifest({{"ffmpeg", package("ffmpeg", "f.zip", R"({"ffmpeg":"a"})")}}),
       msg("backend.deps.invalidPackageExecutables")},
      {"empty executables", manifest({{"deno", package("deno", "d.zip", "{}")}}),
       msg("backend.deps.invalidPackageExecutables")},
      {"absolute path", manifest({{"deno", package("deno", "d.zip", R"({"deno":"/bin/deno"})")}}),
       msg("backend.deps.invalidPackageExecutables")},
      {"dotdot path", manifest({{"deno", package("deno", "d.zip", R"({"deno":"bin/../deno"})")}}),
       msg("backend.deps.invalidPackageExecutables")},
      {"empty path", manifest({{"deno", package("deno", "d.zip", R"({"deno":""})")}}),
       msg("backend.deps.invalidPackageExecutables")},
      {"aria2 present but bad hash",
       manifest({{"aria2", R"("aria2":{"version":"1","fileName":"a.zip","sha256":")" + std::string(63, 'a') +
                               R"(","executables":{"aria2":"aria2c"},"size":1})"}}),
       msg("backend.deps.invalidPackageHash")},
      {"hash 65", manifest({{"deno", R"("deno":{"version":"1","fileName":"d.zip","sha256":")" + std::string(65, 'a') +
                                         R"(","executables":{"deno":"deno"},"size":1})"}}),
       msg("backend.deps.invalidPackageHash")},
      {"hash not hex", manifest({{"deno", R"("deno":{"version":"1","fileName":"d.zip","sha256":")" +
                                              std::string(63, 'a') + R"(g","executables":{"deno":"deno"},"size":1})"}}),
       msg("backend.deps.invalidPackageHash")},
  };
  for (const auto& c : cases) {
    auto r = parse_mirror_manifest(c.doc, "p");
    ASSERT_FALSE(r.ok()) << c.name;
    // The word "manifestFailed" is a marker, not a message: it asks for the translated text with
    // some detail after it. Other expectations are compared whole.
    if (c.expect == "manifestFailed") {
      // Translating with an empty error gives the fixed part of the message, which works as a
      // prefix because the error text comes at its end.
      std::string prefix = core::translate_message("backend.deps.manifestFailed", {{"error", ""}});
      EXPECT_EQ(r.error().substr(0, prefix.size()), prefix) << c.name << ": " << r.error();
      EXPECT_GT(r.error().size(), prefix.size()) << c.name << ": the reader's text is missing";
    } else {
      EXPECT_EQ(r.error(), c.expect) << c.name;
    }
  }
}

// A name passes when it ends in ".zip" in any letter case and holds no slash, backslash or colon.
// ".zip" alone is enough, while "zip" fails for want of the dot.
TEST(MirrorManifest, PackageFileNameRule) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"deno.zip", true},      {"DENO.ZIP", true},        {".zip", true},
      {"deno.zip.sig", false}, {"dir/deno.zip", false},   {"c:deno.zip", false},
      {"..", false},           {"deno", false},           {"https://host/deno.zip", false},
      {"a\\b.zip", false},     {"", false},               {"zip", false},
  };
  for (const auto& c : cases) {
    // The rule is asked directly and then through a whole manifest, so that the parser cannot
    // drift away from the function.
    EXPECT_EQ(core::deps::valid_package_file_name(c.name), c.valid) << c.name;
    auto r = parse_mirror_manifest(manifest({{"deno", package("deno", c.name, R"({"deno":"deno"})")}}), "p");
    if (c.valid) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    } else {
      // Stops before the error is read, because an accepted manifest has none.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), msg("backend.deps.invalidPackageFile")) << c.name;
    }
  }
}

}  // namespace
