/*
 * Builds the process-wide io_context with its worker threads, and the separate blocking pool, each
 * on first call and kept for the life of the process.
 */
#include "core/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>
#include <vector>

namespace core::runtime {

namespace {

struct Runtime {
  boost::asio::io_context ctx;
  // Counts as outstanding work, so run() does not return while nothing is pending.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;

  Runtime() {
    unsigned n = processor_count();
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { ctx.run(); });
    for (auto& t : threads) t.detach();
  }
};

}  // namespace

unsigned processor_count() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0, which would leave the io_context without a thread.
  return n == 0 ? 4 : n;
}

boost::asio::io_context& io() {
  // Never destroyed: worker threads may still run while static objects go away.
  static Runtime* rt = new Runtime();
  return rt->ctx;
}

boost::asio::any_io_executor new_strand() { return boost::asio::make_strand(io()); }

boost::asio::thread_pool& blocking() {
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

}  // namespace core::runtime
