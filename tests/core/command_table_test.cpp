// A handler that throws, in every kind of row: the call is answered once,
// as that command's failure, and the table serves the next call.

#include "core/command_table.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "support/recording_host.hpp"

namespace {

using base::Json;

// Registers sync, deferred and async rows in one table, most with handlers that throw, then
// dispatches to them in turn and compares the answer with an expected value or error text. A new
// Answers per call gathers what the responder is given under a mutex, and the test waits on it
// because an answer may come from another thread. Responders kept or used before the throw check
// that a second answer never gets through.
base::Result<std::string> read_text(const Json& v) {
  if (!v.is_string()) return base::err("expected a text");
  return v.get<std::string>();
}

struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<core::Answer> list;

  core::Responder responder() {
    // Captures this, so the Answers object has to outlive any call of the responder.
    return [this](core::Answer a) {
      std::lock_guard lock(mu);
      list.push_back(std::move(a));
      cv.notify_all();
    };
  }
  // The count is tested under the lock before sleeping, so an answer that came during dispatch is
  // not missed. Gives false after 60 seconds.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return list.size() >= n; });
  }
};

TEST(CommandTable, AThrowingHandlerIsAnsweredAsItsCommandsFailureInEveryKindOfRow) {
  core::Responder stashed;
  core::CommandTable table;
  table.sync("sync_throws", [](const core::CommandContext&, std::string what) -> core::Answer {
    throw std::runtime_error("sync " + what);
  }, core::Key<std::string>{"what", read_text});
  // An int is no std::exception and has no what(), so the expected text stops at "command failed".
  table.sync("sync_throws_other", [](const core::CommandContext&) -> core::Answer { throw 42; });
  table.sync("sync_ok", [](const core::CommandContext&) -> core::Answer { return Json("fine"); });
  table.deferred("deferred_throws", [](const core::CommandContext&, core::Responder) {
    throw std::logic_error("deferred");
  });
  // The handler has moved its responder away when it throws, so the table must still be able to
  // answer by itself.
  table.deferred("deferred_hands_on_then_throws", [&stashed](const core::CommandContext&, core::Responder r) {
    stashed = std::move(r);
    throw std::runtime_error("after handing on");
  });
  table.deferred("deferred_answers_then_throws", [](const core::CommandContext&, core::Responder r) {
    r(Json(1));
    throw std::runtime_error("too late");
  });
  table.async("async_throws", [](core::CommandContext) -> boost::asio::awaitable<core::Answer> {
    throw std::runtime_error("async");
    // Never reached, but co_return makes this lambda a coroutine: the throw then happens when it
    // runs, not when it is called.
    co_return Json(nullptr);
  });

  auto host = std::make_shared<kelvaro_test::RecordingHost>();
  core::CommandContext ctx{core::AppHandle{host}, nullptr};
  struct Case {
    const char* cmd;
    Json args;
    bool ok;
    std::string text;  // the error, or the value as JSON
  };
  const Case cases[] = {
      {"sync_throws", Json{{"what", "x"}}, false, "command failed: sync x"},
      {"sync_throws", Json{{"what", 1}}, false, "invalid args `what` for command `sync_throws`: expected a text"},
      {"sync_throws_other", Json::object(), false, "command failed"},
      {"deferred_throws", Json::object(), false, "command failed: deferred"},
      {"deferred_hands_on_then_throws", Json::object(), false, "command failed: after handing on"},
      {"deferred_answers_then_throws", Json::object(), true, "1"},
      {"async_throws", Json::object(), false, "command failed: async"},
      {"sync_ok", Json::object(), true, "\"fine\""},
  };
  for (const auto& c : cases) {
    Answers answers;
    ASSERT_TRUE(table.dispatch(ctx, c.cmd, c.args, answers.responder())) << c.cmd;
    ASSERT_TRUE(answers.wait_for(1)) << c.cmd << ": no answer";
    // Must come before the lock below, since a late answer that got through would lock the same
    // mutex. Clearing stashed keeps later cases from calling it with this case's Answers gone.
    if (stashed) {
      stashed(core::Answer(Json("late")));  // dropped: the call has its answer
      stashed = nullptr;
    }
    std::lock_guard lock(answers.mu);
    ASSERT_EQ(answers.list.size(), 1u) << c.cmd << ": answered once";
    const auto& a = answers.list.front();
    ASSERT_EQ(a.ok(), c.ok) << c.cmd << ": " << (a.ok() ? base::dump_json(a.value()) : a.error());
    EXPECT_EQ(a.ok() ? base::dump_json(a.value()) : a.error(), c.text) << c.cmd;
  }
}

}  // namespace
