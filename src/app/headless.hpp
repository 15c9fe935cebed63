#pragma once
// The headless host: JSON lines on stdin and stdout over the same start-up
// step and dispatcher as the window. One request per input line,
// {"id": <number or text>, "cmd": "<name>", "args": {...}}; one object per
// output line: {"id", "ok"} or {"id", "error"}, and events as
// {"event", "payload"}. Only the main thread writes to stdout, whole lines,
// flushed at once; diagnostics go to stderr.

#include <iosfwd>

namespace app {

// Runs the host until stdin ends (exit code 0) or the application asks to
// exit; gives the exit code. Never needs a display or D-Bus.
int run_headless(std::istream& in, std::ostream& out, std::ostream& err);
// The same, writing each output line with one write() on a descriptor: no
// stream buffer that another thread (or a tied stream) could flush.
int run_headless(std::istream& in, int out_fd, std::ostream& err);

}  // namespace app
