#include "core/task/scheduler.hpp"

#include <gtest/gtest.h>

using namespace core::task;
using core::task::scheduler::QueuedView;
using core::task::scheduler::select_dispatch;

TEST(Scheduler, SelectsInQueueOrderWhileEachPoolHasRoom) {
  using V = std::vector<std::string>;
  const Pool D = Pool::Download, L = Pool::Local;
  struct Case {
    std::vector<QueuedView> rows;
    std::uint64_t dcap, lcap, dact, lact;
    V expected;
  } cases[] = {
      {{{"a", D}, {"b", L}, {"c", D}}, 1, 1, 0, 0, {"a", "b"}},
      {{{"a", D}, {"b", L}, {"c", D}}, 1, 1, 1, 1, {}},
      {{{"a", D}, {"b", L}}, 1, 1, 5, 9, {}},
      {{{"a", D}, {"b", D}, {"c", D}, {"d", D}, {"e", L}}, 3, 4, 0, 0, {"a", "b", "c", "e"}},
      {{{"a", D}, {"b", D}, {"c", L}}, 3, 4, 3, 0, {"c"}},
      {{{"a", L}, {"b", L}}, 3, 0, 0, 0, {}},
      {{{"a", D}, {"b", D}, {"c", D}}, 3, 1, 1, 0, {"a", "b"}},
      {{}, 3, 3, 0, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(select_dispatch(c.rows, c.dcap, c.lcap, c.dact, c.lact), c.expected);
}

TEST(Scheduler, PoolDefinitionsListDownloadFirst) {
  EXPECT_EQ(base::dump_json(to_json(pool_definitions(PoolCaps{3, 8}))),
            R"([{"pool":"download","capacity":3},{"pool":"local","capacity":8}])");
}
