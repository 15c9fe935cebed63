#pragma once
// The process-wide async runtime: one io_context run by one thread per
// logical processor, created on first use, and a separate pool for blocking
// work (archive extraction, file copies) that must never run on the
// io_context's threads.

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace core::runtime {

boost::asio::io_context& io();
boost::asio::thread_pool& blocking();

// Logical processors, 4 when they cannot be read.
unsigned processor_count();

}  // namespace core::runtime
