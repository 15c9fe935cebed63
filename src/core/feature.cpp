/*
 * Keeps the one list of modules and a counter that tells tables built from it when to rebuild. The
 * list has no lock, so install must not run beside readers, and it invalidates spans and pointers
 * handed out earlier.
 */
#include "core/feature.hpp"

#include <atomic>
#include <stdexcept>

namespace core::feature {

namespace {

std::vector<Module>& installed() {
  static std::vector<Module> list;
  return list;
}

std::atomic<unsigned> g_generation{0};

}  // namespace

void install(std::vector<Module> list) {
  // The whole list is checked before the swap, so a throw leaves the earlier modules and the
  // generation unchanged.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].id.empty()) throw std::invalid_argument("a feature module needs an id");
    for (std::size_t j = 0; j < i; ++j) {
      if (list[j].id == list[i].id) {
        throw std::invalid_argument("two feature modules share the id " + std::string(list[i].id));
      }
    }
  }
  installed() = std::move(list);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

std::span<const Module> modules() { return installed(); }

const Module* find(std::string_view id) {
  for (const auto& module : installed()) {
    if (module.id == id) return &module;
  }
  return nullptr;
}

unsigned generation() { return g_generation.load(std::memory_order_acquire); }

}  // namespace core::feature
