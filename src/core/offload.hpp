#pragma once
// Running blocking work from a coroutine and awaiting its value: on the
// runtime's blocking pool (file work, archive extraction), or on a thread of
// its own for work that may wait on the outside world for a long time, so
// it never holds a pool thread another kind of work needs. Either way the
// awaiting coroutine is always resumed, on its own executor, with the
// work's value or with the exception the work threw.

#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"

namespace core::offload {

namespace detail {

// Runs fn through `start` and resumes the awaiting coroutine with the value
// or the exception. The value travels in an optional, so T needs no default.
template <typename T, typename Start>
boost::asio::awaitable<T> await_value(std::function<T()> fn, Start start) {
  // Named, not built inside the co_await expression: g++ 12 destroys some
  // temporaries there twice.
  auto initiation = [start](auto handler, std::function<T()> job) mutable {
    auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    start([job = std::move(job), handler = std::move(handler), guard = std::move(guard)]() mutable {
      std::exception_ptr e;
      std::optional<T> v;
      try {
        v.emplace(job());
      } catch (...) {
        e = std::current_exception();
      }
      auto ex = guard.get_executor();
      boost::asio::post(ex, [handler = std::move(handler), e, v = std::move(v)]() mutable {
        std::move(handler)(e, std::move(v));
      });
    });
  };
  auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                        void(std::exception_ptr, std::optional<T>)>(
      initiation, boost::asio::use_awaitable, std::move(fn));
  std::optional<T> value = co_await std::move(op);
  co_return std::move(*value);
}

}  // namespace detail

// fn runs on the runtime's blocking pool.
template <typename T>
boost::asio::awaitable<T> on_pool(std::function<T()> fn) {
  return detail::await_value<T>(std::move(fn), [](auto work) {
    boost::asio::post(core::runtime::blocking().get_executor(), std::move(work));
  });
}

// fn runs on a new thread, detached; the thread ends with fn.
template <typename T>
boost::asio::awaitable<T> on_own_thread(std::function<T()> fn) {
  return detail::await_value<T>(std::move(fn), [](auto work) { std::thread(std::move(work)).detach(); });
}

}  // namespace core::offload
