#pragma once
// Opens the user's terminal emulator on a shell script: the emulator gets
// "-e sh -c <script>" as separate arguments, with no shell in between. The
// emulator is x-terminal-emulator found on the inherited PATH, else the
// program named by $TERMINAL.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

struct TerminalLaunch {
  enum class Outcome {
    started,         // running after the grace period, or exited with 0
    open_failed,     // no emulator, or it could not be started (see error)
    script_failed,   // exited with a non-zero status within the grace period
  };
  Outcome outcome = Outcome::started;
  std::string error;  // the system's error text for open_failed
};

// The emulator to start, or nothing.
std::optional<std::filesystem::path> terminal_emulator();

// Starts the emulator and waits at most `grace` for it to end. One still
// running then is left to run (and reaped in the background when it ends).
// Standard input, output and error are the application's own.
TerminalLaunch launch_terminal(const std::string& script,
                               std::chrono::milliseconds grace = std::chrono::seconds(2));

}  // namespace platform
