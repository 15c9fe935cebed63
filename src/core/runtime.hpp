#pragma once
// The process-wide async runtime: one io_context run by one thread per
// logical processor, created on first use, and a separate pool for blocking
// work (archive extraction, file copies) that must never run on the
// io_context's threads.
//
// Every coroutine on the runtime is started through spawn(), which gives it
// a strand of its own: the io_context runs on several threads, while Asio's
// awaitable operators (`&&`, `||`) and parallel groups need all of their
// branches to complete on one strand. The branches of a composed wait are
// started on the executor of the coroutine that waits (its strand), and so
// are the I/O objects a coroutine makes from `co_await
// boost::asio::this_coro::executor`. Elsewhere co_spawn stands only on a
// private io_context that one thread runs, and the features and hosts never
// reach io() (tests/layers/spawn_check.cmake holds the source to that).

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace core::runtime {

boost::asio::io_context& io();
boost::asio::thread_pool& blocking();

// Logical processors, 4 when they cannot be read.
unsigned processor_count();

// A new strand of the runtime's io_context.
boost::asio::any_io_executor new_strand();

// Starts a coroutine (an awaitable, or a function returning one) on a new
// strand of the runtime; the token is co_spawn's completion token
// (boost::asio::detached, use_future, a handler taking the exception and
// the value).
template <typename Op, typename Token>
decltype(auto) spawn(Op&& op, Token&& token) {
  return boost::asio::co_spawn(new_strand(), std::forward<Op>(op), std::forward<Token>(token));
}

}  // namespace core::runtime
