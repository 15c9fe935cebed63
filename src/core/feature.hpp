#pragma once
// What a feature declares of itself to the core: the id its tasks carry, the
// managed tools its tasks hold, its rows of the command table, its message
// texts and, where it has them, its start-up work, its options of the
// headless host and its tool forms. The application installs its list of
// modules once, at the start of main, before any message is looked up or
// command served; the core reads the feature names, the message catalogue,
// the tools held by active tasks and the start-up steps from that list and
// names no feature.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/app.hpp"
#include "core/deps/tool_name.hpp"
#include "core/form.hpp"
#include "core/messages/messages.hpp"

namespace core {
class CommandTable;
}  // namespace core

namespace core::feature {

// One option of the headless host ("--name VALUE" or "--name=VALUE"), such
// as a test endpoint.
struct HeadlessOption {
  std::string_view name;
  std::string_view value;  // what the value is, for the usage text ("ORIGIN")
  std::string_view what;   // one line for the usage text
  base::Status (*apply)(const std::string& value);
};

struct Module {
  // The task's feature as stored and shown: lower case, unique.
  std::string_view id;
  // Managed tools that are not replaced while one of its tasks is active.
  std::vector<core::deps::ToolName> held_tools;
  // Adds its rows to the command table.
  void (*register_commands)(core::CommandTable& table) = nullptr;
  // Its texts in both languages, merged into the one catalogue.
  std::span<const core::messages::MessageEntry> messages;
  // Work of the set-up step once the data directory exists and the
  // language is applied; a failure is ignored.
  void (*startup)(const core::AppHandle& app) = nullptr;
  std::span<const HeadlessOption> headless_options;
  // The forms its pages send, each with the page module generated from it
  // (tools/form_tables).
  std::vector<core::form::Table> forms;
};

// Replaces the installed modules (the application's list, a test's list).
// Ids must be unique and not empty; the message catalogue is built afresh
// at the next lookup.
void install(std::vector<Module> modules);

// The installed modules, in the order they were given.
std::span<const Module> modules();

// The module of an id, or null.
const Module* find(std::string_view id);

// Bumped by every install, so a table built from the modules knows when it
// is stale.
unsigned generation();

}  // namespace core::feature
