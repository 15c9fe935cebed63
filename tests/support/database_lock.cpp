/*
 * Runs a Python child that holds the SQLite lock, steered by single lines over two pipes. The
 * constructor returns once the child has reported "held" or its output has ended, so a test can go
 * on without sleeping. release() sends the word to commit, reads the child's last line and then
 * reaps it; the destructor goes through the same call.
 */
#include "support/database_lock.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace kelvaro_test {

namespace {

// With isolation_level=None the module opens no transactions of its own, so BEGIN and COMMIT run
// just as written. "held" is printed only after BEGIN has succeeded.
constexpr const char* kHolder = R"(import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=60)
db.execute("BEGIN " + sys.argv[2])
print("held", flush=True)
line = sys.stdin.readline()
db.execute("COMMIT")
print("released" if line == "release\n" else "input ended", flush=True)
)";

// One line from fd, without its line feed; empty at the end of input.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

}  // namespace

DatabaseLock::DatabaseLock(const std::filesystem::path& db, const std::string& kind) {
  int in[2], out[2];
  // Close-on-exec leaves the child just the copies made as descriptors 0 and 1. If it inherited
  // the write end of its own input, it would never see that input end.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> args = {"python3", "-c", kHolder, db.string(), kind};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  held_ = read_line(from_child_) == "held";
}

bool DatabaseLock::release() {
  // A repeated call, such as the destructor's, gives the first result again.
  if (released_) return release_ok_;
  released_ = true;
  if (to_child_ >= 0) {
    (void)!::write(to_child_, "release\n", 8);
    ::close(to_child_);
    to_child_ = -1;
  }
  std::string said = from_child_ >= 0 ? read_line(from_child_) : std::string();
  int status = 0;
  if (pid_ > 0) ::waitpid(pid_, &status, 0);
  pid_ = -1;
  release_ok_ = held_ && said == "released" && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return release_ok_;
}

DatabaseLock::~DatabaseLock() {
  (void)release();
  if (from_child_ >= 0) ::close(from_child_);
}

}  // namespace kelvaro_test
