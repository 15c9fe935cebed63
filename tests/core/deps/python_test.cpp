// The Python behind musicdl: launcher forms, the interpreter lookup, pipx
// environments and the compatibility probe against real and fake
// interpreters.

#include "core/deps/python.hpp"

#include <gtest/gtest.h>

#include "core/language.hpp"
#include "deps_fixture.hpp"

namespace {

using namespace deps_test;
using core::deps::musicdl_launcher_python;

// A double-quoted interpreter path within the first 12 lines is taken even under a /bin/sh
// shebang; further down it is ignored and the shebang decides. "$0x" is passed over because it is
// no interpreter path, and an unclosed last quote still counts. An env shebang yields only the
// bare name, which the caller has to look up, while env -S or a program other than Python yields
// nothing.
TEST(LauncherPython, RecognisedForms) {
  std::string filler;
  for (int i = 0; i < 12; ++i) filler += "# line\n";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expect;
  } cases[] = {
      {"env form", "#!/usr/bin/env python3\nimport musicdl\n", "python3"},
      {"sh trampoline with quoted path",
       "#!/bin/sh\n'''exec' \"/p/venvs/musicdl/bin/python\" \"$0\" \"$@\"\n' '''\n", "/p/venvs/musicdl/bin/python"},
      {"quoted words before the interpreter", "#!/bin/sh\nexec \"$0x\" \"/v/bin/python3.12\" \"$@\"\n",
       "/v/bin/python3.12"},
      {"odd number of quotes", "#!/bin/sh\nx \"a\" \"/v/bin/python3", "/v/bin/python3"},
      {"env -S", "#!/usr/bin/env -S python3\n", std::nullopt},
      {"env other program", "#!/usr/bin/env perl\n", std::nullopt},
      {"env alone", "#!/usr/bin/env", std::nullopt},
      {"blanks and an option", "#!   /opt/py/bin/python3.12 -E\n", "/opt/py/bin/python3.12"},
      {"CRLF line end", "#!/usr/bin/python3\r\nimport x\r\n", "/usr/bin/python3"},
      {"quoted path on line 13 is not seen", "#!/bin/sh\n" + filler.substr(0, 11 * 7) + "\"/v/bin/python\"\n", std::nullopt},
      {"line 13 quote, shebang decides", "#!/usr/bin/python3.11\n" + filler.substr(0, 11 * 7) + "\"/v/bin/python\"\n",
       "/usr/bin/python3.11"},
      {"quoted path on line 12 is seen", "#!/bin/sh\n" + filler.substr(0, 10 * 7) + "\"/v/bin/python\"\n",
       "/v/bin/python"},
      {"shebang of another interpreter", "#!/bin/bash\necho hi\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"single character", "#", std::nullopt},
      {"bare #!", "#!\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = musicdl_launcher_python(c.text);
    ASSERT_EQ(got.has_value(), c.expect.has_value()) << c.name << " got " << got.value_or("-");
    if (got) {
      EXPECT_EQ(got->string(), *c.expect) << c.name;
    }
  }
}

class MusicdlPython : public ToolEnv {};

// The launcher is read, its interpreter name taken out, and that name turned into an existing
// file. Each of these steps fails with its own text, which the table compares in full.
TEST_F(MusicdlPython, FindsTheLaunchersInterpreterOrSaysWhyNot) {
  write_script(fixed1 / "python3", "#!/bin/sh\n");
  write_script(pathdir / "python3", "#!/bin/sh\n");
  fs::path real = write_script(root / "py" / "bin" / "python3.12", "#!/bin/sh\n");
  struct Case {
    const char* name;
    std::optional<std::string> launcher;  // nothing: no file
    std::optional<fs::path> expect;
    std::string error;
  } cases[] = {
      {"env form uses the search order", "#!/usr/bin/env python3\n", fixed1 / "python3", ""},
      {"absolute path", "#!" + real.string() + "\n", real, ""},
      {"empty launcher", "", std::nullopt, core::translate_message("backend.deps.musicdlPythonUnrecognized")},
      {"missing launcher", std::nullopt, std::nullopt,
       core::translate_message("backend.deps.musicdlScriptReadFailed", {{"error", "No such file or directory"}})},
      {"invalid UTF-8", std::string("#!/usr/bin/python3\n\xff\xfe\n"), std::nullopt,
       core::translate_message("backend.deps.musicdlScriptReadFailed",
                               {{"error", "stream did not contain valid UTF-8"}})},
      {"deleted interpreter", "#!" + (root / "gone" / "python3").string() + "\n", std::nullopt,
       core::translate_message("backend.deps.musicdlInterpreterMissing")},
      {"bare name not on the search path", "#!/usr/bin/env python3.10\n", std::nullopt,
       core::translate_message("backend.deps.musicdlInterpreterNotFound")},
  };
  for (const auto& c : cases) {
    fs::path launcher = root / "launcher" / "musicdl";
    // The cases share one launcher path. Without the removal, the missing launcher case would read
    // the empty file of the case before it and report an unrecognized launcher instead of a failed
    // read.
    fs::remove(launcher);
    if (c.launcher) write_script(launcher, *c.launcher);
    auto r = core::deps::musicdl_python(launcher);
    if (c.expect) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.expect) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

// The environment is worked out from the interpreter in the launcher's shebang:
// pipx/venvs/musicdl/bin/python gives pipx/venvs/musicdl. It counts only if its parent directory
// is called venvs and pipx_metadata.json names musicdl as the main package; broken or missing
// metadata means no environment, not an error.
TEST_F(MusicdlPython, PipxEnvironmentNeedsVenvsParentAndMusicdlMetadata) {
  struct Case {
    const char* name;
    std::string env_rel;                  // environment directory below root
    std::optional<std::string> metadata;  // nothing: no file
    bool found;
  } cases[] = {
      {"pipx layout", "pipx/venvs/musicdl", R"({"main_package":{"package":"musicdl"}})", true},
      {"another main package", "pipx/venvs/musicdl", R"({"main_package":{"package":"yt-dlp"}})", false},
      {"package not text", "pipx/venvs/musicdl", R"({"main_package":{"package":["musicdl"]}})", false},
      {"not inside venvs", "pipx/envs/musicdl", R"({"main_package":{"package":"musicdl"}})", false},
      {"no metadata", "pipx/venvs/musicdl", std::nullopt, false},
      {"metadata not JSON", "pipx/venvs/musicdl", "{", false},
  };
  for (const auto& c : cases) {
    // Clears the whole tree so that metadata written for an earlier case is not left over for the
    // one without any.
    fs::remove_all(root / "pipx");
    fs::path env = root / c.env_rel;
    fs::path python = write_script(env / "bin" / "python", "#!/bin/sh\n");
    if (c.metadata) write_file(env / "pipx_metadata.json", *c.metadata);
    fs::path launcher = write_script(root / "bin" / "musicdl", "#!" + python.string() + "\nimport musicdl\n");
    auto got = core::deps::musicdl_pipx_environment(launcher);
    ASSERT_EQ(got.has_value(), c.found) << c.name;
    if (got) {
      EXPECT_EQ(*got, env) << c.name;
    }
  }
  fs::path bare = write_script(root / "bin" / "musicdl", "#!/usr/bin/env python3\n");
  EXPECT_FALSE(core::deps::musicdl_pipx_environment(bare)) << "bare interpreter name";
  EXPECT_FALSE(core::deps::musicdl_pipx_environment(root / "nothing")) << "missing launcher";
}

class CompatiblePython : public ToolEnv {};

TEST_F(CompatiblePython, VirtualEnvironmentGivesItsBaseInterpreter) {
  fs::path venv = root / "venv";
  ASSERT_EQ(std::system(("/usr/bin/python3 -m venv --without-pip '" + venv.string() + "'").c_str()), 0);
  auto base = run_sync(core::deps::compatible_python(venv / "bin" / "python"));
  ASSERT_TRUE(base);
  EXPECT_EQ(fs::canonical(*base), fs::canonical("/usr/bin/python3"));
  // Needed besides the check above: a venv's own python is by default a link to the base
  // interpreter, so returning it unchanged would pass the canonical comparison too.
  EXPECT_NE(base->parent_path(), venv / "bin");
}

TEST_F(CompatiblePython, SkipsFailingHangingAndUnsuitableCandidates) {
  fs::path log = root / "probed.log";
  // Each fake appends its tag to the log before it does anything else, so the log shows which
  // candidates were started and in what order.
  auto logged = [&](const std::string& tag, const std::string& rest) {
    return "#!/bin/sh\necho " + tag + " >> '" + log.string() + "'\n" + rest;
  };
  // In candidate order: an old Python failing the assertion, one answering
  // a file that does not exist, one printing no JSON, one that hangs, then a
  // real one. The same file reached twice is probed once.
  write_script(fixed1 / "python", logged("old", "echo AssertionError >&2; exit 1\n"));
  // The answer is well-formed JSON, so this candidate fails only because the file it reports does
  // not exist. The next one is the reverse: an existing path printed without JSON quotes.
  write_script(fixed1 / "python3", logged("ghost", "echo '\"/nonexistent/python3\"'\n"));
  write_script(fixed1 / "python3.13", logged("text", "echo /usr/bin/python3\n"));
  // exec turns the shell into sleep itself, so ending the probed process leaves no child behind.
  // The search has to give up on it and move on.
  write_script(fixed2 / "python3.12", logged("hang", "exec /bin/sleep 60\n"));
  fs::create_directories(root / "WindowsApps");
  // This one would answer correctly and comes before pathdir on the PATH. Its tag is absent from
  // the expected log, so a WindowsApps candidate is dropped without being started.
  write_script(root / "WindowsApps" / "python3", logged("windows", "exec /usr/bin/python3 \"$@\"\n"));
  write_script(pathdir / "python3.11", logged("real", "exec /usr/bin/python3 \"$@\"\n"));
  set_path({fixed1.string(), (root / "WindowsApps").string(), pathdir.string()});

  auto found = run_sync(core::deps::compatible_python(root / "missing-preferred"));
  ASSERT_TRUE(found);
  // The result is the path the interpreter reports about itself, not pathdir / "python3.11", the
  // script that was started.
  EXPECT_EQ(*found, fs::path("/usr/bin/python3"));
  EXPECT_EQ(read_file(log), "old\nghost\ntext\nhang\nreal\n");
}

TEST_F(CompatiblePython, NoCandidateGivesNothing) {
  EXPECT_FALSE(run_sync(core::deps::compatible_python(std::nullopt)));
}

}  // namespace
