#pragma once
// Running blocking work off the runtime's worker threads and awaiting its
// value: on the runtime's pool for blocking work, or on a thread of its own
// for work that may block for a long time (an HTTP transfer).

#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core::deps::offload {

namespace detail {

// Runs fn on `start` (an executor or a thread) and resumes the awaiting
// coroutine on its own executor with the value or the exception.
template <typename T, typename Start>
boost::asio::awaitable<T> await_value(std::function<T()> fn, Start start) {
  // Named, not built inside the co_await expression: g++ 12 destroys some
  // temporaries there twice.
  auto initiation = [&start](auto handler, std::function<T()> job) {
    auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    start([job = std::move(job), handler = std::move(handler), guard = std::move(guard)]() mutable {
      std::exception_ptr e;
      T v{};
      try {
        v = job();
      } catch (...) {
        e = std::current_exception();
      }
      auto ex = guard.get_executor();
      boost::asio::post(ex, [handler = std::move(handler), e, v = std::move(v)]() mutable {
        std::move(handler)(e, std::move(v));
      });
    });
  };
  auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr, T)>(
      initiation, boost::asio::use_awaitable, std::move(fn));
  T value = co_await std::move(op);
  co_return value;
}

}  // namespace detail

// fn runs on `executor` (e.g. core::runtime::blocking().get_executor()).
template <typename T, typename Executor>
boost::asio::awaitable<T> on_executor(Executor executor, std::function<T()> fn) {
  return detail::await_value<T>(std::move(fn), [executor](auto work) mutable {
    boost::asio::post(executor, std::move(work));
  });
}

// fn runs on a new thread, detached; the thread ends with fn.
template <typename T>
boost::asio::awaitable<T> on_thread(std::function<T()> fn) {
  return detail::await_value<T>(std::move(fn), [](auto work) { std::thread(std::move(work)).detach(); });
}

}  // namespace core::deps::offload
