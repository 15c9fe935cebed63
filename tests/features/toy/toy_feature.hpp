#pragma once
// A sixth feature that exists only in the tests, written as a feature folder
// holds one: its texts, one command that answers with a translated text and
// one that queues a task through the core's one road, start-up work and a
// headless option, all declared by its module.

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "core/adapter.hpp"
#include "core/command_table.hpp"
#include "core/feature.hpp"
#include "core/language.hpp"
#include "core/settings.hpp"
#include "core/shared_state.hpp"

namespace toy {

inline constexpr std::string_view kFeatureId = "toy";

inline constexpr core::messages::MessageEntry kMessages[] = {
    {"backend.toy.greeting", "Hello, %{name}, from the toy", "%{name}，玩具向你问好"},
    {"backend.toy.title", "Toy run %{n}", "玩具运行 %{n}"},
};

// The value given to the headless option, and whether start-up ran.
inline std::string g_option;
inline int g_startups = 0;

inline void register_commands(core::CommandTable& table) {
  table.sync(
      "toy_hello",
      [](const core::CommandContext&, std::string name) -> core::Answer {
        base::Json out = base::Json::object();
        out["greeting"] = core::translate_message("backend.toy.greeting", {{"name", name}});
        return out;
      },
      core::Key<std::string>{"name", base::read_text});
  table.sync(
      "toy_run",
      [](const core::CommandContext& c, std::string n) -> core::Answer {
        core::adapter::AdapterPlan plan;
        plan.argv = {"-c", "exit 0"};
        plan.argv_redacted = plan.argv;
        plan.title = core::translate_message("backend.toy.title", {{"n", n}});
        plan.program = "sh";
        core::adapter::TaskSpecParts parts;
        parts.tool = "/bin/sh";
        parts.feature = core::task::Feature(kFeatureId);
        parts.stored_intent = core::task::TaskIntent::make_form(base::Json{{"n", n}});
        auto spec = core::adapter::task_spec(std::move(plan), std::move(parts));
        return core::adapter::submit(c.state->hub, std::move(spec));
      },
      core::Key<std::string>{"n", base::read_text});
}

inline const core::feature::HeadlessOption kOptions[] = {
    {"--toy-option", "VALUE", "the toy's setting", [](const std::string& v) -> base::Status {
       if (v.empty()) return base::err("the toy needs a value");
       g_option = v;
       return {};
     }},
};

inline core::feature::Module module() {
  core::feature::Module module;
  module.id = kFeatureId;
  module.held_tools = {core::deps::ToolName::Deno};
  module.register_commands = register_commands;
  module.messages = kMessages;
  module.startup = [](const core::AppHandle&) { ++g_startups; };
  module.headless_options = kOptions;
  return module;
}

}  // namespace toy
