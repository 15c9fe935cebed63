#include "core/task/scheduler.hpp"

namespace core::task {

core::Json to_json(const PoolDefinition& d) {
  core::Json j = core::Json::object();
  j["pool"] = to_text(d.pool);
  j["capacity"] = d.capacity;
  return j;
}

std::vector<PoolDefinition> pool_definitions(const PoolCaps& caps) {
  return {PoolDefinition{Pool::Download, caps.download}, PoolDefinition{Pool::Local, caps.local}};
}

core::Json to_json(const std::vector<PoolDefinition>& list) {
  core::Json j = core::Json::array();
  for (const auto& d : list) j.push_back(to_json(d));
  return j;
}

}  // namespace core::task

namespace core::task::scheduler {

std::vector<std::string> select_dispatch(const std::vector<QueuedView>& queued, std::uint64_t download_capacity,
                                         std::uint64_t local_capacity, std::uint64_t download_active,
                                         std::uint64_t local_active) {
  std::vector<std::string> out;
  for (const auto& row : queued) {
    bool download = row.pool == Pool::Download;
    std::uint64_t& count = download ? download_active : local_active;
    std::uint64_t limit = download ? download_capacity : local_capacity;
    if (count < limit) {
      out.push_back(row.id);
      ++count;
    }
  }
  return out;
}

}  // namespace core::task::scheduler
