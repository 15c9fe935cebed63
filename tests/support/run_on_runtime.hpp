#pragma once
// Running one operation on the shared runtime from a test thread.

#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/runtime.hpp"

namespace kelvaro_test {

// Runs an operation on the shared runtime and waits for its value.
template <typename T>
T run_on_runtime(boost::asio::awaitable<T> op) {
  std::promise<T> done;
  auto future = done.get_future();
  boost::asio::co_spawn(
      core::runtime::io(),
      [op = std::move(op), &done]() mutable -> boost::asio::awaitable<void> {
        done.set_value(co_await std::move(op));
      },
      boost::asio::detached);
  return future.get();
}

}  // namespace kelvaro_test
