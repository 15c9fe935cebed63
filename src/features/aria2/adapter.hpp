#pragma once
// aria2c command planning for torrent and link tasks: the argument list of a
// form, its redacted twin, the task title, the copy of the intent to store
// and the progress parser. Pure functions of their inputs and the current
// message language.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/adapter.hpp"
#include "base/json.hpp"
#include "core/task/types.hpp"
#include "features/aria2/types.hpp"

namespace features::aria2::adapter {

// What the planner knows beyond the form.
struct Aria2Ctx {
  std::vector<std::string> trackers;  // public trackers to add
  std::optional<bool> private_torrent;  // unknown, yes or no
};

using core::adapter::PlanError;
using core::adapter::PlanResult;

// The plan errors the commands also give outside planning.
PlanError invalid_intent(std::string detail);
PlanError private_torrent_rejected();

// The lower-case scheme of an address when it parses as a URL, else nothing.
// Special schemes (http, https, ftp) need a host and a valid port.
std::optional<std::string> url_scheme(std::string_view address);

// Appends option and the trimmed value as two arguments, unless the trimmed
// value is empty.
void build_argv(std::vector<std::string>& argv, std::string_view option, std::string_view value);

// The form of an intent as the plan reads it; a hand-edited list is refused.
PlanResult<Aria2Intent> read_form(const core::task::TaskIntent& intent);
// The plan of an intent: its form read, a blank output folder filled in
// from `folder` (its note among the plan's notes), then planned.
PlanResult<core::adapter::AdapterPlan> plan(const core::task::TaskIntent& intent, const Aria2Ctx& ctx,
                                            const core::adapter::OutputFolder& folder = {});
PlanResult<core::adapter::AdapterPlan> plan_form(const Aria2Intent& intent, const Aria2Ctx& ctx);

// "--bt-tracker" carries every tracker in one argument, and the kernel takes
// no argument over 128 KiB: the joined value stays below this size.
inline constexpr std::size_t kMaxTrackerOptionBytes = 100 * 1024;

// The trackers a plan injects: the longest leading run of the list whose
// values joined by "," stay below kMaxTrackerOptionBytes, in list order, and
// how many were left out.
struct FittedTrackers {
  std::vector<std::string> kept;
  std::size_t left_out = 0;
};
FittedTrackers fit_tracker_option(const std::vector<std::string>& trackers);

// Whether the preparation step must obtain the tracker list: a readable form
// with injectTrackers on, for a torrent not known to be private.
bool needs_trackers(const core::task::TaskIntent& intent, const Aria2Ctx& ctx);
// The same for a form already read.
bool needs_trackers(const Aria2Intent& form, const Aria2Ctx& ctx);

// The value shown for a sensitive option: header lines, URLs and proxies
// lose their credentials; other options give "***".
std::string redact_value(std::string_view flag, std::string_view value);

// Same length as args. Values of sensitive options (also written as
// "option=value" or as an unambiguous abbreviation of at least 5 bytes) go
// through redact_value; every other argument loses URL credentials.
std::vector<std::string> redact_argv(const std::vector<std::string>& args);

// The copy a task stores: the sensitive form keys redacted in place, a
// manual list redacted.
core::task::TaskIntent sanitize_intent(const core::task::TaskIntent& intent);

// Reads one raw output line of an aria2c task: metadata download, download
// progress of the first entry of a summary line, or seeding.
std::optional<core::task::TaskProgress> parse_progress(std::string_view line);

}  // namespace features::aria2::adapter
