// Opening the terminal emulator: which one, the arguments it gets, and how
// its exit within the grace period is read.

#include "platform/terminal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/env.hpp"

namespace {

namespace fs = std::filesystem;
using platform::TerminalLaunch;

class Terminal : public ::testing::Test {
 protected:
  // PATH shrinks to one empty folder, so no emulator installed on the machine can be found, and
  // the fakes must get by with shell builtins or full paths such as /bin/sleep. TERMINAL is
  // cleared because a value set by an earlier test outlives it in this process.
  void SetUp() override {
    dir = kelvaro_test::fresh_dir("terminal");
    bin = dir / "bin";
    fs::create_directories(bin);
    ::setenv("PATH", bin.c_str(), 1);
    ::unsetenv("TERMINAL");
  }

  // Records its arguments, one per NUL, then runs the given shell tail.
  fs::path emulator(const fs::path& where, const std::string& tail, mode_t mode = 0755) {
    // The stream is a temporary, closed at the end of this statement: the script is complete by
    // then, and Linux refuses to execute a file still open for writing.
    std::ofstream(where) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << (dir / "args").string()
                         << "'\n" << tail << "\n";
    ::chmod(where.c_str(), mode);
    return where;
  }

  // Splits at the NULs, so line feeds inside an argument survive. Empty when no emulator has run
  // in this test's folder.
  std::vector<std::string> args() {
    std::ifstream in(dir / "args", std::ios::binary);
    std::vector<std::string> out;
    std::string a;
    while (std::getline(in, a, '\0')) out.push_back(a);
    return out;
  }

  fs::path dir, bin;
};

TEST_F(Terminal, PathEmulatorFirstThenTerminalVariable) {
  // Each step keeps what the earlier ones set up, so a changed answer comes from the newest step
  // alone.
  EXPECT_FALSE(platform::terminal_emulator());
  ::setenv("TERMINAL", "my-term", 1);
  EXPECT_EQ(platform::terminal_emulator(), fs::path("my-term"));
  emulator(bin / "x-terminal-emulator", "exit 0", 0644);  // not executable: not taken
  EXPECT_EQ(platform::terminal_emulator(), fs::path("my-term"));
  emulator(bin / "x-terminal-emulator", "exit 0");
  EXPECT_EQ(platform::terminal_emulator(), bin / "x-terminal-emulator");
}

TEST_F(Terminal, ScriptReachesShAsOneArgumentUntouched) {
  emulator(bin / "x-terminal-emulator", "exit 0");
  // Line feeds, both kinds of quotes, $HOME and backquotes would all change if a shell parsed the
  // text once more on the way. The fake only records it, so its "exit 4" never runs.
  const std::string script = "(\nset -e\necho \"$HOME\" 'it'\"'\"'s' `date` ; exit 4\n)";
  auto r = platform::launch_terminal(script);
  EXPECT_EQ(r.outcome, TerminalLaunch::Outcome::started);
  EXPECT_EQ(args(), (std::vector<std::string>{"-e", "sh", "-c", script}));
}

TEST_F(Terminal, OutcomeByExitWithinTheGracePeriod) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string tail;
    TerminalLaunch::Outcome outcome;
  } cases[] = {
      {"exits 0", "exit 0", TerminalLaunch::Outcome::started},
      {"exits 2 at once", "exit 2", TerminalLaunch::Outcome::script_failed},
      {"killed by a signal", "kill -9 $$", TerminalLaunch::Outcome::script_failed},
      {"still running after the grace period", "exec /bin/sleep 5", TerminalLaunch::Outcome::started},
      {"fails after the grace period", "/bin/sleep 3; exit 5", TerminalLaunch::Outcome::started},
  };
  // A grace a loaded machine still starts a shell within, and ends an
  // emulator that fails at once within.
  for (const auto& c : cases) {
    emulator(bin / "x-terminal-emulator", c.tail);
    // One second of grace is shorter than both sleeps: the exit with 5 after 3 seconds comes too
    // late to count as a failure.
    auto r = platform::launch_terminal("true", 1s);
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
  }
}

TEST_F(Terminal, OpenFailures) {
  // Nothing is on PATH and TERMINAL is unset, so there is no emulator to start at all.
  auto none = platform::launch_terminal("true");
  EXPECT_EQ(none.outcome, TerminalLaunch::Outcome::open_failed);
  EXPECT_EQ(none.error, "No such file or directory");

  ::setenv("TERMINAL", (dir / "missing-term").c_str(), 1);
  auto missing = platform::launch_terminal("true");
  EXPECT_EQ(missing.outcome, TerminalLaunch::Outcome::open_failed);
  EXPECT_EQ(missing.error, "No such file or directory");

  // $TERMINAL given by name is looked up on PATH.
  emulator(bin / "term-by-name", "exit 0");
  ::setenv("TERMINAL", "term-by-name", 1);
  EXPECT_EQ(platform::launch_terminal("true").outcome, TerminalLaunch::Outcome::started);
  // The four are -e, sh, -c and true. Both earlier launches failed to open, so this one wrote the
  // file.
  EXPECT_EQ(args().size(), 4u);
}

}  // namespace
