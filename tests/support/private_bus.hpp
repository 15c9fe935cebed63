#pragma once
// Session buses of a test's own: a real dbus-daemon on a socket in the
// test's folder, and a socket that takes connections and never answers (a
// hung daemon). Every process started here ends with the test process, even
// when it is killed.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kelvaro_test {

// A child whose standard output is read for its first line; it gets SIGKILL
// when the test process dies, and is ended (SIGTERM, then SIGKILL) and
// reaped by stop() or the destructor.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts `args` (the program found on PATH) with `extra_env` added to this
  // process's environment; gives the first line it prints, waiting up to
  // `wait_ms`. False when it could not be started.
  bool start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, std::string& first_line,
             int wait_ms = 20000);
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A dbus-daemon of the session kind without any service to start on demand.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus() { stop(); }
  bool ok() const { return daemon_.pid() > 0 && !address_.empty(); }
  const std::string& address() const { return address_; }
  // The daemon's configuration file, in its command line: a marker for
  // finding it among the machine's processes.
  const std::filesystem::path& config() const { return config_; }

  // Starts a client of this bus (DBUS_SESSION_BUS_ADDRESS set to it); true
  // once its first line is `ready_line`. It is ended before the daemon.
  bool start_service(const std::vector<std::string>& args, const std::string& ready_line);
  // Ends the services, then the daemon.
  void stop();

 private:
  std::filesystem::path dir_, config_;
  std::string address_;
  Child daemon_;
  std::vector<std::unique_ptr<Child>> services_;
};

// A socket that takes every connection and never reads or writes: a D-Bus
// client hangs in its handshake. The connections wait in the listen queue.
class SilentBus {
 public:
  SilentBus();
  ~SilentBus();
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;
  bool ok() const { return fd_ >= 0; }
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  std::string address_;
};

}  // namespace kelvaro_test
