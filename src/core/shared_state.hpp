#pragma once
// The shared application state the set-up step registers and the commands
// borrow: the hub handle, the pool limits and the single-instance lock held
// for the life of the process, plus one slot per type for what a feature
// keeps process-wide (the music search registry, for one).

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "core/task/hub.hpp"
#include "core/task/scheduler.hpp"
#include "platform/instance_lock.hpp"

namespace core {

struct SharedState {
  SharedState(task::TaskHub hub_handle, task::PoolCaps pool_caps, platform::InstanceLock instance_lock)
      : hub(std::move(hub_handle)), caps(pool_caps), lock(std::move(instance_lock)) {}

  task::TaskHub hub;
  task::PoolCaps caps;
  platform::InstanceLock lock;

  // The one instance of T in this process, made on first use.
  template <typename T>
  std::shared_ptr<T> slot() {
    std::lock_guard guard(slots_mu_);
    auto& held = slots_[std::type_index(typeid(T))];
    if (!held) held = std::make_shared<T>();
    return std::static_pointer_cast<T>(held);
  }

 private:
  std::mutex slots_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
};

}  // namespace core
