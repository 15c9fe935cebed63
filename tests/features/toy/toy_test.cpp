// A sixth feature joins the application by its module alone: its command is
// served by the one command table, its texts are in the one catalogue in
// both languages, its tasks carry its id through the store, the tools it
// declares are held back from the mirror while one of them runs, and its
// start-up work and headless option are taken, with no edit to the core.

#include <gtest/gtest.h>

#include <optional>

#include "app/dispatcher.hpp"
#include "app/features.hpp"
#include "app/headless_options.hpp"
#include "app/startup.hpp"
#include "core/deps/mirror_install.hpp"
#include "core/language.hpp"
#include "core/task/types.hpp"
#include "features/toy/toy_feature.hpp"
#include "support/recording_host.hpp"

namespace {

using base::Json;

std::vector<core::feature::Module> with_toy() {
  auto list = app::features();
  list.push_back(toy::module());  // the one line that lists the sixth feature
  return list;
}

class ToyFeature : public testing::Test {
 protected:
  void SetUp() override { core::feature::install(with_toy()); }
  void TearDown() override {
    core::language::set_message_locale("en");
    app::install_features();
  }
};

// Serves one synchronous call and gives its answer.
std::optional<core::Answer> call(const app::Dispatcher& d, const std::string& cmd, const Json& args) {
  std::optional<core::Answer> answer;
  bool known = d.dispatch(cmd, args, [&](core::Answer a) { answer = std::move(a); });
  EXPECT_TRUE(known) << cmd;
  return answer;
}

}  // namespace

TEST_F(ToyFeature, ItsCommandTextsTasksToolsStartUpAndOptionComeFromItsModule) {
  auto host = std::make_shared<kelvaro_test::RecordingHost>();
  core::AppHandle handle{host};
  int startups = toy::g_startups;
  app::SetupResult setup = app::setup(handle);
  ASSERT_TRUE(setup.state) << setup.message;
  EXPECT_EQ(toy::g_startups, startups + 1) << "the set-up step runs the feature's start-up work";

  app::Dispatcher dispatcher(handle, setup.state);
  auto names = app::Dispatcher::command_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "toy_hello"), names.end());
  EXPECT_TRUE(app::Dispatcher::is_synchronous("toy_hello"));

  struct Case {
    const char* locale;
    const char* greeting;
  };
  for (const Case& c : {Case{"en", "Hello, Ada, from the toy"}, Case{"zh-CN", "Ada，玩具向你问好"}}) {
    core::language::set_message_locale(c.locale);
    auto answer = call(dispatcher, "toy_hello", {{"name", "Ada"}});
    ASSERT_TRUE(answer && *answer) << c.locale;
    EXPECT_EQ((**answer)["greeting"], c.greeting) << c.locale;
  }
  core::language::set_message_locale("en");
  // A missing argument is refused by the table before the handler, as for
  // every other command.
  auto refused = call(dispatcher, "toy_hello", Json::object());
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);

  // Its task is stored under its id, and the tool it declares is held back
  // while the task is active.
  auto run = call(dispatcher, "toy_run", {{"n", "1"}});
  ASSERT_TRUE(run && *run) << (run && !*run ? run->error() : "");
  std::string id = (**run)["taskId"];
  ASSERT_TRUE(host->wait_until([&](const kelvaro_test::RecordingHost::Events& events) {
    for (const auto& [name, payload] : events)
      if (name == "task-event" && payload["type"] == "changed" && payload["data"]["id"] == id) return true;
    return false;
  }));
  core::task::TaskEnvelope active;
  active.feature = core::task::Feature(toy::kFeatureId);
  active.status = core::task::TaskStatus::Running;
  EXPECT_TRUE(core::deps::mirror_in_use({active}, core::deps::ToolName::Deno));
  EXPECT_FALSE(core::deps::mirror_in_use({active}, core::deps::ToolName::Bbdown));
  EXPECT_EQ(core::task::parse_feature("toy").value(), core::task::Feature("toy"));
  for (const auto& [name, payload] : host->events()) {
    if (name == "task-event" && payload["type"] == "changed" && payload["data"]["id"] == id) {
      EXPECT_EQ(payload["data"]["feature"], "toy");
      EXPECT_EQ(payload["data"]["title"], "Toy run 1");
    }
  }

  // Its headless option is taken beside the core's.
  ASSERT_TRUE(app::apply_headless_options({"--toy-option", "on"}));
  EXPECT_EQ(toy::g_option, "on");
  EXPECT_FALSE(app::apply_headless_options({"--toy-option="}));
}

TEST_F(ToyFeature, WithoutItsModuleItsIdAndTextsAreUnknown) {
  app::install_features();
  auto feature = core::task::parse_feature("toy");
  ASSERT_FALSE(feature);
  EXPECT_EQ(feature.error(),
            "unknown variant `toy`, expected one of `network`, `bilibili`, `media`, `aria2`, `music`");
  EXPECT_EQ(core::translate_message("backend.toy.greeting", {{"name", "Ada"}}), "backend.toy.greeting");
  core::feature::install(with_toy());
  EXPECT_EQ(core::translate_message("backend.toy.greeting", {{"name", "Ada"}}), "Hello, Ada, from the toy");
}
