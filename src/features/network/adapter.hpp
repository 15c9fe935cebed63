#pragma once
// yt-dlp command planning for web-video tasks: the argument list of a form or
// a hand-edited list, its redacted twin, the task title, the copy of the
// intent to store, the probe argument lists and the download progress
// parser. Pure functions of their inputs and the current message language.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "core/task/types.hpp"
#include "features/network/types.hpp"

namespace features::network {

enum class ProbeKind { formats, metadata, cookie };

std::string_view to_string(ProbeKind kind);
// The lower-case name, or a one-key object naming it with a null value.
base::Result<ProbeKind> read_probe_kind(const base::Json& value);

// The companion tools yt-dlp may use, resolved afresh for every call.
struct NetworkCtx {
  std::optional<std::string> deno;
  std::optional<std::string> ffmpeg;
};

using core::adapter::PlanError;
using core::adapter::PlanResult;

// The yt-dlp arguments of a form, in their fixed order. Never fails.
std::vector<std::string> build_argv(const NetworkIntent& intent, const NetworkCtx& ctx);

// Appends "--ffmpeg-location <path>" unless ctx has no ffmpeg or argv
// already names a location.
void append_ffmpeg_location(std::vector<std::string>& argv, const NetworkCtx& ctx);

// The plan of an intent. A form is read, a blank output folder filled in
// from `folder` (its note among the plan's notes), and runs in that folder
// (in the application's working directory when it stays blank); a
// hand-edited list keeps its arguments.
PlanResult<core::adapter::AdapterPlan> plan(const core::task::TaskIntent& intent, const NetworkCtx& ctx,
                                            const core::adapter::OutputFolder& folder = {});

// Same length as argv; the value of every sensitive option is "***": the
// form's --proxy and, for hand-edited lists, -p/--password,
// --video-password, --ap-password, --client-certificate-password and
// -2/--twofactor (as "opt value", "opt=value" or two arguments), and the
// value of an --add-header whose field is Authorization,
// Proxy-Authorization or Cookie ("Cookie: ***").
std::vector<std::string> redact_argv(const std::vector<std::string>& argv);

// The copy a task stores: the proxy of a form emptied, a manual list redacted.
core::task::TaskIntent sanitize_intent(const core::task::TaskIntent& intent);

// Exactly 11 bytes of ASCII letters, digits, "-" and "_".
std::optional<std::string> valid_youtube_id(std::string_view text);

// The probe's yt-dlp arguments (never an ffmpeg location).
PlanResult<std::vector<std::string>> probe_argv(const core::task::TaskIntent& intent,
                                                const NetworkCtx& ctx, ProbeKind kind);

// Reads one raw output line of a yt-dlp task: the percent and the size text
// of its last "[download] N% of SIZE ..." update, or nothing.
std::optional<core::task::TaskProgress> parse_progress(std::string_view line);

}  // namespace features::network
