/*
 * Finds a page command's row by name and runs it, passing on at most one answer per dispatched
 * call. dispatch() looks the row up, wraps the responder in a guard and calls the row's serve
 * function, turning an escaped exception into a failed answer. Rows that run as coroutines answer
 * later, through post_answer() and the host.
 */
#include "core/command_table.hpp"

#include <fmt/format.h>

#include <exception>
#include <memory>

namespace core {

std::string command_not_found_error(const std::string& cmd) { return fmt::format("command {} not found", cmd); }

std::string missing_key_reason(const std::string& cmd, const std::string& key) {
  return fmt::format("command {} missing required key {}", cmd, key);
}

std::string invalid_args_error(const std::string& cmd, const std::string& key, const std::string& reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, reason);
}

namespace command_detail {

const base::Json* lookup(const base::Json& args, const char* name) {
  // Arguments that are not an object act as an empty one: a required key is then reported missing
  // and an optional one gives none.
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

void post_answer(const CommandContext& ctx, Responder respond, Answer answer) {
  // Without a host there is nowhere to post to, so the answer is dropped and respond is not
  // called.
  if (!ctx.app.host) return;
  ctx.app.host->post([respond = std::move(respond), a = std::move(answer)] { respond(a); });
}

Answer failed_answer(const char* what) {
  if (!what) return base::err("command failed");
  return base::err(fmt::format("command failed: {}", what));
}

}  // namespace command_detail

void CommandTable::add(Row row) {
  if (find(row.name)) return;
  rows_.push_back(std::move(row));
}

const CommandTable::Row* CommandTable::find(std::string_view name) const {
  for (const auto& row : rows_) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

bool CommandTable::dispatch(const CommandContext& ctx, const std::string& cmd, const base::Json& args,
                            Responder respond) const {
  const Row* row = find(cmd);
  if (!row) return false;
  // A handler that throws (on the main thread, before it answered) is
  // answered as that command's failure and the host goes on. The responder
  // answers once: a late call from a handler that threw after handing it on
  // is dropped.
  auto answered = std::make_shared<bool>(false);
  // Copies of this function share one flag through the pointer, so a copy kept by a handler still
  // counts as the same call.
  Responder once = [answered, respond = std::move(respond)](Answer answer) {
    if (*answered) return;
    *answered = true;
    respond(std::move(answer));
  };
  try {
    row->serve(ctx, cmd, args, once);
  } catch (const std::exception& e) {
    if (!*answered) once(command_detail::failed_answer(e.what()));
  } catch (...) {
    if (!*answered) once(command_detail::failed_answer(nullptr));
  }
  // True means the name was known, even if the handler failed, so the host adds no "not found"
  // answer.
  return true;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& row : rows_) out.push_back(row.name);
  return out;
}

}  // namespace core
