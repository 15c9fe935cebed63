/*
 * Turns the pool limits into JSON and picks which waiting tasks may start now. The choice rests on
 * the arguments alone and changes no hub state: the caller counts the active tasks beforehand and
 * starts what is returned.
 */
#include "core/task/scheduler.hpp"

namespace core::task {

base::Json to_json(const PoolDefinition& d) {
  base::Json j = base::Json::object();
  j["pool"] = to_text(d.pool);
  j["capacity"] = d.capacity;
  return j;
}

std::vector<PoolDefinition> pool_definitions(const PoolCaps& caps) {
  return {PoolDefinition{Pool::Download, caps.download}, PoolDefinition{Pool::Local, caps.local}};
}

base::Json to_json(const std::vector<PoolDefinition>& list) {
  base::Json j = base::Json::array();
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
    // The counts are by-value parameters, so raising one lasts for this pass only. With a download
    // limit of 3 and 2 active, the first download row is picked and the next passed over.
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
