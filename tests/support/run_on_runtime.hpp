#pragma once
// Running one operation on the shared runtime from a test thread.

#include <exception>
#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/runtime.hpp"

namespace kelvaro_test {

// Runs an operation on the shared runtime and waits for its value; an
// exception that ends the operation is thrown here, never left to hang the
// waiting test.
template <typename T>
T run_on_runtime(boost::asio::awaitable<T> op) {
  std::promise<T> done;
  auto future = done.get_future();
  core::runtime::spawn(
      [op = std::move(op), &done]() mutable -> boost::asio::awaitable<void> {
        try {
          done.set_value(co_await std::move(op));
        } catch (...) {
          done.set_exception(std::current_exception());
        }
      },
      boost::asio::detached);
  return future.get();
}

}  // namespace kelvaro_test
