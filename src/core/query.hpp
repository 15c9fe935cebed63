#pragma once
// Background jobs outside the hub (the QR-code login, music searches): the
// answer that starts one and the state it publishes as "job-state".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/deps/tool_name.hpp"
#include "base/json.hpp"

namespace core::query {

// {"jobId": text}
struct RunResult {
  std::string job_id;

  std::string response_body() const;
};

enum class JobStatus { Running, Completed, Failed, Canceled };

// "running", "completed", "failed", "canceled"
std::string_view job_status_text(JobStatus status);

// Payload of "job-state": {"jobId","tool","state","exitCode","message"},
// every key always written.
struct JobState {
  std::string job_id;
  core::deps::ToolName tool = core::deps::ToolName::Bbdown;
  JobStatus state = JobStatus::Running;
  std::optional<std::int32_t> exit_code;
  std::string message;
};

// Emits the state as "job-state". A host that fails to take it cannot stop
// the job that publishes: its running, its end and its clean-up go on.
void publish_job_state(const core::AppHandle& app, const JobState& state);

void to_json(base::Json& j, const RunResult& r);
void to_json(base::Json& j, const JobState& s);
void to_json(base::Json& j, JobStatus s);

}  // namespace core::query
