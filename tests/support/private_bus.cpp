/*
 * Gives a test its own D-Bus daemon, clients of that daemon, and a listening socket that nobody
 * serves. Child::start forks a program with its standard output on a pipe and hands back the first
 * line. For the daemon that line is the bus address, which start_service passes on through the
 * environment. A bus that could not be set up has an empty address, so check ok() before using it.
 */
#include "support/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "support/env.hpp"
#include "support/files.hpp"

extern char** environ;

namespace kelvaro_test {

namespace {

std::optional<std::string> find_on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The <= lets an empty last entry count: "/bin:" has size 5, so the second turn starts at 5,
  // yields an empty folder and tries the bare name in the current one. Then start is 6 and the
  // loop ends.
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

// Waits up to `ms` for the child to end; true once it is reaped.
bool reap_within(pid_t pid, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as ended instead of
    // running to the deadline.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 20);
  }
}

}  // namespace

bool Child::start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                  std::string& first_line, int wait_ms) {
  stop();
  first_line.clear();
  if (args.empty()) return false;
  auto program = find_on_path(args[0]);
  if (!program) return false;
  // Everything the child needs is made before fork: after it, in a process
  // with threads, only async-signal-safe calls are made.
  std::vector<std::string> argv_s(args), env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  for (const auto& e : extra_env) env_s.push_back(e);
  std::vector<char*> argv, envp;
  // These pointers lead into argv_s and env_s, so neither may change before execve.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  // Both ends close on exec, but dup2 clears that flag on its copy, so the child keeps its
  // standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl ran would send no death signal; a changed parent pid shows
    // that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], 1);
    ::execve(program->c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return false;
  }
  pid_ = pid;
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // End of file needs every write end closed, the parent's copy included; a child that dies
    // silently then ends the wait early.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Without a newline this keeps whatever was read. A program that printed nothing still gives
  // true with an empty line, so callers check the line too.
  first_line = out.substr(0, out.find('\n'));
  return true;
}

void Child::stop() {
  // With pid -1, kill would signal every process this user may signal; the guard also makes a
  // second stop() do nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!reap_within(pid_, 5000)) {
    ::kill(pid_, SIGKILL);
    reap_within(pid_, 5000);
  }
  pid_ = -1;
}

PrivateBus::PrivateBus() {
  dir_ = fresh_dir("bus");
  config_ = dir_ / "session.conf";
  write_file(config_,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:dir=" +
                 dir_.string() +
                 "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                 "<allow own=\"*\"/></policy></busconfig>\n");
  // --nofork keeps the daemon under the pid that Child holds, so stop() reaches it.
  if (!daemon_.start({"dbus-daemon", "--config-file=" + config_.string(), "--nofork", "--print-address"}, {},
                     address_))
    address_.clear();
}

bool PrivateBus::start_service(const std::vector<std::string>& args, const std::string& ready_line) {
  std::string line;
  // Listed before it starts, so a service with a wrong or late first line is still ended by
  // stop().
  services_.push_back(std::make_unique<Child>());
  return services_.back()->start(args, {"DBUS_SESSION_BUS_ADDRESS=" + address_}, line) && line == ready_line;
}

// Removing a service runs ~Child, newest first, while the daemon is still up.
void PrivateBus::stop() {
  while (!services_.empty()) services_.pop_back();
  daemon_.stop();
}

SilentBus::SilentBus() {
  path_ = fresh_dir("silent-bus") / "socket";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The closing zero needs a byte as well: with Linux's 108-byte sun_path, the longest path taken
  // has 107.
  if (path_.string().size() >= sizeof addr.sun_path) return;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  address_ = "unix:path=" + path_.string();
}

SilentBus::~SilentBus() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace kelvaro_test
