#pragma once
// BBDown command planning for Bilibili tasks: the argument list of a form or
// a hand-edited list, its redacted twin, the task title and the copy of the
// intent to store. Pure functions of their inputs and the current message
// language; nothing is looked up and BBDown need not be installed.

#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.hpp"
#include "core/task/types.hpp"
#include "features/bilibili/types.hpp"

namespace features::bilibili {

using core::adapter::PlanError;
using core::adapter::PlanResult;

// The part of a plan that a read form gives: argument list, title and output
// paths. The form's URL must not be blank.
struct FormPlan {
  std::vector<std::string> argv;
  std::string title;
  std::vector<std::string> output_paths;
};
FormPlan plan_form(const BilibiliIntent& form);

// The video id a title names ("BV…", "av…", "au…", "ss…", "ep…") taken from
// the path of a trimmed URL, or nothing.
std::optional<std::string> video_id(std::string_view url);

// The plan of an intent, run beside BBDown. A form is read and a blank
// output folder filled in from `folder` (its note among the plan's notes);
// a hand-edited list keeps its arguments.
PlanResult<core::adapter::AdapterPlan> plan(const core::task::TaskIntent& intent,
                                            const core::adapter::OutputFolder& folder = {});

// Same length as argv: the value of every credential option ("--cookie",
// "--access-token" and BBDown's short forms "-c" and "-token") is "***",
// whether it follows as the next argument or after "=" or a blank.
std::vector<std::string> redact_argv(const std::vector<std::string>& argv);

// The copy a task stores: a manual list redacted; a form object with its
// sensitive members emptied in place and its extra arguments stored as their
// redacted lines; any other form data as it came.
core::task::TaskIntent sanitize_intent(const core::task::TaskIntent& intent);

}  // namespace features::bilibili
