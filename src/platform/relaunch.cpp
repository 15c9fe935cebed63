#include "platform/relaunch.hpp"
#include "base/errno_text.hpp"
#include "base/fd.hpp"

#include "platform/process_stat.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform::relaunch {

namespace fs = std::filesystem;

namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& arguments() {
  static std::vector<std::string> args;
  return args;
}

fs::path read_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // Once the file is replaced the link reads "<path> (deleted)".
  std::string text = p.string();
  constexpr std::string_view deleted = " (deleted)";
  if (text.size() > deleted.size() && text.ends_with(deleted)) text.resize(text.size() - deleted.size());
  return text;
}

}  // namespace

void remember_arguments(int argc, char** argv) {
  std::lock_guard lock(mu());
  arguments().assign(argv, argv + argc);
  (void)executable();
}

fs::path executable() {
  static const fs::path path = read_executable();
  return path;
}

std::vector<pid_t> child_group_leaders() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (const auto& stat : process_stat::all()) {
    if (stat.ppid == self && stat.pgrp == stat.pid && stat.alive()) out.push_back(stat.pid);
  }
  return out;
}

std::string exec_again() {
  std::vector<std::string> args;
  {
    std::lock_guard lock(mu());
    args = arguments();
  }
  fs::path exe = executable();
  if (exe.empty()) return "the running executable is unknown";
  if (args.empty()) args.push_back(exe.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A helper outside this image waits for the close-on-exec end of a pipe
  // to close (the exec has happened, or this process died), then kills
  // the groups. Doubly forked, so the new image has no child to reap.
  std::vector<pid_t> groups = child_group_leaders();
  base::Fd helper;
  if (!groups.empty()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      base::Fd read_end(fds[0]);
      helper.reset(fds[1]);  // closes with the exec
      pid_t first = ::fork();
      if (first == 0) {
        if (::fork() == 0) {
          // Hold nothing of the old image (its instance lock, its output)
          // but the pipe's read end.
          const int in = read_end.get();
          if (in > 0) ::close_range(0, static_cast<unsigned>(in) - 1, 0);
          ::close_range(static_cast<unsigned>(in) + 1, ~0u, 0);
          char byte;
          while (::read(in, &byte, 1) < 0 && errno == EINTR) {
          }
          for (pid_t g : groups) ::kill(-g, SIGKILL);
          ::_exit(0);
        }
        ::_exit(0);
      }
      read_end.reset();
      if (first > 0) {
        while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
        }
      } else {
        // No helper: end them now, before the new image starts.
        for (pid_t g : groups) ::kill(-g, SIGKILL);
      }
    } else {
      for (pid_t g : groups) ::kill(-g, SIGKILL);
    }
  }
  ::execv(exe.c_str(), argv.data());
  return base::errno_text(errno);
}

}  // namespace platform::relaunch
