// The media query gate and the query runner.

#include "features/media/query.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/language.hpp"
#include "media_fixture.hpp"
#include "support/process_group.hpp"
#include "support/run_on_runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace mq = features::media::query;
using kelvaro_test::run_on_runtime;
using namespace media_test;

TEST(FifoSemaphore, WaitersAreServedInArrivalOrder) {
  mq::FifoSemaphore gate(1);
  std::vector<int> order;
  // One thread: the holder takes the only permit, five waiters start in
  // turn and queue up, then the holder lets go.
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // The permit belongs to this object and returns to the gate when the coroutine ends, after
        // the check below.
        auto held = co_await gate.acquire();
        for (int i = 0; i < 5; ++i)
          asio::co_spawn(
              ctx,
              [&, i]() -> asio::awaitable<void> {
                // The index is captured by copy because the loop moves on while the waiters are
                // suspended. Each permit is released as its coroutine ends, which lets the next
                // waiter in.
                auto permit = co_await gate.acquire();
                order.push_back(i);
              },
              asio::detached);
        // Yields the only thread so that the waiters can reach the gate; without this the empty
        // check would prove nothing.
        co_await asio::post(ctx, asio::use_awaitable);
        EXPECT_TRUE(order.empty());
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(gate.in_use(), 0u);

  // Once closed, the gate refuses the query, though /bin/true would otherwise run and succeed.
  gate.close();
  auto closed = run_on_runtime(mq::run_external_query({"/bin/true", {}, "/usr/bin:/bin"}, "x", gate));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "Media query concurrency control has been shut down");
}

TEST(ExternalQuery, ResultsLaunchFailuresAndTheTimeLimit) {
  core::language::set_message_locale("en");
  // A nonzero exit is still a result, with both streams captured apart; success() is what tells 3
  // from 0.
  auto ok = run_on_runtime(
      mq::run_external_query({"/bin/sh", {"-c", "printf out; printf err >&2; exit 3"}, "/usr/bin:/bin"}, "test run"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->out, "out");
  EXPECT_EQ(ok->err, "err");
  EXPECT_EQ(ok->exit_code, 3);
  EXPECT_FALSE(ok->success());

  auto missing = run_on_runtime(mq::run_external_query({"/nonexistent/tool", {}, ""}, "media info read"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to launch media info read: ")) << missing.error();

  // A short limit in place of the 30 seconds: the whole group is killed.
  auto dir = kelvaro_test::fresh_dir("query-limit");
  // The shell records its own process id first, then waits on a child, so both are alive when the
  // limit strikes.
  auto pidfile = dir / "pid";
  auto timed = run_on_runtime(mq::run_external_query(
      {"/bin/sh", {"-c", "echo $$ > '" + pidfile.string() + "'; sleep 60 & wait"}, "/usr/bin:/bin"}, "slow read",
      mq::query_gate(), std::chrono::milliseconds(300)));
  ASSERT_FALSE(timed);
  // The limit is shown in whole seconds, so 300 ms reads as 0.
  EXPECT_EQ(timed.error(), "slow read timed out (0 s)");
  auto pid = std::stoi(read_file(pidfile));
  EXPECT_TRUE(kelvaro_test::group_gone(pid));
  // A timed-out query must also give its permit back, or later queries sharing this gate would run
  // short.
  EXPECT_EQ(mq::query_gate().in_use(), 0u);
}

}  // namespace
