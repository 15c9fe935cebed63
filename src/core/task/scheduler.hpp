#pragma once
// The two pools and their limits, and the pure selection rule of the hub's
// scheduling pass.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/task/types.hpp"

namespace core::task {

// Shared application state "caps": download limit, then local limit.
struct PoolCaps {
  std::uint64_t download = 3;
  std::uint64_t local = 4;
};

struct PoolDefinition {
  Pool pool = Pool::Download;
  std::uint64_t capacity = 0;
};

// {"pool":…,"capacity":…}
base::Json to_json(const PoolDefinition& d);
// The answer of pool_definitions: download first, then local.
std::vector<PoolDefinition> pool_definitions(const PoolCaps& caps);
base::Json to_json(const std::vector<PoolDefinition>& list);

}  // namespace core::task

namespace core::task::scheduler {

using core::task::PoolCaps;
using core::task::PoolDefinition;

// One waiting task as the selection sees it.
struct QueuedView {
  std::string id;
  Pool pool = Pool::Download;
};

// Walks the rows in order and picks each whose pool still has room (active
// count strictly below its limit), counting it in. Queue order is kept; a
// full pool never holds back the other.
std::vector<std::string> select_dispatch(const std::vector<QueuedView>& queued,
                                         std::uint64_t download_capacity, std::uint64_t local_capacity,
                                         std::uint64_t download_active, std::uint64_t local_active);

}  // namespace core::task::scheduler
