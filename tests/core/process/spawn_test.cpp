// Starting real child processes: environment, working directory, standard
// input, exit statuses, start failures, and killing whole process trees.

#include "core/process/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "child_support.hpp"
#include "core/atomic_file.hpp"
#include "core/process/groups.hpp"

extern char** environ;

namespace {

using core::process::spawn_tree;
using core::process::TreeChild;
using namespace kelvaro_test;

// The form ${NAME-unset} without a colon prints unset only for a variable that does not exist; one
// set to the empty string prints as empty. So PATH= and PATH=unset stay different results.
const char* kEnvScript = R"(printf 'PATH=%s\n' "${PATH-unset}"
printf 'HTTP_PROXY=%s\n' "${HTTP_PROXY-unset}"
printf 'HTTPS_PROXY=%s\n' "${HTTPS_PROXY-unset}"
printf 'ALL_PROXY=%s\n' "${ALL_PROXY-unset}"
printf 'http_proxy=%s\n' "${http_proxy-unset}"
printf 'KEEP=%s\n' "${KELVARO_KEEP-unset}")";

TEST(SpawnTree, EnvironmentCarriesPathAndTrimmedProxyOnly) {
  auto dir = fresh_dir("env");
  auto script = write_script(dir, "env.sh", kEnvScript);
  // The two spellings get different values, so the output shows which of them a proxy setting
  // replaces. The two names removed below show that nothing is added when no proxy is given.
  setenv("HTTP_PROXY", "http://parent:1", 1);
  setenv("http_proxy", "http://lower:2", 1);
  setenv("KELVARO_KEEP", "kept", 1);
  unsetenv("ALL_PROXY");
  unsetenv("HTTPS_PROXY");

  struct Case {
    // Here nullopt means keep what the parent has. An empty path is still a value and is set as it
    // is, while a proxy that is empty after trimming counts as none.
    std::optional<std::string> path, proxy;
    std::vector<std::string> expected;
  };
  const std::string parent_path = std::getenv("PATH");
  const Case cases[] = {
      // No proxy: the child keeps the parent's variables, PATH included.
      {std::nullopt, std::nullopt,
       {"PATH=" + parent_path, "HTTP_PROXY=http://parent:1", "HTTPS_PROXY=unset", "ALL_PROXY=unset",
        "http_proxy=http://lower:2", "KEEP=kept"}},
      // Blanks only (Unicode white space too) set nothing.
      {std::string("/custom/bin:/x"), std::string(" \t\u3000 "),
       {"PATH=/custom/bin:/x", "HTTP_PROXY=http://parent:1", "HTTPS_PROXY=unset", "ALL_PROXY=unset",
        "http_proxy=http://lower:2", "KEEP=kept"}},
      // A proxy is trimmed and set three times; the lower-case name stays.
      {std::string(""), std::string("\u00a0 socks5://127.0.0.1:9 \n"),
       {"PATH=", "HTTP_PROXY=socks5://127.0.0.1:9", "HTTPS_PROXY=socks5://127.0.0.1:9",
        "ALL_PROXY=socks5://127.0.0.1:9", "http_proxy=http://lower:2", "KEEP=kept"}},
  };
  for (const auto& c : cases) {
    auto child = spawn_tree(script, {}, std::nullopt, c.path, c.proxy);
    ASSERT_TRUE(child) << child.error();
    auto got = run_collect(std::move(*child));
    EXPECT_EQ(got.out, c.expected);
    ASSERT_TRUE(got.status);
    EXPECT_EQ(got.status->code, 0);
  }
}

TEST(SpawnTree, ArgumentsWorkingDirectoryAndNullStdin) {
  auto dir = fresh_dir("args");
  auto work = dir / "work dir";
  std::filesystem::create_directories(work);
  // Field 5 of /proc/$$/stat is the process group id; counting by blanks works because the process
  // name in field 2 holds none. The readlink is needed because reading an end of input would not
  // tell /dev/null from a closed pipe.
  auto script = write_script(dir, "args.sh", R"(pwd
for a in "$@"; do printf '<%s>\n' "$a"; done
if read line; then echo "stdin:$line"; else echo "stdin:eof"; fi
readlink /proc/$$/fd/0 >&2
echo "pgid:$(cut -d' ' -f5 /proc/$$/stat) pid:$$")");
  // The first five would change if a shell read them: split at the blank, dropped, expanded,
  // matched against files or stripped of quotes. They arrive unchanged because they are passed as
  // a list and not as a command line.
  const std::vector<std::string> args = {"a b", "", "$HOME", "*", "'q'", "中文"};
  auto child = spawn_tree(script, args, work, std::nullopt, std::nullopt);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->pid);
  const auto pid = *child->pid;
  auto got = run_collect(std::move(*child));
  ASSERT_EQ(got.out.size(), 9u);
  EXPECT_EQ(got.out[0], std::filesystem::canonical(work).string());
  EXPECT_EQ(std::vector<std::string>(got.out.begin() + 1, got.out.begin() + 7),
            (std::vector<std::string>{"<a b>", "<>", "<$HOME>", "<*>", "<'q'>", "<中文>"}));
  EXPECT_EQ(got.out[7], "stdin:eof");
  // The child leads its own group: its group id is its pid.
  EXPECT_EQ(got.out[8], "pgid:" + std::to_string(pid) + " pid:" + std::to_string(pid));
  EXPECT_EQ(got.err, std::vector<std::string>{"/dev/null"});
}

TEST(SpawnTree, ProgramWithoutSlashIsFoundInTheChildsPath) {
  auto dir = fresh_dir("lookup");
  write_script(dir, "kelvaro-hello", "echo hello from $0");
  // The fresh folder is put only in the path meant for the child, so finding the tool there shows
  // which path is searched. $0 gives the full path that the lookup chose.
  auto child = spawn_tree("kelvaro-hello", {}, std::nullopt, dir.string() + ":/usr/bin:/bin", std::nullopt);
  ASSERT_TRUE(child) << child.error();
  auto got = run_collect(std::move(*child));
  EXPECT_EQ(got.out, std::vector<std::string>{"hello from " + (dir / "kelvaro-hello").string()});
}

TEST(SpawnTree, StartFailuresGiveTheSystemsText) {
  auto dir = fresh_dir("fail");
  auto script = write_script(dir, "ok.sh", "exit 0");
  auto plain = dir / "plain.txt";
  std::ofstream(plain) << "not a program";
  ::chmod(plain.c_str(), 0644);
  struct Case {
    std::filesystem::path program;
    std::optional<std::filesystem::path> cwd;
    std::string error;
  };
  // A missing program and a missing working directory give the same text. In the last two cases
  // the script exists and can run, so the error comes from the directory; the last path goes
  // through a regular file, which is ENOTDIR and not ENOENT.
  const Case cases[] = {
      {dir / "missing", std::nullopt, "No such file or directory"},
      {"kelvaro-no-such-tool", std::nullopt, "No such file or directory"},
      {plain, std::nullopt, "Permission denied"},
      {script, dir / "no-such-dir", "No such file or directory"},
      {script, plain / "below-a-file", "Not a directory"},
  };
  for (const auto& c : cases) {
    auto child = spawn_tree(c.program, {}, c.cwd, std::nullopt, std::nullopt);
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error(), c.error) << c.program;
  }
}

TEST(StartInNewGroup, AStartWhoseSetUpFailsRunsNothingAndGivesTheStepsError) {
  auto dir = fresh_dir("setup");
  auto marker = dir / "ran";
  auto script = write_script(dir, "mark.sh", "touch '" + marker.string() + "'");
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  struct Case {
    const char* what;
    int out, err;
    std::optional<std::filesystem::path> cwd;
    std::string error;
  };
  const Case cases[] = {
      {"no standard output", -1, null_fd, std::nullopt, "Bad file descriptor"},
      {"no standard error", null_fd, -1, std::nullopt, "Bad file descriptor"},
      {"a missing working folder", null_fd, null_fd, dir / "gone", "No such file or directory"},
  };
  std::vector<std::string> argv{script.string()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto started = core::process::start_in_new_group(script.string(), argv, environ, c.cwd, c.out, c.err);
    // A start that wrongly succeeds is reaped here, because the ASSERT below leaves the test and
    // nothing else would wait for it.
    if (started) ::waitpid(*started, nullptr, 0);
    ASSERT_FALSE(started) << "started as pid " << *started;
    EXPECT_EQ(started.error(), c.error);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  // The same start with everything in place runs.
  auto started = core::process::start_in_new_group(script.string(), argv, environ, dir, null_fd, null_fd);
  ASSERT_TRUE(started) << started.error();
  int status = 0;
  // start_in_new_group gives a bare process id, so the test reaps the child itself. The note below
  // that the leader is reaped may come only after this.
  ASSERT_EQ(::waitpid(*started, &status, 0), *started);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::filesystem::exists(marker));
  core::process::note_reaped_leader(static_cast<std::uint32_t>(*started));
  ::close(null_fd);
}

// The hook receives just the step, so the one to die at is kept in this global. It is set after
// the fork, in the host's copy of memory, and does not change in the test process.
core::atomic_file::Step g_kill_at = core::atomic_file::Step::Create;

// SIGKILL cannot be caught, so no destructor or cleanup runs and the files stay just as the step
// left them.
void kill_at(core::atomic_file::Step step) {
  if (step == g_kill_at) ::raise(SIGKILL);
}

// The group id a record or its temporary file (".<id>.<...>.tmp") names.
int recorded_group(const std::filesystem::path& records) {
  for (const auto& e : std::filesystem::directory_iterator(records)) {
    std::string name = e.path().filename().string();
    // From .1234.ab.tmp this takes the 4 characters between the first two dots, 1234. For a record
    // in place the name is used whole, and atoi stops at the first character that is no digit.
    if (name.front() == '.') name = name.substr(1, name.find('.', 1) - 1);
    return std::atoi(name.c_str());
  }
  return 0;
}

TEST(StartInNewGroup, AHostKilledWhileTheGroupIsRecordedLeavesNothingRunning) {
  using core::atomic_file::Step;
  struct Case {
    const char* what;
    Step kill_at;
  };
  const Case cases[] = {
      {"record begun", Step::Create},
      {"record written aside", Step::Write},
      {"record in place, tool not released", Step::Rename},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dir = fresh_dir("held");
    auto records = dir / "process-groups";
    auto marker = dir / "ran";
    // If the tool ran, it would show twice: by the marker, and by a sleep that keeps the group
    // alive far beyond the 20 seconds allowed below.
    auto script = write_script(dir, "tool.sh", "touch '" + marker.string() + "'\nexec sleep 300");
    // A host of its own, killed inside the record's write of its start.
    pid_t host = ::fork();
    // Recording and the hook are set up only in the forked host, so the test process is not
    // affected. The _exit is reached only if no step raised the signal; it skips the exit handlers
    // inherited from the test process, and status 3 then fails the check below.
    if (host == 0) {
      core::process::record_groups_in(records);
      g_kill_at = c.kill_at;
      core::atomic_file::set_step_hook(kill_at);
      int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      (void)core::process::start_in_new_group(script.string(), {script.string()}, environ, std::nullopt, null_fd,
                                              null_fd);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(host, &status, 0), host);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    const int pgid = recorded_group(records);
    // This must hold before the kill at the end of the loop: with a group id of 0, kill(-pgid)
    // would signal the test's own process group.
    ASSERT_GT(pgid, 0);
    // The held child saw its host die and ended without running the tool.
    EXPECT_TRUE(eventually([&] { return live_group_members(pgid).empty(); }, std::chrono::seconds(20)));
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The next start finds nothing of it to end.
    EXPECT_EQ(core::process::end_recorded_groups(records), 0u);
    // Nothing was left to end, yet the folder that held a record or a temporary file is empty now:
    // stale entries are removed too, also those never renamed into place.
    EXPECT_TRUE(std::filesystem::is_empty(records));
    ::kill(-pgid, SIGKILL);
  }
}

TEST(SpawnTree, TheChildStartsWithAnEmptyMaskDefaultActionsAndWhatIsIgnoredBesides) {
  // This process ignores SIGPIPE (one of the signals set to default for a
  // child) and SIGXFSZ (not among them, so it stays ignored, as across an
  // exec), handles SIGUSR1 and SIGTERM, and blocks SIGUSR2 and SIGINT in
  // this thread.
  struct sigaction ignore {}, handle {}, old_pipe {}, old_xfsz {}, old_usr1 {}, old_term {};
  ignore.sa_handler = SIG_IGN;
  // The handler does nothing; it only makes these signals count as caught. Handlers cannot survive
  // an exec, which resets them to default, whereas ignored signals and the blocked mask are
  // inherited and depend on what the start does about them.
  handle.sa_handler = [](int) {};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGXFSZ, &ignore, &old_xfsz);
  ::sigaction(SIGUSR1, &handle, &old_usr1);
  ::sigaction(SIGTERM, &handle, &old_term);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  sigaddset(&blocked, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  // cat is started directly because a shell in between could change the signals itself. The mask
  // and actions are restored right afterwards, before the first ASSERT, so a failed start cannot
  // leave this thread with SIGINT blocked.
  auto child = spawn_tree("/bin/cat", {"/proc/self/status"}, std::nullopt, std::nullopt, std::nullopt);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGXFSZ, &old_xfsz, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ASSERT_TRUE(child) << child.error();
  auto got = run_collect(std::move(*child));
  std::erase_if(got.out, [](const std::string& line) {
    return line.rfind("SigBlk:", 0) != 0 && line.rfind("SigIgn:", 0) != 0 && line.rfind("SigCgt:", 0) != 0;
  });
  char ignored[32];
  // Signal n is bit n-1 in these masks. SIGXFSZ is 25 on common Linux systems, which gives
  // 0000000001000000; SIGPIPE, 13, would add 1000 if it had stayed ignored.
  std::snprintf(ignored, sizeof ignored, "SigIgn:\t%016llx", 1ull << (SIGXFSZ - 1));
  EXPECT_EQ(got.out, (std::vector<std::string>{"SigBlk:\t0000000000000000", ignored, "SigCgt:\t0000000000000000"}));
}

TEST(SpawnTree, ExitStatusCodeOrSignalAndRepeatedWait) {
  auto dir = fresh_dir("exit");
  struct Case {
    std::string body;
    std::optional<int> code, signal;
  };
  const Case cases[] = {{"exit 0", 0, std::nullopt}, {"exit 3", 3, std::nullopt},
                        {"exit 255", 255, std::nullopt}, {"kill -9 $$", std::nullopt, SIGKILL}};
  int n = 0;
  for (const auto& c : cases) {
    auto script = write_script(dir, "s" + std::to_string(n++) + ".sh", c.body);
    auto child = spawn_tree(script, {}, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(child) << child.error();
    auto got = run_on_runtime([](TreeChild ch) -> boost::asio::awaitable<std::pair<core::process::ExitStatus,
                                                                                     core::process::ExitStatus>> {
      auto a = co_await ch.wait();
      auto b = co_await ch.wait();  // already reaped: same status at once
      co_return std::pair{a.value(), b.value()};
    }(std::move(*child)));
    EXPECT_EQ(got.first.code, c.code) << c.body;
    EXPECT_EQ(got.first.signal, c.signal) << c.body;
    EXPECT_EQ(got.second.code, c.code);
    EXPECT_EQ(got.second.signal, c.signal);
    // For the killed child c.code is empty, and an empty optional does not equal 0, so success()
    // must be false there too.
    EXPECT_EQ(got.first.success(), c.code == 0);
  }
}

TEST(SpawnTree, KillTreeEndsEveryProcessOfTheGroupAndThePipesCloseAfterwards) {
  auto dir = fresh_dir("tree");
  // Sleepers at two levels; a grandchild that keeps stdout open holds the
  // pipe (and with it the end of reading) until the group dies.
  auto script = write_script(dir, "tree.sh", R"(sleep 300 &
sh -c 'sleep 300 & sleep 300' &
(sleep 300 >&2 &)
echo started
wait)");
  auto child = spawn_tree(script, {}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(child) << child.error();
  const int pgid = static_cast<int>(*child->pid);
  auto fut = core::runtime::spawn(collect(std::move(*child)), boost::asio::use_future);
  // The group holds the script's shell, its sleep, the inner shell with two sleeps, and the sleep
  // writing to standard error: six, or five where the inner shell turns itself into its last
  // command. Waiting for them makes sure the kill meets the whole tree.
  ASSERT_TRUE(eventually([&] { return live_group_members(pgid).size() >= 5; }))
      << live_group_members(pgid).size();
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  core::process::kill_process_group(static_cast<std::uint32_t>(pgid));
  // The sleeps would last 300 seconds, so an end within 10 comes from the kill.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto got = fut.get();
  EXPECT_EQ(got.out, std::vector<std::string>{"started"});
  ASSERT_TRUE(got.status);
  EXPECT_EQ(got.status->signal, SIGKILL);
  EXPECT_FALSE(got.status->code);
  EXPECT_TRUE(eventually([&] { return live_group_members(pgid).empty(); }));
}

TEST(SpawnTree, DroppingAnUnwaitedChildKillsAndReapsIt) {
  auto child = spawn_tree("/bin/sleep", {"300"}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(child) << child.error();
  const int pid = static_cast<int>(*child->pid);
  ASSERT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  { TreeChild dropped = std::move(*child); }
  // Killed and reaped: the entry disappears (no zombie is left behind).
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

TEST(SpawnTree, WaitExitedSeesTheEndButLeavesTheIdReserved) {
  auto child = spawn_tree("/bin/sleep", {"300"}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(child) << child.error();
  const int pid = static_cast<int>(*child->pid);
  struct Seen {
    // There are two layers: an empty optional means that the deadline passed first, and the result
    // inside holds the status or an error.
    std::optional<base::Result<core::process::ExitStatus>> before, after;
    // This default and the two below are values the checks reject, so a step that did not run
    // cannot pass.
    bool reaped_between = true;
    bool entry_between = false;
    base::Result<core::process::ExitStatus> reaped = base::err("not waited");
  };
  auto seen = run_on_runtime([](TreeChild& ch, int pid) -> boost::asio::awaitable<Seen> {
    Seen s;
    // A deadline already passed while it runs: nothing.
    s.before = co_await ch.wait_exited(std::chrono::steady_clock::now());
    ch.kill();
    s.after = co_await ch.wait_exited(std::nullopt);
    // Both facts must be read between wait_exited and wait, because wait reaps the child and gives
    // up its id.
    s.reaped_between = ch.reaped();
    s.entry_between = std::filesystem::exists("/proc/" + std::to_string(pid));
    s.reaped = co_await ch.wait();
    co_return s;
  }(*child, pid));
  EXPECT_FALSE(seen.before.has_value());
  ASSERT_TRUE(seen.after.has_value());
  ASSERT_TRUE(*seen.after) << seen.after->error();
  EXPECT_EQ((*seen.after)->signal, SIGKILL);
  // Ended but not reaped: the process entry, and so its id, is still held.
  EXPECT_FALSE(seen.reaped_between);
  EXPECT_TRUE(seen.entry_between);
  ASSERT_TRUE(seen.reaped) << seen.reaped.error();
  EXPECT_EQ(seen.reaped->signal, SIGKILL);
  EXPECT_TRUE(child->reaped());
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));

  // An exit code, and the status of a child already reaped.
  auto script = write_script(fresh_dir("exited"), "three.sh", "exit 3");
  auto three = spawn_tree(script, {}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(three) << three.error();
  auto codes = run_on_runtime([](TreeChild& ch) -> boost::asio::awaitable<std::pair<std::optional<int>, std::optional<int>>> {
    auto first = co_await ch.wait_exited(std::nullopt);
    (void)co_await ch.wait();
    // The deadline has passed here as well, but the child is already reaped, so its known status
    // comes back and not an empty result.
    auto again = co_await ch.wait_exited(std::chrono::steady_clock::now());
    // No result and an error both turn into an empty code, so the checks below fail without
    // reading a value that is not there.
    co_return std::pair{first && *first ? (*first)->code : std::nullopt, again && *again ? (*again)->code : std::nullopt};
  }(*three));
  EXPECT_EQ(codes.first, 3);
  EXPECT_EQ(codes.second, 3);
}

TEST(SpawnTree, TryWaitAndKillOfTheProcessItself) {
  auto child = spawn_tree("/bin/sleep", {"300"}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->try_wait());
  EXPECT_FALSE(child->reaped());
  child->kill();
  std::optional<core::process::ExitStatus> st;
  // try_wait reaps once the child has ended, and polling stops at that first status, which st then
  // keeps.
  EXPECT_TRUE(eventually([&] { return (st = child->try_wait()).has_value(); }));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(child->reaped());
  child->kill();  // reaped: nothing is signalled any more
}

}  // namespace

namespace {

TEST(SpawnTree, ChildInheritsNoDescriptorsButItsThreeStreams) {
  // A child that is still running keeps its pipes and process descriptor
  // open in this process; none of them may leak into the next child, or a
  // pipe would never reach its end.
  auto first = spawn_tree("/bin/sleep", {"300"}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  auto ls = spawn_tree("/bin/ls", {"/proc/self/fd"}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(ls) << ls.error();
  auto got = run_collect(std::move(*ls));
  // 3 is the directory ls itself opened to list.
  EXPECT_EQ(got.out, (std::vector<std::string>{"0", "1", "2", "3"}));
  // Ended only now: it has to run until ls has made its list, or its open descriptors would not be
  // put to the test.
  first->kill();
}

TEST(SpawnTree, ManyChildrenAtOnceKeepTheirOwnOutputAndStatus) {
  auto dir = fresh_dir("many");
  auto script = write_script(dir, "count.sh", R"(i=0
while [ $i -lt 200 ]; do echo "$1 $i"; i=$((i+1)); done
echo "$1 err" >&2
exit $1)");
  // All 24 are started before the first is collected, so they can overlap. Each puts its own
  // number in its lines and exits with it, so output or a status that reached the wrong child
  // would show: child 7 prints from 7 0 to 7 199 and exits with 7.
  std::vector<std::future<Collected>> running;
  for (int n = 0; n < 24; ++n) {
    auto child = spawn_tree(script, {std::to_string(n)}, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(child) << child.error();
    running.push_back(
        core::runtime::spawn(collect(std::move(*child)), boost::asio::use_future));
  }
  for (int n = 0; n < 24; ++n) {
    auto got = running[n].get();
    ASSERT_EQ(got.out.size(), 200u);
    EXPECT_EQ(got.out.front(), std::to_string(n) + " 0");
    EXPECT_EQ(got.out.back(), std::to_string(n) + " 199");
    EXPECT_EQ(got.err, std::vector<std::string>{std::to_string(n) + " err"});
    ASSERT_TRUE(got.status);
    EXPECT_EQ(got.status->code, n);
  }
}

}  // namespace
