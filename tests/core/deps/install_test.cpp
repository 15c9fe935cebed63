// Terminal installs: the install scripts, the launch through a fake
// terminal emulator, and the watcher that reports the installed tool.

#include "core/deps/install.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/deps/status.hpp"
#include "core/language.hpp"
#include "deps_fixture.hpp"

namespace {

using namespace deps_test;
using core::deps::ToolName;

// The whole text expected for musicdl when neither Python nor pipx is found, so brew installs both
// and their paths are taken from brew's prefix. The parentheses start a subshell: `set -e` stops
// the script at its first failing step without ending the shell around it.
const std::string kPlainScript =
    "(\n"
    "set -e\n"
    "brew install python@3.13\n"
    "python=\"$(brew --prefix python@3.13)/bin/python3.13\"\n"
    "brew install pipx\n"
    "pipx=\"$(brew --prefix)/bin/pipx\"\n"
    "\"$pipx\" install musicdl --python \"$python\"\n"
    "\"$pipx\" ensurepath\n"
    ")";

// Inside single quotes the shell takes blanks, `$`, backticks and backslashes literally, so only
// the single quote needs work: it closes the string, is written as `"'"`, and a new string opens.
// An empty text must still give `''`, or the argument would vanish from the command line.
TEST(ShellSingleQuote, QuotesEverythingAndSplicesSingleQuotes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"it's", "'it'\"'\"'s'"},
      {"", "''"},
      {"a b$c`d`\\\"", "'a b$c`d`\\\"'"},
      {"''", "''\"'\"''\"'\"''"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::deps::shell_single_quote(std::string_view(c.in)), c.out) << c.in;
  // The path overload also has to cope with bytes that are not UTF-8: 0xFF comes out as EF BF BD,
  // the encoding of U+FFFD, so the command's text stays valid UTF-8.
  EXPECT_EQ(core::deps::shell_single_quote(fs::path("/a/\xff/b")), "'/a/\xEF\xBF\xBD/b'");
}

// Runs the installer against fake programs placed in ToolEnv's directories. A test that wants to
// see what was launched calls fake_terminal first, because that call sets the file which
// terminal_args reads afterwards.
class Install : public ToolEnv {
 protected:
  // An empty answer means that there is no install command for the tool in that situation. By
  // default no installed path is known and no repair is asked for.
  std::optional<std::string> command(ToolName tool, std::optional<fs::path> path = std::nullopt, bool repair = false) {
    return run_sync(core::deps::dependency_install_command(tool, path, repair));
  }

  // A terminal emulator that records its arguments (NUL-separated) and exits
  // with the given status, without running anything.
  fs::path fake_terminal(const fs::path& dir, int status = 0, const std::string& name = "x-terminal-emulator") {
    // The file comes into being only when the fake terminal runs, so its absence shows that
    // nothing was launched. Its path is put between single quotes in the script, so root must not
    // hold a quote.
    args_file = root / "terminal-args";
    // NUL is the one byte that no argument can contain, whereas the musicdl script holds both line
    // breaks and blanks. The quoted "$@" keeps each argument whole.
    return write_script(dir / name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                                        args_file.string() + "'\nexit " + std::to_string(status) + "\n");
  }

  // Each argument ends with a NUL, so the text is cut at every NUL and nothing is expected after
  // the last: "-e\0sh\0" gives {"-e", "sh"}. An empty argument is kept as an empty string.
  std::vector<std::string> terminal_args() {
    std::vector<std::string> out;
    std::string all = read_file(args_file);
    std::size_t start = 0;
    for (auto nul = all.find('\0'); nul != std::string::npos; nul = all.find('\0', start)) {
      out.push_back(all.substr(start, nul - start));
      // Steps past the NUL just found; searching from the NUL itself would find it again and never
      // end.
      start = nul + 1;
    }
    return out;
  }

  fs::path args_file;
};

// Ffprobe has no command of its own although Ffmpeg has one, and Bbdown has none either. Expected
// and actual are both optionals, so "no command" and "empty command" would not compare equal.
TEST_F(Install, ScriptPerTool) {
  struct Case {
    ToolName tool;
    std::optional<std::string> text;
  } cases[] = {
      {ToolName::Bbdown, std::nullopt},
      {ToolName::YtDlp, "brew install yt-dlp"},
      {ToolName::Aria2, "brew install aria2"},
      {ToolName::Ffmpeg, "brew install ffmpeg"},
      {ToolName::Ffprobe, std::nullopt},
      {ToolName::Mediainfo, "brew install media-info"},
      {ToolName::Deno, "brew install deno"},
      {ToolName::Python, "brew install python@3.13"},
      {ToolName::Musicdl, kPlainScript},  // nothing found anywhere
  };
  for (const auto& c : cases) EXPECT_EQ(command(c.tool), c.text) << core::deps::tool_name_text(c.tool);
}

TEST_F(Install, MusicdlScriptUsesTheFoundPythonAndPipx) {
  // The interpreter found is a wrapper that hands over to /usr/bin/python3. The expected script
  // names /usr/bin/python3 and not the wrapper, so the path written is the one the interpreter
  // reports about itself. The test needs a working Python at that place.
  write_script(pathdir / "python3", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
  // The script text takes only the path of pipx, so an empty program is enough. With both programs
  // found, no brew line is left in the expected text.
  fs::path pipx = write_script(fixed2 / "pipx", "#!/bin/sh\n");
  EXPECT_EQ(command(ToolName::Musicdl),
            "(\nset -e\npython='/usr/bin/python3'\npipx='" + pipx.string() +
                "'\n\"$pipx\" install musicdl --python \"$python\"\n\"$pipx\" ensurepath\n)");
}

TEST_F(Install, MusicdlRepairReinstallsItsPipxEnvironment) {
  // A pipx environment inside a pipx home whose name holds a quote. Its
  // interpreter is a stand-in that answers the compatibility probe at once
  // with the base interpreter it was made from, as a virtual environment's
  // does: the subject is the command's text, not how fast Python starts.
  fs::path pipx_home = root / "it's pipx";
  // The layout pipx uses is <home>/venvs/<package>. The PIPX_HOME expected below is the part
  // before "venvs", and its quote checks that exported paths go through the shell quoting too.
  fs::path env = pipx_home / "venvs" / "musicdl";
  // `pipx reinstall` removes the environment and builds it again, so the script has to name this
  // base interpreter: the environment's own python would disappear during the command.
  std::string base = write_script(root / "base" / "python3.13", "#!/bin/sh\n").string();
  // Only a call with `-c` gets an answer, the base path in double quotes as a JSON string. Any
  // other call prints nothing and exits with a failure.
  write_script(env / "bin" / "python", "#!/bin/sh\n[ \"$1\" = -c ] && printf '\"%s\"\\n' '" + base + "'\n");
  write_file(env / "pipx_metadata.json", R"({"main_package":{"package":"musicdl","apps":["musicdl"]}})");

  struct Case {
    const char* name;
    fs::path launcher;
    // The lines expected between `pipx=` and the reinstall. PIPX_BIN_DIR is exported only when the
    // launcher lies outside the environment; a launcher in the environment's own bin directory
    // says nothing about where pipx links its commands.
    std::string exports;
  } cases[] = {
      {"launcher in a per-user bin", home / ".local" / "bin" / "musicdl",
       "export PIPX_HOME='" + root.string() + "/it'\"'\"'s pipx'\nexport PIPX_BIN_DIR='" +
           (home / ".local" / "bin").string() + "'\n"},
      {"launcher inside the environment", env / "bin" / "musicdl",
       "export PIPX_HOME='" + root.string() + "/it'\"'\"'s pipx'\n"},
  };
  for (const auto& c : cases) {
    // The trampoline form pip writes when the interpreter's path has a blank.
    write_script(c.launcher, "#!/bin/sh\n'''exec' \"" + (env / "bin" / "python").string() +
                                 "\" \"$0\" \"$@\"\n' '''\nfrom musicdl import musicdl\n");
    // The last argument asks for a repair, which turns `install` into `reinstall`. No pipx was
    // placed in this test, so the brew steps for it come first.
    EXPECT_EQ(command(ToolName::Musicdl, c.launcher, true),
              "(\nset -e\npython='" + base + "'\n" +
                  "brew install pipx\npipx=\"$(brew --prefix)/bin/pipx\"\n" + c.exports +
                  "\"$pipx\" reinstall 'musicdl' --python \"$python\"\n\"$pipx\" ensurepath\n)")
        << c.name;
  }

  // The same launcher when healthy: a plain install, with the environment's
  // base interpreter found through the preferred candidate.
  auto healthy = command(ToolName::Musicdl, home / ".local" / "bin" / "musicdl", false);
  ASSERT_TRUE(healthy);
  EXPECT_NE(healthy->find("python='" + base + "'\n"), std::string::npos);
  EXPECT_NE(healthy->find("\"$pipx\" install musicdl"), std::string::npos);

  // Outside a pipx environment there is nothing to repair with.
  fs::path loose = write_script(root / "loose" / "musicdl", "#!/usr/bin/python3\n");
  EXPECT_FALSE(command(ToolName::Musicdl, loose, true));
  // Without a launcher path there is no environment to look for, so a repair has no command
  // either.
  EXPECT_FALSE(command(ToolName::Musicdl, std::nullopt, true));
}

TEST_F(Install, UnsupportedToolsOpenNoTerminal) {
  // This terminal would succeed if it were started, so the refusals below cannot come from a
  // failed launch.
  fake_terminal(pathdir);
  write_script(fixed2 / "musicdl", "#!/usr/bin/python3\n");  // cannot import musicdl, no pipx environment
  // Musicdl has a script when nothing is installed, as ScriptPerTool shows, but here a broken
  // launcher exists outside any pipx environment, so it is refused like the two tools that have no
  // command.
  for (ToolName tool : {ToolName::Bbdown, ToolName::Ffprobe, ToolName::Musicdl}) {
    auto r = run_sync(core::deps::dependency_install(app, tool));
    ASSERT_FALSE(r.ok()) << core::deps::tool_name_text(tool);
    EXPECT_EQ(r.error(), core::translate_message("backend.deps.installNotSupported"));
  }
  EXPECT_FALSE(fs::exists(args_file));
}

TEST_F(Install, OpensTheTerminalAndReportsTheToolOnceFound) {
  fake_terminal(pathdir);
  write_script(fixed2 / "python3", "#!/bin/sh\n");  // already there: found at the first look
  auto r = run_sync(core::deps::dependency_install(app, ToolName::Python));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_null());
  // The command travels as one argument after `-c`, so the inner `sh` parses it and not the
  // terminal emulator.
  EXPECT_EQ(terminal_args(), (std::vector<std::string>{"-e", "sh", "-c", "brew install python@3.13"}));

  // The install call answers as soon as the terminal is launched; the event comes later from the
  // watcher, so the test has to wait for it. The 20 seconds are only a ceiling.
  ASSERT_TRUE(host->wait_for(1, std::chrono::seconds(20)));
  auto events = host->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "dependency-install-finished");
  EXPECT_EQ(events[0].payload, base::Json("python"));
}

TEST_F(Install, LaunchFailures) {
  EXPECT_EQ(core::deps::launch_install("true").error(),
            core::translate_message("backend.deps.terminalOpenFailed", {{"error", "No such file or directory"}}))
      << "no emulator at all";

  ::setenv("TERMINAL", (root / "no-such-terminal").c_str(), 1);
  // A $TERMINAL naming a file that does not exist gives the same text as having no emulator at
  // all.
  EXPECT_EQ(core::deps::launch_install("true").error(),
            core::translate_message("backend.deps.terminalOpenFailed", {{"error", "No such file or directory"}}))
      << "$TERMINAL that cannot be started";

  // $TERMINAL still names the file that does not exist, yet the emulator in pathdir is started: an
  // unusable setting does not end the search. Status 3 then shows that a terminal which ran and
  // failed gets another message than one that could not be opened.
  fake_terminal(pathdir, 3);
  EXPECT_EQ(core::deps::launch_install("true").error(),
            core::translate_message("backend.deps.terminalScriptFailed"));

  fake_terminal(pathdir, 0);
  EXPECT_TRUE(core::deps::launch_install("brew install deno").ok());
}

TEST_F(Install, WatcherEmitsOnceTheToolAppearsAndEndsSilentlyAtItsDeadline) {
  using namespace std::chrono_literals;
  // Never appears: no event.
  run_sync(core::deps::await_install_completion(app, ToolName::Deno, "deno", 50ms, 400ms));
  // The watcher has already ended when run_sync returns, so no late event can follow and no wait
  // is needed.
  EXPECT_TRUE(host->events().empty());

  // Appears while the watcher looks; the managed directory is not looked at.
  install_managed("yt-dlp", {"1", "y.zip", "ab", {{ToolName::YtDlp, "yt-dlp"}}}, {{"yt-dlp", "#!/bin/sh\n"}});
  // With a look every 50 ms the file appears after about six looks, well before the 20 second
  // deadline.
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    write_script(fixed2 / "yt-dlp", "#!/bin/sh\n");
  });
  run_sync(core::deps::await_install_completion(app, ToolName::YtDlp, "yt-dlp", 50ms, 20s));
  // The thread uses the fixture's members by reference, so it has to end before the test does.
  later.join();
  auto events = host->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, base::Json("yt-dlp"));
}

TEST_F(Install, MusicdlWatcherWaitsForAWorkingImport) {
  using namespace std::chrono_literals;
  // The package exists but has no musicdl module inside, so `from musicdl import musicdl` fails
  // until the thread below adds musicdl.py.
  write_file(root / "mod" / "musicdl" / "__init__.py", "");
  // The wrapper puts root/mod on the module path of the real Python, so the import's outcome
  // depends only on the files this test writes.
  fs::path python = write_script(root / "env" / "bin" / "python3",
                                 "#!/bin/sh\nPYTHONPATH='" + (root / "mod").string() + "' exec /usr/bin/python3 \"$@\"\n");
  // The launcher is there but its interpreter cannot import musicdl yet.
  write_script(fixed2 / "musicdl", "#!" + python.string() + "\n");
  std::thread later([&] {
    std::this_thread::sleep_for(700ms);
    write_file(root / "mod" / "musicdl" / "musicdl.py", "");
  });
  auto started = std::chrono::steady_clock::now();
  run_sync(core::deps::await_install_completion(app, ToolName::Musicdl, "musicdl", 100ms, 30s));
  later.join();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms) << "reported before the import worked";
  auto events = host->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, base::Json("musicdl"));
}

}  // namespace
