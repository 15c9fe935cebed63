#pragma once
// The shared application state the set-up step registers and the commands
// borrow: the hub handle, the pool limits and the music search registry,
// plus the single-instance lock held for the life of the process.

#include <memory>

#include "core/task/hub.hpp"
#include "core/task/scheduler.hpp"
#include "features/music/sessions.hpp"
#include "platform/instance_lock.hpp"

namespace app {

struct SharedState {
  core::task::TaskHub hub;
  core::task::PoolCaps caps;
  std::shared_ptr<features::music::MusicSearchRegistry> registry;
  platform::InstanceLock lock;
};

}  // namespace app
