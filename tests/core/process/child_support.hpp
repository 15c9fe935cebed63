#pragma once
// Running real child processes from tests: scripts written into a temporary
// folder, their output collected through the production line reader.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/process/lines.hpp"
#include "core/process/spawn.hpp"
#include "core/runtime.hpp"
#include "platform/process_stat.hpp"
#include "support/env.hpp"
#include "support/run_on_runtime.hpp"

namespace kelvaro_test {

// Writes an executable /bin/sh script and returns its path.
inline std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name,
                                          const std::string& body) {
  auto p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
  return p;
}

struct Collected {
  std::vector<std::string> out, err, segments;
  std::optional<core::process::ExitStatus> status;
  std::string wait_error;
};

// Reads both pipes to their end with stream_lines, then waits for the child.
inline boost::asio::awaitable<Collected> collect(core::process::TreeChild child) {
  using namespace boost::asio::experimental::awaitable_operators;
  Collected c;
  auto out = std::move(*child.stdout_pipe);
  auto err = std::move(*child.stderr_pipe);
  child.stdout_pipe.reset();
  child.stderr_pipe.reset();
  co_await (core::process::stream_lines(
                std::move(out), [&](std::string l) { c.out.push_back(std::move(l)); },
                [&](std::string s) { c.segments.push_back(std::move(s)); }) &&
            core::process::stream_lines(std::move(err), [&](std::string l) { c.err.push_back(std::move(l)); }));
  auto st = co_await child.wait();
  if (st)
    c.status = *st;
  else
    c.wait_error = st.error();
  co_return c;
}

inline Collected run_collect(core::process::TreeChild child) { return run_on_runtime(collect(std::move(child))); }

// Members of a process group that are still alive (zombies count as gone).
inline std::vector<int> live_group_members(int pgid) {
  std::vector<int> pids;
  for (const auto& stat : platform::process_stat::all()) {
    if (stat.pgrp == pgid && stat.alive()) pids.push_back(stat.pid);
  }
  return pids;
}

// Polls until pred holds or the time is up; true when it held.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace kelvaro_test
