// Tool catalogue, the search paths and the choice between the managed and
// the system copy of a tool.

#include "core/deps/resolve.hpp"

#include <gtest/gtest.h>

#include "base/fd_io.hpp"
#include "core/deps/catalogue.hpp"
#include "deps_fixture.hpp"

namespace {

using namespace deps_test;
using core::deps::ManagedDependency;
using core::deps::ToolName;
using Pref = core::settings::DependencyPreference;

// Empty strings in the table stand for a catalogue answer of nothing. Package and Homebrew formula
// are independent: ffprobe shares ffmpeg's package but has no formula, while Python has a formula
// and no package.
TEST(Catalogue, FactsPerTool) {
  struct Row {
    ToolName tool;
    const char* exe;
    const char* label;
    const char* package;  // "" for none
    bool required;
    const char* formula;  // "" for none
  } rows[] = {
      {ToolName::Bbdown, "BBDown", "BBDown", "bbdown", true, ""},
      {ToolName::YtDlp, "yt-dlp", "yt-dlp", "yt-dlp", true, "yt-dlp"},
      {ToolName::Aria2, "aria2c", "Aria2", "aria2", false, "aria2"},
      {ToolName::Musicdl, "musicdl", "musicdl", "", false, ""},
      {ToolName::Ffmpeg, "ffmpeg", "FFmpeg", "ffmpeg", true, "ffmpeg"},
      {ToolName::Ffprobe, "ffprobe", "ffprobe", "ffmpeg", false, ""},
      {ToolName::Mediainfo, "mediainfo", "MediaInfo CLI", "mediainfo", true, "media-info"},
      {ToolName::Deno, "deno", "Deno", "deno", true, "deno"},
      {ToolName::Python, "python3", "Python 3", "", false, "python@3.13"},
  };
  for (const auto& r : rows) {
    auto name = core::deps::tool_name_text(r.tool);
    EXPECT_EQ(core::deps::executable_name(r.tool), r.exe) << name;
    EXPECT_EQ(core::deps::label(r.tool), r.label) << name;
    EXPECT_EQ(core::deps::package_directory(r.tool).value_or(""), r.package) << name;
    EXPECT_EQ(core::deps::is_required(r.tool), r.required) << name;
    EXPECT_EQ(core::deps::homebrew_formula(r.tool).value_or(""), r.formula) << name;
    EXPECT_EQ(core::deps::version_argument(r.tool), r.tool == ToolName::Bbdown ? "--help" : "--version") << name;
  }
}

class CommandPath : public ToolEnv {};

// The list is PIPX_BIN_DIR, the fixed directories, two directories below HOME, then the inherited
// PATH; repeats stay in. A directory containing a colon cannot be written as one entry, so the
// whole composed list is given up and the PATH alone is returned, or an empty string when that is
// unset.
TEST_F(CommandPath, IsPipxFixedHomeThenInheritedPath) {
  std::string fixed = fixed1.string() + ":" + fixed2.string();
  struct Case {
    const char* name;
    // Unset and empty differ: an unset PIPX_BIN_DIR adds no entry, while an empty one adds an
    // empty entry, seen as the leading colon in the expected text.
    std::optional<std::string> pipx, home, path;
    std::string expect;
  } cases[] = {
      {"all set, duplicates kept", "/p", "/h", "/usr/bin:" + fixed1.string(),
       "/p:" + fixed + ":/h/.local/bin:/h/.dotnet/tools:/usr/bin:" + fixed1.string()},
      {"empty PIPX_BIN_DIR still leads", "", "/h", "/b", ":" + fixed + ":/h/.local/bin:/h/.dotnet/tools:/b"},
      {"no HOME", std::nullopt, std::nullopt, "/b", fixed + ":/b"},
      {"no PATH", std::nullopt, "/h", std::nullopt, fixed + ":/h/.local/bin:/h/.dotnet/tools"},
      {"colon in PIPX_BIN_DIR gives the PATH alone", "/a:b", "/h", "/x:/y", "/x:/y"},
      {"colon in HOME without PATH gives nothing", std::nullopt, "/h:o", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Unsetting matters as much as setting: a variable the row leaves out must not keep the value
    // of the row before.
    auto set = [](const char* var, const std::optional<std::string>& v) {
      if (v) {
        ::setenv(var, v->c_str(), 1);
      } else {
        ::unsetenv(var);
      }
    };
    set("PIPX_BIN_DIR", c.pipx);
    set("HOME", c.home);
    set("PATH", c.path);
    EXPECT_EQ(core::deps::command_path(), c.expect) << c.name;
  }
}

class Resolve : public ToolEnv {
 protected:
  fs::path managed_ffmpeg_dir() {
    return install_managed("ffmpeg", {"7.1", "ffmpeg.zip", "ab", {{ToolName::Ffmpeg, "bin/ffmpeg"}, {ToolName::Ffprobe, "bin/ffprobe"}}},
                           {{"bin/ffmpeg", "#!/bin/sh\n"}, {"bin/ffprobe", "#!/bin/sh\n"}});
  }
};

// The preference only breaks ties: with a single copy present that copy is used whatever the
// setting says, and with none the result is empty.
TEST_F(Resolve, ChoosesByPreferenceAcrossManagedOnlySystemOnlyAndBoth) {
  struct Case {
    bool managed, system;
    Pref pref;
    std::optional<bool> expect_managed;  // nothing: unresolved
  } cases[] = {
      {true, false, Pref::Managed, true},  {true, false, Pref::System, true},
      {false, true, Pref::Managed, false}, {false, true, Pref::System, false},
      {true, true, Pref::Managed, true},   {true, true, Pref::System, false},
      {false, false, Pref::Managed, std::nullopt}, {false, false, Pref::System, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both places are emptied before each row; otherwise the deno of an earlier row would still be
    // found where this row says managed or system is false.
    fs::remove_all(data_dir / "dependencies");
    fs::remove_all(fixed2);
    fs::create_directories(fixed2);
    fs::path mdir = data_dir / "dependencies" / "deno";
    if (c.managed) install_managed("deno", {"1", "deno.zip", "ab", {{ToolName::Deno, "deno"}}}, {{"deno", "#!/bin/sh\n"}});
    if (c.system) write_script(fixed2 / "deno", "#!/bin/sh\n");
    prefer(c.pref);
    std::string name = std::string(c.managed ? "managed " : "") + (c.system ? "system " : "") +
                       (c.pref == Pref::System ? "(prefer system)" : "(prefer managed)");
    auto r = core::deps::resolve_tool(app, ToolName::Deno);
    ASSERT_EQ(r.has_value(), c.expect_managed.has_value()) << name;
    if (!r) continue;
    EXPECT_EQ(r->managed, *c.expect_managed) << name;
    EXPECT_EQ(r->path, *c.expect_managed ? mdir / "deno" : fixed2 / "deno") << name;
  }
}

TEST_F(Resolve, MissingSettingsFilePrefersManaged) {
  install_managed("yt-dlp", {"1", "y.zip", "ab", {{ToolName::YtDlp, "yt-dlp"}}}, {{"yt-dlp", "#!/bin/sh\n"}});
  write_script(pathdir / "yt-dlp", "#!/bin/sh\n");
  auto r = core::deps::resolve_tool(app, ToolName::YtDlp);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->managed);
}

// Both false system copies come up before the real one in pathdir: fixed1 is searched ahead of the
// PATH, and the managed bin directory is the first PATH entry. A lookup that took either would
// return the managed executable labelled as a system copy.
TEST_F(Resolve, LinksAndPathEntriesToTheManagedCopyAreNotSystemCopies) {
  fs::path mdir = managed_ffmpeg_dir();
  // fixed1 holds a link to the managed executable, fixed2 a real system copy;
  // the managed bin directory itself is on the inherited PATH (doubled
  // separator and all).
  fs::create_symlink(mdir / "bin" / "ffmpeg", fixed1 / "ffmpeg");
  // The trailing slashes make the entry differ as text from the managed directory, so comparing
  // plain strings would not recognise it.
  set_path({(mdir / "bin").string() + "//", pathdir.string()});
  write_script(pathdir / "ffmpeg", "#!/bin/sh\n");
  prefer(Pref::System);
  auto r = core::deps::resolve_tool(app, ToolName::Ffmpeg);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->managed);
  EXPECT_EQ(r->path, pathdir / "ffmpeg");

  // With the real copy gone nothing but the managed copy is left.
  fs::remove(pathdir / "ffmpeg");
  // The preference is still for a system copy, and the link and the PATH entry are still there;
  // the managed copy is chosen as the fallback and reported as managed, under its own path.
  r = core::deps::resolve_tool(app, ToolName::Ffmpeg);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->managed);
  EXPECT_EQ(r->path, mdir / "bin" / "ffmpeg");
}

TEST_F(Resolve, SystemLinkIsReturnedAsTheLinkNotItsTarget) {
  fs::path real = write_script(root / "cellar" / "aria2c", "#!/bin/sh\n");
  fs::create_symlink(real, fixed2 / "aria2c");
  write_script(fixed1 / "aria2", "#!/bin/sh\n");       // not the tool's file name
  fs::create_directories(pathdir / "aria2c" / "sub");  // a directory is skipped
  auto r = core::deps::resolve_tool(app, ToolName::Aria2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, fixed2 / "aria2c");
}

// A recorded path has to be relative, free of .. parts and the name of a file. bin/../deno would
// end at a script that exists inside the package and is refused all the same, while . parts are
// accepted. The empty path and bin both name directories.
TEST_F(Resolve, RecordedExecutablePathMustStayInsideThePackage) {
  struct Case {
    std::string rel;
    bool found;
  } cases[] = {
      {"bin/deno", true}, {"./deno", true}, {"bin/./deno", true},
      {"../deno", false}, {"bin/../deno", false}, {"", false}, {"bin", false},
  };
  // Exists so that ../deno is refused for leaving the package and not merely because nothing is
  // there.
  fs::path outside = write_script(data_dir / "dependencies" / "deno", "#!/bin/sh\n");  // ../deno from the package
  (void)outside;
  for (const auto& c : cases) {
    fs::path dir = data_dir / "dependencies" / "deno-pkg";
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    write_script(dir / "bin" / "deno", "#!/bin/sh\n");
    write_script(dir / "deno", "#!/bin/sh\n");
    write_file(dir / "installation.json",
               core::deps::write_managed_dependency({"1", "d.zip", "ab", {{ToolName::Deno, c.rel}}}));
    auto found = core::deps::installed_binary(dir, ToolName::Deno);
    EXPECT_EQ(found.has_value(), c.found) << "'" << c.rel << "'";
  }
  // The absolute path leads to an existing script inside the package, so it is the form of the
  // path that gets it refused.
  fs::path dir = data_dir / "dependencies" / "abs";
  write_script(dir / "deno", "#!/bin/sh\n");
  write_file(dir / "installation.json",
             core::deps::write_managed_dependency({"1", "d.zip", "ab", {{ToolName::Deno, (dir / "deno").string()}}}));
  EXPECT_FALSE(core::deps::installed_binary(dir, ToolName::Deno)) << "absolute path";

  write_file(dir / "installation.json", "{not json");
  EXPECT_FALSE(core::deps::installed_binary(dir, ToolName::Deno)) << "damaged record";
}

// A record that is no regular file, or too large to be one, is no
// installation: the lookup answers at once and takes the system copy. A
// link to a real record is still followed.
TEST_F(Resolve, ARecordOfAnotherKindOrTooLargeIsNoInstallation) {
  const ManagedDependency deno{"1", "deno.zip", "ab", {{ToolName::Deno, "deno"}}};
  const fs::path record = install_managed("deno", deno, {{"deno", "#!/bin/sh\n"}}) / "installation.json";
  // The visible fallback: with managed preferred, getting this path shows that the record was not
  // accepted.
  write_script(fixed2 / "deno", "#!/bin/sh\n");
  prefer(Pref::Managed);
  // An empty path stands for an unresolved tool, so such a failure shows up as a mismatch instead
  // of a dereferenced empty optional.
  auto chosen = [&] {
    auto r = core::deps::resolve_tool(app, ToolName::Deno);
    return r ? r->path : fs::path();
  };
  const std::string text = core::deps::write_managed_dependency(deno);
  ASSERT_EQ(chosen(), record.parent_path() / "deno") << "the record as written";
  for (const auto& s : kelvaro_test::kStandIns) {
    ASSERT_TRUE(kelvaro_test::place_stand_in(record, s.kind)) << s.what;
    EXPECT_EQ(chosen(), fixed2 / "deno") << s.what;
  }
  fs::remove_all(record);
  // The size asked for is one more than base::kReadFileLimit, just past what may still be read.
  write_file(record, kelvaro_test::padded_json(text, base::kReadFileLimit + 1));
  EXPECT_EQ(chosen(), fixed2 / "deno") << "too large";
  const fs::path real = root / "record.json";
  write_file(real, text);
  fs::remove(record);
  fs::create_symlink(real, record);
  EXPECT_EQ(chosen(), record.parent_path() / "deno") << "through a link";
}

// Both packages are installed with records and scripts in place, so an empty result comes from the
// catalogue giving these tools no package, not from missing files.
TEST_F(Resolve, MusicdlAndPythonNeverHaveAManagedCopy) {
  for (const char* pkg : {"musicdl", "python"}) {
    install_managed(pkg, {"1", "m.zip", "ab", {{ToolName::Musicdl, "musicdl"}, {ToolName::Python, "python3"}}},
                    {{"musicdl", "#!/bin/sh\n"}, {"python3", "#!/bin/sh\n"}});
  }
  EXPECT_FALSE(core::deps::managed_directory(app, ToolName::Musicdl));
  EXPECT_FALSE(core::deps::managed_directory(app, ToolName::Python));
  EXPECT_FALSE(core::deps::resolve_tool(app, ToolName::Musicdl));
  write_script(fixed2 / "musicdl", "#!/bin/sh\n");
  auto r = core::deps::resolve_tool(app, ToolName::Musicdl);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->managed);
  // This test installs no ffmpeg: the directory is derived from the catalogue, where ffprobe maps
  // to the ffmpeg package, and need not exist.
  EXPECT_EQ(core::deps::managed_directory(app, ToolName::Ffprobe), data_dir / "dependencies" / "ffmpeg");
}

// Traced: bbdown and aria2 are absent, yt-dlp adds fixed2, ffmpeg adds the managed bin, ffprobe
// repeats it, mediainfo adds pathdir and deno repeats that, which leaves three entries. Only these
// tool directories are deduplicated; the command path follows whole, although it names fixed2
// again.
TEST_F(Resolve, ExecutionPathPutsEachToolDirectoryOnceBeforeTheCommandPath) {
  fs::path mdir = managed_ffmpeg_dir();
  write_script(fixed2 / "yt-dlp", "#!/bin/sh\n");
  write_script(pathdir / "deno", "#!/bin/sh\n");
  write_script(pathdir / "mediainfo", "#!/bin/sh\n");
  // Order of the tools: bbdown, yt-dlp, aria2, ffmpeg, ffprobe, mediainfo, deno.
  std::string expect = fixed2.string() + ":" + (mdir / "bin").string() + ":" + pathdir.string() + ":" +
                       core::deps::command_path();
  EXPECT_EQ(core::deps::execution_path(app), expect);
}

}  // namespace
