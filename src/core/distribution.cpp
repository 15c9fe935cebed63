#include "core/distribution.hpp"

#include <mutex>

namespace core::distribution {

namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}

std::string& value() {
  static std::string v = "https://dl.ostrel.org";
  return v;
}

}  // namespace

std::string origin() {
  std::lock_guard guard(lock());
  return value();
}

void set_origin(std::string origin) {
  std::lock_guard guard(lock());
  value() = std::move(origin);
}

}  // namespace core::distribution
