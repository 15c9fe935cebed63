#include "core/distribution.hpp"

#include <mutex>

namespace core::distribution {

namespace {

std::mutex& origin_mutex() {
  static std::mutex mu;
  return mu;
}

std::string& origin_value() {
  static std::string value = kDefaultOrigin;
  return value;
}

}  // namespace

std::string origin() {
  std::lock_guard lock(origin_mutex());
  return origin_value();
}

void set_origin(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  std::lock_guard lock(origin_mutex());
  origin_value() = std::move(origin);
}

}  // namespace core::distribution
